// SPDX-License-Identifier: LGPL-2.1-or-later
// Where gi-docgen's links to the dependencies' manuals go.
baseURLs = [
    ['GLib', 'https://docs.gtk.org/glib/'],
    ['GObject', 'https://docs.gtk.org/gobject/'],
    ['Gio', 'https://docs.gtk.org/gio/'],
]
