#include "platform/records/script_value.hpp"

#include <cmath>
#include <limits>

#include "exec_graph_toolbox/json.hpp"

namespace records {

ScriptValue ScriptValue::null() { return of_kind(Kind::Null); }

ScriptValue ScriptValue::from_bool(bool b) {
  ScriptValue v = of_kind(Kind::Boolean);
  v.boolean = b;
  return v;
}

ScriptValue ScriptValue::from_integer(std::int64_t i) {
  ScriptValue v = of_kind(Kind::Integer);
  v.integer = i;
  return v;
}

ScriptValue ScriptValue::from_number(double d) {
  ScriptValue v = of_kind(Kind::Number);
  v.number = d;
  return v;
}

ScriptValue ScriptValue::from_string(std::string s) {
  ScriptValue v = of_kind(Kind::String);
  v.text = std::move(s);
  return v;
}

ScriptValue ScriptValue::table() { return of_kind(Kind::Table); }

ScriptValue ScriptValue::table(std::vector<ScriptEntry> entries) {
  ScriptValue v = of_kind(Kind::Table);
  v.entries = std::move(entries);
  return v;
}

ScriptValue ScriptValue::list(std::vector<ScriptValue> items) {
  ScriptValue v = of_kind(Kind::Table);
  v.sequence = true;
  v.entries.reserve(items.size());
  std::int64_t i = 1;
  for (auto& item : items) v.entries.push_back({from_integer(i++), std::move(item)});
  return v;
}

ScriptValue ScriptValue::of_kind(Kind k) {
  ScriptValue v;
  v.kind = k;
  return v;
}

bool ScriptValue::is_unsupported() const {
  switch (kind) {
    case Kind::Function:
    case Kind::Thread:
    case Kind::Userdata:
    case Kind::LightUserdata:
    case Kind::Error:
      return true;
    default:
      return false;
  }
}

bool ScriptValue::is_whole_i32() const {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (kind == Kind::Integer) return integer >= lo && integer <= hi;
  if (kind == Kind::Number) return std::trunc(number) == number && number >= lo && number <= hi;
  return false;
}

std::string_view ScriptValue::type_name() const {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Null:
    case Kind::LightUserdata:
      return "lightuserdata";
    case Kind::Boolean:
      return "boolean";
    case Kind::Integer:
    case Kind::Number:
      return is_whole_i32() ? "integer" : "number";
    case Kind::String:
      return "string";
    case Kind::Table:
    case Kind::Recursive:
      return "table";
    case Kind::Function:
      return "function";
    case Kind::Thread:
      return "thread";
    case Kind::Userdata:
      return "userdata";
    case Kind::Error:
      return "error";
  }
  return "nil";
}

std::string ScriptValue::describe() const {
  switch (kind) {
    case Kind::Nil:
    case Kind::Null:
      return "unit value";
    case Kind::Boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
    case Kind::Number:
      if (is_whole_i32()) {
        return "integer `" + std::to_string(static_cast<std::int64_t>(as_double())) + "`";
      }
      return "floating point `" + exec_graph_toolbox::format_f64(as_double()) + "`";
    case Kind::String: {
      std::string out = "string ";
      exec_graph_toolbox::debug_quoted_to(text, out);
      return out;
    }
    case Kind::Table:
    case Kind::Recursive:
      return sequence ? "sequence" : "map";
    default:
      return std::string(type_name());
  }
}

const ScriptValue* ScriptValue::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key.kind == Kind::String && e.key.text == key) return &e.value;
  }
  return nullptr;
}

std::vector<const ScriptValue*> ScriptValue::sequence_items() const {
  // One pass: each integer key 1..n lands in its slot, then the run from 1 is taken.
  std::vector<const ScriptValue*> slots(entries.size(), nullptr);
  for (const auto& e : entries) {
    const auto& k = e.key;
    std::int64_t i = 0;
    if (k.kind == Kind::Integer) {
      i = k.integer;
    } else if (k.kind == Kind::Number && std::trunc(k.number) == k.number && k.number >= 1 &&
               k.number <= static_cast<double>(entries.size())) {
      i = static_cast<std::int64_t>(k.number);
    }
    if (i < 1 || static_cast<std::uint64_t>(i) > entries.size()) continue;
    auto& slot = slots[static_cast<std::size_t>(i - 1)];
    if (!slot) slot = &e.value;
  }
  std::vector<const ScriptValue*> out;
  for (const ScriptValue* item : slots) {
    if (!item || item->kind == Kind::Nil) break;
    out.push_back(item);
  }
  return out;
}

}  // namespace records
