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

A port's object is made on the first call to it, so the mock loads in the
same time whatever MaxPorts is.

MaxPorts lives in dbusmock's own property store: what a test sets through
dbusmock's standard calls (Properties.Set, UpdateProperties, AddProperty,
AddMethod, Reset) is what the service answers. The faults below
(UnsetMaxPorts, SetGetReply, SetMaxPortsError, SetMaxPortsDelay,
StopAnswering) take precedence while they are set. A Get or GetAll of what
an object lacks fails with org.freedesktop.DBus.Error.InvalidArgs, as the
service fails it.

Methods on org.freedesktop.DBus.Mock of /com/tolm/VirtualInput, for the
test, in the words of the stand-in's control interface; the SetPort and
QueuePort methods add the port if it does not exist, and put the template's
Activate and Deactivate back on it (over an AddMethod of the test's):

  SetPortAnswer(i port, b answer)   both methods answer (answer)
  SetPortError(i port, s name, s message)
                                    both fail with this D-Bus error
  SetPortReply(i port, av values)   both answer with a reply of these values
  SetPortMethodAnswer(i port, s method, b answer)
  SetPortMethodError(i port, s method, s name, s message)
                                    the same for one method, Activate or
                                    Deactivate
  QueuePortAnswer(i port, s method, b answer)
  QueuePortError(i port, s method, s name, s message)
                                    an outcome for the method's next call;
                                    queued ones go first, in order
  SetPortDelay(i port, u msec)      the port answers after msec; the mock
                                    serves other calls meanwhile
  SetPortExit(i port)               the mock exits instead of answering
  SetMaxPorts(u value)              MaxPorts holds value (UpdateProperties,
                                    so PropertiesChanged); the ports that
                                    exist stay as they are
  UnsetMaxPorts()                   Get of MaxPorts fails with InvalidArgs,
                                    until SetMaxPorts() or Reset()
  SetGetReply(av values)            Get of MaxPorts answers these values
  SetMaxPortsError(s name, s message), SetMaxPortsDelay(u msec)
                                    Get of MaxPorts fails, or waits
  StopAnswering()                   the mock answers nothing but
                                    org.freedesktop.DBus.Mock until Reset()
  GetCallLog() -> a(xsssss)         every call to the service's objects:
                                    time (microseconds since 1970), sender,
                                    path, interface, member, answer sent,
                                    dbusmock's own answers too (over 64 KiB:
                                    "not printed: TYPE, N bytes"); Peer
                                    calls, which libdbus answers, are not in it
  ClearCallLog()                    forgets them
  AddPort(i port) -> o              adds the port's object
  RemovePort(i port)                removes it: calls to it fail with
                                    org.freedesktop.DBus.Error.UnknownObject

The signal CallReceived(x time, s sender, s path, s interface, s member) on
org.freedesktop.DBus.Mock of /com/tolm/VirtualInput comes for each call that
GetCallLog() records, as it is received. dbusmock's own call log has the
rest: each port object's GetCalls(), GetMethodCalls('Activate'),
ClearCalls() and MethodCalled, and the log file (--logfile, or stdout).
Reset() on the root object goes back to the parameters.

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
PORT_METHODS = ('Activate', 'Deactivate')
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'
# The call log gives larger replies by type and size, as the stand-in does.
LARGEST_PRINTED_REPLY = 64 * 1024


def load(mock, parameters):
    max_ports = int(parameters.get('MaxPorts', 8))
    # MaxPorts lives in dbusmock's own store, which Properties.Set,
    # UpdateProperties and SetMaxPorts change; the faults below take
    # precedence while they are set.
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'MaxPorts': dbus.UInt32(max_ports),
    }, signature='sv'))
    mock.max_ports_unset = False
    mock.get_reply = None
    mock.get_error = None
    mock.get_delay = 0
    mock.silent = False
    mock.call_log_entries = []
    mock.default_answer = bool(parameters.get('Answer', True))
    # The ports that exist without a setting: those listed, or those below
    # the MaxPorts of the parameters.
    listed = parameters.get('Ports')
    mock.listed = None if listed is None else {int(port) for port in listed}
    mock.port_bound = max_ports
    mock.removed = set()
    # port number -> its settings; only for the ports a test or the
    # parameters named
    mock.ports = {}
    for port, answer in dict(parameters.get('Answers', {})).items():
        _set_outcome(_settings(mock, int(port)), PORT_METHODS, ('answer', bool(answer)))
    # Once per process: Reset() loads the template again.
    if not getattr(mock, 'has_port_filter', False):
        mock.connection.add_message_filter(_filter)
        mock.connection.send_message = _recording(mock.connection.send_message)
        mock.has_port_filter = True


