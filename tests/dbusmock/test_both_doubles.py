#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The steering that the stand-in and the python-dbusmock template share,
held to both by the same cases, and the table of Testing an application
held to what each serves.

VIRTUAL_INPUT_STAND_IN names the stand-in, VIRTUAL_INPUT_DBUSMOCK_TEMPLATE
the template (testkit/virtualinput.py of the source without it), VIRTUAL_INPUT_CONTROL_XML
the control interface and VIRTUAL_INPUT_TESTING_PAGE the page
(docs/testing.md).
"""
import os
import pathlib
import re
import subprocess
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

HERE = pathlib.Path(__file__).parent
KIT = HERE.parent.parent / "testkit"
TEMPLATE = os.environ.get("VIRTUAL_INPUT_DBUSMOCK_TEMPLATE", str(KIT / "virtualinput.py"))
STAND_IN = os.environ.get("VIRTUAL_INPUT_STAND_IN")
CONTROL_XML = os.environ.get("VIRTUAL_INPUT_CONTROL_XML",
                             str(KIT / "com.tolm.VirtualInputStandIn.Control.xml"))
PAGE = os.environ.get("VIRTUAL_INPUT_TESTING_PAGE", str(HERE.parent.parent / "docs" / "testing.md"))
SERVICE = "com.tolm.VirtualInput"
ROOT = "/com/tolm/VirtualInput"
PORT = "/com/tolm/VirtualInput/Port/"
CONTROL_PATH = "/com/tolm/VirtualInputStandIn"
CONTROL_IFACE = "com.tolm.VirtualInputStandIn.Control"
BUSY = "com.example.Error.Busy"


def outcome(function, *args):
    """What a call of the library gave: ("value", v) or ("error", D-Bus
    name or GError's code, message without GDBus's prefix)."""
    try:
        return ("value", function(*args))
    except GLib.Error as error:
        # PyGObject hands Gio.DBusError.strip_remote_error() a copy of the
        # error, so the prefix comes off the text here.
        name = Gio.DBusError.get_remote_error(error)
        message = error.message.removeprefix(f"GDBus.Error:{name}: ") if name else error.message
        return ("error", name or error.code, message)


ACT, DEACT, COUNT = VirtualInput.port_activate, VirtualInput.port_deactivate, VirtualInput.number_of_ports

# (what, the steering calls, the library calls with what each gives), the
# same on both doubles; each double starts with 8 ports answering TRUE.
CASES = [
    ("one method's answer", [("SetPortMethodAnswer", 2, "Deactivate", False)],
     [(ACT, 2, ("value", True)), (DEACT, 2, ("value", False)), (DEACT, 3, ("value", True))]),
    ("one method's error", [("SetPortMethodError", 2, "Activate", BUSY, "Port 2 is in use")],
     [(ACT, 2, ("error", BUSY, "Port 2 is in use")), (DEACT, 2, ("value", True))]),
    ("both methods, then one", [("SetPortAnswer", 2, False), ("SetPortMethodAnswer", 2, "Activate", True)],
     [(ACT, 2, ("value", True)), (DEACT, 2, ("value", False))]),
    ("fail once, then TRUE", [("QueuePortError", 2, "Activate", BUSY, "once")],
     [(ACT, 2, ("error", BUSY, "once")), (ACT, 2, ("value", True)), (ACT, 2, ("value", True))]),
    ("a queue in order, then the standing answer",
     [("SetPortAnswer", 1, False), ("QueuePortAnswer", 1, "Deactivate", True),
      ("QueuePortError", 1, "Deactivate", BUSY, "second")],
     [(ACT, 1, ("value", False)), (DEACT, 1, ("value", True)),
      (DEACT, 1, ("error", BUSY, "second")), (DEACT, 1, ("value", False))]),
    ("a queue makes the port exist", [("QueuePortAnswer", 40, "Activate", False)],
     [(ACT, 40, ("value", False)), (ACT, 40, ("value", True))]),
    ("a reply of the wrong type", [("SetPortReply", 2, [dbus.String("yes")])],
     [(ACT, 2, ("error", Gio.IOErrorEnum.INVALID_ARGUMENT,
                "Method 'Activate' returned type '(s)', but expected '(b)'"))]),
    ("an error for MaxPorts alone", [("SetMaxPortsError", BUSY, "Not now")],
     [(COUNT, ("error", BUSY, "Not now")), (ACT, 2, ("value", True))]),
    ("the error taken back", [("SetMaxPortsError", BUSY, "Not now"), ("SetMaxPortsError", "", "")],
     [(COUNT, ("value", 8))]),
    ("MaxPorts absent", [("UnsetMaxPorts",)],
     [(COUNT, ("error", "org.freedesktop.DBus.Error.InvalidArgs", "No such property"))]),
    ("MaxPorts of a wrong reply", [("SetGetReply", [dbus.UInt32(3), dbus.UInt32(4)])],
     [(COUNT, ("error", Gio.IOErrorEnum.INVALID_ARGUMENT,
               "Method 'Get' returned type '(uu)', but expected '(v)'"))]),
    ("Reset forgets it all",
     [("SetPortMethodAnswer", 2, "Activate", False), ("QueuePortError", 2, "Deactivate", BUSY, "q"),
      ("SetMaxPortsError", BUSY, "x"), ("Reset",)],
     [(ACT, 2, ("value", True)), (DEACT, 2, ("value", True)), (COUNT, ("value", 8))]),
]

REFUSED = [
    ("a method that is neither", ("SetPortMethodAnswer", 2, "Toggle", True)),
    ("a queue for neither", ("QueuePortAnswer", 2, "activate", True)),
    ("a name that is not an error name", ("QueuePortError", 2, "Activate", "busy", "x")),
    ("MaxPorts's error of a bad name", ("SetMaxPortsError", "busy", "x")),
]


class Doubles:
    """The cases, on the double that a subclass starts for each test."""

    def setUp(self):
        self.bus = self.get_dbus(system_bus=True)
        self.steering = dbus.Interface(self.start_double(), self.steering_interface)

    def steer(self, method, *args):
        getattr(self.steering, method)(*args)

    def test_the_shared_cases(self):
        for what, steering, calls in CASES:
            with self.subTest(what):
                self.steer("Reset")
                for method, *args in steering:
                    self.steer(method, *args)
                for function, *args, expected in calls:
                    self.assertEqual(outcome(function, *args), expected, f"{function.__name__}{tuple(args)}")

    def test_refused_settings(self):
        for what, (method, *args) in REFUSED:
            with self.subTest(what):
                with self.assertRaises(dbus.exceptions.DBusException) as refused:
                    self.steer(method, *args)
                self.assertEqual(refused.exception.get_dbus_name(),
                                 "org.freedesktop.DBus.Error.InvalidArgs")

    def test_a_delayed_max_ports_leaves_the_ports_answering(self):
        self.steer("SetMaxPortsDelay", 1500)
        result = {}
        thread = threading.Thread(target=lambda: result.setdefault("count", outcome(COUNT)))
        thread.start()
        time.sleep(0.3)
        self.assertEqual(outcome(ACT, 1), ("value", True))
        self.assertTrue(thread.is_alive(), "MaxPorts was answered before its delay")
        thread.join()
        self.assertEqual(result["count"], ("value", 8))

    def test_the_call_log_has_time_sender_and_answer(self):
        self.steer("QueuePortError", 1, "Activate", BUSY, "once")
        before = GLib.get_real_time()
        outcome(COUNT)
        outcome(ACT, 1)
        outcome(ACT, 1)
        after = GLib.get_real_time()
        log = [tuple(entry) for entry in self.steering.GetCallLog() if entry[4] in ("Get", "Activate")]
        for entry in log:
            self.assertTrue(before <= entry[0] <= after, entry)
            # The library's connection, not the test's own.
            self.assertRegex(entry[1], r"^:\d+\.\d+$")
            self.assertNotEqual(entry[1], self.bus.get_unique_name())
        calls = [entry[2:] for entry in log]
        self.assertEqual(calls, [
            (ROOT, "org.freedesktop.DBus.Properties", "Get", "(<uint32 8>,)"),
            (PORT + "1", "com.tolm.VirtualInput.Port", "Activate", f"error {BUSY}"),
            (PORT + "1", "com.tolm.VirtualInput.Port", "Activate", "(true,)"),
        ])

    def test_the_whole_call_log_is_the_same_on_both(self):
        """Every entry, answers included, for what the library and a test's
        tools send; an introspection by the interface it describes."""
        self.steer("QueuePortError", 1, "Activate", BUSY, "once")
        outcome(COUNT)
        outcome(ACT, 1)
        outcome(DEACT, 1)
        outcome(ACT, 99)
        # A connection of the test's own: the shared one, held by a failure's
        # traceback, would outlive this class's bus.
        system = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.addCleanup(system.close_sync)
        for path, interface, member, args in [
                (ROOT, "org.freedesktop.DBus.Introspectable", "Introspect", None),
                (ROOT, "org.freedesktop.DBus.Peer", "Ping", None),
                (PORT + "2", "org.freedesktop.DBus.Peer", "Ping", None),
                (ROOT, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("com.tolm.VirtualInput",))),
                (ROOT, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", ("com.tolm.VirtualInput", "Model")))]:
            try:
                system.call_sync(SERVICE, path, interface, member, args, None,
                                 Gio.DBusCallFlags.NONE, -1, None)
            except GLib.Error:
                pass

        def entry(e):
            answer = str(e[5])
            if e[4] == "Introspect":
                described = re.search(r"interface name=\W*(com\.tolm\.VirtualInput)\W", answer)
                answer = f"describes {described[1]}" if described else answer
            return (str(e[2]), str(e[3]), str(e[4]), answer)

        properties = "org.freedesktop.DBus.Properties"
        # libdbus answers Peer in the mock's process before the template
        # sees the call.
        pings = [(ROOT, "org.freedesktop.DBus.Peer", "Ping", "()"),
                 (PORT + "2", "org.freedesktop.DBus.Peer", "Ping", "()")] if self.logs_peer else []
        self.maxDiff = None
        self.assertEqual([entry(e) for e in self.steering.GetCallLog()], [
            (ROOT, properties, "GetAll", "error org.freedesktop.DBus.Error.InvalidArgs"),
            (ROOT, properties, "Get", "(<uint32 8>,)"),
            (PORT + "1", properties, "GetAll", "({},)"),
            (PORT + "1", "com.tolm.VirtualInput.Port", "Activate", f"error {BUSY}"),
            (PORT + "1", properties, "GetAll", "({},)"),
            (PORT + "1", "com.tolm.VirtualInput.Port", "Deactivate", "(true,)"),
            (PORT + "99", properties, "GetAll", "error org.freedesktop.DBus.Error.UnknownObject"),
            (PORT + "99", "com.tolm.VirtualInput.Port", "Activate",
             "error org.freedesktop.DBus.Error.UnknownObject"),
            (ROOT, "org.freedesktop.DBus.Introspectable", "Introspect", "describes com.tolm.VirtualInput"),
            *pings,
            (ROOT, properties, "GetAll", "({'MaxPorts': <uint32 8>},)"),
            (ROOT, properties, "Get", "error org.freedesktop.DBus.Error.InvalidArgs"),
        ])

    def test_the_call_log_gives_a_large_reply_by_type_and_size(self):
        """Printed, megabytes would hold the reply up for seconds."""
        for length, answer in [(65535, f"('{'x' * 65535}',)"),
                               (65536, "not printed: (s), 65537 bytes")]:
            with self.subTest(length=length):
                self.steer("Reset")
                self.steer("SetGetReply", [dbus.String("x" * length)])
                self.assertEqual(outcome(COUNT)[0], "error")
                log = [tuple(entry)[5] for entry in self.steering.GetCallLog() if entry[4] == "Get"]
                self.assertEqual(log, [answer])

    def test_a_signal_comes_for_each_call_as_it_arrives(self):
        """A test waits for the signal, not polling, while the call is still
        unanswered."""
        self.steer("SetPortDelay", 3, 1500)
        received = []
        loop = GLib.MainLoop()

        def on_signal(*args):
            received.append(tuple(args))
            if args[4] == "Activate":
                loop.quit()

        system = Gio.bus_get_sync(Gio.BusType.SYSTEM)
        subscription = system.signal_subscribe(
            None, self.steering_interface, "CallReceived", self.steering_path, None,
            Gio.DBusSignalFlags.NONE, lambda *signal: on_signal(*signal[5].unpack()))
        self.addCleanup(system.signal_unsubscribe, subscription)
        thread = threading.Thread(target=lambda: outcome(ACT, 3))
        thread.start()
        timer = GLib.timeout_add(10000, loop.quit)
        loop.run()
        GLib.source_remove(timer)
        self.assertTrue(thread.is_alive(), "the signal came only with the answer")
        thread.join()
        self.assertEqual([r[2:] for r in received if r[4] == "Activate"],
                         [(PORT + "3", "com.tolm.VirtualInput.Port", "Activate")])

    def test_a_hung_service_answers_nothing_but_records(self):
        self.steer("StopAnswering")
        system = Gio.bus_get_sync(Gio.BusType.SYSTEM)
        with self.assertRaises(GLib.Error) as hung:
            system.call_sync(SERVICE, ROOT, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("com.tolm.VirtualInput", "MaxPorts")),
                             None, Gio.DBusCallFlags.NONE, 500, None)
        self.assertTrue(hung.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.TIMED_OUT))
        self.assertEqual([tuple(e)[4:] for e in self.steering.GetCallLog()], [("Get", "")])
        self.steer("Reset")
        self.assertEqual(outcome(COUNT), ("value", 8))


class OnTheTemplate(Doubles, dbusmock.DBusTestCase):
    steering_interface = dbusmock.MOCK_IFACE
    steering_path = ROOT
    logs_peer = False

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()

    def start_double(self):
        process, root = self.spawn_server_template(TEMPLATE, {}, stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.terminate(), process.wait()))
        return root


class TemplateLoad(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()

    def spawn(self, max_ports):
        """The resident memory of a mock of @max_ports, in kB, after its
        load and a call to its last port."""
        start = time.monotonic()
        process, _ = self.spawn_server_template(
            TEMPLATE, {"MaxPorts": dbus.UInt32(max_ports)}, stdout=subprocess.DEVNULL)
        took = time.monotonic() - start
        try:
            self.assertEqual(outcome(COUNT), ("value", max_ports))
            self.assertEqual(outcome(ACT, min(max_ports, 2**31) - 1), ("value", True))
            status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
            return int(re.search(r"VmRSS:\s+(\d+)", status)[1]), took
        finally:
            process.terminate()
            process.wait()

    def test_loads_in_the_same_time_and_memory_whatever_max_ports(self):
        small, _ = self.spawn(8)
        large, took = self.spawn(4294967295)
        # A port object each would take minutes and gigabytes; measured, the
        # two loads differ by less than 1 MB.
        self.assertLess(large - small, 4096, "kB more for MaxPorts 4294967295")
        self.assertLess(took, 10, "seconds to load with MaxPorts 4294967295")


@unittest.skipIf(STAND_IN is None, "VIRTUAL_INPUT_STAND_IN names no stand-in")
class OnTheStandIn(Doubles, dbusmock.DBusTestCase):
    steering_interface = CONTROL_IFACE
    steering_path = CONTROL_PATH
    logs_peer = True

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()

    def start_double(self):
        # Started by hand on the bus, as the bus would start it.
        env = dict(os.environ, DBUS_STARTER_ADDRESS=os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        process = subprocess.Popen([STAND_IN], env=env)
        self.addCleanup(lambda: (process.terminate(), process.wait()))
        self.wait_for_bus_object(SERVICE, CONTROL_PATH, system_bus=True)
        return self.bus.get_object(SERVICE, CONTROL_PATH)


def arguments(text):
    """The types of "i port, s method", as "is"."""
    return "".join(arg.split()[0] for arg in text.split(",") if arg.strip())


class ThePage(unittest.TestCase):
    """The table of Testing an application names, in each double's column,
    only what that double serves, with its types; a cell without any says
    why."""

    def table(self):
        text = pathlib.Path(PAGE).read_text()
        start = text.index("| What a test sets |")
        rows = []
        for line in text[start:].splitlines()[2:]:
            if not line.startswith("|"):
                break
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
        return rows

    @staticmethod
    def named(cell):
        return [(kind.strip(), name, arguments(args))
                for kind, name, args in re.findall(r"`(signal )?([A-Z]\w+)\(([^)]*)\)", cell)]

    def check_column(self, column, methods, signals):
        for row in self.table():
            what, cell = row[0], row[column]
            with self.subTest(row=what):
                names = self.named(cell)
                if not names:
                    self.assertRegex(cell, r"^no\b.{20,}", "a row that a double cannot do says why")
                for kind, name, types in names:
                    served = signals if kind else methods
                    self.assertIn(name, served, f"{what}: {name}")
                    self.assertEqual(served[name], types, f"{what}: {name}'s arguments")

    def test_the_stand_in_column(self):
        node = Gio.DBusNodeInfo.new_for_xml(pathlib.Path(CONTROL_XML).read_text())
        interface = node.lookup_interface(CONTROL_IFACE)
        methods = {m.name: "".join(a.signature for a in m.in_args) for m in interface.methods}
        signals = {s.name: "".join(a.signature for a in s.args) for s in interface.signals}
        self.check_column(1, methods, signals)

    def test_the_template_column(self):
        import importlib.util
        spec = importlib.util.spec_from_file_location("virtualinput_template", TEMPLATE)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        methods = {name: f._dbus_in_signature for name, f in vars(module).items()
                   if getattr(f, "_dbus_interface", None) == dbusmock.MOCK_IFACE}
        # dbusmock's own methods of the root object.
        for name in ("Reset", "GetCalls", "ClearCalls", "AddMethod"):
            f = getattr(dbusmock.DBusMockObject, name)
            methods[name] = f._dbus_in_signature
        signals = {"CallReceived": "xssss",
                   "MethodCalled": dbusmock.DBusMockObject.MethodCalled._dbus_signature}
        self.check_column(2, methods, signals)


if __name__ == "__main__":
    unittest.main()
