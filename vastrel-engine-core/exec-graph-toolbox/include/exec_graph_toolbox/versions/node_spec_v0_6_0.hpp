#pragma once
// Node specifications in their current form: the payload of `DefineNode` and the node records
// of the registry description.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions::node_spec_v0_6_0 {

// Shared with the older table form (node_spec_v0_4_0).
using exec_graph_toolbox::PinContainer;  // Single, Option, Array, Any
enum class PinCount : std::uint8_t { One, ZeroOrMore };
enum class Color : std::uint8_t { Red, Green, Lime, Purple, Blue, Gray, White };

namespace pin_type {
struct Flow {
  bool operator==(const Flow&) const = default;
};
struct Data {
  std::string name;
  bool operator==(const Data&) const = default;
};
struct Wildcard {
  std::uint8_t index = 0;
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

// [wildcard number, trait name]
struct TraitRequirement {
  std::uint8_t wildcard = 0;
  std::string trait;
  bool operator==(const TraitRequirement&) const = default;
};

struct PinSpec {
  std::string label;
  std::optional<std::string> description;  // "helpText"
  PinType pin_type;                        // "type"
  PinContainer container = PinContainer::Single;
  PinCount count = PinCount::One;
  std::optional<std::uint32_t> default_count;  // "defaultCount"
  std::optional<Json> default_value;           // "default"; never holds null
  bool is_const = false;                       // "isConst"
  bool operator==(const PinSpec&) const = default;
};

struct NodeSpec {
  std::string node_type;  // "type"
  std::string category;
  Color theme = Color::Red;
  std::vector<TraitRequirement> traits;
  std::string label;
  std::optional<std::string> description;  // "helpText"
  std::vector<PinSpec> inputs;
  std::vector<PinSpec> outputs;
  std::vector<std::string> agent_types;  // "agentTypes"
  std::optional<std::string> deprecated;
  bool operator==(const NodeSpec&) const = default;
};

std::string_view color_name(Color color);
std::string_view pin_container_name(PinContainer container);
std::string_view pin_count_name(PinCount count);

// Writers. Keys in declaration order; absent optional values, empty lists and a false
// "isConst" are left out.
Json to_json_value(const PinType& pin_type);
Json to_json_value(const PinSpec& pin);
Json to_json_value(const NodeSpec& spec);

// Readers of the three shared name enumerations ("name" or {"name": null}).
Result<Color> read_color(Json& value);
Result<PinContainer> read_pin_container(Json& value);
Result<PinCount> read_pin_count(Json& value);

}  // namespace exec_graph_toolbox::versions::node_spec_v0_6_0

namespace exec_graph_toolbox {

// from_json_value<T> / read_json<T> for the records above.
template <>
struct JsonRead<versions::node_spec_v0_6_0::Color> {
  static Result<versions::node_spec_v0_6_0::Color> read(Json& value);
};
template <>
struct JsonRead<PinContainer> {
  static Result<PinContainer> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_6_0::PinCount> {
  static Result<versions::node_spec_v0_6_0::PinCount> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_6_0::PinType> {
  static Result<versions::node_spec_v0_6_0::PinType> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_6_0::TraitRequirement> {
  static Result<versions::node_spec_v0_6_0::TraitRequirement> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_6_0::PinSpec> {
  static Result<versions::node_spec_v0_6_0::PinSpec> read(Json& value);
};
template <>
struct JsonRead<versions::node_spec_v0_6_0::NodeSpec> {
  static Result<versions::node_spec_v0_6_0::NodeSpec> read(Json& value);
};

}  // namespace exec_graph_toolbox