def _port_of(path):
    digits = path[len(PORT_PATH):]
    if not path.startswith(PORT_PATH) or not digits.isdigit() or not digits.isascii():
        return None
    port = int(digits)
    return port if port <= 2**31 - 1 else None


def _exists(mock, port):
    if port in mock.ports:
        return True
    if port in mock.removed:
        return False
    if mock.listed is not None:
        return port in mock.listed
    return port < mock.port_bound


_TYPES = [(dbus.Boolean, 'b'), (dbus.Byte, 'y'), (dbus.Int16, 'n'), (dbus.UInt16, 'q'),
          (dbus.Int32, 'i'), (dbus.UInt32, 'u'), (dbus.Int64, 'x'), (dbus.UInt64, 't'),
          (dbus.Double, 'd'), (dbus.ObjectPath, 'o'), (dbus.Signature, 'g'), (dbus.String, 's')]


def _signature_of(value):
    '''The D-Bus type of a value that dbus-python holds in a variant.'''
    for kind, signature in _TYPES:
        if isinstance(value, kind):
            return signature
    if isinstance(value, dbus.Dictionary):
        return 'a{' + (value.signature or 'sv') + '}'
    if isinstance(value, dbus.Array):
        return 'a' + (value.signature or 'v')
    if isinstance(value, tuple):
        return '(' + ''.join(_signature_of(v) for v in value) + ')'
    for kind, signature in ((bool, 'b'), (int, 'x'), (float, 'd'), (str, 's'), (dict, 'a{sv}')):
        if isinstance(value, kind):
            return signature
    return 'av'


def _glib(signature, value):
    '''A value from dbus-python as GLib.Variant(signature, ...) takes it.'''
    if signature == 'v':
        inner = _signature_of(value)
        return GLib.Variant(inner, _glib(inner, value))
    if signature.startswith('a{'):
        key, item = list(dbus.Signature(signature[2:-1]))
        return {_glib(key, k): _glib(item, v) for k, v in value.items()}
    if signature.startswith('a'):
        return [_glib(signature[1:], v) for v in value]
    if signature.startswith('('):
        return tuple(_glib(part, v) for part, v in zip(dbus.Signature(signature[1:-1]), value))
    return value


def _answer_text(reply):
    '''A reply as the stand-in's call log has it, in GVariant's print.'''
    if isinstance(reply, dbus.lowlevel.ErrorMessage):
        return 'error ' + reply.get_error_name()
    signature = reply.get_signature()
    values = reply.get_args_list()
    try:
        body = GLib.Variant(f'({signature})', _glib(f'({signature})', tuple(values)))
    except (TypeError, ValueError, AttributeError, KeyError):
        return str(tuple(values))
    if body.get_size() > LARGEST_PRINTED_REPLY:
        return f'not printed: ({signature}), {body.get_size()} bytes'
    return body.print_(False)


def _recording(send_message):
    '''The connection's send_message, which also writes each answer beside
    its call in the call log, whoever made it: this template or dbusmock.'''

    def send(message):
        if isinstance(message, (dbus.lowlevel.MethodReturnMessage, dbus.lowlevel.ErrorMessage)) \
                and MAIN_OBJ in get_objects():
            for entry in reversed(get_object(MAIN_OBJ).call_log_entries):
                if entry[1] == message.get_destination() and entry[6] == message.get_reply_serial():
                    entry[5] = _answer_text(message)
                    break
        return send_message(message)

    return send


