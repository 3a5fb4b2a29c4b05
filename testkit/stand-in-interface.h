/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The virtual input service as the library sees it, and the control interface
// through which tests steer the stand-in that plays it. Both sides of the
// test bus take their names from here.
#pragma once

#include "stand-in-control-xml.h"

#include <gio/gio.h>

#include <string>

namespace service {

constexpr char kBusName[] = "com.tolm.VirtualInput";
constexpr char kRootPath[] = "/com/tolm/VirtualInput";
constexpr char kRootInterface[] = "com.tolm.VirtualInput";
constexpr char kMaxPortsProperty[] = "MaxPorts";
constexpr char kPortPathPrefix[] = "/com/tolm/VirtualInput/Port/";
constexpr char kPortInterface[] = "com.tolm.VirtualInput.Port";
constexpr char kActivate[] = "Activate";
constexpr char kDeactivate[] = "Deactivate";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";
constexpr char kPeerInterface[] = "org.freedesktop.DBus.Peer";

// Ports 0 .. kDefaultMaxPorts - 1 exist until a test says otherwise.
constexpr unsigned kDefaultMaxPorts = 8;

} // namespace service

// Control interface, served by the stand-in beside the service's objects.
// Its one definition is com.tolm.VirtualInputStandIn.Control.xml, which
// the build embeds as kControlXml (stand-in-control-xml.h) and installs
// under share/dbus-1/interfaces; the stand-in serves and checks calls by
// it, and the test client checks its own calls by it. Calls to it are not
// recorded.
namespace control {

constexpr char kPath[] = "/com/tolm/VirtualInputStandIn";
// The name the stand-in answers under while SetStartFault("not-installed")
// holds, having let go of the service's.
constexpr char kBusName[] = "com.tolm.VirtualInputStandIn";
constexpr char kInterface[] = "com.tolm.VirtualInputStandIn.Control";

// The command-line options that tests name; virtual-input-stand-in(1) has
// them all. Started as "virtual-input-stand-in --never-own", it connects to
// the bus but never takes its name, as a service that fails to start would,
// and exits when the bus goes.
constexpr char kNeverOwnArgument[] = "--never-own";

// Started as "virtual-input-stand-in --exit-after-name", it takes its name and
// exits at once, answering nothing: a service that crashes at start-up.
// Whether a caller's proxy still finds it as the name's owner is a race.
constexpr char kExitAfterNameArgument[] = "--exit-after-name";

// Started as "virtual-input-stand-in --exit-on-get-all", it takes its name,
// serves as usual, and exits without answering the first GetAll it is sent
// (the properties a proxy asks for as it sets up). The bus answers that
// GetAll only once it has dropped the stand-in's unique name, so the
// caller's next message to that name always finds it gone.
constexpr char kExitOnGetAllArgument[] = "--exit-on-get-all";

// The interface as kControlXml defines it, or NULL if the XML does not
// parse or lacks it.
inline GDBusInterfaceInfo *interface_info()
{
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

// The tuple type of a method's arguments in one direction, as "(ib)".
inline std::string signature_of(GDBusArgInfo **args)
{
    std::string signature = "(";
    for (GDBusArgInfo **arg = args; arg != nullptr && *arg != nullptr; arg++)
        signature += (*arg)->signature;
    return signature + ")";
}

// "--max-ports=N": MaxPorts is N, not kDefaultMaxPorts, after every Reset
// and in every instance the bus starts with it; so ports 0 .. N - 1 exist.
constexpr char kMaxPortsArgument[] = "--max-ports=";

// "--call-log=FILE": every instance appends to FILE one line for each call
// it receives (the control interface's aside), as it takes it, and one for
// each answer, before it sends it:
//   PID received SENDER SERIAL PATH INTERFACE MEMBER
//   PID answered SENDER SERIAL PATH INTERFACE MEMBER REPLY
// where REPLY is the reply's values as GVariant prints them, "(true,)", or
// "error NAME". The file outlives the instance, so a test can tell a call
// that an instance received, or answered, from one it never saw, even when
// the instance was killed before the caller heard back.
constexpr char kCallLogArgument[] = "--call-log=";

} // namespace control
