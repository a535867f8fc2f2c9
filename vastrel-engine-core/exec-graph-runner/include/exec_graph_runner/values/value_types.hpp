#pragma once
// Built-in value types: booleans, integers, floats, the string type, the option
// and array forms of every value type, and the dynamic values that mirror a
// shape without a concrete type. Included by data.hpp; include that instead.

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

// ---------------------------------------------------------------------------
// JSON readers shared by the scalar types; the expectation text names the type.

// An integer in [0, max]; floats and non-numbers are invalid types, integers
// outside the range invalid values.
Result<std::uint64_t> json_read_unsigned(const Json& json, std::uint64_t max,
                                         std::string_view expected);
Result<std::int64_t> json_read_signed(const Json& json, std::int64_t min, std::int64_t max,
                                      std::string_view expected);
// Any non-negative integer (the JSON value holds at most 64 bits).
Result<u128> json_read_u128(const Json& json);
// Any integer; unsigned JSON integers are zero-extended so that what is written reads back.
Result<i128> json_read_i128(const Json& json);
Result<double> json_read_f64(const Json& json, std::string_view expected);
Result<bool> json_read_bool(const Json& json);
// A JSON string, taken over unchanged ("a string").
Result<std::string> json_read_string(const Json& json);
// "failed to serialize" unless the value fits the JSON integer forms.
Result<Json> json_from_u128(u128 value);
Result<Json> json_from_i128(i128 value);

std::uint64_t hash_u64(std::uint64_t value);
std::uint64_t hash_bytes(std::string_view bytes);
std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value);

namespace detail {
template <class T, class Wide>
struct IntegerValueType {
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const T& v, std::string& out, bool) {
    if constexpr (std::is_signed_v<T>) {
      debug_i64(static_cast<std::int64_t>(v), out);
    } else {
      debug_u64(static_cast<std::uint64_t>(v), out);
    }
  }
  static std::optional<std::uint64_t> hash(const T& v) {
    return hash_u64(static_cast<std::uint64_t>(v));
  }
  static Result<Json> to_json(const T& v) { return Json(static_cast<Wide>(v)); }
};
}  // namespace detail

template <>
struct ValueType<bool> {
  static constexpr std::string_view type_path = "bool";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const bool& v, std::string& out, bool) { debug_bool(v, out); }
  static std::optional<std::uint64_t> hash(const bool& v) { return hash_u64(v ? 1 : 0); }
  static Result<Json> to_json(const bool& v) { return Json(v); }
  static Result<bool> from_json(const Json& j) { return json_read_bool(j); }
};

#define EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE(T, NAME)                     \
  template <>                                                              \
  struct ValueType<T> : detail::IntegerValueType<T, std::uint64_t> {       \
    static constexpr std::string_view type_path = NAME;                    \
    static Result<T> from_json(const Json& j) {                            \
      auto v = json_read_unsigned(j, std::numeric_limits<T>::max(), NAME); \
      if (!v) return std::unexpected(std::move(v.error()));                \
      return static_cast<T>(*v);                                           \
    }                                                                      \
  };
#define EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE(T, NAME)                                               \
  template <>                                                                                      \
  struct ValueType<T> : detail::IntegerValueType<T, std::int64_t> {                                \
    static constexpr std::string_view type_path = NAME;                                            \
    static Result<T> from_json(const Json& j) {                                                    \
      auto v =                                                                                     \
          json_read_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), NAME); \
      if (!v) return std::unexpected(std::move(v.error()));                                        \
      return static_cast<T>(*v);                                                                   \
    }                                                                                              \
  };
EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE(std::uint8_t, "u8")
EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE(std::uint16_t, "u16")
EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE(std::uint32_t, "u32")
EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE(std::uint64_t, "u64")
EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE(std::int8_t, "i8")
EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE(std::int16_t, "i16")
EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE(std::int32_t, "i32")
EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE(std::int64_t, "i64")
#undef EXEC_GRAPH_RUNNER_UNSIGNED_VALUE_TYPE
#undef EXEC_GRAPH_RUNNER_SIGNED_VALUE_TYPE

template <>
struct ValueType<u128> {
  static constexpr std::string_view type_path = "u128";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const u128& v, std::string& out, bool) { debug_u128(v, out); }
  static std::optional<std::uint64_t> hash(const u128& v) {
    return hash_combine(hash_u64(static_cast<std::uint64_t>(v)),
                        static_cast<std::uint64_t>(v >> 64));
  }
  static Result<Json> to_json(const u128& v) { return json_from_u128(v); }
  static Result<u128> from_json(const Json& j) { return json_read_u128(j); }
};

