#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The python-dbusmock template, as an application's test uses it, with the
library calling it through its typelib: both ways dbusmock loads a template,
the parameters, the methods on org.freedesktop.DBus.Mock, dbusmock's call
log and Reset().

VIRTUAL_INPUT_DBUSMOCK_TEMPLATE names the template (the installed one);
without it, the one in testkit/ of the source.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus
import dbusmock
import gi

gi.require_version("Gio", "2.0")
gi.require_version("VirtualInput", "1.0")
from gi.repository import Gio, GLib, VirtualInput  # noqa: E402

TEMPLATE = os.environ.get("VIRTUAL_INPUT_DBUSMOCK_TEMPLATE",
                          str(pathlib.Path(__file__).parent.parent.parent / "testkit" / "virtualinput.py"))
SERVICE = "com.tolm.VirtualInput"
ROOT = "/com/tolm/VirtualInput"
PORT = "/com/tolm/VirtualInput/Port/"


def error_of(function, *args):
    """The D-Bus name and the message of the error that function raised."""
    try:
        function(*args)
    except GLib.Error as error:
        name = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{name}: "
        message = error.message[len(prefix):] if error.message.startswith(prefix) else error.message
        return name, message
    raise AssertionError(f"{function.__name__}{args} did not fail")


class TemplateCase(dbusmock.DBusTestCase):
    """A system bus for the class, the template spawned for each test; no
    tests of its own."""

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.bus = cls.get_dbus(system_bus=True)

    def spawn(self, parameters=None):
        """The template in a mock process of its own, for this test."""
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        process, root = self.spawn_server_template(TEMPLATE, parameters, stdout=log)
        self.addCleanup(self.stop, process)
        self.log = log
        self.root = root
        self.mock = dbus.Interface(root, dbusmock.MOCK_IFACE)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
        process.wait()

    def port(self, n, interface=dbusmock.MOCK_IFACE):
        """A port's object by @interface, the Mock one with its call log."""
        return dbus.Interface(self.bus.get_object(SERVICE, PORT + str(n)), interface)


