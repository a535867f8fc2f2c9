#pragma once
// Data type specifications, the tables that pair them with node specifications, and the
// small error records of the node and data type schema.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox::versions {

using node_spec_v0_6_0::Color;

struct DataTypeField {
  std::string name;
  std::string data_type;
  bool operator==(const DataTypeField&) const = default;
};

struct DataTypeVariant {
  std::uint32_t value = 0;
  std::string name;
  bool operator==(const DataTypeVariant&) const = default;
};

struct DataTypeSpec {
  std::string data_type;  // "type"
  std::optional<std::string> label;
  std::optional<std::string> description;  // "helpText"
  std::string category;
  Color theme = Color::Red;
  bool special = false;
  std::vector<DataTypeField> fields;
  std::vector<DataTypeVariant> variants;
  bool bitmask = false;
  std::vector<std::string> traits;
  std::vector<std::string> conv_into;    // "convInto"
  std::vector<std::string> agent_types;  // "agentTypes"
  std::optional<std::string> ros_type;   // "rosType"
  bool operator==(const DataTypeSpec&) const = default;
};

// A specification table: data types with node specifications in the older form.
struct GraphMeta {
  std::vector<DataTypeSpec> types;
  std::vector<node_spec_v0_4_0::NodeSpec> nodes;
  bool operator==(const GraphMeta&) const = default;
};

// Why a parsed type reference is not one plain data type.
using ScalarTypeError = exec_graph_toolbox::TypeNameError;

namespace data_type_error {
struct InvalidName {
  std::string name;
  bool operator==(const InvalidName&) const = default;
};
struct NotFound {
  std::string name;
  bool operator==(const NotFound&) const = default;
};
struct WrongKind {
  std::string name;
  ScalarTypeError reason = ScalarTypeError::UnexpectedFlow;
  bool operator==(const WrongKind&) const = default;
};
}  // namespace data_type_error

using DataTypeError = std::variant<data_type_error::InvalidName, data_type_error::NotFound,
                                   data_type_error::WrongKind>;

namespace spec_error {
struct Internal {
  bool operator==(const Internal&) const = default;
};
struct InvalidSpec {
  std::string text;
  bool operator==(const InvalidSpec&) const = default;
};
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
}  // namespace spec_error

using SpecError = std::variant<spec_error::Internal, spec_error::InvalidSpec, spec_error::Message>;

// The pin type text that did not parse.
using exec_graph_toolbox::InvalidDataType;

// Keys in declaration order; "type" and "theme" always, everything else only when it carries
// something.
Json to_json_value(const DataTypeSpec& spec);

// One specification table from the whole text (trailing whitespace only). A key repeated
// within one record is a duplicate-field error. The text must already be inflated.
Result<GraphMeta> decode_spec_meta(std::string_view text);

std::string scalar_type_error_text(ScalarTypeError error);
std::string data_type_error_text(const DataTypeError& error);
std::string spec_error_text(const SpecError& error);
// "invalid data type: <text>"
std::string invalid_data_type_text(const InvalidDataType& error);
// InvalidDataType("<text>")
std::string invalid_data_type_debug(const InvalidDataType& error);

}  // namespace exec_graph_toolbox::versions

namespace exec_graph_toolbox {

template <>
struct JsonRead<versions::DataTypeField> {
  static Result<versions::DataTypeField> read(Json& value);
};
template <>
struct JsonRead<versions::DataTypeVariant> {
  static Result<versions::DataTypeVariant> read(Json& value);
};
template <>
struct JsonRead<versions::DataTypeSpec> {
  static Result<versions::DataTypeSpec> read(Json& value);
};
template <>
struct JsonRead<versions::GraphMeta> {
  static Result<versions::GraphMeta> read(Json& value);
};

}  // namespace exec_graph_toolbox
