#pragma once
// The script backend: each registered operation becomes a function of a namespace table.
// A call reads its arguments first (a failed read raises "deserialize error: " and the
// reader's message without touching the world), takes the run's world access for the length
// of the operation, and returns the converted result (nil for none) or raises the
// operation's error text unchanged. Asynchronous object operations always raise
// "async functions not supported in this backend"; plain ones finish while the call waits.

#include <cstring>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/modules/backend.hpp"
#include "api/modules/map/map.hpp"
#include "frontends/lua/convert.hpp"
#include "frontends/lua/vm.hpp"
#include "platform/records/definitions.hpp"

namespace lua {

// The front end reads and writes the API's records.
using namespace ::records;

namespace detail {

// The failure of the call in progress on this thread; raised once no C++ object of the call
// is alive any more (a Lua error unwinds without running destructors).
std::string& call_error();
int raise_call_error(lua_State* L);

template <class Op>
Op upvalue_op(lua_State* L) {
  Op op;
  std::memcpy(&op, lua_touserdata(L, lua_upvalueindex(1)), sizeof op);
  return op;
}

template <class P>
bool read_param(lua_State* L, int index, P& out) {
  auto p = api::modules::read_script_param<P>(read_value(L, index));
  if (!p) {
    call_error() = "deserialize error: " + p.error();
    return false;
  }
  out = std::move(*p);
  return true;
}

bool read_object(lua_State* L, ObjectId& out);

// Runs the C++ part of a call. An exception must not unwind through the interpreter: memory
// the host could not get (or any other exception) becomes the call's failure instead.
template <class F>
int host_part(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    call_error() = "not enough memory";
  } catch (const std::exception& e) {
    call_error() = e.what();
  }
  return -1;
}

// The operations that make a host object for the script, counted against its budget: every
// spawn (which answers the new object's id) and the road segments added to the network.
template <class P, class R>
inline constexpr bool kMakesHostObject =
    std::is_same_v<R, ObjectId> || std::is_same_v<P, RoadDefinition>;

// The run's world access for one call. Finalisers run whenever the collector decides, so a
// call made from one is refused rather than reaching the world at an arbitrary point.
std::expected<utils::world_ptr::WorldPtr::Guard, std::string> lock_world(lua_State* L);

template <class R>
int finish(lua_State* L, api::modules::OpResult<R>&& result) {
  if (!result) {
    call_error() = std::move(result.error());
    return -1;
  }
  if constexpr (std::is_same_v<R, std::monostate>) {
    lua_pushnil(L);
  } else {
    auto pushed = push_value(L, to_script_value(*result));
    if (!pushed) {
      call_error() = std::move(pushed.error());
      return -1;
    }
  }
  return 1;
}

// Runs the operation with the world held for its length, then pushes its result.
template <class R, class F>
int call_with_world(lua_State* L, F&& run) {
  api::modules::OpResult<R> result;
  {
    auto guard = lock_world(L);
    if (!guard) {
      call_error() = std::move(guard.error());
      return -1;
    }
    result = run(guard->world());
  }
  return finish<R>(L, std::move(result));
}

// Reads a plain call's parameter; a call that makes an object is counted against the run's
// limits before it is made.
template <class P, class R>
bool read_world_param(lua_State* L, P& params) {
  if (!read_param(L, 1, params)) return false;
  if constexpr (kMakesHostObject<P, R>) {
    if (auto charged = LuaVm::of(L).charge_host_object(); !charged) {
      call_error() = std::move(charged.error());
      return false;
    }
  }
  return true;
}

template <class P, class R>
int world_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::WorldFunction<P, R>>(L);
  P params{};
  if (!read_world_param<P, R>(L, params)) return -1;
  return call_with_world<R>(L,
                            [&](framework::World& world) { return op(world, std::move(params)); });
}

template <class R>
int watched_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::WatchedValue<R>>(L);
  std::monostate none;
  if (!read_param(L, 1, none)) return -1;
  return call_with_world<R>(L, [&](framework::World& world) { return op(world); });
}