template <>
struct ValueType<i128> {
  static constexpr std::string_view type_path = "i128";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const i128& v, std::string& out, bool) { debug_i128(v, out); }
  static std::optional<std::uint64_t> hash(const i128& v) {
    auto u = static_cast<u128>(v);
    return hash_combine(hash_u64(static_cast<std::uint64_t>(u)),
                        static_cast<std::uint64_t>(u >> 64));
  }
  static Result<Json> to_json(const i128& v) { return json_from_i128(v); }
  static Result<i128> from_json(const Json& j) { return json_read_i128(j); }
};

template <>
struct ValueType<float> {
  static constexpr std::string_view type_path = "f32";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const float& v, std::string& out, bool) { debug_f32(v, out); }
  static Result<Json> to_json(const float& v) { return json_from_f64(static_cast<double>(v)); }
  static Result<float> from_json(const Json& j) {
    auto v = json_read_f64(j, "f32");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<float>(*v);
  }
};

template <>
struct ValueType<double> {
  static constexpr std::string_view type_path = "f64";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const double& v, std::string& out, bool) { debug_f64(v, out); }
  static Result<Json> to_json(const double& v) { return json_from_f64(v); }
  static Result<double> from_json(const Json& j) { return json_read_f64(j, "f64"); }
};

template <>
struct ValueType<std::string> {
  static constexpr std::string_view type_path = "alloc::string::String";
  static constexpr std::string_view short_path = "String";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const std::string& v, std::string& out, bool) { debug_quoted(v, out); }
  static std::optional<std::uint64_t> hash(const std::string& v) { return hash_bytes(v); }
  static Result<Json> to_json(const std::string& v) { return Json(v); }
  static Result<std::string> from_json(const Json& j) { return json_read_string(j); }
};

// ---------------------------------------------------------------------------
// Option and array forms.

namespace detail {
inline constexpr bool kTrueValue = true;
inline constexpr bool kFalseValue = false;
// "<prefix><element path>>"; callers keep the result in a function-local static,
// so it is composed once per element type (and never destroyed, so that it can
// be named during shutdown).
std::string compose_generic_path(std::string_view prefix, std::string_view element_path);
// The same text interned per (prefix, element type) for the life of the process.
std::string_view intern_generic_path(std::string_view prefix, const TypeTable* element,
                                     bool short_form);
std::optional<bool> list_partial_eq(DataRef self, DataRef other);
std::optional<bool> enum_partial_eq(DataRef self, DataRef other);
void debug_list(DataRef self, std::string& out, bool pretty);
void debug_option(DataRef self, std::string& out, bool pretty);
}  // namespace detail

// Dynamic list: elements in order, mirroring `represented` (may be null).
struct DynamicList {
  const TypeTable* represented = nullptr;
  std::vector<Data> elements;
};

template <class T>
requires IsValueType<T>
struct ValueType<std::optional<T>> {
  using Element = T;
  using Self = std::optional<T>;
  static std::string_view type_path_fn() {
    static const std::string* path = new std::string(
        detail::compose_generic_path("core::option::Option<", type_table<T>()->type_path()));
    return *path;
  }
  static std::string_view short_path_fn() {
    static const std::string* path =
        new std::string(detail::compose_generic_path("Option<", type_table<T>()->short_path()));
    return *path;
  }
  static constexpr ReflectKind kind = ReflectKind::Enum;
  static std::string_view variant_name(const Self& v) { return v ? "Some" : "None"; }
  static std::size_t len(const Self& v) { return v ? 1 : 0; }
  static DataRef at(const Self& v, std::size_t i) {
    return (v && i == 0) ? DataRef::of(*v) : DataRef{};
  }
  static void debug(const Self& v, std::string& out, bool pretty) {
    detail::debug_option(DataRef::of(v), out, pretty);
  }
  static std::optional<bool> partial_eq(const Self& v, DataRef other) {
    return detail::enum_partial_eq(DataRef::of(v), other);
  }
  static Self default_value() { return std::nullopt; }
  static Data from_reflect(DataRef source) {
    if (const Self* s = source.downcast_ref<Self>()) return Data::make<Self>(Self(*s));
    if (source.kind() != ReflectKind::Enum) return {};
    std::string_view variant = source.variant_name();
    if (variant == "None" && source.variant_field(0).is_null()) return Data::make<Self>(Self{});
    if (variant != "Some") return {};
    DataRef inner = source.variant_field(0);
    if (!inner) return {};
    Data rebuilt = type_table<T>()->from_reflect(inner);
    const T* value = rebuilt.downcast_ref<T>();
    if (value == nullptr) return {};
    return Data::make<Self>(Self(*value));
  }
  static std::optional<ApplyError> try_apply(Self& target, DataRef source) {
    if (source.kind() != ReflectKind::Enum) {
      return detail::mismatched_kinds(source, ReflectKind::Enum);
    }
    std::string_view variant = source.variant_name();
    if (variant == "Some" && target) {
      DataRef inner = source.variant_field(0);
      if (!inner) return ApplyError{ApplyError::Kind::MissingEnumField, "Some", "0"};
      return type_table<T>()->try_apply(&*target, inner);
    }
    Data rebuilt = from_reflect(source);
    if (const Self* s = rebuilt.downcast_ref<Self>()) {
      target = *s;
      return std::nullopt;
    }
    if (variant != "Some" && variant != "None") {
      return ApplyError{ApplyError::Kind::UnknownVariant, std::string(type_path_fn()),
                        std::string(variant)};
    }
    return detail::mismatched_types(source.variant_field(0), type_table<T>()->type_path());
  }
  static Result<Json> to_json(const Self& v) requires requires(const T& e) {
    ValueType<T>::to_json(e);
  }
  {
    if (!v) return Json(nullptr);
    return ValueType<T>::to_json(*v);
  }
  static Result<Self> from_json(const Json& j) requires requires(const Json& e) {
    ValueType<T>::from_json(e);
  }
  {
    if (j.is_null()) return Self{};
    auto v = ValueType<T>::from_json(j);
    if (!v) return std::unexpected(std::move(v.error()));
    return Self(std::move(*v));
  }
};

