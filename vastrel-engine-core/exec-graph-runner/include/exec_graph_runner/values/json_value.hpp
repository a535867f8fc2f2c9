#pragma once
// `JsonValue`: one JSON value carried as an engine value (objects keep their
// member order). Opaque for reflection; in JSON it is the value itself.

#include <string>
#include <vector>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

struct JsonValue {
  Json value;
};

// JSON values nest at most as deep as the JSON reader allows (127 arrays or objects).
// Decoding refuses deeper values, so the recursive operations on them (copy, text form,
// debug form) stay bounded; equality recurses only down to that limit.
// "recursion limit exceeded" past the limit.
Result<void> check_json_depth(const Json& value);

// Structural equality of JSON values: same kind; integers never equal floats
// (1 and 1.0 differ); floats under IEEE equality (NaN equals nothing, -0 == 0);
// objects equal regardless of member order. Allocates nothing for values within the
// readers' nesting limit.
bool json_values_equal(const Json& a, const Json& b);
// Removes every element equal to `value` (above), keeping the order of the
// rest; true when at least one was removed.
bool remove_equal_json(std::vector<JsonValue>& items, const Json& value);
// Debug form of a JSON value: Null, Bool(true), Number(1), String("a"),
// Array [..], Object {"k": ..}; containers past the depth limit print as "..".
void debug_json(const Json& value, std::string& out, bool pretty);

template <>
struct ValueType<JsonValue> {
  static constexpr std::string_view type_path = "exec_graph_runner::nodes::json::JsonValue";
  static constexpr std::string_view short_path = "JsonValue";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  // JsonValue(<debug form of the JSON value>)
  static void debug(const JsonValue& v, std::string& out, bool pretty);
  // Reflection gives no answer; the operator records decide equality.
  static std::optional<bool> partial_eq(const JsonValue&, DataRef) { return std::nullopt; }
  static Result<Json> to_json(const JsonValue& v) { return v.value; }
  // Any JSON value, null included, within the depth limit.
  static Result<JsonValue> from_json(const Json& j);
};

}  // namespace exec_graph_runner
