#pragma once
// `JsonValue`: one JSON value carried as an engine value (objects keep their
// member order). Opaque for reflection; in JSON it is the value itself.

#include <string>
#include <vector>

#include "exec_graph_runner/data.hpp"

namespace exec_graph_runner {

struct JsonValue {
  Json value;
};

// Structural equality of JSON values: same kind; integers never equal floats
// (1 and 1.0 differ); floats under IEEE equality (NaN equals nothing, -0 == 0);
// objects equal regardless of member order.
bool json_values_equal(const Json& a, const Json& b);
// Removes every element equal to `value` (above), keeping the order of the
// rest; true when at least one was removed.
bool remove_equal_json(std::vector<JsonValue>& items, const Json& value);
// Debug form of a JSON value: Null, Bool(true), Number(1), String("a"),
// Array [..], Object {"k": ..}.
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
  // Any JSON value, null included; never fails.
  static Result<JsonValue> from_json(const Json& j) { return JsonValue{j}; }
};

}  // namespace exec_graph_runner
