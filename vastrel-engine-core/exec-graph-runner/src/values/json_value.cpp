#include "exec_graph_runner/values/json_value.hpp"

#include <algorithm>

#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {

namespace {

struct IntegerForm {
  bool negative;
  std::uint64_t bits;
};

IntegerForm integer_form(const Json& v) {
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  auto i = v.get<std::int64_t>();
  return {i < 0, static_cast<std::uint64_t>(i)};
}

void debug_json_at(const Json& value, std::string& out, bool pretty, int depth);

void debug_items(const Json& value, std::string& out, bool pretty, bool object, int depth) {
  out += object ? "{" : "[";
  if (value.empty()) {
    out += object ? "}" : "]";
    return;
  }
  if (pretty) out += "\n";
  bool first = true;
  auto item_text = [&](auto&& key, const Json& item) {
    std::string text;
    if (object) {
      debug_quoted(key, text);
      text += ": ";
    }
    debug_json_at(item, text, pretty, depth + 1);
    if (pretty) {
      out += "    ";
      out += indent_lines(text);
      out += ",\n";
    } else {
      if (!first) out += ", ";
      out += text;
    }
    first = false;
  };
  if (object) {
    for (auto it = value.begin(); it != value.end(); ++it) item_text(it.key(), it.value());
  } else {
    for (const Json& item : value) item_text(std::string_view{}, item);
  }
  out += object ? "}" : "]";
}

}  // namespace

Result<void> check_json_depth(const Json& value) {
  // (container, depth) pairs still to look into; no recursion.
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [json, depth] = pending.back();
    pending.pop_back();
    if (!json->is_structured()) continue;
    if (depth + 1 > exec_graph_toolbox::kJsonMaxDepth) {
      return exec_graph_toolbox::fail("recursion limit exceeded");
    }
    for (const Json& item : *json) pending.emplace_back(&item, depth + 1);
  }
  return {};
}

namespace {

// Equality of two scalars or the shape check of two containers (kind and size).
bool shallow_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    IntegerForm x = integer_form(a), y = integer_form(b);
    return x.negative == y.negative && x.bits == y.bits;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array:
    case Json::value_t::object:
      return a.size() == b.size();
    default:
      return a == b;  // binary and discarded values, which readers never make
  }
}

// Without recursion, for values built deeper than any reader lets through.
bool deep_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      for (auto it = x->begin(); it != x->end(); ++it) {
        auto other = y->find(it.key());
        if (other == y->end()) return false;
        pending.emplace_back(&it.value(), &*other);
      }
    }
  }
  return true;
}

// Recursive, so that comparing allocates nothing; the recursion stops at the readers'
// nesting limit.
bool equal_at(const Json& a, const Json& b, int depth) {
  if (!shallow_equal(a, b)) return false;
  if (!a.is_structured()) return true;
  if (depth >= exec_graph_toolbox::kJsonMaxDepth) return deep_equal(a, b);
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_at(a[i], b[i], depth + 1)) return false;
    }
    return true;
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !equal_at(it.value(), *other, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) { return equal_at(a, b, 0); }

bool remove_equal_json(std::vector<JsonValue>& items, const Json& value) {
  auto kept = std::remove_if(items.begin(), items.end(), [&](const JsonValue& item) {
    return json_values_equal(item.value, value);
  });
  bool found = kept != items.end();
  items.erase(kept, items.end());
  return found;
}

void debug_json(const Json& value, std::string& out, bool pretty) {
  debug_json_at(value, out, pretty, 0);
}

namespace {

void debug_json_at(const Json& value, std::string& out, bool pretty, int depth) {
  if (value.is_structured() && depth >= exec_graph_toolbox::kJsonMaxDepth) {
    out += value.is_object() ? "Object .." : "Array ..";
    return;
  }
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:  // never made by the parser
      out += "Null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      out += "Number(";
      out += exec_graph_toolbox::write_json(value);
      out += ")";
      return;
    case Json::value_t::string:
      out += "String(";
      debug_quoted(value.get_ref<const std::string&>(), out);
      out += ")";
      return;
    case Json::value_t::array:
      out += "Array ";
      debug_items(value, out, pretty, false, depth);
      return;
    case Json::value_t::object:
      out += "Object ";
      debug_items(value, out, pretty, true, depth);
      return;
  }
}

}  // namespace

Result<JsonValue> ValueType<JsonValue>::from_json(const Json& j) {
  if (auto depth = check_json_depth(j); !depth) return std::unexpected(std::move(depth.error()));
  return JsonValue{j};
}

void ValueType<JsonValue>::debug(const JsonValue& v, std::string& out, bool pretty) {
  out += "JsonValue(";
  debug_json(v.value, out, pretty);
  out += ")";
}

}  // namespace exec_graph_runner
