#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Makes one of the library's calls through the typelib, as an application
on the device does, and prints its outcome on one line: "ok VALUE", or
"error CODE REMOTE_NAME -- MESSAGE" (REMOTE_NAME "-" when there is none).

Usage: call.py number_of_ports | activate PORT | deactivate PORT
"""
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("VirtualInput", "1.0")
from gi.repository import Gio, GLib, VirtualInput  # noqa: E402

DOMAINS = {"g-dbus-error-quark": Gio.DBusError, "g-io-error-quark": Gio.IOErrorEnum}


def main(what, port="1"):
    try:
        if what == "number_of_ports":
            value = VirtualInput.number_of_ports()
        else:
            value = getattr(VirtualInput, "port_" + what)(int(port))
    except GLib.Error as error:
        codes = DOMAINS.get(error.domain)
        code = codes(error.code).value_name if codes else "{}:{}".format(error.domain, error.code)
        remote = Gio.DBusError.get_remote_error(error) or "-"
        print("error", code, remote, "--", error.message)
        return 1
    print("ok", value)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
