#pragma once
// Short builders of script values, as the script binding would hand them over.

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/records/record.hpp"
#include "platform/records/script_value.hpp"

namespace script_fixture {

using records::ScriptValue;

inline ScriptValue I(std::int64_t i) { return ScriptValue::from_integer(i); }
inline ScriptValue N(double d) { return ScriptValue::from_number(d); }
inline ScriptValue S(std::string s) { return ScriptValue::from_string(std::move(s)); }
inline ScriptValue B(bool b) { return ScriptValue::from_bool(b); }
inline ScriptValue Nil() { return ScriptValue::nil(); }
inline ScriptValue Fn() { return ScriptValue::of_kind(ScriptValue::Kind::Function); }

// A table with string keys, in the given traversal order.
inline ScriptValue T(std::initializer_list<std::pair<std::string, ScriptValue>> entries = {}) {
  ScriptValue t = ScriptValue::table();
  for (const auto& [k, v] : entries) t.entries.push_back({S(k), v});
  return t;
}

// A sequence table {a, b, c}.
inline ScriptValue L(std::initializer_list<ScriptValue> items) {
  ScriptValue t = ScriptValue::list(items);
  t.sequence = true;
  return t;
}

// The reader's message, or "<read>" when the value reads.
template <class T>
std::string json_error(std::string_view text) {
  auto r = records::from_json_data<T>(text);
  return r ? std::string("<read>") : r.error();
}

template <class T>
std::string script_error(const ScriptValue& v) {
  auto r = records::from_script_value<T>(v);
  return r ? std::string("<read>") : r.error();
}

}  // namespace script_fixture
