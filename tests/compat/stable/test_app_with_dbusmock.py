#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""An application's test with unittest and python-dbusmock, on the template
for the virtual input service that virtualinput-stand-in installs.
switch_on() is the application's code under test; each test starts the
template on a private system bus, steers it through
org.freedesktop.DBus.Mock, and checks what the application says and what
the service received.

    python3 -m unittest test_app_with_dbusmock.py    (or: python3 -m pytest ...)
"""
import concurrent.futures
import subprocess
import unittest

import dbus
import dbusmock
import gi

gi.require_version("Gio", "2.0")
gi.require_version("VirtualInput", "1.0")
from gi.repository import Gio, GLib, VirtualInput  # noqa: E402

# python-dbusmock 0.30 and later also find it by its name, "virtualinput".
TEMPLATE = "/usr/share/python-dbusmock/templates/virtualinput.py"

# --- The application -----------------------------------------------------

calls = concurrent.futures.ThreadPoolExecutor(max_workers=2)


def switch_on(port, patience=1.0):
    """Switches a port on, and says what happened, for the user, within
    patience seconds: the call waits in a worker thread meanwhile."""
    call = calls.submit(VirtualInput.port_activate, port)
    try:
        return f"Port {port} is on." if call.result(timeout=patience) else f"Port {port} refused."
    except concurrent.futures.TimeoutError:
        return "The service is slow; still trying."
    except GLib.Error as error:
        if error.matches(Gio.dbus_error_quark(), Gio.DBusError.NO_REPLY):
            return "The service stopped before it answered."
        if error.matches(Gio.dbus_error_quark(), Gio.DBusError.UNKNOWN_OBJECT):
            return f"There is no port {port}."
        return f"Port {port} failed ({Gio.DBusError.get_remote_error(error)})."


# --- Its tests -------------------------------------------------------------


class SwitchOn(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        # A private system bus, in DBUS_SYSTEM_BUS_ADDRESS before the
        # library's first call.
        cls.start_system_bus()
        cls.bus = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.service, root = self.spawn_server_template(
            TEMPLATE, {"MaxPorts": dbus.UInt32(4)}, stdout=subprocess.DEVNULL)
        self.mock = dbus.Interface(root, dbusmock.MOCK_IFACE)

    def tearDown(self):
        self.service.terminate()
        self.service.wait()

    def received(self, port):
        """The calls the port's object received, by dbusmock's call log."""
        obj = self.bus.get_object("com.tolm.VirtualInput", f"/com/tolm/VirtualInput/Port/{port}")
        return [call[1] for call in obj.GetCalls(dbus_interface=dbusmock.MOCK_IFACE)]

    def test_on(self):
        self.assertEqual(switch_on(2), "Port 2 is on.")
        self.assertEqual(self.received(2), ["Activate"])

    def test_refused(self):
        self.mock.SetPortAnswer(2, False)
        self.assertEqual(switch_on(2), "Port 2 refused.")

    def test_service_error(self):
        self.mock.SetPortError(2, "com.example.Error.Busy", "Port 2 is in use")
        self.assertEqual(switch_on(2), "Port 2 failed (com.example.Error.Busy).")
        self.assertEqual(self.received(2), ["Activate"])

    def test_no_such_port(self):
        self.assertEqual(switch_on(4), "There is no port 4.")

    def test_slow_service(self):
        self.mock.SetPortDelay(2, 3000)
        self.assertEqual(switch_on(2, patience=0.5), "The service is slow; still trying.")
        self.assertEqual(self.received(2), ["Activate"])

    def test_service_exits(self):
        self.mock.SetPortExit(2)
        self.assertEqual(switch_on(2), "The service stopped before it answered.")
        self.assertEqual(self.service.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
