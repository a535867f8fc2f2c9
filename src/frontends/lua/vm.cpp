#include "frontends/lua/vm.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <lua.hpp>
#include <utility>

#include "framework/fatal.hpp"
#include "frontends/lua/convert.hpp"
#include "frontends/lua/patterns.hpp"
#include "platform/render/asset_path.hpp"

namespace lua {

namespace {

// Registry keys (addresses only).
char kViewKey;       // read-only view of the shared globals
char kRunEnvKey;     // global table of the run in progress
char kProtectedKey;  // weak set of read-only tables
char kLoadedKey;     // modules loaded by require
char kPackageKey;    // the package table (its path)
char kViewsKey;      // weak map from a shared table to its read-only view

constexpr int kHookCount = 1000;
constexpr std::size_t kHostSlack = std::size_t{64} << 20;

// "<chunk>:<line>:" of the innermost Lua function running on `L`, empty when none is.
void script_position(lua_State* L, char* out, std::size_t size) {
  out[0] = '\0';
  lua_Debug ar;
  for (int level = 0; level < 32 && lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) == 0 || ar.currentline <= 0) continue;
    std::snprintf(out, size, "%s:%d:", ar.short_src, ar.currentline);
    return;
  }
}

void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* a = static_cast<LuaVm::Alloc*>(ud);
  const std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    a->used -= old;
    return nullptr;
  }
  if (nsize > old) {
    const std::size_t limit = a->strict ? a->limit : a->limit + kHostSlack;
    if (a->used + a->host + (nsize - old) > limit) {
      // Lua's memory error carries no position: the first refusal of a run notes where the
      // script was (reading the call stack allocates nothing). Up to 5.4.4 the stack keeps
      // its addresses while a larger one is allocated; later releases make them relative
      // during that allocation, where reading them would not be safe.
#if LUA_VERSION_RELEASE_NUM <= 50404
      if (a->strict && a->main != nullptr && a->refused_at[0] == '\0') {
        script_position(a->main, a->refused_at, sizeof a->refused_at);
      }
#endif
      return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  a->used = a->used - old + nsize;
  return p;
}

int panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  framework::fatal(fmt::format("unprotected error in Lua: {}", msg ? msg : "?"));
}

int read_only_error(lua_State* L) { return luaL_error(L, "%s", kReadOnlyError.data()); }

void push_view(lua_State* L, int idx);
bool is_protected(lua_State* L, int idx);

// Replaces the table on top of the stack by its read-only view (one per table).
void wrap_in_view(lua_State* L) {
  if (lua_type(L, -1) != LUA_TTABLE || is_protected(L, -1)) return;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kViewsKey);
  lua_pushvalue(L, -2);
  if (lua_rawget(L, -2) == LUA_TTABLE) {
    lua_replace(L, -3);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  push_view(L, -2);
  lua_pushvalue(L, -3);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  lua_replace(L, -3);
  lua_pop(L, 1);
}

// Reads through a view: tables inside come out behind views of their own.
int view_index(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  wrap_in_view(L);
  return 1;
}

// Iterates the real table behind a read-only view without handing it out.
int view_next(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 2);
  if (lua_next(L, 3)) {
    wrap_in_view(L);
    return 2;
  }
  lua_pushnil(L);
  return 1;
}

int view_pairs(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, view_next, 1);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

int view_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1))));
  return 1;
}

void mark_protected(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kProtectedKey);
  lua_pushvalue(L, idx);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool is_protected(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kProtectedKey);
  lua_pushvalue(L, idx);
  lua_rawget(L, -2);
  const bool p = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return p;
}

// Pushes a read-only view of the table at `idx`: reads go through, writes fail.
void push_view(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  lua_newtable(L);
  lua_createtable(L, 0, 5);
  lua_pushvalue(L, idx);
  lua_pushcclosure(L, view_index, 1);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, read_only_error);
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, idx);
  lua_pushcclosure(L, view_pairs, 1);
  lua_setfield(L, -2, "__pairs");
  lua_pushvalue(L, idx);
  lua_pushcclosure(L, view_len, 1);
  lua_setfield(L, -2, "__len");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  mark_protected(L, -1);
}

