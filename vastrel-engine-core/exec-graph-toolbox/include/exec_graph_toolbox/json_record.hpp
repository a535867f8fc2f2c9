#pragma once
// Strict readers of typed records out of JSON values, with serde-style messages.
//
// Every readable type T has `JsonRead<T>::read(Json&) -> Result<T>`; the read may move
// strings and sub-values out of its argument. Built in: std::string, bool, the integer
// types ("u8" .. "u64", "i8" .. "i64"), float/double ("f32"/"f64"), Json (any value),
// std::optional<T> (null gives none), std::vector<T> (array only), std::map and
// std::unordered_map from std::string to T (object only), std::pair / std::tuple
// ("a tuple of size N") and std::array<T, N> ("an array of length N").
//
// A record type gets its reader in a few lines:
//
//   template <>
//   struct JsonRead<Socket> {
//     static Result<Socket> read(Json& v) {
//       return read_record<Socket>(v, "Socket",
//                                  required_field("id", &Socket::id),
//                                  required_field("label", &Socket::label),
//                                  optional_field("description", &Socket::description),
//                                  required_field("valueType", &Socket::value_type),
//                                  optional_field("value", &Socket::value));
//     }
//   };
//
// read_record accepts the object form (keys matched exactly, unknown keys skipped unread,
// a field seen twice fails "duplicate field `x`", then the first absent required field in
// declared order fails "missing field `x`") and the array form (values by position; past
// the array's end a defaulted field takes its default and any other field fails with its
// position: "invalid length 4, expected struct Socket with 5 elements"; extra
// elements fail "invalid length 6, expected fewer elements in array"). Any other value
// fails "invalid type: string \"a\", expected struct Socket".
//
// Presence: required_field (must be there), optional_field (member is std::optional;
// absent or null give none; the array form still needs its element), defaulted_field
// (absent gives the member's value in a value-initialised record; defaulted_field_or gives
// the value passed; null only where the member's reader takes it, e.g. std::optional).
// Each takes an optional custom reader `Result<M>(Json&)` as last argument.
//
// Externally tagged enumerations: a unit variant is its name as a string (or {"name":
// null}); a payload variant is {"name": payload}. See read_unit_enum and read_enum (and
// read_internally_tagged, read_untagged for the other two shapes). Errors:
//   "invalid type: integer `5`, expected string or map"
//   "invalid value: map, expected map with a single key"
//   "unknown variant `x`, expected one of `a`, `b`, `c`" (`a` or `b` for two names,
//   `a` for one)
//   "invalid type: unit variant, expected newtype variant" (bare name of a payload variant)
//   "invalid type: integer `1`, expected unit" ({"unit_name": 1})
//   "invalid type: sequence, expected struct variant"
//
// Entry points: from_json_value<T>(Json) for a value (a parsed value holds each key once)
// and from_json_text<T>(text) for text read straight into records, where a repeated field
// key fails with "duplicate field `x`" (repeated keys inside JSON-value fields and maps
// keep the later value, as the parse does). Messages carry no line/column except those
// of the text parse itself. Nothing throws.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_toolbox {

// ---- Message builders (serde_json wording) -------------------------------------------

// What a value is, as messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string json_unexpected(const Json& value);
// "invalid type: <what value is>, expected <expected>"
Error json_invalid_type(const Json& value, std::string_view expected);
// Same with the found part given as text (for example "unit variant").
Error json_invalid_type_text(std::string_view unexpected, std::string_view expected);
// "invalid value: <what value is>, expected <expected>"
Error json_invalid_value(const Json& value, std::string_view expected);
// "invalid length <length>, expected <expected>"
Error json_invalid_length(std::size_t length, std::string_view expected);
// "missing field `<name>`"
Error json_missing_field(std::string_view name);
// "duplicate field `<name>`"
Error json_duplicate_field(std::string_view name);
// "unknown variant `<name>`, expected ..." listing `names`.
Error json_unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "data did not match any variant of untagged enum <enum_name>"
Error json_untagged_mismatch(std::string_view enum_name);

// ---- Reader trait -------------------------------------------------------------------

template <class T, class Enable = void>
struct JsonRead;  // specialise: static Result<T> read(Json& value);

// Reads `value` as a T; may move parts out of `value`.
template <class T>
Result<T> read_json(Json& value) {
  return JsonRead<T>::read(value);
}

// The reader of every record type: takes the value over.
template <class T>
Result<T> from_json_value(Json value) {
  return JsonRead<T>::read(value);
}

