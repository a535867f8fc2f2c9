#include "exec_graph_runner/registry/registry_docs.hpp"

#include <algorithm>

namespace exec_graph_runner {

NodeType& NodeType::set_label(std::string_view text) {
  label = std::string(text);
  return *this;
}

NodeType& NodeType::set_description(std::string_view text) {
  description = std::string(text);
  return *this;
}

NodeType& NodeType::set_deprecated(std::string_view text) {
  deprecated = std::string(text);
  return *this;
}

NodeType& NodeType::set_category(CoreCategory code) {
  category = NodeCategory(code);
  return *this;
}

NodeType& NodeType::set_geom_category(GeomCategory code) {
  category = NodeCategory(code);
  return *this;
}

NodeType& NodeType::set_node_category(NodeCategory value) {
  category = value;
  return *this;
}

NodeType& NodeType::add_inflow(std::string_view name, std::string_view desc) {
  inflows.push_back({std::string(name), std::string(desc)});
  return *this;
}

NodeType& NodeType::add_outflow(std::string_view name, std::string_view desc) {
  outflows.push_back({std::string(name), std::string(desc)});
  return *this;
}

NodeType& NodeType::add_input(std::string_view name, std::string_view desc,
                              std::optional<Json> default_value) {
  inputs.push_back({std::string(desc), std::string(name), std::move(default_value)});
  return *this;
}

NodeType& NodeType::add_output(std::string_view name, std::string_view desc) {
  outputs.push_back({std::string(name), std::string(desc)});
  return *this;
}

NodeType& NodeType::apply_docs(NodeType docs) {
  std::string kept = std::move(label);
  *this = std::move(docs);
  if (label.empty()) label = std::move(kept);
  return *this;
}

namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::string default_node_label(std::string_view identifier) {
  if (auto slash = identifier.rfind('/'); slash != std::string_view::npos) {
    identifier = identifier.substr(slash + 1);
  }
  std::string out;
  out.reserve(identifier.size());
  bool word_start = true;
  // Byte-wise is enough: only ASCII bytes are ever changed, and the bytes of a multi-byte
  // UTF-8 character are all >= 0x80, so they clear the flag and are copied.
  for (char c : identifier) {
    if (c == '_') c = ' ';
    if (is_ascii_space(c)) {
      out += c;
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = false;
    out += c;
  }
  return out;
}

std::string_view data_type_category_name(DataTypeCategory category) {
  switch (category) {
    case DataTypeCategory::Primitive:
      return "Primitive";
    case DataTypeCategory::Geometry:
      return "Geometry";
    case DataTypeCategory::Other:
      return "Other";
    case DataTypeCategory::ROS2:
      return "ROS2";
    case DataTypeCategory::MAVLink:
      return "MAVLink";
    case DataTypeCategory::Custom:
    default:
      return "Custom";
  }
}

StructField StructField::with_description(std::string_view text) const {
  StructField copy = *this;
  copy.description = text.empty() ? std::nullopt : std::optional<std::string>(text);
  return copy;
}

EnumVariant enum_variant(std::string_view name, std::uint32_t value) {
  EnumVariant variant;
  variant.name = std::string(name);
  variant.value = value;
  return variant;
}

EnumVariant enum_variant_with_description(EnumVariant variant, std::string_view text) {
  variant.description = text.empty() ? std::nullopt : std::optional<std::string>(text);
  return variant;
}

exec_graph_toolbox::Result<EnumVariants> build_enumeration(std::vector<EnumVariant> variants) {
  if (variants.empty()) return exec_graph_toolbox::fail("enum must have at least one variant");
  return make_enum_variants(std::move(variants));
}

StructFields share_struct_fields(std::vector<StructField> fields) {
  return std::make_shared<const std::vector<StructField>>(std::move(fields));
}

DataTypeDocs DataTypeDocs::make(std::string_view name, DataTypeCategory category) {
  DataTypeDocs docs;
  docs.name = std::string(name);
  docs.category = category;
  return docs;
}

DataTypeDocs& DataTypeDocs::set_description(std::string_view text) {
  description = std::string(text);
  return *this;
}

}  // namespace exec_graph_runner
