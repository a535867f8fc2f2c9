#include "frontends/lua/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <lua.hpp>
#include <unordered_map>
#include <vector>

namespace lua {

namespace {

char kArrayMarkKey;
constexpr int kMaxDepth = 200;
// What one value read from a script may hold: values (keys count too) and bytes of text.
constexpr std::size_t kMaxValues = std::size_t{1} << 19;
constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;

// One read: the tables on the path (cycle test) and what has been copied so far.
struct Reader {
  std::vector<const void*> path;
  std::size_t values = 0;
  std::size_t bytes = 0;
  bool over = false;
};

ScriptValue refused(std::string why) {
  ScriptValue v = ScriptValue::of_kind(ScriptValue::Kind::Recursive);
  v.text = std::move(why);
  return v;
}

ScriptValue too_large() {
  return refused(fmt::format("value too large: more than {} values or {} bytes of text",
                             kMaxValues, kMaxTextBytes));
}

bool has_array_mark(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkKey);
  const bool marked = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return marked;
}

ScriptValue read_at(lua_State* L, int index, Reader& reader) {
  using Kind = ScriptValue::Kind;
  index = lua_absindex(L, index);
  if (reader.over) return too_large();
  if (++reader.values > kMaxValues) {
    reader.over = true;
    return too_large();
  }
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return ScriptValue::nil();
    case LUA_TBOOLEAN:
      return ScriptValue::from_bool(lua_toboolean(L, index));
    case LUA_TLIGHTUSERDATA: {
      if (!lua_touserdata(L, index)) return ScriptValue::null();
      ScriptValue v = ScriptValue::of_kind(Kind::LightUserdata);
      v.address = lua_touserdata(L, index);
      return v;
    }
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return ScriptValue::from_integer(lua_tointeger(L, index));
      return ScriptValue::from_number(lua_tonumber(L, index));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      reader.bytes += len;
      if (reader.bytes > kMaxTextBytes) {
        reader.over = true;
        return too_large();
      }
      return ScriptValue::from_string(std::string(s, len));
    }
    case LUA_TTABLE: {
      const void* self = lua_topointer(L, index);
      for (const void* p : reader.path) {
        if (p == self) return ScriptValue::of_kind(Kind::Recursive);
      }
      if (static_cast<int>(reader.path.size()) >= kMaxDepth || !lua_checkstack(L, 4)) {
        return refused(fmt::format("table nested deeper than the depth limit of {}", kMaxDepth));
      }
      ScriptValue t = ScriptValue::table();
      t.sequence = lua_rawlen(L, index) > 0 || has_array_mark(L, index);
      reader.path.push_back(self);
      lua_pushnil(L);
      while (lua_next(L, index)) {
        ScriptValue key = read_at(L, -2, reader);
        ScriptValue value = read_at(L, -1, reader);
        t.entries.push_back({std::move(key), std::move(value)});
        if (reader.over) {
          // A table shared by many branches is copied once per branch: stop at the cap.
          lua_pop(L, 2);
          reader.path.pop_back();
          return too_large();
        }
        lua_pop(L, 1);
      }
      reader.path.pop_back();
      return t;
    }
    case LUA_TFUNCTION: {
      ScriptValue v = ScriptValue::of_kind(Kind::Function);
      v.address = lua_topointer(L, index);
      return v;
    }
    case LUA_TTHREAD: {
      ScriptValue v = ScriptValue::of_kind(Kind::Thread);
      v.address = lua_topointer(L, index);
      return v;
    }
    default: {
      ScriptValue v = ScriptValue::of_kind(Kind::Userdata);
      v.address = lua_topointer(L, index);
      return v;
    }
  }
}

