#include "frontends/lua/physics.hpp"

#include <cmath>
#include <lua.hpp>
#include <mutex>

#include "framework/log.hpp"
#include "frontends/lua/backend.hpp"
#include "frontends/lua/convert.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/editable.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/crumbs.hpp"
#include "vehicles/drone/limits.hpp"

namespace lua::physics {

using framework::Entity;
using framework::World;

DroneLoader::DroneLoader(std::optional<render::SceneAsset> scene_,
                         std::optional<RobotLimits> limits_, int on_load_,
                         std::shared_ptr<LuaVm> lua_)
    : scene(scene_), limits(limits_), on_load(on_load_), lua(std::move(lua_)) {}

DroneLoader::DroneLoader(DroneLoader&& o) noexcept
    : scene(o.scene),
      limits(o.limits),
      on_load(std::exchange(o.on_load, -1)),
      lua(std::move(o.lua)) {}

DroneLoader::~DroneLoader() {
  if (!lua || on_load < 0) return;
  std::lock_guard lock(lua->mutex());
  luaL_unref(lua->state(), LUA_REGISTRYINDEX, on_load);
}

namespace {

// A vehicle script concerns its vehicles only: the world runs on without them.
void report(World& world, const std::string& text) {
  if (auto* reporter = world.get_resource<vastrel_sim::error::ErrorReporter>())
    reporter->report_object("Script Error", "Failed to execute script:\n\nError:\n" + text);
  else
    framework::logger("vastrel_sim::api::lua::physics")
        ->error("Failed to execute script: {}", text);
}

// The key of the shared builder metatable in the registry.
const char kBuilderKey = 0;

// A number (or numeric string) as an unsigned 64-bit integer, fractions cut off.
std::optional<std::uint64_t> to_u64(lua_State* L, int index) {
  if (lua_isinteger(L, index)) {
    const lua_Integer v = lua_tointeger(L, index);
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  int ok = 0;
  const lua_Number n = lua_tonumberx(L, index, &ok);
  if (!ok || !(n >= 0) || n >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(std::trunc(n));
}

Entity entity_of(std::uint64_t id) {
  return {static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id >> 32)};
}

// The builder's vehicle; the error text otherwise.
std::expected<Entity, std::string> builder_entity(lua_State* L, int index) {
  if (!lua_istable(L, index))
    return std::unexpected(std::string("error converting Lua ") + luaL_typename(L, index) +
                           " to table");
  lua_getfield(L, index, "entity");
  const auto id = to_u64(L, -1);
  lua_pop(L, 1);
  if (!id) return std::unexpected(std::string("error converting Lua value to u64 (out of range)"));
  const auto generation = *id >> 32;
  if (generation == 0 || generation >= (1ull << 31))
    return std::unexpected(std::string(kInvalidBuilder));
  return entity_of(*id);
}

std::string bad_argument(int n, const char* fn, const std::string& why) {
  return "bad argument #" + std::to_string(n) + " to '" + fn + "' (" + why + ")";
}

template <class Def>
bool read_definition(lua_State* L, int n, const char* fn, Def& out) {
  auto def = from_script_value<Def>(read_value(L, n));
  if (!def) {
    detail::call_error() = bad_argument(n, fn, def.error());
    return false;
  }
  out = std::move(*def);
  return true;
}

// Runs `f(world)` under the run's world access; its error text is raised as it stands.
template <class F>
bool with_world(lua_State* L, F&& f) {
  auto guard = detail::lock_world(L);
  if (!guard) {
    detail::call_error() = std::move(guard.error());
    return false;
  }
  auto r = f(guard->world());
  if (!r) {
    detail::call_error() = std::move(r.error());
    return false;
  }
  return true;
}

int add_collider_body(lua_State* L) {
  auto vehicle = builder_entity(L, 1);
  if (!vehicle) {
    detail::call_error() = bad_argument(1, "add_collider", vehicle.error());
    return -1;
  }
  ColliderDefinition def;
  if (!read_definition(L, 2, "add_collider", def)) return -1;
  return with_world(L, [&](World& w) { return drone::add_collider(w, *vehicle, def); }) ? 0 : -1;
}

// Reads the builder, the node id and the definition of `add_propeller` or `add_wheel`.
template <class Def>
bool node_args(lua_State* L, const char* fn, Entity& vehicle, std::uint64_t& node, Def& def) {
  auto v = builder_entity(L, 1);
  if (!v) {
    detail::call_error() = bad_argument(1, fn, v.error());
    return false;
  }
  vehicle = *v;
  const auto id = to_u64(L, 2);
  if (!id) {
    detail::call_error() = bad_argument(2, fn, "error converting Lua value to u64 (out of range)");
    return false;
  }
  node = *id;
  return read_definition(L, 3, fn, def);
}

bool valid_node(std::uint64_t id) {
  const auto generation = id >> 32;
  return generation != 0 && generation < (1ull << 31);
}

int add_propeller_body(lua_State* L) {
  Entity vehicle;
  std::uint64_t rotor = 0;
  PropellerDefinition def;
  if (!node_args(L, "add_propeller", vehicle, rotor, def)) return -1;
  if (!valid_node(rotor)) {
    detail::call_error() = "invalid entity";
    return -1;
  }
  return with_world(
             L, [&](World& w) { return drone::add_propeller(w, vehicle, entity_of(rotor), def); })
             ? 0
             : -1;
}

int add_wheel_body(lua_State* L) {
  Entity vehicle;
  std::uint64_t node = 0;
  WheelDefinition def;
  if (!node_args(L, "add_wheel", vehicle, node, def)) return -1;
  if (!valid_node(node)) {
    detail::call_error() = "invalid entity";
    return -1;
  }
  return with_world(L, [&](World& w) { return drone::add_wheel(w, vehicle, entity_of(node), def); })
             ? 0
             : -1;
}

template <int (*Body)(lua_State*)>
int method(lua_State* L) {
  if (Body(L) < 0) return detail::raise_call_error(L);
  return 0;
}

int push_builder_metatable(lua_State* L) {
  lua_newtable(L);  // methods
  lua_pushcfunction(L, method<add_collider_body>);
  lua_setfield(L, -2, "add_collider");
  lua_pushcfunction(L, method<add_wheel_body>);
  lua_setfield(L, -2, "add_wheel");
  lua_pushcfunction(L, method<add_propeller_body>);
  lua_setfield(L, -2, "add_propeller");
  lua_newtable(L);  // metatable
  lua_insert(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kBuilderKey);
  return 1;
}

int new_builder(lua_State* L) {
  const double id = lua_tonumber(L, 1);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kBuilderKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    push_builder_metatable(L);
  }
  lua_newtable(L);
  lua_pushnumber(L, id);
  lua_setfield(L, -2, "entity");
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  return 1;
}

int new_node_table(lua_State* L) {
  const auto* nodes =
      static_cast<const std::vector<std::pair<std::string, Entity>>*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, static_cast<int>(nodes->size()));
  for (const auto& [name, e] : *nodes) {
    lua_pushnumber(L, entity_to_script(e));
    lua_setfield(L, -2, name.c_str());
  }
  return 1;
}

}  // namespace