// The global table of the run in progress (the read-only view outside runs).
void push_run_env(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kRunEnvKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kViewKey);
}

// rawset that refuses the read-only views.
int sandbox_rawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  if (is_protected(L, 1)) return luaL_error(L, "%s", kReadOnlyError.data());
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

// load with text chunks only, compiled into the run's globals unless an environment is given.
int sandbox_load(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  if (n >= 2) {
    lua_pushvalue(L, 2);
  } else {
    lua_pushnil(L);
  }
  lua_pushliteral(L, "t");
  if (n >= 4) {
    lua_pushvalue(L, 4);
  } else {
    push_run_env(L);
  }
  lua_call(L, 4, LUA_MULTRET);
  return lua_gettop(L) - n;
}

int sandbox_collectgarbage(lua_State* L) {
  const char* opt = luaL_optstring(L, 1, "collect");
  for (const char* allowed : {"collect", "count", "step", "isrunning"}) {
    if (std::strcmp(opt, allowed) == 0) {
      lua_pushvalue(L, lua_upvalueindex(1));
      lua_insert(L, 1);
      lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
      return lua_gettop(L);
    }
  }
  return luaL_error(L, "collectgarbage option '%s' is not allowed", opt);
}

// The message handler of a guarded xpcall: not called past the deadline, where the error
// comes from the time-out hook and hooks are off.
int guarded_handler(lua_State* L) {
  if (LuaVm::of(L).deadline_passed()) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int sandbox_xpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, guarded_handler, 1);
  lua_replace(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Finalisers would run with hooks off, beyond any deadline: refused.
int sandbox_setmetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool finaliser = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (finaliser) return luaL_error(L, "__gc metamethods are not supported in scripts");
  }
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

struct ModuleSearch {
  bool found = false;
  std::string filename;
  std::string text;
  std::string message;  // why nothing was found
};

// Looks the module up through the templates of `path`, below the working directory only.
ModuleSearch search_module(std::string_view name, std::string_view path) {
  ModuleSearch out;
  std::string base(name);
  for (char& c : base) {
    if (c == '.') c = '/';
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string_view::npos) end = path.size();
    std::string filename(path.substr(start, end - start));
    start = end + 1;
    if (filename.empty()) continue;
    for (std::size_t q; (q = filename.find('?')) != std::string::npos;) {
      filename.replace(q, 1, base);
    }
    auto resolved = render::resolve_asset_path(".", filename);
    if (!resolved) {
      out.message += fmt::format("\n\tno file '{}' ({})", filename, resolved.error());
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*resolved, ec)) {
      out.message += fmt::format("\n\tno file '{}'", filename);
      continue;
    }
    // A file that is there but cannot be used (a pipe, a folder, too large) ends the search
    // with the reason, rather than a later template finding something else.
    auto text = render::read_input_file(*resolved, kScriptFileBudget, "Lua module");
    if (!text) {
      out.message = fmt::format("error loading module '{}': {}", name, text.error());
      return out;
    }
    out.found = true;
    out.filename = std::move(filename);
    out.text = std::move(*text);
    return out;
  }
  out.message = fmt::format("module '{}' not found:{}", name, out.message);
  return out;
}

// The module loader: cached modules, then a text chunk below the working directory, run in
// the current run's globals with the name and the file name as arguments.
int require_loader(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLoadedKey);  // 2
  if (lua_getfield(L, 2, name) != LUA_TNIL) return 1;
  lua_pop(L, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kPackageKey);
  lua_getfield(L, -1, "path");
  const char* path = lua_tostring(L, -1);
  if (!path) return luaL_error(L, "'package.path' must be a string");
  bool found = false;
  {
    ModuleSearch search = search_module(name, path);
    found = search.found;
    if (found) {
      lua_pushlstring(L, search.filename.data(), search.filename.size());
      lua_pushlstring(L, search.text.data(), search.text.size());
    } else {
      lua_pushlstring(L, search.message.data(), search.message.size());
    }
  }
  if (!found) return lua_error(L);
  // stack: name, loaded, package, path, filename, text
  lua_pushfstring(L, "@%s", lua_tostring(L, 5));
  size_t len = 0;
  const char* text = lua_tolstring(L, 6, &len);
  if (luaL_loadbufferx(L, text, len, lua_tostring(L, -1), "t") != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name,
                      lua_tostring(L, 5), lua_tostring(L, -1));
  }
  push_run_env(L);
  lua_setupvalue(L, -2, 1);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 5);
  lua_call(L, 2, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, 2, name);
  lua_pushvalue(L, 5);
  return 2;
}

