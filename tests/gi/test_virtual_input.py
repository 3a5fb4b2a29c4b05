#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library from Python, through its typelib, against the stand-in.

Run under testkit/with-stand-in.sh, whose private bus, with the stand-in
activatable on it, is the system bus. A second private bus without the
service, a session bus of the standard configuration, serves the case of a
missing service. The stand-in is steered over its control interface on a
connection of the test's own, so that the library's calls keep to GIO's
shared one.
"""
import os
import subprocess

import pytest

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
gi.require_version("VirtualInput", "1.0")
from gi.repository import Gio, GLib, VirtualInput  # noqa: E402

SERVICE = "com.tolm.VirtualInput"
CONTROL_PATH = "/com/tolm/VirtualInputStandIn"
CONTROL_INTERFACE = "com.tolm.VirtualInputStandIn.Control"
PORT_PATH = "/com/tolm/VirtualInput/Port/"
PORT_INTERFACE = "com.tolm.VirtualInput.Port"


@pytest.fixture(scope="module")
def buses():
    empty = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = empty.stdout.readline().strip()
    assert address, "dbus-daemon gave no address"
    yield {"stand-in": os.environ["DBUS_SYSTEM_BUS_ADDRESS"], "empty": address}
    empty.terminate()
    empty.wait()


class Control:
    """The stand-in's control interface, on a private connection."""

    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, method, signature=None, values=None):
        parameters = GLib.Variant(signature, values) if signature else None
        return self.connection.call_sync(SERVICE, CONTROL_PATH, CONTROL_INTERFACE, method,
                                         parameters, None, Gio.DBusCallFlags.NONE, -1, None)

    def calls(self):
        """(path, interface, member) of each call the service received,
        but the proxy's loading of the properties, which is GIO's."""
        (received,) = self.call("GetCalls").unpack()
        return [tuple(call[:3]) for call in received if call[2] != "GetAll"]


@pytest.fixture
def control(buses, monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", buses["stand-in"])
    control = Control(buses["stand-in"])
    control.call("Reset")
    yield control
    control.connection.close_sync(None)


def port_call(member, port):
    return (PORT_PATH + str(port), PORT_INTERFACE, member)


MAX_PORTS_CALL = ("/com/tolm/VirtualInput", "org.freedesktop.DBus.Properties", "Get")
ACTIVATE = VirtualInput.port_activate
DEACTIVATE = VirtualInput.port_deactivate

# What the stand-in is told, the call, what Python gets back and the one call
# that reached the service.
ANSWERS = [
    ("activate-true", [("SetPortAnswer", "(ib)", (3, True))], lambda: ACTIVATE(3), True,
     port_call("Activate", 3)),
    ("activate-false", [("SetPortAnswer", "(ib)", (3, False))], lambda: ACTIVATE(3), False,
     port_call("Activate", 3)),
    ("deactivate-true", [("SetPortAnswer", "(ib)", (5, True))], lambda: DEACTIVATE(5), True,
     port_call("Deactivate", 5)),
    ("deactivate-false", [("SetPortAnswer", "(ib)", (5, False))], lambda: DEACTIVATE(5), False,
     port_call("Deactivate", 5)),
    ("max-ports-default", [], VirtualInput.number_of_ports, 8, MAX_PORTS_CALL),
    ("max-ports-zero", [("SetMaxPorts", "(v)", (GLib.Variant("u", 0),))],
     VirtualInput.number_of_ports, 0, MAX_PORTS_CALL),
    ("max-ports-largest", [("SetMaxPorts", "(v)", (GLib.Variant("u", 4294967295),))],
     VirtualInput.number_of_ports, 4294967295, MAX_PORTS_CALL),
]


@pytest.mark.parametrize("settings,call,expected,received",
                         [case[1:] for case in ANSWERS], ids=[case[0] for case in ANSWERS])
def test_answer(control, settings, call, expected, received):
    for setting in settings:
        control.call(*setting)
    result = call()
    assert type(result) is type(expected)
    assert result == expected
    assert control.calls() == [received]


def remote(name, message=""):
    def check(error):
        assert Gio.DBusError.get_remote_error(error) == name
        assert error.message.endswith(message)
    return check


def local(domain, code):
    def check(error):
        assert error.matches(domain, code), error
        assert Gio.DBusError.get_remote_error(error) is None
    return check


BUSY = "com.tolm.VirtualInput.Error.Busy"

# The bus, what the stand-in is told, the call, how the error must look and
# the calls that reached the service.
ERRORS = [
    ("unknown-port", "stand-in", [], lambda: ACTIVATE(100),
     remote("org.freedesktop.DBus.Error.UnknownObject"), [port_call("Activate", 100)]),
    ("error-reply", "stand-in", [("SetPortError", "(iss)", (2, BUSY, "port 2 is busy"))],
     lambda: DEACTIVATE(2), remote(BUSY, ": port 2 is busy"), [port_call("Deactivate", 2)]),
    ("negative-port", "stand-in", [], lambda: ACTIVATE(-1),
     local(Gio.io_error_quark(), Gio.IOErrorEnum.INVALID_ARGUMENT), []),
    ("reply-of-wrong-type", "stand-in", [("SetPortReply", "(iav)", (4, [GLib.Variant("i", 1)]))],
     lambda: ACTIVATE(4), local(Gio.io_error_quark(), Gio.IOErrorEnum.INVALID_ARGUMENT),
     [port_call("Activate", 4)]),
    ("max-ports-of-wrong-type", "stand-in", [("SetMaxPorts", "(v)", (GLib.Variant("i", 5),))],
     VirtualInput.number_of_ports, local(Gio.io_error_quark(), Gio.IOErrorEnum.INVALID_ARGUMENT),
     [MAX_PORTS_CALL]),
    ("no-service", "empty", [], lambda: ACTIVATE(3),
     remote("org.freedesktop.DBus.Error.ServiceUnknown"), []),
]


@pytest.mark.parametrize("bus,settings,call,check,received",
                         [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_error(buses, control, monkeypatch, bus, settings, call, check, received):
    for setting in settings:
        control.call(*setting)
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", buses[bus])
    with pytest.raises(GLib.Error) as raised:
        call()
    check(raised.value)
    assert control.calls() == received