template <class T>
requires IsValueType<T>
struct ValueType<std::vector<T>> {
  using Element = T;
  using Self = std::vector<T>;
  static std::string_view type_path_fn() {
    static const std::string* path = new std::string(
        detail::compose_generic_path("alloc::vec::Vec<", type_table<T>()->type_path()));
    return *path;
  }
  static std::string_view short_path_fn() {
    static const std::string* path =
        new std::string(detail::compose_generic_path("Vec<", type_table<T>()->short_path()));
    return *path;
  }
  static constexpr ReflectKind kind = ReflectKind::List;
  static std::size_t len(const Self& v) { return v.size(); }
  static DataRef at(const Self& v, std::size_t i) {
    if (i >= v.size()) return {};
    if constexpr (std::is_same_v<T, bool>) {
      // std::vector<bool> packs bits; views point at shared constants instead.
      return DataRef(v[i] ? &detail::kTrueValue : &detail::kFalseValue, type_table<bool>());
    } else {
      return DataRef(&v[i], type_table<T>());
    }
  }
  static void debug(const Self& v, std::string& out, bool pretty) {
    detail::debug_list(DataRef::of(v), out, pretty);
  }
  static std::optional<bool> partial_eq(const Self& v, DataRef other) {
    return detail::list_partial_eq(DataRef::of(v), other);
  }
  static std::optional<std::uint64_t> hash(const Self& v) {
    std::uint64_t h = hash_u64(v.size());
    for (const T& e : v) {
      auto eh = type_table<T>()->hash(&e);
      if (!eh) return std::nullopt;
      h = hash_combine(h, *eh);
    }
    return h;
  }
  // A dynamic list of the element clones.
  static Data clone(const Self& v) {
    DynamicList list{type_table<Self>(), {}};
    list.elements.reserve(v.size());
    for (const T& e : v) list.elements.push_back(type_table<T>()->clone(&e));
    return Data::make<DynamicList>(std::move(list));
  }
  static Self default_value() { return {}; }
  static Data from_reflect(DataRef source) {
    if (const Self* s = source.downcast_ref<Self>()) return Data::make<Self>(Self(*s));
    if (source.kind() != ReflectKind::List) return {};
    Self out;
    out.reserve(source.list_len());
    for (std::size_t i = 0; i < source.list_len(); ++i) {
      Data rebuilt = type_table<T>()->from_reflect(source.list_at(i));
      const T* e = rebuilt.downcast_ref<T>();
      if (e == nullptr) return {};
      out.push_back(*e);
    }
    return Data::make<Self>(std::move(out));
  }
  // Applies element by element; source elements beyond the target's length
  // are rebuilt as T and appended. The target never shrinks.
  static std::optional<ApplyError> try_apply(Self& target, DataRef source) {
    if (source.kind() != ReflectKind::List) {
      return detail::mismatched_kinds(source, ReflectKind::List);
    }
    for (std::size_t i = 0; i < source.list_len(); ++i) {
      DataRef element = source.list_at(i);
      if (i < target.size()) {
        if constexpr (std::is_same_v<T, bool>) {
          bool bit = target[i];
          if (auto err = type_table<bool>()->try_apply(&bit, element)) return err;
          target[i] = bit;
        } else {
          if (auto err = type_table<T>()->try_apply(&target[i], element)) return err;
        }
        continue;
      }
      Data copy = element.clone_value();
      Data rebuilt = type_table<T>()->from_reflect(copy);
      const T* e = rebuilt.downcast_ref<T>();
      if (e == nullptr) return detail::mismatched_types(element, type_table<T>()->type_path());
      target.push_back(*e);
    }
    return std::nullopt;
  }
  static Result<Json> to_json(const Self& v) requires requires(const T& e) {
    ValueType<T>::to_json(e);
  }
  {
    Json out = Json::array();
    for (const T& e : v) {
      auto j = ValueType<T>::to_json(e);
      if (!j) return j;
      out.push_back(std::move(*j));
    }
    return out;
  }
  static Result<Self> from_json(const Json& j) requires requires(const Json& e) {
    ValueType<T>::from_json(e);
  }
  {
    if (!j.is_array()) return std::unexpected(json_invalid_type(j, "a sequence"));
    Self out;
    out.reserve(j.size());
    for (const Json& e : j) {
      auto v = ValueType<T>::from_json(e);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Dynamic values: no concrete type; every concrete type test on them fails.

// Named fields in order, each an engine value (values of user structure types).
struct DynamicStruct {
  const TypeTable* represented = nullptr;
  std::vector<std::pair<std::string, Data>> fields;

  // The field's value, or null.
  DataRef get(std::string_view name) const;
  // Replaces an existing field of that name or appends a new one.
  void insert(std::string name, Data value);
};

// Unnamed fields in order (for example the deep copy of a `Text`).
struct DynamicTupleStruct {
  const TypeTable* represented = nullptr;
  std::vector<Data> fields;
};

template <>
struct ValueType<DynamicStruct> {
  static constexpr std::string_view type_path = "exec_graph_runner::value::DynamicStruct";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr bool dynamic = true;
  static std::size_t len(const DynamicStruct& v) { return v.fields.size(); }
  static DataRef at(const DynamicStruct& v, std::size_t i) {
    return i < v.fields.size() ? v.fields[i].second.ref() : DataRef{};
  }
  static std::string_view name_at(const DynamicStruct& v, std::size_t i) {
    return i < v.fields.size() ? std::string_view(v.fields[i].first) : std::string_view{};
  }
  static const TypeTable* represented(const DynamicStruct& v) { return v.represented; }
  static void debug(const DynamicStruct& v, std::string& out, bool pretty);
  static std::optional<bool> partial_eq(const DynamicStruct& v, DataRef other);
  static Data clone(const DynamicStruct& v);
  static std::optional<ApplyError> try_apply(DynamicStruct& v, DataRef source);
  static Data from_reflect(DataRef source);
};
template <>
struct ValueType<DynamicTupleStruct> {
  static constexpr std::string_view type_path = "exec_graph_runner::value::DynamicTupleStruct";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr bool dynamic = true;
  static std::size_t len(const DynamicTupleStruct& v) { return v.fields.size(); }
  static DataRef at(const DynamicTupleStruct& v, std::size_t i) {
    return i < v.fields.size() ? v.fields[i].ref() : DataRef{};
  }
  static const TypeTable* represented(const DynamicTupleStruct& v) { return v.represented; }
  static void debug(const DynamicTupleStruct& v, std::string& out, bool pretty);
  static std::optional<bool> partial_eq(const DynamicTupleStruct& v, DataRef other);
  static Data clone(const DynamicTupleStruct& v);
  static std::optional<ApplyError> try_apply(DynamicTupleStruct& v, DataRef source);
  static Data from_reflect(DataRef source);
};

template <>
struct ValueType<DynamicList> {
  static constexpr std::string_view type_path = "exec_graph_runner::value::DynamicList";
  static constexpr ReflectKind kind = ReflectKind::List;
  static constexpr bool dynamic = true;
  static std::size_t len(const DynamicList& v) { return v.elements.size(); }
  static DataRef at(const DynamicList& v, std::size_t i) {
    return i < v.elements.size() ? v.elements[i].ref() : DataRef{};
  }
  static const TypeTable* represented(const DynamicList& v) { return v.represented; }
  static void debug(const DynamicList& v, std::string& out, bool pretty);
  static std::optional<bool> partial_eq(const DynamicList& v, DataRef other);
  static std::optional<std::uint64_t> hash(const DynamicList& v);
  static Data clone(const DynamicList& v);
  static std::optional<ApplyError> try_apply(DynamicList& v, DataRef source);
  static Data from_reflect(DataRef source);
};

}  // namespace exec_graph_runner
