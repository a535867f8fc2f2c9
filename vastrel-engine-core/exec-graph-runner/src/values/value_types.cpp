#include "exec_graph_runner/values/value_types.hpp"

#include <cmath>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_runner {

using exec_graph_toolbox::fail;

// ---------------------------------------------------------------------------
// Hashing

std::uint64_t hash_u64(std::uint64_t x) {
  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t hash_bytes(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return hash_u64(h ^ bytes.size());
}

std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) {
  return hash_u64(seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2)));
}

// ---------------------------------------------------------------------------
// JSON readers

Result<std::uint64_t> json_read_unsigned(const Json& json, std::uint64_t max,
                                         std::string_view expected) {
  if (json.is_number_unsigned()) {
    std::uint64_t v = json.get<std::uint64_t>();
    if (v > max) return std::unexpected(json_invalid_value(json, expected));
    return v;
  }
  if (json.is_number_integer()) {
    std::int64_t v = json.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
      return std::unexpected(json_invalid_value(json, expected));
    }
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(json_invalid_type(json, expected));
}

Result<std::int64_t> json_read_signed(const Json& json, std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
  if (json.is_number_unsigned()) {
    std::uint64_t v = json.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      return std::unexpected(json_invalid_value(json, expected));
    }
    return static_cast<std::int64_t>(v);
  }
  if (json.is_number_integer()) {
    std::int64_t v = json.get<std::int64_t>();
    if (v < min || v > max) return std::unexpected(json_invalid_value(json, expected));
    return v;
  }
  return std::unexpected(json_invalid_type(json, expected));
}

Result<u128> json_read_u128(const Json& json) {
  auto v = json_read_unsigned(json, std::numeric_limits<std::uint64_t>::max(), "u128");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<u128>(*v);
}

Result<i128> json_read_i128(const Json& json) {
  if (json.is_number_unsigned()) return static_cast<i128>(json.get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<i128>(json.get<std::int64_t>());
  return std::unexpected(json_invalid_type(json, "i128"));
}

Result<double> json_read_f64(const Json& json, std::string_view expected) {
  if (json.is_number_unsigned()) return static_cast<double>(json.get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<double>(json.get<std::int64_t>());
  if (json.is_number_float()) return json.get<double>();
  return std::unexpected(json_invalid_type(json, expected));
}

Result<bool> json_read_bool(const Json& json) {
  if (json.is_boolean()) return json.get<bool>();
  return std::unexpected(json_invalid_type(json, "a boolean"));
}

Result<std::string> json_read_string(const Json& json) {
  if (json.is_string()) return json.get<std::string>();
  return std::unexpected(json_invalid_type(json, "a string"));
}

Result<Json> json_from_u128(u128 value) {
  if ((value >> 64) != 0) return fail("failed to serialize");
  return Json(static_cast<std::uint64_t>(value));
}

Result<Json> json_from_i128(i128 value) {
  auto u = static_cast<u128>(value);
  std::uint64_t high = static_cast<std::uint64_t>(u >> 64);
  std::uint64_t low = static_cast<std::uint64_t>(u);
  if (high == 0) return Json(low);
  if (high == ~std::uint64_t{0} && static_cast<std::int64_t>(low) < 0) {
    return Json(static_cast<std::int64_t>(low));
  }
  return fail("failed to serialize");
}

// ---------------------------------------------------------------------------
// Dynamic values

DataRef DynamicStruct::get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v.ref();
  }
  return {};
}

