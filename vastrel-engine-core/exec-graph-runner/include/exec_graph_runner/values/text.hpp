#pragma once
// `Text`: a block of source text (scripts), a value type of its own so that pins
// can ask for source text rather than any string. Reflected as a tuple
// structure with one string field; in JSON a plain string.

#include <string>
#include <string_view>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

struct Text {
  std::string value;

  bool operator==(const Text&) const = default;
  // Display form: the string unchanged.
  const std::string& display() const { return value; }
};

// Conversion from a reflected value: any tuple structure gives a `Text` (its
// field 0 when that is a string, else the empty text); anything else none.
std::optional<Text> text_from_reflect(DataRef value);
// Serialisable view: the value itself when it is a `Text`, else its conversion;
// a value that does not convert is an internal error and stops the process.
Json text_serializable_json(DataRef value);

namespace detail {
// Shared by the one-string tuple structures (`Text`, `VarName`).
std::optional<std::string> string_tuple_from_reflect(DataRef value);
std::optional<ApplyError> string_tuple_try_apply(std::string& target, DataRef source);
void debug_string_tuple(std::string_view name, const std::string& value, std::string& out,
                        bool pretty);
Data clone_string_tuple(const TypeTable* represented, const std::string& value);
}  // namespace detail

template <>
struct ValueType<Text> {
  static constexpr std::string_view type_path = "exec_graph_runner::core::Text";
  static constexpr std::string_view short_path = "Text";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr std::array fields = {field<&Text::value>("")};
  // Text("...") with the quoted debug form of the string.
  static void debug(const Text& v, std::string& out, bool pretty);
  // A dynamic tuple structure mirroring `Text`; not a `Text` for the type test.
  static Data clone(const Text& v);
  static std::optional<ApplyError> try_apply(Text& v, DataRef source);
  static Data from_reflect(DataRef source);
  static Result<Json> to_json(const Text& v) { return Json(v.value); }
  static Result<Text> from_json(const Json& j);
};

}  // namespace exec_graph_runner
