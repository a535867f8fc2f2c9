// Script values both ways, from arbitrary bytes. The first byte chooses the road:
//   even: the rest is JSON text, pushed into a Lua state as script values (what `ARGS` and
//         results take), read back and written as JSON again;
//   odd:  the rest is a Lua chunk run under an instruction and memory cap, whose result is
//         read as a script value and written as JSON (what a script's result takes).
// Nothing may crash, recurse past the stack or grow without bound; a value that converts once
// converts again to the same JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <expected>

#include "exec_graph_toolbox/json.hpp"
#include "frontends/lua/convert.hpp"

namespace {

using records::Json;

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

struct Cap {
  std::size_t used = 0;
  long instructions = 0;
};
constexpr std::size_t kMemoryCap = std::size_t{64} << 20;
constexpr long kInstructionCap = 2'000'000;

void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* cap = static_cast<Cap*>(ud);
  const std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    cap->used -= old;
    return nullptr;
  }
  if (nsize > old && cap->used + (nsize - old) > kMemoryCap) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (p) cap->used = cap->used - old + nsize;
  return p;
}

void count(lua_State* L, lua_Debug*) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* cap = static_cast<Cap*>(ud);
  cap->instructions += 1000;
  if (cap->instructions > kInstructionCap) luaL_error(L, "instruction cap");
}

// Base, table, math and string without the pattern functions (their matcher would run
// unbounded here; the program replaces them with bounded ones) and nothing that reaches files.
void open_libs(lua_State* L) {
  luaL_requiref(L, "_G", luaopen_base, 1);
  luaL_requiref(L, "table", luaopen_table, 1);
  luaL_requiref(L, "math", luaopen_math, 1);
  luaL_requiref(L, "string", luaopen_string, 1);
  for (const char* name : {"find", "match", "gmatch", "gsub", "dump"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 4);
  for (const char* name : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua::init_array_mark(L);
}

// The JSON form of the value on top (popped), or why it has none.
std::expected<Json, std::string> json_of_top(lua_State* L) {
  records::ScriptValue value = lua::read_value(L, -1);
  lua_pop(L, 1);
  return lua::to_json_data(value);
}

void round_trip(lua_State* L, const Json& first, const std::string& input) {
  if (!lua::push_json(L, first)) return;  // out of memory
  auto second = json_of_top(L);
  if (!second) broken("a converted value does not convert again", second.error() + "\n" + input);
  if (!lua::push_json(L, *second)) return;
  auto third = json_of_top(L);
  // A table's traversal order is its own: keys compare as a set.
  if (!third || nlohmann::json::parse(third->dump()) != nlohmann::json::parse(second->dump())) {
    broken("conversion is not stable", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Cap cap;
  lua_State* L = lua_newstate(allocate, &cap);
  if (!L) return 0;
  lua_pushcfunction(L, [](lua_State* S) {
    open_libs(S);
    return 0;
  });
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    lua_close(L);
    return 0;
  }
  if (data[0] % 2 == 0) {
    auto parsed = exec_graph_toolbox::parse_json(input);
    if (parsed) round_trip(L, *parsed, input);
  } else {
    lua_sethook(L, count, LUA_MASKCOUNT, 1000);
    if (luaL_loadbufferx(L, input.data(), input.size(), "=fuzz", "t") == LUA_OK &&
        lua_pcall(L, 0, 1, 0) == LUA_OK) {
      lua_sethook(L, nullptr, 0, 0);
      auto first = json_of_top(L);
      if (first) round_trip(L, *first, input);
    }
  }
  lua_close(L);
  return 0;
}