// require: the loader in protected mode; when it fails for the name "sim", the sim table.
int sandbox_require(lua_State* L) {
  const int n = lua_gettop(L);
  const bool is_sim =
      n >= 1 && lua_type(L, 1) == LUA_TSTRING && std::strcmp(lua_tostring(L, 1), "sim") == 0;
  lua_pushcfunction(L, require_loader);
  lua_insert(L, 1);
  const int status = lua_pcall(L, n, LUA_MULTRET, 0);
  if (status == LUA_OK) return lua_gettop(L);
  if (is_sim) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kViewKey);
    lua_getfield(L, -1, "sim");
    return 1;
  }
  return lua_error(L);
}

// Runs `f` with `ud` in protected mode.
std::expected<void, std::string> protect(lua_State* L, lua_CFunction f, void* ud, int nresults) {
  lua_pushcfunction(L, f);
  lua_pushlightuserdata(L, ud);
  if (lua_pcall(L, 1, nresults, 0) != LUA_OK) return std::unexpected(pop_error_text(L));
  return {};
}

// A registry table with weak keys under `key`.
void new_weak_keyed(lua_State* L, const void* key) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

int setup_sandbox(lua_State* L) {
  luaL_openlibs(L);
  new_weak_keyed(L, &kProtectedKey);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kLoadedKey);
  new_weak_keyed(L, &kViewsKey);
  install_bounded_patterns(L);

  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  for (const char* name : {"io", "debug", "dofile", "loadfile", "require", "package"}) {
    lua_pushnil(L);
    lua_setfield(L, g, name);
  }
  // os: time and clock only.
  lua_getfield(L, g, "os");
  lua_createtable(L, 0, 2);
  lua_getfield(L, -2, "time");
  lua_setfield(L, -2, "time");
  lua_getfield(L, -2, "clock");
  lua_setfield(L, -2, "clock");
  lua_setfield(L, g, "os");
  lua_pop(L, 1);
  // No bytecode out of functions; the strings' metatable cannot be read or replaced.
  lua_getfield(L, g, "string");
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_pop(L, 1);
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);

  // Guarded forms that call the library's own function (their upvalue).
  for (const auto& [name, guarded] : {std::pair<const char*, lua_CFunction>{"load", sandbox_load},
                                      {"collectgarbage", sandbox_collectgarbage},
                                      {"xpcall", sandbox_xpcall},
                                      {"setmetatable", sandbox_setmetatable}}) {
    lua_getfield(L, g, name);
    lua_pushcclosure(L, guarded, 1);
    lua_setfield(L, g, name);
  }
  lua_pushcfunction(L, sandbox_rawset);
  lua_setfield(L, g, "rawset");
  lua_pushcfunction(L, sandbox_require);
  lua_setfield(L, g, "require");
  lua_createtable(L, 0, 1);
  lua_pushlstring(L, kPackagePath.data(), kPackagePath.size());
  lua_setfield(L, -2, "path");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kPackageKey);
  lua_setfield(L, g, "package");
  lua_pop(L, 1);
  init_array_mark(L);
  return 0;
}

// The view of the globals: every table held directly in them behind a read-only view, and
// the whole behind one more.
int build_view(lua_State* L) {
  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  lua_newtable(L);
  const int v = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, g)) {
    if (lua_type(L, -1) == LUA_TTABLE && !lua_rawequal(L, -1, g)) wrap_in_view(L);
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, v);
  }
  mark_protected(L, v);
  push_view(L, v);
  lua_pushvalue(L, -1);
  lua_setfield(L, v, "_G");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kViewKey);
  return 0;
}