def _send(connection, call, reply):
    if not call.get_no_reply():
        connection.send_message(reply)


def _later(msec, send):
    if msec:
        GLib.timeout_add(msec, lambda: send() and False)
    else:
        send()


def _plain(value):
    '''A value taken from a variant, to send as itself.'''
    if isinstance(value, (dbus.Array, dbus.Dictionary)):
        return type(value)(value, signature=value.signature)
    return type(value)(value)


def _reply_of(call, outcome):
    if outcome[0] == 'error':
        return dbus.lowlevel.ErrorMessage(call, outcome[1], outcome[2])
    reply = dbus.lowlevel.MethodReturnMessage(call)
    if outcome[0] == 'answer':
        reply.append(dbus.Boolean(outcome[1]))
    else:
        reply.append(*[_plain(value) for value in outcome[1]])
    return reply


def _faulty_max_ports(mock):
    return bool(mock.get_error or mock.max_ports_unset or mock.get_reply is not None
                or mock.get_delay)


def _read_max_ports(mock, connection, call):
    '''Get of MaxPorts while a fault is set: the fault, else the value in
    dbusmock's store after the delay.'''
    if mock.get_error:
        reply = dbus.lowlevel.ErrorMessage(call, *mock.get_error)
    elif mock.max_ports_unset:
        reply = dbus.lowlevel.ErrorMessage(call, INVALID_ARGS, 'No such property')
    elif mock.get_reply is not None:
        reply = _reply_of(call, ('reply', mock.get_reply))
    else:
        reply = dbus.lowlevel.MethodReturnMessage(call)
        reply.append(mock.Get(MAIN_IFACE, 'MaxPorts'), signature='v')
    if mock.get_error or mock.max_ports_unset or mock.get_reply is not None:
        # As dbusmock logs the reads it answers itself.
        mock.log(f'Get {MAIN_OBJ} {MAIN_IFACE}.MaxPorts')
    _later(mock.get_delay, lambda: _send(connection, call, reply))


