#pragma once
// ROS 2 names as the bridge reads them: message and service type names split into package
// and type, and topic or service names checked against the ROS 2 naming rules.

#include <string>
#include <string_view>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_toolbox::Result;

struct Ros2TypeName {
  std::string package;
  std::string name;
  bool operator==(const Ros2TypeName&) const = default;
};

// "geo/msg/Point" -> {geo, Point}, split at the first "/msg/"; the pieces are not checked.
// Fails with "invalid ROS2 message type name `<text>`".
Result<Ros2TypeName> parse_ros2_message_type_name(std::string_view text);
// "geo/srv/GetMap_Request" -> {geo, GetMap}: split at the first "/srv/", the rest must end
// with "_Request". Fails with "invalid ROS2 service type name `<text>`".
Result<Ros2TypeName> parse_ros2_service_type_name(std::string_view text);

// Checks the pieces of a message or service type name as ROS 2 does before they name a DDS
// type: the package lower-case letters, digits and single "_" (starting with a letter,
// not ending with "_"), the type upper camel case letters and digits. Fails with
// "invalid ROS2 type name `<package>/<kind>/<name>`: <reason>".
Result<void> check_ros2_type_name(const Ros2TypeName& type, std::string_view kind);

// Checks a topic or service name (relative, absolute or private with "~/", substitutions
// in braces); the error message is the reason alone ("must not be empty", ...).
Result<std::string> parse_ros2_name(std::string_view text);
// The same for the name of a topic or service (`kind`), with the message
// "invalid ROS2 <kind> name `<text>`: <reason>".
Result<std::string> parse_ros2_endpoint_name(std::string_view kind, std::string_view text);

}  // namespace exec_graph_connector::ros2
