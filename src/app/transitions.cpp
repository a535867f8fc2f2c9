#include "app/transitions.hpp"

#include "engine/vastrel/common/graph.hpp"
#include "platform/objects/loading.hpp"
#include "platform/states/states.hpp"
#include "vehicles/urdf/robot.hpp"

namespace vastrel_sim {

using framework::NextState;
using framework::Sys;

void begin_loading_on_restart(Sys& sys) {
  sys.resource<NextState<AppState>>().set(AppState::Loading);
}

void switch_state_on_load(Sys& sys) {
  auto& w = sys.world();
  if (!w.contains_resource<vastrel::VastrelReady>()) return;
  if (!sys.query<const worldmap::MapLoading>().empty()) return;
  // A robot read meanwhile is built before the bodies are set up, however long it reads.
  if (drone::urdf::urdf_setup_pending(w)) return;
  auto& next = sys.resource<NextState<AppState>>();
  // A request made earlier in this frame (an error, a restart) wins.
  if (!next.unchanged()) return;
  next.set(AppState::Initializing);
  sys.resource<NextState<MapState>>().set(MapState::Loaded);
}

void switch_state_on_init(Sys& sys) {
  auto& tasks = sys.resource<InitTasks>().tasks;
  for (std::size_t i = 0; i < tasks.size();) {
    if (auto update = tasks[i].poll()) {
      sys.commands().add(std::move(*update));
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (!sys.query<const drone::crazyflie::CrazyflieDroneLoading>().empty() ||
      !sys.query<const drone::spy_drone::SpyDroneLoading>().empty())
    return;
  auto& next = sys.resource<NextState<AppState>>();
  if (tasks.empty() && next.unchanged()) next.set(AppState::Simulation);
}

void despawn_world_objects(Sys& sys) {
  sys.query<const SpawnedObject>().each([&](framework::Entity e, const SpawnedObject&) {
    // A marked descendant of a marked entity is already gone with its ancestor.
    sys.commands().add([e](framework::World& w) {
      if (w.alive(e)) w.despawn_recursive(e);
    });
  });
}

}  // namespace vastrel_sim