double entity_to_script(Entity e) {
  return static_cast<double>((std::uint64_t{e.generation} << 32) | e.index);
}

std::expected<void, std::string> create_vehicle_builder(lua_State* L, Entity vehicle) {
  lua_pushcfunction(L, new_builder);
  lua_pushnumber(L, entity_to_script(vehicle));
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) return std::unexpected(pop_error_text(L));
  return {};
}

std::expected<VehicleScript, std::string> read_vehicle_script(lua_State* L, int index) {
  index = lua_absindex(L, index);
  if (!lua_istable(L, index))
    return std::unexpected(std::string("invalid type: ") + luaL_typename(L, index) +
                           ", expected a table of `on_load`, `limits` and `model`");
  VehicleScript out;
  lua_getfield(L, index, "on_load");
  if (!lua_isfunction(L, -1)) {
    const std::string what = lua_isnil(L, -1)
                                 ? "missing field `on_load`"
                                 : std::string("invalid type: ") + luaL_typename(L, -1) +
                                       ", expected a function for `on_load`";
    lua_pop(L, 1);
    return std::unexpected(what);
  }
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  const auto fail = [&](std::string why) -> std::expected<VehicleScript, std::string> {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return std::unexpected(std::move(why));
  };
  lua_getfield(L, index, "limits");
  if (!lua_isnil(L, -1)) {
    auto limits = from_script_value<RobotLimits>(read_value(L, -1));
    if (!limits) {
      lua_pop(L, 1);
      return fail(limits.error());
    }
    out.limits = *limits;
  }
  lua_pop(L, 1);
  lua_getfield(L, index, "model");
  if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
    const std::string what = lua_isnil(L, -1) ? "missing field `model`"
                                              : std::string("invalid type: ") +
                                                    luaL_typename(L, -1) + ", expected a string";
    lua_pop(L, 1);
    return fail(what);
  }
  out.model = lua_tostring(L, -1);
  lua_pop(L, 1);
  out.on_load = ref;
  return out;
}

std::expected<VehicleScript, std::string> eval_vehicle_script(LuaVm& vm, World& world,
                                                              std::string_view text,
                                                              const std::string& chunk_name) {
  VehicleScript script;
  auto outcome =
      vm.guarded_run(world, kScriptTimeout, [&](lua_State* L) -> std::expected<void, std::string> {
        const int env = lua_gettop(L);
        if (auto r = vm.evaluate(text, chunk_name.c_str(), env); !r) return r;
        auto read = read_vehicle_script(L, -1);
        lua_pop(L, 1);
        if (!read) return std::unexpected(std::move(read.error()));
        script = std::move(*read);
        return {};
      });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return script;
}

