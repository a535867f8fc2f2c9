#pragma once
// Documentation records of the registry: the `NodeType` record every node type carries,
// the `DataTypeDocs` record of a data type, and the member records (`StructField`,
// `EnumVariant`) that describe user types before they are registered.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec_graph_runner/registry/node_category.hpp"
#include "exec_graph_runner/values/enum_value.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_runner {

using Json = nlohmann::ordered_json;
using PinDataType = exec_graph_toolbox::PinDataType;
using ScalarDataTypeId = exec_graph_toolbox::ScalarDataTypeIdx;
using Theme = exec_graph_toolbox::versions::node_spec_v0_6_0::Color;

struct FlowPinDoc {
  std::string name;
  std::string description;
  bool operator==(const FlowPinDoc&) const = default;
};

struct InputPinDoc {
  std::string description;
  std::string name;
  std::optional<Json> default_value;
  bool operator==(const InputPinDoc&) const = default;
};

struct OutputPinDoc {
  std::string name;
  std::string description;
  bool operator==(const OutputPinDoc&) const = default;
};

// What graph editors show of a node type. The pin types come from the node's signature;
// here are only names, help texts and defaults, in pin order per list.
struct NodeType {
  std::vector<FlowPinDoc> inflows;
  std::vector<FlowPinDoc> outflows;
  std::vector<InputPinDoc> inputs;
  std::vector<OutputPinDoc> outputs;
  std::optional<std::string> description;
  std::optional<std::string> deprecated;
  std::string label;  // empty: no label
  NodeCategory category;

  // Builders change the record in place and return it so that calls chain.
  NodeType& set_label(std::string_view text);
  NodeType& set_description(std::string_view text);
  NodeType& set_deprecated(std::string_view text);
  NodeType& set_category(CoreCategory code);
  NodeType& set_geom_category(GeomCategory code);
  // Any other category kind (connector, bridges).
  NodeType& set_node_category(NodeCategory category);
  NodeType& add_inflow(std::string_view name, std::string_view description);
  NodeType& add_outflow(std::string_view name, std::string_view description);
  NodeType& add_input(std::string_view name, std::string_view description,
                      std::optional<Json> default_value = std::nullopt);
  NodeType& add_output(std::string_view name, std::string_view description);
  // Replaces the whole record by `docs`, keeping the current label when `docs` has none.
  NodeType& apply_docs(NodeType docs);

  bool operator==(const NodeType&) const = default;
};

// The label a node type gets from its identifier: the last "/" segment, "_" read as
// spaces, the first ASCII letter of each word in upper case ("flow/while_loop" ->
// "While Loop").
std::string default_node_label(std::string_view identifier);

// Category of a data type as the registry description names it.
enum class DataTypeCategory : std::uint8_t {
  Custom = 0,
  Primitive = 1,
  Geometry = 2,
  Other = 3,
  ROS2 = 4,
  MAVLink = 5,
};
// "Custom", "Primitive", ...; codes outside the list read "Custom".
std::string_view data_type_category_name(DataTypeCategory category);

// How many elements an array field holds where its definition says so (ROS 2 messages put
// fixed arrays on the wire without a count): any number, at most `size`, or exactly `size`.
struct ArrayBound {
  enum class Kind : std::uint8_t { Unbounded = 0, Bounded = 1, Fixed = 2 };
  Kind kind = Kind::Unbounded;
  std::uint32_t size = 0;
  static ArrayBound fixed(std::uint32_t n) { return {Kind::Fixed, n}; }
  static ArrayBound bounded(std::uint32_t n) { return {Kind::Bounded, n}; }
  bool operator==(const ArrayBound&) const = default;
};

struct StructField {
  std::string name;
  PinDataType data_type;
  std::optional<std::string> description;
  ArrayBound bound;  // of an array field; unbounded for every other


  StructField(std::string_view field_name, PinDataType type) : name(field_name), data_type(type) {}
  // A copy with the description; an empty text gives no description.
  StructField with_description(std::string_view text) const;
  bool operator==(const StructField&) const = default;
};

// Enumeration variants and bit-mask flags are the value model's `EnumVariant`
// (enum_value.hpp); these make them as the registration paths do.
EnumVariant enum_variant(std::string_view name, std::uint32_t value);
// A copy with the description; an empty text gives no description.
EnumVariant enum_variant_with_description(EnumVariant variant, std::string_view text);

// Shared, immutable definition lists.
using StructFields = std::shared_ptr<const std::vector<StructField>>;

// Sorted by value (unsigned, stable); empty fails with "enum must have at least one variant".
exec_graph_toolbox::Result<EnumVariants> build_enumeration(std::vector<EnumVariant> variants);
StructFields share_struct_fields(std::vector<StructField> fields);

namespace data_type_kind {
struct Plain {
  bool operator==(const Plain&) const = default;
};
struct Enumeration {
  EnumVariants variants;
  bool operator==(const Enumeration&) const = default;
};
struct Bitmask {
  EnumVariants flags;
  bool operator==(const Bitmask&) const = default;
};
struct Structure {
  StructFields fields;
  bool operator==(const Structure&) const = default;
};
}  // namespace data_type_kind

using DataTypeKind = std::variant<data_type_kind::Plain, data_type_kind::Enumeration,
                                  data_type_kind::Bitmask, data_type_kind::Structure>;

struct DataTypeDocs {
  DataTypeKind kind = data_type_kind::Plain{};
  std::string description;
  std::string name;
  DataTypeCategory category = DataTypeCategory::Custom;
  Theme theme = Theme::Red;

  // Kind plain, empty description, theme red.
  static DataTypeDocs make(std::string_view name, DataTypeCategory category);
  DataTypeDocs& set_description(std::string_view text);
};

}  // namespace exec_graph_runner