void push_tree(lua_State* L, const ScriptValue& v) {
  using Kind = ScriptValue::Kind;
  luaL_checkstack(L, 4, "value too deep");
  switch (v.kind) {
    case Kind::Boolean:
      lua_pushboolean(L, v.boolean);
      return;
    case Kind::Integer:
      lua_pushinteger(L, static_cast<lua_Integer>(v.integer));
      return;
    case Kind::Number:
      lua_pushnumber(L, v.number);
      return;
    case Kind::String:
      lua_pushlstring(L, v.text.data(), v.text.size());
      return;
    case Kind::Table:
      lua_createtable(L, 0, static_cast<int>(v.entries.size()));
      for (const auto& e : v.entries) {
        push_tree(L, e.key);
        push_tree(L, e.value);
        if (lua_isnil(L, -2)) {
          lua_pop(L, 2);
          continue;
        }
        lua_rawset(L, -3);
      }
      if (v.sequence) {
        push_array_mark(L);
        lua_setmetatable(L, -2);
      }
      return;
    default:
      lua_pushnil(L);
      return;
  }
}

int push_tree_body(lua_State* L) {
  const auto* v = static_cast<const ScriptValue*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  push_tree(L, *v);
  return 1;
}

void push_json_value(lua_State* L, const Json& j) {
  luaL_checkstack(L, 4, "value too deep");
  switch (j.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(L, j.get<bool>());
      return;
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(LUA_MAXINTEGER)) {
        lua_pushinteger(L, static_cast<lua_Integer>(u));
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(u));
      }
      return;
    }
    case Json::value_t::number_integer:
      lua_pushinteger(L, static_cast<lua_Integer>(j.get<std::int64_t>()));
      return;
    case Json::value_t::number_float:
      lua_pushnumber(L, j.get<double>());
      return;
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(j.size()), 0);
      lua_Integer i = 1;
      for (const auto& item : j) {
        push_json_value(L, item);
        lua_rawseti(L, -2, i++);
      }
      push_array_mark(L);
      lua_setmetatable(L, -2);
      return;
    }
    case Json::value_t::object:
      lua_createtable(L, 0, static_cast<int>(j.size()));
      for (const auto& [key, item] : j.items()) {
        lua_pushlstring(L, key.data(), key.size());
        push_json_value(L, item);
        lua_rawset(L, -3);
      }
      return;
    default:
      lua_pushnil(L);
      return;
  }
}

int push_json_body(lua_State* L) {
  const auto* j = static_cast<const Json*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  push_json_value(L, *j);
  return 1;
}

std::expected<void, std::string> protected_push(lua_State* L, lua_CFunction f, const void* ud) {
  lua_pushcfunction(L, f);
  lua_pushlightuserdata(L, const_cast<void*>(ud));
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "cannot push a value";
    lua_pop(L, 1);
    return std::unexpected(std::move(msg));
  }
  return {};
}

std::string_view kind_name(const ScriptValue& v) {
  return v.kind == ScriptValue::Kind::Error ? "error" : v.type_name();
}

// A key that is no text cannot become a byte array as a value does: its bytes are spelled out
// (\xff), so distinct keys stay distinct and the reply stays UTF-8.
std::string spelled_bytes(std::string_view text, bool in_quotes = false) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\' || (in_quotes && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::expected<Json, std::string> to_json_at(const ScriptValue& v) {
  using Kind = ScriptValue::Kind;
  switch (v.kind) {
    case Kind::Nil:
    case Kind::Null:
      return Json();
    case Kind::Boolean:
      return Json(v.boolean);
    case Kind::Integer:
    case Kind::Number: {
      if (v.is_whole_i32()) return Json(static_cast<std::int64_t>(v.as_double()));
      const double d = v.as_double();
      if (!std::isfinite(d)) return Json();
      return Json(d);
    }
    case Kind::String: {
      if (is_valid_utf8(v.text)) return Json(v.text);
      Json bytes = Json::array();
      for (unsigned char c : v.text) bytes.push_back(static_cast<std::uint64_t>(c));
      return bytes;
    }
    case Kind::Recursive:
      return std::unexpected(script_recursive(v).message);
    case Kind::Table: {
      // A table with named keys beside its list part is written as a map, losing nothing.
      if (v.sequence && v.sequence_items().size() == v.entries.size()) {
        Json out = Json::array();
        for (const ScriptValue* item : v.sequence_items()) {
          auto j = to_json_at(*item);
          if (!j) return j;
          out.push_back(std::move(*j));
        }
        return out;
      }
      Json out = Json::object();
      // Keys of one table are unique, but 1 and "1" write the same key: the later wins, as
      // assignment would; looked up by hash, so a large map stays linear.
      std::unordered_map<std::string, std::size_t> slots;
      auto& members = out.get_ref<Json::object_t&>();
      for (const auto& e : v.entries) {
        std::string key;
        if (e.key.kind == Kind::String) {
          key = is_valid_utf8(e.key.text) ? e.key.text : spelled_bytes(e.key.text);
        } else if (e.key.kind == Kind::Integer || e.key.kind == Kind::Number) {
          key = e.key.kind == Kind::Integer ? std::to_string(e.key.integer)
                                            : tb::format_f64(e.key.number);
        } else if (e.key.kind == Kind::Recursive) {
          return std::unexpected(script_recursive(e.key).message);
        } else {
          return std::unexpected(fmt::format("cannot serialize <{}>", kind_name(e.key)));
        }
        auto j = to_json_at(e.value);
        if (!j) return j;
        auto [slot, fresh] = slots.try_emplace(key, members.size());
        if (fresh) {
          members.emplace_back(std::move(key), std::move(*j));
        } else {
          (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second = std::move(*j);
        }
      }
      return out;
    }
    default:
      return std::unexpected(fmt::format("cannot serialize <{}>", kind_name(v)));
  }
}