// A fresh global table for a run: missing keys read through to the view.
int new_run_env(lua_State* L) {
  lua_newtable(L);
  lua_createtable(L, 0, 2);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kViewKey);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kRunEnvKey);
  return 1;
}

struct SetGlobal {
  const char* name;
};

// Arguments: the value, the SetGlobal.
int set_global_body(lua_State* L) {
  auto* args = static_cast<SetGlobal*>(lua_touserdata(L, 2));
  lua_pushvalue(L, 1);
  lua_setglobal(L, args->name);
  return 0;
}

}  // namespace

std::string pop_error_text(lua_State* L) {
  std::string out;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    out.assign(s, len);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    out = lua_isinteger(L, -1) ? std::to_string(lua_tointeger(L, -1))
                               : fmt::format("{}", lua_tonumber(L, -1));
  } else {
    out = fmt::format("(error object is a {} value)", luaL_typename(L, -1));
  }
  lua_pop(L, 1);
  return out;
}

std::expected<std::shared_ptr<LuaVm>, std::string> LuaVm::create(std::size_t memory_limit) {
  std::shared_ptr<LuaVm> vm(new LuaVm());
  vm->alloc_.limit = memory_limit;
  vm->L_ = lua_newstate(allocate, &vm->alloc_);
  if (!vm->L_)
    return std::unexpected(std::string("cannot create the Lua state: not enough memory"));
  vm->alloc_.main = vm->L_;
  lua_atpanic(vm->L_, panic);
  *static_cast<LuaVm**>(lua_getextraspace(vm->L_)) = vm.get();
  if (auto r = vm->setup(); !r) return std::unexpected(r.error());
  return vm;
}

LuaVm::~LuaVm() {
  if (L_) lua_close(L_);
}

LuaVm& LuaVm::of(lua_State* L) { return **static_cast<LuaVm**>(lua_getextraspace(L)); }

std::expected<void, std::string> LuaVm::setup() {
  std::lock_guard lock(mutex_);
  return protect(L_, setup_sandbox, nullptr, 0);
}

std::expected<void, std::string> LuaVm::seal() {
  if (sealed_) return {};
  if (auto r = protect(L_, build_view, nullptr, 0); !r) return r;
  sealed_ = true;
  return {};
}

std::expected<void, std::string> LuaVm::set_global(const char* name) {
  std::lock_guard lock(mutex_);
  if (sealed_) return std::unexpected(std::string("the globals are sealed"));
  SetGlobal args{name};
  lua_pushcfunction(L_, set_global_body);
  lua_insert(L_, -2);
  lua_pushlightuserdata(L_, &args);
  if (lua_pcall(L_, 2, 0, 0) != LUA_OK) return std::unexpected(pop_error_text(L_));
  return {};
}

bool LuaVm::deadline_passed() const {
  return in_run_ && std::chrono::steady_clock::now() >= deadline_;
}

void LuaVm::raise_timeout(lua_State* L) {
  LuaVm& vm = of(L);
  lua_sethook(L, &LuaVm::on_count, LUA_MASKCOUNT, 1);
  if (L != vm.L_) lua_sethook(vm.L_, &LuaVm::on_count, LUA_MASKCOUNT, 1);
  char where[160];
  script_position(L, where, sizeof where);
  if (where[0] != '\0') {
    lua_pushfstring(L, "%s %s", where, kTimedOut.data());
  } else {
    lua_pushlstring(L, kTimedOut.data(), kTimedOut.size());
  }
  lua_error(L);
  std::abort();  // lua_error does not return
}

void LuaVm::on_count(lua_State* L, lua_Debug*) {
  if (std::chrono::steady_clock::now() < of(L).deadline_) return;
  raise_timeout(L);
}

