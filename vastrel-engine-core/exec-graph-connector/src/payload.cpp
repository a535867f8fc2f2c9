#include "exec_graph_connector/payload.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace exec_graph_connector {

namespace er = exec_graph_runner;
using exec_graph_toolbox::fail;

er::Result<std::vector<er::Data>> decode_payload_values(std::span<const er::Json> values,
                                                        std::span<const er::PinDataType> types,
                                                        const er::Registry& registry) {
  if (types.size() != values.size()) {
    return fail(fmt::format("data length mismatch, {} != {}", types.size(), values.size()));
  }
  std::vector<er::Data> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    er::Result<er::Data> value = registry.deserialize_value(types[i], values[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

er::Result<er::ScalarDataTypeId> scalar_type_by_name(
    std::string_view name, const er::Registry& registry,
    const std::map<std::string, er::ScalarDataTypeId>& known) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPrimitives = {{
      {"bool", "boolean"},
      {"byte", "i8"},
      {"char", "u8"},
      {"int8", "i8"},
      {"uint8", "u8"},
      {"int16", "i16"},
      {"uint16", "u16"},
      {"int32", "i32"},
      {"uint32", "u32"},
      {"int64", "i64"},
      {"uint64", "u64"},
      {"float32", "f32"},
      {"float64", "f64"},
      {"string", "string"},
  }};
  for (const auto& [primitive, registry_name] : kPrimitives) {
    if (primitive != name) continue;
    std::optional<er::PinDataType> type = registry.get_type_id(registry_name);
    if (!type) break;
    const auto* concrete = std::get_if<exec_graph_toolbox::PinConcrete>(&*type);
    if (concrete == nullptr || concrete->container != exec_graph_toolbox::PinContainer::Single) {
      return fail(fmt::format("type is not primitive: {}", name));
    }
    return concrete->scalar;
  }
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto found = known.find(lower);
  if (found != known.end()) return found->second;
  return fail(fmt::format("unknown type: {}", name));
}

}  // namespace exec_graph_connector