// Numbers as Lua's tostring writes them.
std::string lua_number_text(const ScriptValue& v) {
  if (v.kind == ScriptValue::Kind::Integer) return std::to_string(v.integer);
  const double d = v.number;
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{:.14g}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool is_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

void render_at(const ScriptValue& v, int depth, std::string& out) {
  using Kind = ScriptValue::Kind;
  switch (v.kind) {
    case Kind::Nil:
      out += "nil";
      return;
    case Kind::Null:
      out += "null";
      return;
    case Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Integer:
    case Kind::Number:
      out += lua_number_text(v);
      return;
    case Kind::String:
      if (is_valid_utf8(v.text)) {
        tb::debug_quoted_to(v.text, out);
      } else {
        // Bytes that are no text are spelled out, so the log line stays UTF-8.
        out += '"';
        out += spelled_bytes(v.text, true);
        out += '"';
      }
      return;
    case Kind::Recursive:
      out += "<recursive table>";
      return;
    case Kind::Table: {
      if (v.entries.empty()) {
        out += "{}";
        return;
      }
      const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
      out += "{\n";
      for (const auto& e : v.entries) {
        out += indent;
        if (e.key.kind == Kind::String && is_identifier(e.key.text)) {
          out += e.key.text;
        } else {
          out += '[';
          render_at(e.key, depth + 1, out);
          out += ']';
        }
        out += " = ";
        render_at(e.value, depth + 1, out);
        out += ",\n";
      }
      out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
      out += '}';
      return;
    }
    default:
      out += fmt::format("{}: {}", kind_name(v), v.address);
      return;
  }
}

}  // namespace

void init_array_mark(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkKey);
}

void push_array_mark(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkKey); }

ScriptValue read_value(lua_State* L, int index) {
  if (index > lua_gettop(L)) return ScriptValue::nil();
  Reader reader;
  return read_at(L, index, reader);
}

std::expected<void, std::string> push_value(lua_State* L, const ScriptValue& value) {
  return protected_push(L, push_tree_body, &value);
}

std::expected<void, std::string> push_json(lua_State* L, const Json& value) {
  return protected_push(L, push_json_body, &value);
}

std::expected<Json, std::string> to_json_data(const ScriptValue& value) {
  return to_json_at(value);
}

std::string render_value(const ScriptValue& value) {
  std::string out;
  render_at(value, 0, out);
  return out;
}

}  // namespace lua

namespace records {

Result<Json> ScriptRead<Json>::read(const ScriptValue& v) {
  auto j = lua::to_json_data(v);
  if (!j) return fail(Error(std::move(j.error())));
  return std::move(*j);
}

Json ApiWrite<ScriptValue>::json(const ScriptValue& v) {
  auto j = lua::to_json_data(v);
  return j ? std::move(*j) : Json();
}

}  // namespace records
