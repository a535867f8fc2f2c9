#pragma once
// The API's records are declared once (name, fields in order, presence) and read and written
// from that declaration for both front ends:
//   - JSON (the WebSocket API) through the system's JSON record layer: object form or array
//     form, serde-style messages;
//   - script values (Lua) through ScriptValue trees: tables read by their string keys only.
//
//   struct Foo { float a = 0; std::optional<EnuVec3> b; };
//   template <> struct records::RecordDecl<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields() {
//       return std::tuple(defaulted_field("a", &Foo::a), optional_field("b", &Foo::b));
//     }
//   };
//
// Presence: required (missing fails "missing field `a`"), optional (member is std::optional;
// absent, null or nil give none; the JSON array form still needs its element), defaulted
// (absent keeps the member's initial value; a short JSON array may leave it out).

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/json_record.hpp"
#include "platform/records/object_id.hpp"
#include "platform/records/script_value.hpp"

namespace records {

namespace tb = exec_graph_toolbox;
using Json = tb::Json;
using Error = tb::Error;
template <class T>
using Result = tb::Result<T>;
using tb::fail;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> required_field(std::string_view name, M T::*member) {
  return {name, member, Presence::Required};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> optional_field(std::string_view name,
                                                    std::optional<M> T::*member) {
  return {name, member, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted_field(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted};
}

template <class T>
struct RecordDecl;  // specialise: static constexpr std::string_view name; static fields()

template <class T>
concept Record = requires {
  { RecordDecl<T>::name } -> std::convertible_to<std::string_view>;
  RecordDecl<T>::fields();
};

// A declaration may add `static std::optional<Error> check(const T&)`, run on every record
// read, whichever front end it came from (bounds, asset paths).
template <class T>
std::optional<Error> check_record(const T& value) {
  if constexpr (requires { RecordDecl<T>::check(value); }) {
    return RecordDecl<T>::check(value);
  } else {
    return std::nullopt;
  }
}

// ---- Messages for script values ---------------------------------------------------------

// "invalid type: <describe>, expected <expected>"
Error script_invalid_type(const ScriptValue& value, std::string_view expected);
// "invalid value: <describe>, expected <expected>"
Error script_invalid_value(const ScriptValue& value, std::string_view expected);
// A record value that is no table: "invalid type: <Lua type name>, expected table".
Error script_not_table(const ScriptValue& value);
// "unsupported value type `<Lua type name>`"
Error script_unsupported(const ScriptValue& value);
// "recursive table detected", or why a refused value was not copied (too deep, too large).
Error script_recursive(const ScriptValue& value);
// Walks a value that is read and discarded: unsupported kinds and self-references fail
// anywhere inside it.
std::optional<Error> script_check_plain(const ScriptValue& value);

bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// so it can go into JSON; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// Narrows to the nearest 32-bit float (out of range: infinity).
float narrow_f32(double value);

// ---- Script readers ---------------------------------------------------------------------

template <class T, class Enable = void>
struct ScriptRead;  // specialise: static Result<T> read(const ScriptValue&)

// A value in a field or list: unsupported kinds and self-references fail before the field's
// own reader looks at it.
template <class T>
Result<T> read_script_element(const ScriptValue& value) {
  if (value.kind == ScriptValue::Kind::Recursive) return fail(script_recursive(value));
  if (value.is_unsupported()) return fail(script_unsupported(value));
  return ScriptRead<T>::read(value);
}

template <>
struct ScriptRead<float> {
  static Result<float> read(const ScriptValue& v);
};
template <>
struct ScriptRead<double> {
  static Result<double> read(const ScriptValue& v);
};
template <>
struct ScriptRead<std::uint32_t> {
  static Result<std::uint32_t> read(const ScriptValue& v);
};
template <>
struct ScriptRead<std::uint8_t> {
  static Result<std::uint8_t> read(const ScriptValue& v);
};
template <>
struct ScriptRead<bool> {
  static Result<bool> read(const ScriptValue& v);
};
template <>
struct ScriptRead<std::string> {
  static Result<std::string> read(const ScriptValue& v);
};
// An object id: a string in the text form; any refusal of the text reads
// "invalid value: string \"12\", expected Entity".
template <>
struct ScriptRead<ObjectId> {
  static Result<ObjectId> read(const ScriptValue& v);
};

template <class T>
struct ScriptRead<std::optional<T>> {
  static Result<std::optional<T>> read(const ScriptValue& v) {
    if (v.is_nil_or_null()) return std::optional<T>();
    auto inner = read_script_element<T>(v);
    if (!inner) return fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

namespace detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(RecordDecl<T>::fields())>;
}

template <class T, class M>
void set_absent(T& out, const Field<T, M>& f) {
  if (f.presence == Presence::Optional) out.*(f.member) = M{};
}

}  // namespace detail

// A table read by its string keys: unknown keys skipped (their values still walked), other
// keys fail as "field identifier", then the first missing required field fails.
template <class T>
requires Record<T> Result<T> read_script_record(const ScriptValue& value) {
  using Kind = ScriptValue::Kind;
  if (value.kind != Kind::Table) return fail(script_not_table(value));
  constexpr std::size_t n = detail::field_count<T>();
  const auto fields = RecordDecl<T>::fields();
  T out{};
  std::array<bool, n> seen{};
  for (const auto& entry : value.entries) {
    if (entry.key.kind == Kind::Recursive) return fail(script_recursive(entry.key));
    if (entry.value.kind == Kind::Recursive) return fail(script_recursive(entry.value));
    if (entry.key.is_unsupported()) return fail(script_unsupported(entry.key));
    if (entry.key.kind != Kind::String) {
      return fail(script_invalid_type(entry.key, "field identifier"));
    }
    bool matched = false;
    std::optional<Error> error;
    std::size_t index = 0;
    auto visit = [&](const auto& f) {
      const std::size_t i = index++;
      if (matched || entry.key.text != f.name) return;
      matched = true;
      if (seen[i]) {
        error = tb::json_duplicate_field(f.name);
        return;
      }
      seen[i] = true;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      auto item = read_script_element<M>(entry.value);
      if (!item) {
        error = std::move(item.error());
        return;
      }
      out.*(f.member) = std::move(*item);
    };
    std::apply([&](const auto&... f) { (visit(f), ...); }, fields);
    if (error) return fail(std::move(*error));
    if (!matched) {
      if (auto bad = script_check_plain(entry.value)) return fail(std::move(*bad));
    }
  }
  std::optional<Error> error;
  std::size_t index = 0;
  auto finish = [&](const auto& f) {
    const std::size_t i = index++;
    if (error || seen[i]) return;
    if (f.presence == Presence::Required) {
      error = tb::json_missing_field(f.name);
      return;
    }
    detail::set_absent(out, f);
  };
  std::apply([&](const auto&... f) { (finish(f), ...); }, fields);
  if (error) return fail(std::move(*error));
  if (auto bad = check_record(out)) return fail(std::move(*bad));
  return out;
}

template <class T>
requires Record<T>
struct ScriptRead<T> {
  static Result<T> read(const ScriptValue& v) { return read_script_record<T>(v); }
};

// ---- JSON readers -----------------------------------------------------------------------

namespace detail {
template <class T, class M>
auto toolbox_field(const Field<T, M>& f) {
  const auto presence = f.presence == Presence::Required   ? tb::FieldPresence::kRequired
                        : f.presence == Presence::Optional ? tb::FieldPresence::kOptional
                                                           : tb::FieldPresence::kDefaulted;
  return tb::RecordField<T, M, tb::DefaultFieldReader<M>>{
      f.name, f.member, presence, {}, std::nullopt};
}
}  // namespace detail

template <class T>
requires Record<T> Result<T> read_json_record(Json& value) {
  auto out = std::apply(
      [&](const auto&... f) {
        return tb::read_record<T>(value, RecordDecl<T>::name, detail::toolbox_field(f)...);
      },
      RecordDecl<T>::fields());
  if (!out) return out;
  if (auto bad = check_record(*out)) return fail(std::move(*bad));
  return out;
}

// ---- Writers ----------------------------------------------------------------------------

// A 32-bit float as JSON: the shortest decimal that reads back to the same 32-bit value
// (whole values keep ".0" when written); not finite: null.
Json f32_json(float value);

template <class T, class Enable = void>
struct ApiWrite;  // specialise: static Json json(const T&); static ScriptValue script(const T&)

template <>
struct ApiWrite<float> {
  static Json json(float v) { return f32_json(v); }
  static ScriptValue script(float v) { return ScriptValue::from_number(v); }
};
// Not finite: null, as for 32-bit floats.
template <>
struct ApiWrite<double> {
  static Json json(double v) { return std::isfinite(v) ? Json(v) : Json(); }
  static ScriptValue script(double v) { return ScriptValue::from_number(v); }
};
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct ApiWrite<T> {
  static Json json(T v) { return Json(v); }
  static ScriptValue script(T v) { return ScriptValue::from_integer(static_cast<std::int64_t>(v)); }
};
template <>
struct ApiWrite<bool> {
  static Json json(bool v) { return Json(v); }
  static ScriptValue script(bool v) { return ScriptValue::from_bool(v); }
};
template <>
struct ApiWrite<std::string> {
  static Json json(const std::string& v) { return Json(v); }
  static ScriptValue script(const std::string& v) { return ScriptValue::from_string(v); }
};
template <>
struct ApiWrite<ObjectId> {
  static Json json(ObjectId v) { return Json(serialize_object_id(v)); }
  static ScriptValue script(ObjectId v) { return ScriptValue::from_string(serialize_object_id(v)); }
};
// Nothing: null / nil.
template <>
struct ApiWrite<std::monostate> {
  static Json json(std::monostate) { return Json(); }
  static ScriptValue script(std::monostate) { return ScriptValue::nil(); }
};
// A JSON value as it is (results that only the WebSocket front end hands out).
template <>
struct ApiWrite<Json> {
  static Json json(const Json& v) { return v; }
};
template <class T>
struct ApiWrite<std::optional<T>> {
  static Json json(const std::optional<T>& v) { return v ? ApiWrite<T>::json(*v) : Json(); }
  static ScriptValue script(const std::optional<T>& v) {
    return v ? ApiWrite<T>::script(*v) : ScriptValue::nil();
  }
};
// Lists: JSON arrays; sequence tables carrying the array mark.
template <class T>
struct ApiWrite<std::vector<T>> {
  static Json json(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(ApiWrite<T>::json(item));
    return out;
  }
  static ScriptValue script(const std::vector<T>& v) {
    std::vector<ScriptValue> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ApiWrite<T>::script(item));
    return ScriptValue::list(std::move(items));
  }
};
// Records: an object / a table of the fields in declaration order (absent optional fields
// are null in JSON and left out of tables).
template <class T>
requires Record<T>
struct ApiWrite<T> {
  static Json json(const T& v) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.name)] =
                ApiWrite<std::remove_cvref_t<decltype(v.*(f.member))>>::json(v.*(f.member))),
           ...);
        },
        RecordDecl<T>::fields());
    return out;
  }
  static ScriptValue script(const T& v) {
    ScriptValue out = ScriptValue::table();
    auto one = [&](const auto& f) {
      auto item = ApiWrite<std::remove_cvref_t<decltype(v.*(f.member))>>::script(v.*(f.member));
      if (item.kind == ScriptValue::Kind::Nil) return;
      out.entries.push_back({ScriptValue::from_string(std::string(f.name)), std::move(item)});
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, RecordDecl<T>::fields());
    return out;
  }
};

