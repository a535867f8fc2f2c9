#include "frontends/lua/backend.hpp"

#include "api/modules/log.hpp"

namespace lua {

namespace detail {

std::string& call_error() {
  static thread_local std::string text;
  return text;
}

int raise_call_error(lua_State* L) {
  // A failure inside a script file names the file and line of the call, as Lua's own errors
  // do; text evaluated for a client keeps the bare message it may match on.
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sl", &ar) && ar.source && ar.source[0] == '@' &&
      ar.currentline > 0) {
    lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
  } else {
    lua_pushliteral(L, "");
  }
  lua_pushlstring(L, call_error().data(), call_error().size());
  call_error().clear();
  lua_concat(L, 2);
  return lua_error(L);
}

bool read_object(lua_State* L, ObjectId& out) {
  auto id = from_script_value<ObjectId>(read_value(L, 1));
  if (!id) {
    call_error() = "deserialize error: " + id.error();
    return false;
  }
  out = *id;
  return true;
}

std::expected<utils::world_ptr::WorldPtr::Guard, std::string> lock_world(lua_State* L) {
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "n", &ar) && ar.namewhat && std::strcmp(ar.namewhat, "metamethod") == 0 &&
        ar.name && std::strcmp(ar.name, "__gc") == 0) {
      return std::unexpected(std::string("the world cannot be reached from a finaliser"));
    }
  }
  return LuaVm::of(L).lock_world();
}

namespace {
int text_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::TextFunction>(L);
  std::string message;
  if (lua_type(L, 1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    message.assign(s, len);
  }
  if (lua_type(L, 1) != LUA_TSTRING || !is_valid_utf8(message)) {
    message = render_value(read_value(L, 1));
  }
  // Every line of a run counts against the run's log budget.
  const api::modules::log::SourceScope source(LuaVm::of(L).run_source());
  op(message);
  return 0;
}
}  // namespace

int text_call(lua_State* L) {
  if (host_part([L] { return text_call_body(L); }) < 0) return raise_call_error(L);
  return 0;
}

}  // namespace detail

LuaBackend::LuaBackend(LuaVm& vm, int table_index)
    : vm_(vm), table_(lua_absindex(vm.state(), table_index)) {}

namespace {
struct AddArgs {
  std::string_view name;
  lua_CFunction call;
  const void* op;
  std::size_t size;
};

// Arguments: the namespace table, the AddArgs.
int add_body(lua_State* L) {
  const auto* a = static_cast<const AddArgs*>(lua_touserdata(L, 2));
  lua_pushlstring(L, a->name.data(), a->name.size());
  std::memcpy(lua_newuserdatauv(L, a->size, 0), a->op, a->size);
  lua_pushcclosure(L, a->call, 1);
  lua_settable(L, 1);
  return 0;
}
}  // namespace

api::modules::Registration LuaBackend::add(std::string_view name, lua_CFunction call,
                                           const void* op, std::size_t size) {
  lua_State* L = vm_.state();
  AddArgs args{name, call, op, size};
  lua_pushcfunction(L, add_body);
  lua_pushvalue(L, table_);
  lua_pushlightuserdata(L, &args);
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) return std::unexpected(pop_error_text(L));
  return {};
}

}  // namespace lua
