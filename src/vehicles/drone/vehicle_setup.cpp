#include "vehicles/drone/vehicle_setup.hpp"

#include <algorithm>

#include "framework/log.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/loading.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "world/worldmap/map_loader.hpp"

namespace drone {

using framework::Entity;
using framework::World;

namespace {

// A vehicle whose script or model failed (already reported) goes, so that the world runs on
// without it.
void leave_out(World& world, Entity vehicle, const std::string& model,
               std::string_view what = "its script") {
  if (!world.alive(vehicle)) return;
  framework::logger("drone")->error("vehicle {}v{} ({}) is left out: {} failed", vehicle.index,
                                    vehicle.generation, model, what);
  world.despawn_recursive(vehicle);
}

// The failure of a vehicle model, for the log, the error reporter and `session.state`.
void report_model(World& world, const std::string& model, const std::string& why) {
  const std::string text = "vehicle model of " + model + " could not be loaded: " + why;
  if (const auto* reporter = world.get_resource<vastrel_sim::error::ErrorReporter>())
    reporter->report_object("Load Error", text);
  else
    framework::logger("drone")->error("{}", text);
}

}  // namespace

bool vehicle_setup_pending(const World& world) {
  const auto* hooks = world.get_resource<VehicleScriptHooks>();
  if (!hooks || !hooks->find || !hooks->load) return false;
  const auto waiting = [&](const auto* store) { return store && store->size() > 0; };
  return waiting(world.find_store<crazyflie::CrazyflieDroneLoading>()) ||
         waiting(world.find_store<spy_drone::SpyDroneLoading>());
}

template <class Marker>
void initialize_scene(World& world, const std::string& model) {
  const auto* registered = world.get_resource<VehicleScriptHooks>();
  if (!registered || !registered->find || !registered->load) return;
  const VehicleScriptHooks hooks = *registered;
  const auto script = hooks.find(world, model);
  if (!script) {
    // Asked for only while a vehicle of the kind waits, so that a run without vehicles (or
    // from a folder without the scripts) reports nothing.
    if (framework::Query<const Marker, const camera::VehicleIndex>(world, 0, world.change_tick())
            .empty())
      return;
    if (hooks.load(world, model)) return;
    for (Entity e : framework::Query<const Marker>(world, 0, world.change_tick()).entities())
      leave_out(world, e, model);
    return;
  }
  if (!script->scene) {
    // The script names a model that could not even be asked for (its reason is logged).
    const auto waiting = framework::Query<const Marker>(world, 0, world.change_tick()).entities();
    if (waiting.empty()) return;
    report_model(world, model, "the model named by its script was refused");
    for (Entity e : waiting) leave_out(world, e, model, "its model");
    return;
  }
  const render::SceneAsset scene = *script->scene;
  for (Entity e : framework::Query<const Marker>(world, 0, world.change_tick()).entities())
    if (!world.has<VehicleScene>(e)) world.insert(e, VehicleScene{scene});
}

template <class Marker>
void initialize_physics(World& world, const std::string& model) {
  auto* assets = world.get_resource<VehicleAssets>();
  if (!assets) return;
  assets->server->update();
  auto ready =
      framework::Query<const Marker, const VehicleScene>(world, 0, world.change_tick()).entities();
  // Bodies join the physics world in spawn order, whatever indices the entities got.
  std::sort(ready.begin(), ready.end(),
            [&](Entity a, Entity b) { return world.spawn_order(a) < world.spawn_order(b); });
  for (Entity e : ready) {
    if (!ensure_vehicle_body(world, e)) continue;
    const render::SceneAsset handle = world.get<VehicleScene>(e)->scene;
    const auto state = assets->server->state(handle);
    if (state == render::LoadState::Failed) {
      report_model(world, model, assets->server->error(handle));
      leave_out(world, e, model, "its model");
      continue;
    }
    const auto scene = assets->server->shared_scene(handle);
    if (!scene) continue;
    VehicleSceneInstance instance{worldmap::spawn_scene(world, e, scene)};
    std::vector<std::pair<std::string, Entity>> nodes;
    for (Entity n : instance.nodes) {
      const auto* name = world.get<framework::Name>(n);
      nodes.emplace_back(name ? name->value : std::string(), n);
    }
    world.insert(e, std::move(instance));
    world.remove<Marker>(e);
    const auto* hooks = world.get_resource<VehicleScriptHooks>();
    if (!hooks || !hooks->on_load)
      framework::logger("drone")->error("vehicle scripts are not available for {}", model);
    else if (!hooks->on_load(world, model, e, nodes))
      leave_out(world, e, model);
  }
}

template void initialize_scene<crazyflie::CrazyflieDroneLoading>(World&, const std::string&);
template void initialize_physics<crazyflie::CrazyflieDroneLoading>(World&, const std::string&);
template void initialize_scene<spy_drone::SpyDroneLoading>(World&, const std::string&);
template void initialize_physics<spy_drone::SpyDroneLoading>(World&, const std::string&);

}  // namespace drone