// ---- Front-end entry points -------------------------------------------------------------

// The parameter of a WebSocket request: empty data reads as null; a field key repeated in
// the text fails. Error: the reader's message.
template <class T>
std::expected<T, std::string> from_json_data(std::string_view data) {
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) data = "null";
  auto r = tb::from_json_text<T>(data);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// A script argument (a missing one is nil). Error: the reader's message; scripts see it
// after "deserialize error: ".
template <class T>
std::expected<T, std::string> from_script_value(const ScriptValue& value) {
  auto r = ScriptRead<T>::read(value);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

template <class T>
std::string to_json_text(const T& value) {
  return tb::write_json(ApiWrite<T>::json(value));
}

struct ImageFrame;
// The same text as the record writer's, written straight from the frame: a camera frame's
// data URL is megabytes and is not copied into a JSON value first.
std::string to_json_text(const ImageFrame& frame);

template <class T>
ScriptValue to_script_value(const T& value) {
  return ApiWrite<T>::script(value);
}

}  // namespace records

// JSON readers of the API's records and identifiers, in the JSON layer's own trait.
namespace exec_graph_toolbox {

template <class T>
requires records::Record<T>
struct JsonRead<T> {
  static Result<T> read(Json& value) { return records::read_json_record<T>(value); }
};

// An object id: a JSON string in the text form; a text that does not parse is
// "invalid value: string \"7\", expected Entity".
template <>
struct JsonRead<records::ObjectId> {
  static Result<records::ObjectId> read(Json& value);
};

}  // namespace exec_graph_toolbox