class Template(TemplateCase):
    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode()

    def assert_ports(self, count, answers, missing):
        self.assertEqual(VirtualInput.number_of_ports(), count)
        for port, answer in answers.items():
            self.assertIs(VirtualInput.port_activate(port), answer, f"port {port}")
            self.assertIs(VirtualInput.port_deactivate(port), answer, f"port {port}")
        for port in missing:
            self.assertEqual(error_of(VirtualInput.port_activate, port),
                             ("org.freedesktop.DBus.Error.UnknownObject",
                              f"No such object path '{PORT}{port}'"))

    def test_parameters_set_up_the_ports(self):
        cases = [
            (None, 8, {0: True, 7: True}, [8, 100]),
            ({"MaxPorts": dbus.UInt32(4)}, 4, {0: True, 3: True}, [4]),
            ({"MaxPorts": 8, "Ports": [0, 5]}, 8, {0: True, 5: True}, [1, 7]),
            ({"Answer": False, "Answers": {"2": True}}, 8, {0: False, 2: True}, [8]),
            ({"MaxPorts": 2, "Answers": {9: False}}, 2, {1: True, 9: False}, [2]),
        ]
        for parameters, count, answers, missing in cases:
            with self.subTest(parameters=parameters):
                process = self.spawn(parameters)
                self.assert_ports(count, answers, missing)
                self.stop(process)

    def test_answer_and_error_of_a_port(self):
        self.spawn()
        self.mock.SetPortAnswer(3, False)
        self.assert_ports(8, {3: False, 2: True}, [])
        self.mock.SetPortError(3, "com.example.Error.Busy", "Port 3 is in use")
        self.assertEqual(error_of(VirtualInput.port_activate, 3),
                         ("com.example.Error.Busy", "Port 3 is in use"))
        self.assertEqual(error_of(VirtualInput.port_deactivate, 3),
                         ("com.example.Error.Busy", "Port 3 is in use"))
        self.mock.SetPortAnswer(3, True)
        self.assertIs(VirtualInput.port_activate(3), True)
        with self.assertRaises(dbus.exceptions.DBusException) as refused:
            self.mock.SetPortError(3, "busy", "no name")
        self.assertEqual(refused.exception.get_dbus_name(), "org.freedesktop.DBus.Error.InvalidArgs")

    def test_a_delayed_port_leaves_the_others_answering(self):
        self.spawn()
        self.mock.SetPortDelay(1, 1500)
        slow = {}

        def call():
            start = time.monotonic()
            slow["answer"] = VirtualInput.port_activate(1)
            slow["took"] = time.monotonic() - start

        thread = threading.Thread(target=call)
        thread.start()
        time.sleep(0.2)
        start = time.monotonic()
        self.assertIs(VirtualInput.port_activate(2), True)
        self.assertLess(time.monotonic() - start, 1.0)
        thread.join()
        self.assertIs(slow["answer"], True)
        self.assertGreaterEqual(slow["took"], 1.5)

    def test_an_exiting_port_ends_the_mock_without_an_answer(self):
        process = self.spawn()
        self.mock.SetPortExit(4)
        try:
            VirtualInput.port_activate(4)
            self.fail("port_activate(4) did not fail")
        except GLib.Error as error:
            self.assertTrue(error.matches(Gio.dbus_error_quark(), Gio.DBusError.NO_REPLY), error.message)
        self.assertEqual(process.wait(timeout=10), 0)

    def test_max_ports_and_which_ports_exist(self):
        self.spawn()
        self.mock.SetMaxPorts(2)
        self.assertEqual(VirtualInput.number_of_ports(), 2)
        self.assertEqual(self.mock.AddPort(10), PORT + "10")
        self.assertIs(VirtualInput.port_activate(10), True)
        self.mock.RemovePort(10)
        self.mock.SetPortAnswer(20, False)
        self.assert_ports(2, {20: False, 7: True}, [10])

    def test_call_log_holds_what_each_port_received(self):
        self.spawn()
        VirtualInput.number_of_ports()
        VirtualInput.port_activate(1)
        VirtualInput.port_deactivate(1)
        VirtualInput.port_activate(1)
        self.assertEqual([call[1] for call in self.port(1).GetCalls()],
                         ["Activate", "Deactivate", "Activate"])
        self.assertEqual(len(self.port(1).GetMethodCalls("Deactivate")), 1)
        self.assertEqual(self.port(2).GetCalls(), [])
        self.port(1).ClearCalls()
        self.assertEqual(self.port(1).GetCalls(), [])
        self.assertIn(f"Get {ROOT} com.tolm.VirtualInput.MaxPorts", self.log_text())

    def test_steering_takes_a_port_back_from_add_method(self):
        self.spawn()
        self.port(2).AddMethod("com.tolm.VirtualInput.Port", "Activate", "", "b", "ret = False")
        self.assertIs(VirtualInput.port_activate(2), False)
        for steer, answer in [(lambda: self.mock.SetPortAnswer(2, True), True),
                              (lambda: self.mock.QueuePortAnswer(2, "Activate", False), False)]:
            self.port(2).AddMethod("com.tolm.VirtualInput.Port", "Activate", "", "b", "ret = None")
            steer()
            self.assertIs(VirtualInput.port_activate(2), answer)

    def test_reset_goes_back_to_the_parameters(self):
        self.spawn({"MaxPorts": dbus.UInt32(3), "Answers": {"1": False}})
        self.mock.SetPortAnswer(0, False)
        self.mock.SetPortError(1, "com.example.Error.Busy", "Busy")
        self.mock.AddPort(5)
        self.mock.SetMaxPorts(9)
        VirtualInput.port_activate(2)
        self.mock.Reset()
        self.assert_ports(3, {0: True, 1: False, 2: True}, [5])
        self.assertEqual([call[1] for call in self.port(2).GetCalls()], ["Activate", "Deactivate"])

    def start_from_command_line(self, template, env=None):
        process = subprocess.Popen(
            [sys.executable, "-m", "dbusmock", "--system", "--template", template,
             "-p", '{"MaxPorts": 3, "Answers": {"1": false}}'],
            stdout=subprocess.DEVNULL, env=env)
        self.addCleanup(self.stop, process)
        self.wait_for_bus_object(SERVICE, ROOT, system_bus=True)
        self.assert_ports(3, {0: True, 1: False}, [3])

    def test_command_line_with_the_template_path(self):
        self.start_from_command_line(TEMPLATE)

    @unittest.skipUnless(hasattr(dbusmock.mockobject, "load_module_from_path"),
                         "this python-dbusmock takes templates by path only")
    def test_command_line_with_the_template_name(self):
        # Where the package installs it: $XDG_DATA_DIRS/python-dbusmock/templates.
        data = tempfile.TemporaryDirectory()
        self.addCleanup(data.cleanup)
        templates = pathlib.Path(data.name, "python-dbusmock", "templates")
        templates.mkdir(parents=True)
        (templates / "virtualinput.py").symlink_to(os.path.abspath(TEMPLATE))
        self.start_from_command_line("virtualinput", dict(os.environ, XDG_DATA_DIRS=data.name))


if __name__ == "__main__":
    unittest.main()