def _filter(connection, message):
    '''Every call to the service's objects: recorded, then answered here
    (MaxPorts, a port that does not exist, a hung service) or by the
    port's object, made on its first call.'''
    if not isinstance(message, dbus.lowlevel.MethodCallMessage):
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    path = message.get_path() or ''
    if path != MAIN_OBJ and not path.startswith(PORT_PATH) or MAIN_OBJ not in get_objects():
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    mock = get_object(MAIN_OBJ)
    interface = message.get_interface() or ''
    member = message.get_member() or ''
    steering = interface == MOCK_IFACE
    if not steering:
        now = GLib.get_real_time()
        sender = message.get_sender() or ''
        mock.call_log_entries.append(
            [now, sender, path, interface, member, '', message.get_serial()])
        signal = dbus.lowlevel.SignalMessage(MAIN_OBJ, MOCK_IFACE, 'CallReceived')
        signal.append(dbus.Int64(now), sender, path, interface, member, signature='xssss')
        connection.send_message(signal)
        if mock.silent:
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if path == MAIN_OBJ:
        args = message.get_args_list()
        # Everything else, and these without a fault, from dbusmock's store.
        if (interface == dbus.PROPERTIES_IFACE and member == 'Get'
                and args == [MAIN_IFACE, 'MaxPorts'] and _faulty_max_ports(mock)):
            _read_max_ports(mock, connection, message)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if (interface == dbus.PROPERTIES_IFACE and member == 'GetAll' and args == [MAIN_IFACE]
                and mock.max_ports_unset):
            reply = dbus.lowlevel.MethodReturnMessage(message)
            props = {k: v for k, v in mock.GetAll(MAIN_IFACE).items() if k != 'MaxPorts'}
            reply.append(dbus.Dictionary(props, signature='sv'))
            _send(connection, message, reply)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return _unknown_property(connection, message, mock)
    port = _port_of(path)
    if port is None or not _exists(mock, port):
        # As the service fails, with UnknownObject, where libdbus would
        # answer UnknownMethod.
        _send(connection, message, dbus.lowlevel.ErrorMessage(
            message, 'org.freedesktop.DBus.Error.UnknownObject', f"No such object path '{path}'"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if path not in get_objects():
        _add_object(mock, port)
    return _unknown_property(connection, message, get_object(path))


def _unknown_property(connection, message, obj):
    '''A Get or GetAll of what the object does not have fails as the
    service fails it, with InvalidArgs; the rest goes on to dbusmock.'''
    if message.get_interface() != dbus.PROPERTIES_IFACE:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    member, args = message.get_member(), message.get_args_list()
    text = None
    if member in ('Get', 'GetAll') and args and args[0] and args[0] not in obj.props:
        text = 'No such interface'
    elif member == 'Get' and len(args) == 2 and args[0] and args[1] not in obj.props[args[0]]:
        text = 'No such property'
    if text is None:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    _send(connection, message, dbus.lowlevel.ErrorMessage(message, INVALID_ARGS, text))
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def _port_method(name):
    '''Activate or Deactivate, answered as the port's settings say when the
    call comes: at once, after a delay, with an error, or not at all.'''

    def method(self, reply, fail, connection, message):
        del reply, fail  # the answer goes as a message of its own
        mock = get_object(MAIN_OBJ)
        settings = mock.ports.get(int(self.path[len(PORT_PATH):])) or _new_settings(mock)
        # The call log, as dbusmock keeps it for its own methods.
        self.log(name)
        self.call_log.append((int(time.time()), name, []))
        self.MethodCalled(name, [])
        queued = settings['queued'][name]
        outcome = queued.pop(0) if queued else settings['standing'][name]
        answer = _reply_of(message, outcome)
        exit_instead = settings['exit']

        def send():
            if exit_instead:
                os._exit(0)
            _send(connection, message, answer)

        _later(settings['delay'], send)

    method.__name__ = name
    return dbus.service.method(PORT_IFACE, in_signature='', out_signature='b',
                               async_callbacks=('reply', 'fail'),
                               connection_keyword='connection',
                               message_keyword='message')(method)


def _add_object(mock, port):
    path = PORT_PATH + str(port)
    mock.AddObject(path, PORT_IFACE, {}, [])
    _install_methods(port)


def _install_methods(port):
    obj = get_object(PORT_PATH + str(port))
    for name in PORT_METHODS:
        obj.methods[PORT_IFACE][name] = ('', 'b', '', _port_method(name))


def _new_settings(mock):
    return {'standing': {name: ('answer', mock.default_answer) for name in PORT_METHODS},
            'queued': {name: [] for name in PORT_METHODS},
            'delay': 0, 'exit': False}


def _settings(mock, port):
    '''The port's settings, made if it has none; the port exists from now
    on, and answers by them.'''
    mock.removed.discard(port)
    if PORT_PATH + str(port) in get_objects():
        _install_methods(port)
    return mock.ports.setdefault(port, _new_settings(mock))


def _set_outcome(settings, methods, outcome):
    for name in methods:
        settings['standing'][name] = outcome


def _methods(method):
    if method not in PORT_METHODS:
        raise dbus.exceptions.DBusException(
            f'The method is Activate or Deactivate, not {method}', name=INVALID_ARGS)
    return (str(method),)


def _error(name, message):
    try:
        dbus.validate_error_name(name)
    except ValueError as e:
        raise dbus.exceptions.DBusException(
            f'Not a D-Bus error name: {name}', name=INVALID_ARGS) from e
    return ('error', str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='o')
def AddPort(self, port):
    '''Adds the port's object, answering as the parameters say; returns its path.'''
    _settings(self, port)
    if PORT_PATH + str(port) not in get_objects():
        _add_object(self, port)
    return dbus.ObjectPath(PORT_PATH + str(port))


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='')
def RemovePort(self, port):
    '''Removes the port's object and its settings.'''
    if PORT_PATH + str(port) in get_objects():
        self.RemoveObject(PORT_PATH + str(port))
    self.ports.pop(port, None)
    self.removed.add(port)


@dbus.service.method(MOCK_IFACE, in_signature='ib', out_signature='')
def SetPortAnswer(self, port, answer):
    '''Activate and Deactivate on the port answer (answer).'''
    _set_outcome(_settings(self, port), PORT_METHODS, ('answer', bool(answer)))


@dbus.service.method(MOCK_IFACE, in_signature='iss', out_signature='')
def SetPortError(self, port, name, message):
    '''Activate and Deactivate on the port fail with the D-Bus error name.'''
    _set_outcome(_settings(self, port), PORT_METHODS, _error(name, message))


@dbus.service.method(MOCK_IFACE, in_signature='iav', out_signature='')
def SetPortReply(self, port, values):
    '''Activate and Deactivate on the port answer with these values.'''
    _set_outcome(_settings(self, port), PORT_METHODS, ('reply', list(values)))


@dbus.service.method(MOCK_IFACE, in_signature='isb', out_signature='')
def SetPortMethodAnswer(self, port, method, answer):
    '''The method, Activate or Deactivate, on the port answers (answer).'''
    _set_outcome(_settings(self, port), _methods(method), ('answer', bool(answer)))


@dbus.service.method(MOCK_IFACE, in_signature='isss', out_signature='')
def SetPortMethodError(self, port, method, name, message):
    '''The method on the port fails with the D-Bus error name.'''
    methods = _methods(method)
    _set_outcome(_settings(self, port), methods, _error(name, message))


@dbus.service.method(MOCK_IFACE, in_signature='isb', out_signature='')
def QueuePortAnswer(self, port, method, answer):
    '''The method's next call on the port answers (answer), once.'''
    (name,) = _methods(method)
    _settings(self, port)['queued'][name].append(('answer', bool(answer)))


@dbus.service.method(MOCK_IFACE, in_signature='isss', out_signature='')
def QueuePortError(self, port, method, name, message):
    '''The method's next call on the port fails with the error, once.'''
    (method_name,) = _methods(method)
    outcome = _error(name, message)
    _settings(self, port)['queued'][method_name].append(outcome)


@dbus.service.method(MOCK_IFACE, in_signature='iu', out_signature='')
def SetPortDelay(self, port, msec):
    '''Activate and Deactivate on the port answer after msec milliseconds.'''
    _settings(self, port)['delay'] = int(msec)


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='')
def SetPortExit(self, port):
    '''The mock exits instead of answering Activate or Deactivate on the port.'''
    _settings(self, port)['exit'] = True


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetMaxPorts(self, value):
    '''MaxPorts holds value; the ports that exist stay as they are.'''
    self.max_ports_unset = False
    self.UpdateProperties(MAIN_IFACE, {'MaxPorts': dbus.UInt32(value)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def UnsetMaxPorts(self):
    '''MaxPorts is absent: Get of it fails with InvalidArgs.'''
    self.max_ports_unset = True


@dbus.service.method(MOCK_IFACE, in_signature='av', out_signature='')
def SetGetReply(self, values):
    '''Get of MaxPorts answers with a reply of these values.'''
    self.get_reply = list(values)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetMaxPortsError(self, name, message):
    '''Get of MaxPorts fails with the D-Bus error name; "" for none.'''
    self.get_error = _error(name, message)[1:] if name else None


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetMaxPortsDelay(self, msec):
    '''Get of MaxPorts answers after msec milliseconds.'''
    self.get_delay = int(msec)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def StopAnswering(self):
    '''Nothing but org.freedesktop.DBus.Mock answers until Reset().'''
    self.silent = True


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(xsssss)')
def GetCallLog(self):
    '''Each call to the service's objects: time, sender, path, interface,
    member, answer sent.'''
    return dbus.Array([dbus.Struct((dbus.Int64(e[0]), *e[1:6]), signature='xsssss')
                       for e in self.call_log_entries], signature='(xsssss)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearCallLog(self):
    '''Forgets the calls that GetCallLog() gives.'''
    self.call_log_entries = []
