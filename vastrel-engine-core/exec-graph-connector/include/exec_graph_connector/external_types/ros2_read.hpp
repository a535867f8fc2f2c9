#pragma once
// ROS 2 interface packages of a type package: "package.xml" files with their msg and srv
// folders, read into one `Ros2Package` with the types in dependency order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_connector/external_types/readers.hpp"

namespace exec_graph_connector::external_types {

// A constant as declared; `value` is its JSON text ("10", "\"text\"", "null" for NaN).
struct Ros2Constant {
  std::string owner;  // full name of the declaring type
  std::string name;
  std::string type;  // primitive type name as written
  std::string value;
  bool operator==(const Ros2Constant&) const = default;
};

// What an array field allows: "T[]", "T[<=N]" or "T[N]" (`array_size` is N).
enum class Ros2ArrayKind : std::uint8_t { Unbounded = 0, Bounded = 1, Fixed = 2 };

struct Ros2TypeField {
  std::string name;
  std::string type;    // "<package>/<Type>" or a primitive type name
  bool array = false;  // unbounded, bounded and fixed arrays alike
  Ros2ArrayKind array_kind = Ros2ArrayKind::Unbounded;
  std::uint32_t array_size = 0;
  bool operator==(const Ros2TypeField&) const = default;
};

struct Ros2TypeDef {
  std::string name;  // "<package>/<Name>"
  std::vector<Ros2TypeField> fields;
  bool operator==(const Ros2TypeDef&) const = default;
};

struct Ros2ServiceDef {
  std::string name;
  std::vector<Ros2TypeField> request;
  std::vector<Ros2TypeField> response;
  bool operator==(const Ros2ServiceDef&) const = default;
};

struct Ros2Package {
  std::vector<Ros2Constant> constants;
  std::vector<Ros2TypeDef> types;  // every type after the types its fields use
  std::vector<Ros2ServiceDef> services;
  bool operator==(const Ros2Package&) const = default;
};

// ---- the definition syntax ----

struct Ros2FieldRef {
  std::string name;
  std::string type_name;               // without package: "float64", "Point"
  std::optional<std::string> package;  // absent exactly for primitive types
  bool array = false;
  Ros2ArrayKind array_kind = Ros2ArrayKind::Unbounded;
  std::uint32_t array_size = 0;
  bool operator==(const Ros2FieldRef&) const = default;
};

struct Ros2MessageDef {
  std::vector<Ros2Constant> constants;  // owner empty
  std::vector<Ros2FieldRef> fields;
  bool operator==(const Ros2MessageDef&) const = default;
};

// Parses message text of `package`: fields with optional defaults, constants, bounded
// strings, fixed and bounded arrays; fails naming the line.
Result<Ros2MessageDef> parse_ros2_message(std::string_view package, std::string_view text);
struct Ros2ServiceParts {
  Ros2MessageDef request;
  Ros2MessageDef response;
};
// Request and response around the line "---".
Result<Ros2ServiceParts> parse_ros2_service(std::string_view package, std::string_view text);

// ---- reading a source ----

Ros2Package read_ros2_package(const PackageReader& reader);
Ros2Package read_ros2_package_folder(const FolderReader& reader);
Ros2Package read_ros2_package_archive(const ZipReader& reader);

}  // namespace exec_graph_connector::external_types