void DynamicStruct::insert(std::string name, Data value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

namespace {
std::string_view dynamic_name(const TypeTable* represented, std::string_view fallback) {
  return represented ? represented->short_path() : fallback;
}
}  // namespace

void ValueType<DynamicStruct>::debug(const DynamicStruct& v, std::string& out, bool pretty) {
  detail::debug_struct_like(DataRef::of(v), dynamic_name(v.represented, "DynamicStruct"), out,
                            pretty);
}
std::optional<bool> ValueType<DynamicStruct>::partial_eq(const DynamicStruct& v, DataRef other) {
  return detail::struct_like_partial_eq(DataRef::of(v), other);
}
Data ValueType<DynamicStruct>::clone(const DynamicStruct& v) {
  DynamicStruct copy{v.represented, {}};
  copy.fields.reserve(v.fields.size());
  for (const auto& [n, d] : v.fields) copy.fields.emplace_back(n, d.ref().clone_value());
  return Data::make<DynamicStruct>(std::move(copy));
}
std::optional<ApplyError> ValueType<DynamicStruct>::try_apply(DynamicStruct& v, DataRef source) {
  if (!source || source.kind() != ReflectKind::Struct) {
    return detail::mismatched_kinds(source, ReflectKind::Struct);
  }
  for (std::size_t i = 0; i < source.field_count(); ++i) {
    v.insert(std::string(source.field_name_at(i)), source.field_at(i).clone_value());
  }
  return std::nullopt;
}
Data ValueType<DynamicStruct>::from_reflect(DataRef source) {
  if (!source || source.kind() != ReflectKind::Struct) return {};
  DynamicStruct out{source.represented_type(), {}};
  if (out.represented == nullptr && !source.table()->is_dynamic()) out.represented = source.table();
  for (std::size_t i = 0; i < source.field_count(); ++i) {
    out.fields.emplace_back(std::string(source.field_name_at(i)), source.field_at(i).clone_value());
  }
  return Data::make<DynamicStruct>(std::move(out));
}

void ValueType<DynamicTupleStruct>::debug(const DynamicTupleStruct& v, std::string& out,
                                          bool pretty) {
  detail::debug_struct_like(DataRef::of(v), dynamic_name(v.represented, "DynamicTupleStruct"), out,
                            pretty);
}
std::optional<bool> ValueType<DynamicTupleStruct>::partial_eq(const DynamicTupleStruct& v,
                                                              DataRef other) {
  return detail::struct_like_partial_eq(DataRef::of(v), other);
}
Data ValueType<DynamicTupleStruct>::clone(const DynamicTupleStruct& v) {
  DynamicTupleStruct copy{v.represented, {}};
  copy.fields.reserve(v.fields.size());
  for (const Data& d : v.fields) copy.fields.push_back(d.ref().clone_value());
  return Data::make<DynamicTupleStruct>(std::move(copy));
}
std::optional<ApplyError> ValueType<DynamicTupleStruct>::try_apply(DynamicTupleStruct& v,
                                                                   DataRef source) {
  if (!source || source.kind() != ReflectKind::TupleStruct) {
    return detail::mismatched_kinds(source, ReflectKind::TupleStruct);
  }
  for (std::size_t i = 0; i < source.field_count(); ++i) {
    Data copy = source.field_at(i).clone_value();
    if (i < v.fields.size()) {
      v.fields[i] = std::move(copy);
    } else {
      v.fields.push_back(std::move(copy));
    }
  }
  return std::nullopt;
}
Data ValueType<DynamicTupleStruct>::from_reflect(DataRef source) {
  if (!source || source.kind() != ReflectKind::TupleStruct) return {};
  DynamicTupleStruct out{source.represented_type(), {}};
  if (out.represented == nullptr && !source.table()->is_dynamic()) out.represented = source.table();
  for (std::size_t i = 0; i < source.field_count(); ++i) {
    out.fields.push_back(source.field_at(i).clone_value());
  }
  return Data::make<DynamicTupleStruct>(std::move(out));
}

void ValueType<DynamicList>::debug(const DynamicList& v, std::string& out, bool pretty) {
  detail::debug_list(DataRef::of(v), out, pretty);
}
std::optional<bool> ValueType<DynamicList>::partial_eq(const DynamicList& v, DataRef other) {
  return detail::list_partial_eq(DataRef::of(v), other);
}
std::optional<std::uint64_t> ValueType<DynamicList>::hash(const DynamicList& v) {
  std::uint64_t h = hash_u64(v.elements.size());
  for (const Data& e : v.elements) {
    auto eh = e.ref().hash();
    if (!eh) return std::nullopt;
    h = hash_combine(h, *eh);
  }
  return h;
}
Data ValueType<DynamicList>::clone(const DynamicList& v) {
  DynamicList copy{v.represented, {}};
  copy.elements.reserve(v.elements.size());
  for (const Data& d : v.elements) copy.elements.push_back(d.ref().clone_value());
  return Data::make<DynamicList>(std::move(copy));
}
std::optional<ApplyError> ValueType<DynamicList>::try_apply(DynamicList& v, DataRef source) {
  if (!source || source.kind() != ReflectKind::List) {
    return detail::mismatched_kinds(source, ReflectKind::List);
  }
  for (std::size_t i = 0; i < source.list_len(); ++i) {
    Data copy = source.list_at(i).clone_value();
    if (i < v.elements.size()) {
      v.elements[i] = std::move(copy);
    } else {
      v.elements.push_back(std::move(copy));
    }
  }
  return std::nullopt;
}
Data ValueType<DynamicList>::from_reflect(DataRef source) {
  if (!source || source.kind() != ReflectKind::List) return {};
  DynamicList out{source.represented_type(), {}};
  if (out.represented == nullptr && !source.table()->is_dynamic()) out.represented = source.table();
  for (std::size_t i = 0; i < source.list_len(); ++i) {
    out.elements.push_back(source.list_at(i).clone_value());
  }
  return Data::make<DynamicList>(std::move(out));
}

}  // namespace exec_graph_runner
