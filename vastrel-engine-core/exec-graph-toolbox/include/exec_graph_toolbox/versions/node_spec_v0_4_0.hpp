#pragma once
// Node specifications in the older form of the built-in specification tables and of graph files
// before 0.6.0: bare trait names, six-field pins, wildcards without a number.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox::versions::node_spec_v0_4_0 {

using node_spec_v0_6_0::Color;
using node_spec_v0_6_0::PinContainer;
using node_spec_v0_6_0::PinCount;

namespace pin_type {
struct Flow {
  bool operator==(const Flow&) const = default;
};
struct Data {
  std::string name;
  bool operator==(const Data&) const = default;
};
struct Wildcard {
  bool operator==(const Wildcard&) const = default;
};
struct UserDefined {
  bool operator==(const UserDefined&) const = default;
};
struct UserDefinedOrFlow {
  bool operator==(const UserDefinedOrFlow&) const = default;
};
}  // namespace pin_type

using PinType = std::variant<pin_type::Flow, pin_type::Data, pin_type::Wildcard,
                             pin_type::UserDefined, pin_type::UserDefinedOrFlow>;

struct PinSpec {
  std::string label;
  std::string description;  // "helpText", may be empty
  PinType pin_type;         // "type"
  PinContainer container = PinContainer::Single;
  PinCount count = PinCount::One;
  bool is_const = false;  // "isConst"
  bool operator==(const PinSpec&) const = default;
};

struct NodeSpec {
  std::string node_type;  // "type"
  std::string category;
  Color theme = Color::Red;
  std::vector<std::string> traits;
  std::string label;
  std::optional<std::string> description;  // "helpText"
  std::vector<PinSpec> inputs;
  std::vector<PinSpec> outputs;
  std::vector<std::string> agent_types;  // "agentTypes"
  std::optional<std::string> deprecated;
  bool operator==(const NodeSpec&) const = default;
};

// Writers. Pins are written with all six keys; "traits", "helpText", "agentTypes" and
// "deprecated" of a node follow the current form's omissions.
Json to_json_value(const PinType& pin_type);
Json to_json_value(const PinSpec& pin);
Json to_json_value(const NodeSpec& spec);

// The oldest built-in table: one JSON array of node records, then only whitespace. A key
// repeated within one record is a duplicate-field error.
Result<std::vector<NodeSpec>> decode_node_specs(std::string_view text);

}  // namespace exec_graph_toolbox::versions::node_spec_v0_4_0

namespace exec_graph_toolbox {

template <>
struct JsonRead<versions::node_spec_v0_4_0::PinType> {
  static Result<versions::node_spec_v0_4_0::PinType> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_4_0::PinSpec> {
  static Result<versions::node_spec_v0_4_0::PinSpec> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_4_0::NodeSpec> {
  static Result<versions::node_spec_v0_4_0::NodeSpec> read(Json& value);
};

}  // namespace exec_graph_toolbox
