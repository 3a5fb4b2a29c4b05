'''virtual input service mock template

The virtual input service, com.tolm.VirtualInput, on the system bus, as
libvirtualinput calls it: the property MaxPorts (u) of
/com/tolm/VirtualInput on the interface com.tolm.VirtualInput, and an object
/com/tolm/VirtualInput/Port/N for each port, whose methods Activate and
Deactivate on com.tolm.VirtualInput.Port answer one boolean.

Parameters (all optional):

  MaxPorts  the value of MaxPorts; 8 by default
  Ports     the port numbers that exist; 0 to MaxPorts - 1 by default
  Answer    what every port answers; True by default
  Answers   what single ports answer instead, as a dictionary from the port
            number (or its decimal string, as JSON has it) to a boolean

Methods on org.freedesktop.DBus.Mock of /com/tolm/VirtualInput, for the
test; the SetPort methods add the port if it does not exist:

  SetPortAnswer(i port, b answer)   the port answers (answer)
  SetPortError(i port, s name, s message)
                                    the port fails with this D-Bus error
  SetPortDelay(i port, u msec)      the port answers after msec; the mock
                                    serves other calls meanwhile
  SetPortExit(i port)               the mock exits instead of answering
  SetMaxPorts(u value)              MaxPorts holds value (PropertiesChanged)
  AddPort(i port) -> o              adds the port's object
  RemovePort(i port)                removes it: calls to it fail with
                                    org.freedesktop.DBus.Error.UnknownObject

What the service received is in dbusmock's own call log: each port object's
GetCalls(), GetMethodCalls('Activate') and ClearCalls() on
org.freedesktop.DBus.Mock, its MethodCalled signal, and the log file
(--logfile, or stdout), which also has the reads of MaxPorts. Reset() on
the root object goes back to the parameters.

Installed by libvirtualinput's virtualinput-stand-in package as
/usr/share/python-dbusmock/templates/virtualinput.py: by that path for any
python-dbusmock, and as "virtualinput" for those that look in
$XDG_DATA_DIRS/python-dbusmock/templates.
'''

# SPDX-License-Identifier: LGPL-2.1-or-later

__author__ = 'The libvirtualinput developers'
__copyright__ = '(c) 2026 The libvirtualinput developers'

import os
import time

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE, get_object, get_objects

BUS_NAME = 'com.tolm.VirtualInput'
MAIN_OBJ = '/com/tolm/VirtualInput'
MAIN_IFACE = 'com.tolm.VirtualInput'
SYSTEM_BUS = True

PORT_IFACE = 'com.tolm.VirtualInput.Port'
PORT_PATH = '/com/tolm/VirtualInput/Port/'


def load(mock, parameters):
    max_ports = int(parameters.get('MaxPorts', 8))
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'MaxPorts': dbus.UInt32(max_ports),
    }, signature='sv'))
    mock.default_answer = bool(parameters.get('Answer', True))
    # port number -> what it does: answer, error (name, message), delay, exit
    mock.ports = {}
    for port in parameters.get('Ports', range(max_ports)):
        _add_port(mock, int(port))
    for port, answer in dict(parameters.get('Answers', {})).items():
        _add_port(mock, int(port))['answer'] = bool(answer)
    # Once per process: Reset() loads the template again.
    if not getattr(mock, 'has_port_filter', False):
        mock.connection.add_message_filter(_unknown_port)
        mock.has_port_filter = True


def _unknown_port(connection, message):
    '''A port without an object fails as the service's does, with
    UnknownObject, where libdbus would answer UnknownMethod.'''
    if (isinstance(message, dbus.lowlevel.MethodCallMessage)
            and (message.get_path() or '').startswith(PORT_PATH)
            and message.get_path() not in get_objects()):
        connection.send_message(dbus.lowlevel.ErrorMessage(
            message, 'org.freedesktop.DBus.Error.UnknownObject',
            f"No such object path '{message.get_path()}'"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def _port_method(name):
    '''Activate or Deactivate, answered as the port's settings say when the
    call comes: at once, after a delay, with an error, or not at all.'''

    def method(self, reply, fail):
        mock = get_object(MAIN_OBJ)
        settings = dict(mock.ports[int(self.path[len(PORT_PATH):])])
        # The call log, as dbusmock keeps it for its own methods.
        self.log(name)
        self.call_log.append((int(time.time()), name, []))
        self.MethodCalled(name, [])

        def answer():
            if settings['exit']:
                os._exit(0)
            if settings['error']:
                error_name, message = settings['error']
                fail(dbus.exceptions.DBusException(message, name=error_name))
            else:
                reply(dbus.Boolean(settings['answer']))
            return GLib.SOURCE_REMOVE

        if settings['delay']:
            GLib.timeout_add(settings['delay'], answer)
        else:
            answer()

    method.__name__ = name
    return dbus.service.method(PORT_IFACE, in_signature='', out_signature='b',
                               async_callbacks=('reply', 'fail'))(method)


def _add_port(mock, port):
    '''The port's settings; its object is added if it has none.'''
    path = PORT_PATH + str(port)
    if path not in get_objects():
        mock.AddObject(path, PORT_IFACE, {}, [])
        obj = get_object(path)
        for name in ('Activate', 'Deactivate'):
            obj.methods[PORT_IFACE][name] = ('', 'b', '', _port_method(name))
    return mock.ports.setdefault(port, {
        'answer': mock.default_answer, 'error': None, 'delay': 0, 'exit': False})


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='o')
def AddPort(self, port):
    '''Adds the port's object, answering as the parameters say; returns its path.'''
    _add_port(self, port)
    return dbus.ObjectPath(PORT_PATH + str(port))


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='')
def RemovePort(self, port):
    '''Removes the port's object and its settings.'''
    self.RemoveObject(PORT_PATH + str(port))
    self.ports.pop(port, None)


@dbus.service.method(MOCK_IFACE, in_signature='ib', out_signature='')
def SetPortAnswer(self, port, answer):
    '''Activate and Deactivate on the port answer (answer).'''
    settings = _add_port(self, port)
    settings['answer'] = bool(answer)
    settings['error'] = None


@dbus.service.method(MOCK_IFACE, in_signature='iss', out_signature='')
def SetPortError(self, port, name, message):
    '''Activate and Deactivate on the port fail with the D-Bus error name.'''
    try:
        dbus.validate_error_name(name)
    except ValueError as e:
        raise dbus.exceptions.DBusException(
            f'Not a D-Bus error name: {name}',
            name='org.freedesktop.DBus.Error.InvalidArgs') from e
    _add_port(self, port)['error'] = (str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='iu', out_signature='')
def SetPortDelay(self, port, msec):
    '''Activate and Deactivate on the port answer after msec milliseconds.'''
    _add_port(self, port)['delay'] = int(msec)


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='')
def SetPortExit(self, port):
    '''The mock exits instead of answering Activate or Deactivate on the port.'''
    _add_port(self, port)['exit'] = True


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetMaxPorts(self, value):
    '''MaxPorts holds value; the ports that exist stay as they are.'''
    self.UpdateProperties(MAIN_IFACE, {'MaxPorts': dbus.UInt32(value)})