void register_vehicle_scripts(World& world) {
  auto& hooks = world.init_resource<drone::VehicleScriptHooks>();
  hooks.find = [](World& w, const std::string& model) -> std::optional<drone::LoadedVehicleScript> {
    auto& loaders = w.init_resource<DroneLoaders>();
    const auto it = loaders.loaders.find(model);
    if (it == loaders.loaders.end()) return std::nullopt;
    return drone::LoadedVehicleScript{it->second.scene};
  };
  hooks.load = [](World& w, const std::string& model) {
    return load_vehicle_script(w, std::string(kScriptFolder) + model + ".lua", model);
  };
  hooks.on_load = run_vehicle_on_load;
}

bool load_vehicle_script(World& world, const std::string& path, const std::string& model) {
  if (!world.contains_resource<drone::VehicleScriptHooks>()) register_vehicle_scripts(world);
  auto& loaders = world.init_resource<DroneLoaders>();
  if (loaders.loaders.contains(model)) return true;
  const auto failed = [&](const std::string& text) {
    report(world, text);
    return false;
  };
  const auto* lua = world.get_resource<LuaResource>();
  if (!lua || !lua->vm) return failed(std::string(kNoInterpreter));
  const std::shared_ptr<LuaVm> vm = lua->vm;
  auto text = read_file(path);
  if (!text) return failed(text.error());
  // "@" marks the chunk as a file: its errors read "<path>:<line>: ...".
  auto script = eval_vehicle_script(*vm, world, *text, "@" + path);
  if (!script) return failed(script.error());
  std::optional<render::SceneAsset> scene;
  auto* assets = world.get_resource<VehicleAssets>();
  if (!assets)
    assets = &world.insert_resource(VehicleAssets{std::make_shared<render::AssetServer>()});
  if (auto s = assets->server->load_scene(script->model))
    scene = *s;
  else
    framework::logger("vastrel_sim::api::lua::physics")
        ->error("vehicle model {} of {}: {}", script->model, path, s.error());
  world.resource<DroneLoaders>().loaders.emplace(
      model, DroneLoader{scene, script->limits, script->on_load, vm});
  return true;
}

std::expected<void, std::string> call_vehicle_on_load(
    DroneLoader& loader, Entity vehicle, World& world,
    const std::vector<std::pair<std::string, Entity>>& nodes) {
  if (!loader.lua) return std::unexpected(std::string(kNoInterpreter));
  LuaVm& vm = *loader.lua;
  std::lock_guard lock(vm.mutex());
  if (loader.limits)
    world.insert(vehicle,
                 drone::DroneProperties{loader.limits->max_force, loader.limits->max_linvel,
                                        loader.limits->max_angvel});
  return vm.guarded_run(
      world, kScriptTimeout, [&](lua_State* L) -> std::expected<void, std::string> {
        if (lua_rawgeti(L, LUA_REGISTRYINDEX, loader.on_load) != LUA_TFUNCTION)
          return std::unexpected(std::string("on_load is not a function"));
        if (auto b = create_vehicle_builder(L, vehicle); !b) return b;
        lua_pushcfunction(L, new_node_table);
        lua_pushlightuserdata(L, const_cast<void*>(static_cast<const void*>(&nodes)));
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) return std::unexpected(pop_error_text(L));
        return vm.pcall(2, 0);
      });
}

bool run_vehicle_on_load(World& world, const std::string& model, Entity vehicle,
                         const std::vector<std::pair<std::string, Entity>>& nodes) {
  auto loaders = world.remove_resource<DroneLoaders>();
  if (!loaders) loaders.emplace();
  bool built = true;
  if (auto it = loaders->loaders.find(model); it == loaders->loaders.end()) {
    framework::logger("vastrel_sim::api::lua::physics")
        ->error("drone loader `{}` not found", model);
  } else if (auto r = call_vehicle_on_load(it->second, vehicle, world, nodes); !r) {
    report(world, r.error());
    built = false;
  }
  world.insert_resource(std::move(*loaders));
  if (!built) return false;
  if (!world.alive(vehicle)) return true;
  world.insert(vehicle, editor::Editable{});
  if (!world.has<editor::crumbs::Crumbs>(vehicle)) {
    world.insert(vehicle, editor::crumbs::Crumbs{});
    const auto* index = world.get<camera::VehicleIndex>(vehicle);
    world.insert(vehicle, editor::crumbs::agent_color(index ? index->value : 0));
  }
  world.insert(vehicle, drone::acceleration::Acceleration{});
  world.insert(vehicle, drone::events::MaxForceReached{0.0f});
  return true;
}

void despawn_drone_loaders(World& world) { world.insert_resource(DroneLoaders{}); }

}  // namespace lua::physics
