// Text and JSON forms of the geometry types.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_runner::geom::types {
namespace {

namespace tb = exec_graph_toolbox;
using tb::Result;
using Json = nlohmann::ordered_json;

// A component: any JSON number, integers converted to the nearest double.
Result<double> read_f64(const Json& json) {
  switch (json.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<double>(json.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return static_cast<double>(json.get<std::int64_t>());
    case Json::value_t::number_float:
      return json.get<double>();
    default:
      return tb::fail(tb::json_invalid_type(json, "f64"));
  }
}

// Members in source order; a value parsed to keep repeated keys may offer one twice.
template <GeomType T>
Result<T> read_map(const Json& object) {
  constexpr std::size_t n = geom_field_count<T>;
  T value{};
  std::array<bool, n> seen{};
  for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) {
    const int index = geom_field_index<T>(key);
    if (index < 0) continue;  // other keys are skipped, their values never read
    const auto i = static_cast<std::size_t>(index);
    if (seen[i]) return tb::fail(tb::json_duplicate_field(GeomInfo<T>::field_names[i]));
    auto component = read_f64(member);
    if (!component) return tb::fail(std::move(component.error()));
    value.*GeomInfo<T>::members[i] = *component;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i]) return tb::fail(tb::json_missing_field(GeomInfo<T>::field_names[i]));
  }
  return value;
}

template <GeomType T>
Result<T> read_sequence(const Json& array) {
  constexpr std::size_t n = geom_field_count<T>;
  T value{};
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= array.size()) return tb::fail(tb::json_invalid_length(i, geom_sequence_text<T>()));
    auto component = read_f64(array[i]);
    if (!component) return tb::fail(std::move(component.error()));
    value.*GeomInfo<T>::members[i] = *component;
  }
  if (array.size() > n) {
    return tb::fail(tb::json_invalid_length(array.size(), "fewer elements in array"));
  }
  return value;
}

}  // namespace

template <GeomType T>
std::string geom_expecting_text() {
  return fmt::format("struct {}", GeomInfo<T>::name);
}

template <GeomType T>
std::string geom_sequence_text() {
  constexpr std::size_t n = geom_field_count<T>;
  return fmt::format("struct {} with {} element{}", GeomInfo<T>::name, n, n == 1 ? "" : "s");
}

template <GeomType T>
std::string geom_debug(const T& value) {
  std::string out{GeomInfo<T>::name};
  out += " { ";
  for (std::size_t i = 0; i < geom_field_count<T>; ++i) {
    if (i > 0) out += ", ";
    out += GeomInfo<T>::field_names[i];
    out += ": ";
    tb::format_f64_to(value.*GeomInfo<T>::members[i], out);
  }
  out += " }";
  return out;
}

template <GeomType T>
nlohmann::ordered_json geom_to_json(const T& value) {
  Json out = Json::object();
  for (std::size_t i = 0; i < geom_field_count<T>; ++i) {
    const double component = value.*GeomInfo<T>::members[i];
    Json& slot = out[std::string(GeomInfo<T>::field_names[i])];
    if (std::isfinite(component)) slot = component;  // else stays null
  }
  return out;
}

template <GeomType T>
Result<T> geom_from_json(const nlohmann::ordered_json& json) {
  if (json.is_object()) return read_map<T>(json);
  if (json.is_array()) return read_sequence<T>(json);
  return tb::fail(tb::json_invalid_type(json, geom_expecting_text<T>()));
}

#define EGR_GEOM_INSTANTIATE(T)                              \
  template std::string geom_expecting_text<T>();             \
  template std::string geom_sequence_text<T>();              \
  template std::string geom_debug<T>(const T&);              \
  template nlohmann::ordered_json geom_to_json<T>(const T&); \
  template Result<T> geom_from_json<T>(const nlohmann::ordered_json&);

EGR_GEOM_INSTANTIATE(Vec2)
EGR_GEOM_INSTANTIATE(Vec3)
EGR_GEOM_INSTANTIATE(Vec4)
EGR_GEOM_INSTANTIATE(Bivec2)
EGR_GEOM_INSTANTIATE(Bivec3)
EGR_GEOM_INSTANTIATE(Rotor2)
EGR_GEOM_INSTANTIATE(Rotor3)

#undef EGR_GEOM_INSTANTIATE

}  // namespace exec_graph_runner::geom::types