template <class P, class R>
int object_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::ObjectFunction<P, R>>(L);
  ObjectId id;
  if (!read_object(L, id)) return -1;
  P params{};
  if (!read_param(L, 2, params)) return -1;
  return call_with_world<R>(
      L, [&](framework::World& world) { return op(world, id, std::move(params)); });
}

template <class R>
int watched_object_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::WatchedObjectValue<R>>(L);
  ObjectId id;
  if (!read_object(L, id)) return -1;
  std::monostate none;
  if (!read_param(L, 2, none)) return -1;
  return call_with_world<R>(L, [&](framework::World& world) { return op(world, id); });
}

template <class P>
int async_call_body(lua_State* L) {
  ObjectId id;
  if (!read_object(L, id)) return -1;
  P params{};
  if (!read_param(L, 2, params)) return -1;
  call_error() = std::string(api::modules::kAsyncNotSupported);
  return -1;
}

// A plain asynchronous operation: the chunk holds the main thread, so the call has its result
// finished now (a spawn waits for its files); one that cannot be finished so is not supported.
template <class P, class R>
int async_world_call_body(lua_State* L) {
  const auto op = upvalue_op<api::modules::AsyncFunction<P, R>>(L);
  P params{};
  if (!read_world_param<P, R>(L, params)) return -1;
  return call_with_world<R>(L, [&](framework::World& world) -> api::modules::OpResult<R> {
    auto pending = op(world, std::move(params));
    if (!pending) return std::unexpected(std::move(pending.error()));
    // Files read for the script count against its deadline, as its own instructions do.
    const api::modules::map::WaitDeadline limit(LuaVm::of(L).deadline());
    pending->finish(world);
    if (auto done = pending->poll()) return std::move(*done);
    return std::unexpected(std::string(api::modules::kAsyncNotSupported));
  });
}

// The lua_CFunction of each kind: runs the body, raises its failure afterwards.
template <int (*Body)(lua_State*)>
int entry(lua_State* L) {
  const int n = host_part([L] { return Body(L); });
  if (n < 0) return raise_call_error(L);
  return n;
}

int text_call(lua_State* L);

}  // namespace detail

class LuaBackend {
 public:
  // Fills the table at `table_index` of the VM's state.
  LuaBackend(LuaVm& vm, int table_index);

  api::modules::Registration register_text_function(std::string_view name,
                                                    api::modules::TextFunction f) {
    return add(name, &detail::text_call, &f, sizeof f);
  }
  template <class P, class R>
  api::modules::Registration register_function(std::string_view name,
                                               api::modules::WorldFunction<P, R> f) {
    return add(name, &detail::entry<&detail::world_call_body<P, R>>, &f, sizeof f);
  }
  template <class R>
  api::modules::Registration register_watched_value(std::string_view name,
                                                    api::modules::WatchedValue<R> f) {
    return add(name, &detail::entry<&detail::watched_call_body<R>>, &f, sizeof f);
  }
  template <class P, class R>
  api::modules::Registration register_object_function(std::string_view name,
                                                      api::modules::ObjectFunction<P, R> f) {
    return add(name, &detail::entry<&detail::object_call_body<P, R>>, &f, sizeof f);
  }
  template <class R>
  api::modules::Registration register_watched_object_value(std::string_view name,
                                                           api::modules::WatchedObjectValue<R> f) {
    return add(name, &detail::entry<&detail::watched_object_call_body<R>>, &f, sizeof f);
  }
  template <class P, class R>
  api::modules::Registration register_async_function(std::string_view name,
                                                     api::modules::AsyncFunction<P, R> f) {
    return add(name, &detail::entry<&detail::async_world_call_body<P, R>>, &f, sizeof f);
  }
  template <class P, class R>
  api::modules::Registration register_async_object_function(
      std::string_view name, api::modules::AsyncObjectFunction<P, R> f) {
    return add(name, &detail::entry<&detail::async_call_body<P>>, &f, sizeof f);
  }

 private:
  // Creates the function (the operation copied into its upvalue) and stores it under `name`.
  api::modules::Registration add(std::string_view name, lua_CFunction call, const void* op,
                                 std::size_t size);
  LuaVm& vm_;
  int table_;
};

}  // namespace lua