namespace json_detail {
// True while from_json_text runs on this thread: values may then hold repeated keys.
bool reading_raw_text();
class RawTextScope {
 public:
  RawTextScope();
  ~RawTextScope();
  RawTextScope(const RawTextScope&) = delete;
  RawTextScope& operator=(const RawTextScope&) = delete;
};
}  // namespace json_detail

// Reads records straight from text: the whole text must be one value followed only by
// whitespace; a field key repeated within one record fails.
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto value = parse_json_keep_repeated_keys(text);
  if (!value) return fail(std::move(value.error()));
  json_detail::RawTextScope scope;
  return JsonRead<T>::read(*value);
}

// ---- Scalars ------------------------------------------------------------------------

template <>
struct JsonRead<Json> {
  static Result<Json> read(Json& value) {
    if (json_detail::reading_raw_text()) merge_repeated_keys(value);
    return std::move(value);
  }
};

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(Json& value) {
    if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
    return std::move(value.get_ref<std::string&>());
  }
};

template <>
struct JsonRead<bool> {
  static Result<bool> read(Json& value) {
    if (!value.is_boolean()) return fail(json_invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

namespace json_detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace json_detail

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= 8) struct JsonRead<T> {
  static Result<T> read(Json& value) {
    constexpr std::string_view name = json_detail::integer_name<T>();
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::int64_t signed_value = 0;
    if (value.is_number_unsigned()) {
      magnitude = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      signed_value = value.get<std::int64_t>();
      if (signed_value < 0) {
        negative = true;
      } else {
        magnitude = static_cast<std::uint64_t>(signed_value);
      }
    } else {
      return fail(json_invalid_type(value, name));
    }
    if (negative) {
      if constexpr (std::is_signed_v<T>) {
        if (signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return static_cast<T>(signed_value);
        }
      }
      return fail(json_invalid_value(value, name));
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(json_invalid_value(value, name));
    }
    return static_cast<T>(magnitude);
  }
};

template <class T>
requires std::floating_point<T>
struct JsonRead<T> {
  static Result<T> read(Json& value) {
    if (value.is_number_float()) {
      const double d = value.get<double>();
      // Narrowing a double beyond the float range is undefined; it reads as infinity.
      if constexpr (sizeof(T) < sizeof(double)) {
        if (d > static_cast<double>(std::numeric_limits<T>::max())) {
          return std::numeric_limits<T>::infinity();
        }
        if (d < static_cast<double>(std::numeric_limits<T>::lowest())) {
          return -std::numeric_limits<T>::infinity();
        }
      }
      return static_cast<T>(d);
    }
    if (value.is_number_unsigned()) return static_cast<T>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<T>(value.get<std::int64_t>());
    return fail(json_invalid_type(value, sizeof(T) == 4 ? "f32" : "f64"));
  }
};

// ---- Containers ---------------------------------------------------------------------

template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = JsonRead<T>::read(value);
    if (!inner) return fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(Json& value) {
    if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
    auto& elements = value.get_ref<Json::array_t&>();
    std::vector<T> out;
    out.reserve(elements.size());
    for (auto& element : elements) {
      auto item = JsonRead<T>::read(element);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

namespace json_detail {
template <class MapT>
Result<MapT> read_map(Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "a map"));
  MapT out;
  for (auto& member : value.get_ref<Json::object_t&>()) {
    auto item = JsonRead<typename MapT::mapped_type>::read(member.second);
    if (!item) return fail(std::move(item.error()));
    // A repeated key (text read straight into records) keeps the later value.
    out.insert_or_assign(member.first, std::move(*item));
  }
  return out;
}
}  // namespace json_detail

template <class T, class Cmp, class Alloc>
struct JsonRead<std::map<std::string, T, Cmp, Alloc>> {
  static Result<std::map<std::string, T, Cmp, Alloc>> read(Json& value) {
    return json_detail::read_map<std::map<std::string, T, Cmp, Alloc>>(value);
  }
};

template <class T, class Hash, class Eq, class Alloc>
struct JsonRead<std::unordered_map<std::string, T, Hash, Eq, Alloc>> {
  static Result<std::unordered_map<std::string, T, Hash, Eq, Alloc>> read(Json& value) {
    return json_detail::read_map<std::unordered_map<std::string, T, Hash, Eq, Alloc>>(value);
  }
};

namespace json_detail {
// Reads a fixed number of elements by position into a tuple-like result; `expected(n)`
// words the expectation, written only when the read fails.
template <class Tuple, std::size_t... I>
Result<Tuple> read_fixed(Json& value, std::string (*expected)(std::size_t),
                         std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  if (!value.is_array()) return fail(json_invalid_type(value, expected(n)));
  auto& elements = value.get_ref<Json::array_t&>();
  std::optional<Error> error;
  Tuple out{};
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (error) return;
    if (K >= elements.size()) {
      error = json_invalid_length(K, expected(n));
      return;
    }
    auto item = JsonRead<std::tuple_element_t<K, Tuple>>::read(elements[K]);
    if (!item) {
      error = std::move(item.error());
      return;
    }
    std::get<K>(out) = std::move(*item);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  if (error) return fail(std::move(*error));
  if (elements.size() > n) {
    return fail(json_invalid_length(elements.size(), "fewer elements in array"));
  }
  return out;
}
std::string tuple_expectation(std::size_t n);  // "a tuple of size N"
std::string array_expectation(std::size_t n);  // "an array of length N"
}  // namespace json_detail

template <class A, class B>
struct JsonRead<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(Json& value) {
    return json_detail::read_fixed<std::pair<A, B>>(value, json_detail::tuple_expectation,
                                                    std::make_index_sequence<2>{});
  }
};

template <class... Ts>
struct JsonRead<std::tuple<Ts...>> {
  static Result<std::tuple<Ts...>> read(Json& value) {
    return json_detail::read_fixed<std::tuple<Ts...>>(value, json_detail::tuple_expectation,
                                                      std::make_index_sequence<sizeof...(Ts)>{});
  }
};

template <class T, std::size_t N>
struct JsonRead<std::array<T, N>> {
  static Result<std::array<T, N>> read(Json& value) {
    return json_detail::read_fixed<std::array<T, N>>(value, json_detail::array_expectation,
                                                     std::make_index_sequence<N>{});
  }
};

// ---- Records ------------------------------------------------------------------------

enum class FieldPresence { kRequired, kOptional, kDefaulted };

template <class M>
struct DefaultFieldReader {
  Result<M> operator()(Json& value) const { return JsonRead<M>::read(value); }
};

template <class T, class M, class R>
struct RecordField {
  std::string_view name;
  M T::*member;
  FieldPresence presence;
  R reader;
  std::optional<M> default_value;  // defaulted fields only; none: value-initialised
};

template <class T, class M, class R = DefaultFieldReader<M>>
RecordField<T, M, R> required_field(std::string_view name, M T::*member, R reader = {}) {
  return {name, member, FieldPresence::kRequired, std::move(reader), std::nullopt};
}

// The member is a std::optional; absent and null both give none.
template <class T, class M, class R = DefaultFieldReader<std::optional<M>>>
RecordField<T, std::optional<M>, R> optional_field(std::string_view name,
                                                   std::optional<M> T::*member, R reader = {}) {
  return {name, member, FieldPresence::kOptional, std::move(reader), std::nullopt};
}

// Absent gives the member's value in a value-initialised record.
template <class T, class M, class R = DefaultFieldReader<M>>
RecordField<T, M, R> defaulted_field(std::string_view name, M T::*member, R reader = {}) {
  return {name, member, FieldPresence::kDefaulted, std::move(reader), std::nullopt};
}

// Absent gives `default_value`.
template <class T, class M, class R = DefaultFieldReader<M>>
RecordField<T, M, R> defaulted_field_or(std::string_view name, M T::*member, M default_value,
                                        R reader = {}) {
  return {name, member, FieldPresence::kDefaulted, std::move(reader), std::move(default_value)};
}

namespace json_detail {
std::string record_expectation(std::string_view record_name);  // "struct X"
// "struct X with N elements" ("element" for one)
std::string record_array_expectation(std::string_view record_name, std::size_t fields);

template <class T, class F>
void apply_absent(T& out, const F& field) {
  if (field.presence == FieldPresence::kOptional) {
    out.*(field.member) = {};
  } else if (field.default_value) {
    out.*(field.member) = *field.default_value;
  }
}

template <class T, class... Fields>
Result<T> read_record_object(Json& value, const Fields&... fields) {
  constexpr std::size_t n = sizeof...(Fields);
  T out{};
  std::array<bool, n> seen{};
  std::optional<Error> error;
  for (auto& member : value.get_ref<Json::object_t&>()) {
    const std::string& key = member.first;
    bool matched = false;
    std::size_t index = 0;
    auto visit = [&](const auto& field) {
      std::size_t i = index++;
      if (matched || key != field.name) return;
      matched = true;
      if (seen[i]) {
        error = json_duplicate_field(field.name);
        return;
      }
      seen[i] = true;
      auto item = field.reader(member.second);
      if (!item) {
        error = std::move(item.error());
        return;
      }
      out.*(field.member) = std::move(*item);
    };
    (visit(fields), ...);
    if (error) return fail(std::move(*error));
  }
  std::size_t index = 0;
  auto finish = [&](const auto& field) {
    std::size_t i = index++;
    if (error || seen[i]) return;
    if (field.presence == FieldPresence::kRequired) {
      error = json_missing_field(field.name);
      return;
    }
    apply_absent(out, field);
  };
  (finish(fields), ...);
  if (error) return fail(std::move(*error));
  return out;
}

template <class T, class... Fields>
Result<T> read_record_array(Json& value, std::string_view record_name, const Fields&... fields) {
  constexpr std::size_t n = sizeof...(Fields);
  T out{};
  auto& elements = value.get_ref<Json::array_t&>();
  std::optional<Error> error;
  std::size_t index = 0;
  auto visit = [&](const auto& field) {
    std::size_t i = index++;
    if (error) return;
    if (i < elements.size()) {
      auto item = field.reader(elements[i]);
      if (!item) {
        error = std::move(item.error());
        return;
      }
      out.*(field.member) = std::move(*item);
    } else if (field.presence == FieldPresence::kDefaulted) {
      apply_absent(out, field);
    } else {
      error = json_invalid_length(i, record_array_expectation(record_name, n));
    }
  };
  (visit(fields), ...);
  if (error) return fail(std::move(*error));
  if (elements.size() > n) {
    return fail(json_invalid_length(elements.size(), "fewer elements in array"));
  }
  return out;
}
}  // namespace json_detail

// Reads a record of type T (value-initialised, then filled field by field) from an object
// or an array; `record_name` is the type's name as messages show it ("Socket").
template <class T, class... Fields>
Result<T> read_record(Json& value, std::string_view record_name, const Fields&... fields) {
  if (value.is_object()) return json_detail::read_record_object<T>(value, fields...);
  if (value.is_array()) return json_detail::read_record_array<T>(value, record_name, fields...);
  return fail(json_invalid_type(value, json_detail::record_expectation(record_name)));
}

// Object form only (payloads of struct variants are read this way by read_enum).
template <class T, class... Fields>
Result<T> read_record_object(Json& value, std::string_view record_name, const Fields&... fields) {
  if (value.is_object()) return json_detail::read_record_object<T>(value, fields...);
  return fail(json_invalid_type(value, json_detail::record_expectation(record_name)));
}

// ---- Enumerations (externally tagged) -----------------------------------------------

template <class E>
struct UnitVariant {
  std::string_view name;
  E value;
};

namespace json_detail {
// Splits an externally tagged value into its variant name and payload (null when the
// value was a bare string). Fails with the "string or map" / "single key" errors.
struct EnumTag {
  std::string name;
  Json* payload;  // points into the value; null for a bare string
};
Result<EnumTag> split_enum(Json& value);
// Checks a payload against the shape its variant kind needs.
enum class VariantKind { kUnit, kNewtype, kTuple, kStruct };
std::optional<Error> check_variant_payload(VariantKind kind, const Json* payload);
}  // namespace json_detail

using VariantKind = json_detail::VariantKind;

// An enumeration whose variants carry no payload: "name" or {"name": null}.
template <class E>
Result<E> read_unit_enum(Json& value, std::span<const UnitVariant<E>> variants) {
  auto tag = json_detail::split_enum(value);
  if (!tag) return fail(std::move(tag.error()));
  for (const auto& variant : variants) {
    if (variant.name != tag->name) continue;
    if (auto bad = json_detail::check_variant_payload(VariantKind::kUnit, tag->payload)) {
      return fail(std::move(*bad));
    }
    return variant.value;
  }
  std::vector<std::string_view> names;
  for (const auto& variant : variants) names.push_back(variant.name);
  return fail(json_unknown_variant(tag->name, names));
}

template <class E>
Result<E> read_unit_enum(Json& value, std::initializer_list<UnitVariant<E>> variants) {
  return read_unit_enum<E>(value,
                           std::span<const UnitVariant<E>>(variants.begin(), variants.size()));
}

// One variant of a general enumeration; `read` gets the payload (null for unit variants).
template <class T>
struct EnumCase {
  std::string_view name;
  VariantKind kind;
  std::function<Result<T>(Json&)> read;
};

template <class T>
EnumCase<T> unit_case(std::string_view name, T value) {
  return {name, VariantKind::kUnit, [value](Json&) -> Result<T> { return value; }};
}

// Payload read by JsonRead<P>; the result is T(P) or make(P&&).
template <class T, class P>
EnumCase<T> newtype_case(std::string_view name) {
  return {name, VariantKind::kNewtype, [](Json& payload) -> Result<T> {
            auto inner = JsonRead<P>::read(payload);
            if (!inner) return fail(std::move(inner.error()));
            return T(std::move(*inner));
          }};
}
template <class T, class P, class F>
EnumCase<T> newtype_case(std::string_view name, F make) {
  return {name, VariantKind::kNewtype, [make](Json& payload) -> Result<T> {
            auto inner = JsonRead<P>::read(payload);
            if (!inner) return fail(std::move(inner.error()));
            return make(std::move(*inner));
          }};
}

// Payload must be an object ("invalid type: sequence, expected struct variant"), then read
// by JsonRead<P>.
template <class T, class P>
EnumCase<T> struct_case(std::string_view name) {
  EnumCase<T> c = newtype_case<T, P>(name);
  c.kind = VariantKind::kStruct;
  return c;
}
template <class T, class P, class F>
EnumCase<T> struct_case(std::string_view name, F make) {
  EnumCase<T> c = newtype_case<T, P>(name, std::move(make));
  c.kind = VariantKind::kStruct;
  return c;
}

// Payload must be an array ("expected tuple variant"), then read by JsonRead<P>.
template <class T, class P, class F>
EnumCase<T> tuple_case(std::string_view name, F make) {
  EnumCase<T> c = newtype_case<T, P>(name, std::move(make));
  c.kind = VariantKind::kTuple;
  return c;
}

// Reads an externally tagged enumeration. Keep the cases in a static table to build the
// std::functions once.
template <class T>
Result<T> read_enum(Json& value, std::span<const EnumCase<T>> cases) {
  auto tag = json_detail::split_enum(value);
  if (!tag) return fail(std::move(tag.error()));
  for (const auto& c : cases) {
    if (c.name != tag->name) continue;
    if (auto bad = json_detail::check_variant_payload(c.kind, tag->payload)) {
      return fail(std::move(*bad));
    }
    Json null_payload;
    return c.read(tag->payload ? *tag->payload : null_payload);
  }
  std::vector<std::string_view> names;
  for (const auto& c : cases) names.push_back(c.name);
  return fail(json_unknown_variant(tag->name, names));
}

template <class T>
Result<T> read_enum(Json& value, const std::vector<EnumCase<T>>& cases) {
  return read_enum<T>(value, std::span<const EnumCase<T>>(cases));
}

// ---- Internally tagged enumerations -------------------------------------------------

namespace json_detail {
// Takes the tag out of `value`: from the member `tag_key` of an object (which is removed)
// or from the first element of an array (which is removed). Returns the index of the
// chosen variant among `names`.
Result<std::size_t> take_internal_tag(Json& value, std::string_view enum_name,
                                      std::string_view tag_key,
                                      std::span<const std::string_view> names);
}  // namespace json_detail

// {"type": "ball", "radius": 1} with tag_key "type": the tag names the case, and the case
// reads the rest of the object (or of the array, after its first element). A missing tag
// fails "missing field `type`"; a value that is neither object nor array fails
// "invalid type: ..., expected internally tagged enum <enum_name>".
template <class T>
Result<T> read_internally_tagged(Json& value, std::string_view enum_name, std::string_view tag_key,
                                 std::span<const EnumCase<T>> cases) {
  std::vector<std::string_view> names;
  names.reserve(cases.size());
  for (const auto& c : cases) names.push_back(c.name);
  auto index = json_detail::take_internal_tag(value, enum_name, tag_key, names);
  if (!index) return fail(std::move(index.error()));
  return cases[*index].read(value);
}

template <class T>
Result<T> read_internally_tagged(Json& value, std::string_view enum_name, std::string_view tag_key,
                                 const std::vector<EnumCase<T>>& cases) {
  return read_internally_tagged<T>(value, enum_name, tag_key, std::span<const EnumCase<T>>(cases));
}

// ---- Untagged enumerations ----------------------------------------------------------

// Tries each reader on a copy of the value, in order; the first success wins. When none
// reads: "data did not match any variant of untagged enum <enum_name>".
template <class T, class... Readers>
Result<T> read_untagged(Json& value, std::string_view enum_name, Readers&&... readers) {
  std::optional<T> found;
  auto attempt = [&](auto&& reader) {
    if (found) return;
    Json copy = value;
    Result<T> r = reader(copy);
    if (r) found.emplace(std::move(*r));
  };
  (attempt(readers), ...);
  if (!found) return fail(json_untagged_mismatch(enum_name));
  return std::move(*found);
}

}  // namespace exec_graph_toolbox
