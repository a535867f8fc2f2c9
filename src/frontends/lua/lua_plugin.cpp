#include "frontends/lua/lua_plugin.hpp"

#include <fmt/format.h>

#include <lua.hpp>

#include "api/modules/log.hpp"
#include "api/modules/map/map.hpp"
#include "api/modules/object.hpp"
#include "api/modules/session.hpp"
#include "framework/fatal.hpp"
#include "frontends/lua/backend.hpp"
#include "frontends/lua/convert.hpp"
#include "frontends/lua/physics.hpp"
#include "platform/error/error.hpp"
#include "platform/render/asset_path.hpp"
#include "platform/states/states.hpp"

namespace lua {

namespace {

// sim.script.eval: every script already runs inside a guarded run, and a second run cannot
// start inside it; the call fails as a script error.
api::modules::OpResult<ScriptValue> script_eval(framework::World& world, EvalParams) {
  const auto* lua = world.get_resource<LuaResource>();
  if (!lua || !lua->vm) return std::unexpected(std::string(kNoInterpreter));
  return std::unexpected(std::string("nested evaluation is not supported"));
}

// Present while the world script loads the world: a restart it asks for would load the world
// again, and the script with it, for ever.
struct WorldScriptLoading {};

api::modules::OpResult<std::monostate> script_restart(framework::World& world,
                                                      std::monostate none) {
  if (world.contains_resource<WorldScriptLoading>()) {
    return std::unexpected(std::string(kRestartWhileLoading));
  }
  return api::modules::session::restart(world, none);
}

template <class Init>
std::expected<void, std::string> add_namespace(LuaVm& vm, int sim, const char* name, Init init) {
  lua_State* L = vm.state();
  lua_newtable(L);
  LuaBackend backend(vm, -1);
  if (auto r = init(backend); !r) {
    lua_pop(L, 1);
    return std::unexpected(fmt::format("{}: {}", name, r.error()));
  }
  lua_setfield(L, sim, name);
  return {};
}

std::expected<void, std::string> fill_sim(LuaVm& vm) {
  lua_State* L = vm.state();
  lua_newtable(L);
  const int sim = lua_gettop(L);
  std::expected<void, std::string> r =
      add_namespace(vm, sim, "log", [](LuaBackend& b) { return api::modules::log::init(b); });
  if (r)
    r = add_namespace(vm, sim, "map", [](LuaBackend& b) { return api::modules::map::init(b); });
  if (r) {
    r = add_namespace(vm, sim, "object",
                      [](LuaBackend& b) { return api::modules::object::init(b); });
  }
  if (r) {
    r = add_namespace(vm, sim, "script",
                      [](LuaBackend& b) { return b.register_function("eval", &script_eval); });
  }
  if (r) {
    r = add_namespace(vm, sim, "session", [](LuaBackend& b) {
      auto registered = api::modules::session::init(b);
      // Scripts restart through the guard above.
      if (registered) registered = b.register_function("restart", &script_restart);
      return registered;
    });
  }
  if (!r) {
    lua_settop(L, sim - 1);
    return r;
  }
  return vm.set_global("sim");
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path) {
  return render::read_input_file(path, kScriptFileBudget, "script");
}

std::expected<std::shared_ptr<LuaVm>, std::string> create_script_state(std::size_t memory_limit) {
  auto vm = LuaVm::create(memory_limit);
  if (!vm) return vm;
  std::lock_guard lock((*vm)->mutex());
  if (auto r = fill_sim(**vm); !r) return std::unexpected(r.error());
  return vm;
}

std::expected<void, std::string> run_script_text(LuaVm& vm, framework::World& world,
                                                 std::string_view text, const std::string& path,
                                                 std::chrono::milliseconds timeout) {
  const std::string chunk_name = "@" + path;
  return vm.guarded_run(
      world, timeout,
      [&](lua_State* L) -> std::expected<void, std::string> {
        const int env = lua_gettop(L);
        if (auto r = vm.load_text(text, chunk_name.c_str(), env); !r) return r;
        return vm.pcall(0, 0);
      },
      "script " + path);
}

void init_map_system(framework::World& world) {
  const auto* path = world.get_resource<ScriptPath>();
  if (!path) return;
  const auto* lua = world.get_resource<LuaResource>();
  if (!lua || !lua->vm) return;
  const std::shared_ptr<LuaVm> vm = lua->vm;
  const std::string script = path->path;
  std::expected<void, std::string> outcome;
  if (auto text = read_file(script)) {
    world.insert_resource(WorldScriptLoading{});
    outcome = run_script_text(*vm, world, *text, script, kScriptTimeout);
    world.remove_resource<WorldScriptLoading>();
  } else {
    outcome = std::unexpected(std::move(text.error()));
  }
  if (outcome) return;
  if (auto* reporter = world.get_resource<vastrel_sim::error::ErrorReporter>()) {
    reporter->report("Script Error", "Failed to execute script:\n\nError:\n" + outcome.error());
  } else {
    framework::logger("vastrel_sim::api::lua")
        ->error("Failed to execute script: {}", outcome.error());
  }
}

std::expected<Json, std::string> eval_script(LuaVm& vm, framework::World& world,
                                             const EvalParams& params,
                                             std::chrono::milliseconds timeout) {
  Json result;
  auto outcome = vm.guarded_run(
      world, timeout,
      [&](lua_State* L) -> std::expected<void, std::string> {
        const int env = lua_gettop(L);
        if (params.args && !params.args->is_null()) {
          if (auto r = push_json(L, *params.args); !r) return r;
          lua_setfield(L, env, "ARGS");
        }
        if (auto r = vm.evaluate(params.code, "=eval", env); !r) return r;
        auto json = to_json_data(read_value(L, -1));
        lua_pop(L, 1);
        if (!json) return std::unexpected(std::move(json.error()));
        result = std::move(*json);
        return {};
      },
      "script eval");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return result;
}

api::modules::OpResult<Json> eval(framework::World& world, EvalParams params) {
  const auto* lua = world.get_resource<LuaResource>();
  if (!lua || !lua->vm) return std::unexpected(std::string(kNoInterpreter));
  const std::shared_ptr<LuaVm> vm = lua->vm;  // kept alive should the code replace the resource
  return eval_script(*vm, world, params);
}

framework::Plugin lua_plugin(std::optional<std::string> script_path) {
  return {"LuaPlugin", [script_path](framework::App& app) {
            auto& w = app.world();
            if (script_path) w.insert_resource(ScriptPath{*script_path});
            physics::register_vehicle_scripts(w);
            app.add_systems(framework::on_enter(vastrel_sim::MapState::NotLoaded),
                            framework::system("despawn_drone_loaders", [](framework::Sys& s) {
                              physics::despawn_drone_loaders(s.world());
                            }).as_exclusive());
            app.add_systems(framework::on_enter(vastrel_sim::MapState::Loaded),
                            framework::system("init_map_system", [](framework::Sys& s) {
                              init_map_system(s.world());
                            }).as_exclusive());
            // The log lines scripts and clients dropped over their budgets, counted once a
            // second even when the source has gone quiet.
            app.add_systems(framework::kPostUpdate,
                            framework::system("report_dropped_log_lines", [](framework::Sys&) {
                              api::modules::log::report_dropped_lines();
                            }));
            auto vm = create_script_state();
            if (!vm) framework::fatal("failed to create Lua: " + vm.error());
            w.insert_resource(LuaResource{std::move(*vm)});
          }};
}

}  // namespace lua