std::expected<void, std::string> LuaVm::guarded_run(framework::World& world,
                                                    std::chrono::milliseconds timeout,
                                                    const Body& body, std::string_view source) {
  std::lock_guard lock(mutex_);
  if (in_run_) return std::unexpected(std::string("a script run is already in progress"));
  if (auto r = seal(); !r) return r;
  const int top = lua_gettop(L_);
  if (auto r = protect(L_, new_run_env, nullptr, 1); !r) return r;
  in_run_ = true;
  world_.emplace(world);
  deadline_ = std::chrono::steady_clock::now() + timeout;
  alloc_.refused_at[0] = '\0';
  alloc_.host = 0;
  run_source_.assign(source);
  lua_sethook(L_, &LuaVm::on_count, LUA_MASKCOUNT, kHookCount);

  std::expected<void, std::string> outcome;
  try {
    outcome = body(L_);
  } catch (const std::bad_alloc&) {
    outcome = std::unexpected(std::string("not enough memory"));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }

  lua_sethook(L_, nullptr, 0, 0);
  alloc_.host = 0;
  utils::world_ptr::WorldPtr ptr = std::move(*world_);
  world_.reset();
  lua_pushnil(L_);
  lua_rawsetp(L_, LUA_REGISTRYINDEX, &kRunEnvKey);
  in_run_ = false;
  lua_settop(L_, top);
  ptr.invalidate();
  return outcome;
}

std::expected<void, std::string> LuaVm::charge_host_object() {
  const auto over = [&] { return alloc_.used + alloc_.host + kHostObjectBytes > alloc_.limit; };
  // Garbage an earlier run left (one that ran out of memory leaves up to the whole limit) is
  // not this run's: collected first, as Lua does before it refuses an allocation.
  if (over()) lua_gc(L_, LUA_GCCOLLECT);
  if (over()) {
    return std::unexpected(fmt::format(
        "script object budget exceeded: {} objects created in this run, each counted as {} KiB "
        "against the script memory limit of {} MiB",
        alloc_.host / kHostObjectBytes, kHostObjectBytes >> 10, alloc_.limit >> 20));
  }
  alloc_.host += kHostObjectBytes;
  return {};
}

std::expected<utils::world_ptr::WorldPtr::Guard, std::string> LuaVm::lock_world() const {
  if (!world_) return std::unexpected(std::string("no world access outside a script run"));
  auto guard = world_->try_lock();
  if (!guard) return std::unexpected(std::string("concurrent read/write world access"));
  return std::move(*guard);
}

std::expected<void, std::string> LuaVm::load_text(std::string_view code, const char* chunk_name,
                                                  int env_index) {
  env_index = lua_absindex(L_, env_index);
  const bool was_strict = std::exchange(alloc_.strict, true);
  const int status = luaL_loadbufferx(L_, code.data(), code.size(), chunk_name, "t");
  alloc_.strict = was_strict;
  if (status == LUA_ERRMEM) {
    // The compiler's memory error names no chunk.
    lua_pop(L_, 1);
    const std::string_view name = chunk_name;
    return std::unexpected(
        fmt::format("{}: not enough memory", name.empty() ? name : name.substr(1)));
  }
  if (status != LUA_OK) return std::unexpected(pop_error_text(L_));
  lua_pushvalue(L_, env_index);
  lua_setupvalue(L_, -2, 1);
  return {};
}

std::expected<void, std::string> LuaVm::evaluate(std::string_view code, const char* chunk_name,
                                                 int env_index) {
  env_index = lua_absindex(L_, env_index);
  const std::string expression = "return " + std::string(code);
  if (!load_text(expression, chunk_name, env_index)) {
    if (auto r = load_text(code, chunk_name, env_index); !r) return r;
  }
  return pcall(0, 1);
}

std::expected<void, std::string> LuaVm::pcall(int nargs, int nresults) {
  const bool was_strict = std::exchange(alloc_.strict, true);
  const int status = lua_pcall(L_, nargs, nresults, 0);
  alloc_.strict = was_strict;
  if (status == LUA_OK) return {};
  std::string text = pop_error_text(L_);
  if (text == "not enough memory" && alloc_.refused_at[0] != '\0') {
    text = fmt::format("{} {}", alloc_.refused_at, text);
  }
  return std::unexpected(std::move(text));
}

}  // namespace lua
