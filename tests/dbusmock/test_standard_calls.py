#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""python-dbusmock's own calls on the template, as a test written for any
dbusmock template makes them: what a test sets through them is what the
service answers, to the library and over D-Bus, on the main object and on a
port's; the template's own faults take precedence while they are set, and
dbusmock's store answers again once they are taken back.

The template is test_template.py's: VIRTUAL_INPUT_DBUSMOCK_TEMPLATE, or the
one in testkit/ of the source.
"""
import os
import unittest

import dbus
import dbusmock
from test_template import PORT, ROOT, SERVICE, Gio, GLib, TemplateCase, VirtualInput

MAIN_IFACE = "com.tolm.VirtualInput"
PORT_IFACE = "com.tolm.VirtualInput.Port"


def wait_for(received):
    """Runs the default main context until a signal is in @received, for
    at most 5 s."""
    context = GLib.MainContext.default()
    for _ in range(5000):
        if received:
            return
        context.iteration(False)
        GLib.usleep(1000)


class StandardCalls(TemplateCase):
    def setUp(self):
        self.spawn()
        self.props = dbus.Interface(self.root, dbus.PROPERTIES_IFACE)
        # A connection of the test's own, which goes with the test.
        self.gio = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.addCleanup(self.gio.close_sync)

    def get(self, path=ROOT, interface=MAIN_IFACE, name="MaxPorts"):
        """Properties.Get as GIO sees it: the boxed value, its type kept."""
        reply = self.gio.call_sync(SERVICE, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (interface, name)), None,
                                   Gio.DBusCallFlags.NONE, -1, None)
        return reply.get_child_value(0).get_variant()

    def get_all(self, path=ROOT, interface=MAIN_IFACE):
        reply = self.gio.call_sync(SERVICE, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", (interface,)), None,
                                   Gio.DBusCallFlags.NONE, -1, None)
        return reply.get_child_value(0)

    def assert_max_ports(self, variant_text):
        self.assertEqual(self.get().print_(True), variant_text)
        self.assertEqual(self.get_all().lookup_value("MaxPorts", None).print_(True), variant_text)

    def test_properties_set(self):
        # Of another type too: a test that plants a wrong type gets it back.
        self.props.Set(MAIN_IFACE, "MaxPorts", dbus.UInt32(4))
        self.assert_max_ports("uint32 4")
        self.assertEqual(VirtualInput.number_of_ports(), 4)
        self.props.Set(MAIN_IFACE, "MaxPorts", dbus.Int32(4))
        self.assert_max_ports("4")
        self.assertIsInstance(self.props.Get(MAIN_IFACE, "MaxPorts"), dbus.Int32)
        with self.assertRaises(GLib.Error) as wrong:
            VirtualInput.number_of_ports()
        self.assertTrue(wrong.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.INVALID_ARGUMENT),
                        wrong.exception.message)

    def test_update_properties_with_properties_changed(self):
        changed = []
        self.gio.signal_subscribe(SERVICE, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  ROOT, None, Gio.DBusSignalFlags.NONE,
                                  lambda *args: changed.append(args[5].print_(True)))
        self.mock.UpdateProperties(MAIN_IFACE, {"MaxPorts": dbus.UInt32(5)})
        self.assert_max_ports("uint32 5")
        self.assertEqual(VirtualInput.number_of_ports(), 5)
        wait_for(changed)
        self.assertEqual(changed, ["('com.tolm.VirtualInput', {'MaxPorts': <uint32 5>}, @as [])"])

    def test_add_property(self):
        self.mock.AddProperty(MAIN_IFACE, "Model", "VI-8")
        self.assertEqual(self.get(name="Model").print_(True), "'VI-8'")
        self.assertEqual(self.get_all().print_(True), "{'MaxPorts': <uint32 8>, 'Model': <'VI-8'>}")
        self.port(2).AddProperty(PORT_IFACE, "Label", "left")
        self.assertEqual(self.get_all(PORT + "2", PORT_IFACE).print_(True), "{'Label': <'left'>}")
        self.assertIs(VirtualInput.port_activate(2), True)

    def test_add_method(self):
        self.mock.AddMethod(MAIN_IFACE, "Version", "", "s", "ret = '1.0'")
        self.assertEqual(dbus.Interface(self.root, MAIN_IFACE).Version(), "1.0")
        self.port(3).AddMethod(PORT_IFACE, "Activate", "", "b", "ret = False")
        self.assertIs(VirtualInput.port_activate(3), False)
        self.assertIs(VirtualInput.port_deactivate(3), True)

    def test_get_calls_and_clear_calls(self):
        self.mock.AddMethod(MAIN_IFACE, "Version", "", "s", "ret = '1.0'")
        dbus.Interface(self.root, MAIN_IFACE).Version()
        self.assertEqual([call[1] for call in self.mock.GetCalls()], ["Version"])
        VirtualInput.port_activate(1)
        VirtualInput.port_deactivate(1)
        self.assertEqual([call[1] for call in self.port(1).GetCalls()], ["Activate", "Deactivate"])
        self.port(1).ClearCalls()
        self.assertEqual(self.port(1).GetCalls(), [])
        self.mock.ClearCalls()
        self.assertEqual(self.mock.GetCalls(), [])

    def test_method_called(self):
        called = []
        self.gio.signal_subscribe(SERVICE, dbusmock.MOCK_IFACE, "MethodCalled", PORT + "4", None,
                                  Gio.DBusSignalFlags.NONE,
                                  lambda *args: called.append(args[5].print_(False)))
        self.port(4).GetCalls()  # the port's object, before the call
        VirtualInput.port_activate(4)
        wait_for(called)
        self.assertEqual(called, ["('Activate', [])"])

    def test_reset(self):
        self.props.Set(MAIN_IFACE, "MaxPorts", dbus.UInt32(3))
        self.mock.AddProperty(MAIN_IFACE, "Model", "VI-8")
        self.mock.Reset()
        self.assertEqual(self.get_all().print_(True), "{'MaxPorts': <uint32 8>}")
        self.assertEqual(VirtualInput.number_of_ports(), 8)

    def test_the_templates_faults_go_first_while_set(self):
        self.props.Set(MAIN_IFACE, "MaxPorts", dbus.UInt32(4))
        self.mock.SetMaxPortsError("com.example.Error.Busy", "busy")
        with self.assertRaises(GLib.Error):
            VirtualInput.number_of_ports()
        self.mock.SetMaxPortsError("", "")
        self.assertEqual(VirtualInput.number_of_ports(), 4)
        self.mock.SetMaxPortsDelay(10)
        self.assertEqual(VirtualInput.number_of_ports(), 4)
        self.mock.SetMaxPortsDelay(0)
        self.mock.SetGetReply([dbus.String("eight")])
        self.assertEqual(self.props.Get(MAIN_IFACE, "MaxPorts"), "eight")
        self.mock.Reset()
        self.mock.UnsetMaxPorts()
        with self.assertRaises(dbus.exceptions.DBusException) as unset:
            self.props.Get(MAIN_IFACE, "MaxPorts")
        self.assertEqual(unset.exception.get_dbus_name(), "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(self.get_all().print_(True), "@a{sv} {}")
        self.mock.UpdateProperties(MAIN_IFACE, {"MaxPorts": dbus.UInt32(6)})
        with self.assertRaises(dbus.exceptions.DBusException):
            self.props.Get(MAIN_IFACE, "MaxPorts")
        self.mock.SetMaxPorts(7)
        self.assert_max_ports("uint32 7")

    def test_the_call_log_has_dbusmocks_own_answers(self):
        VirtualInput.port_activate(1)
        self.gio.call_sync(SERVICE, ROOT, "org.freedesktop.DBus.Introspectable", "Introspect",
                           None, None, Gio.DBusCallFlags.NONE, -1, None)
        log = {(e[2], e[3], e[4]): e[5] for e in self.mock.GetCallLog()}
        self.assertEqual(log[(PORT + "1", "org.freedesktop.DBus.Properties", "GetAll")], "({},)")
        self.assertEqual(log[(PORT + "1", PORT_IFACE, "Activate")], "(true,)")
        introspection = log[(ROOT, "org.freedesktop.DBus.Introspectable", "Introspect")]
        self.assertIn('<interface name=\\"com.tolm.VirtualInput\\">', introspection)


if __name__ == "__main__":
    unittest.main()
