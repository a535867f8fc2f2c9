#include "platform/states/states.hpp"

#include <nlohmann/json.hpp>

#include "engine/vastrel/graph.hpp"
#include "vehicles/drone/loading.hpp"
#include "world/worldmap/map_loading.hpp"

namespace vastrel_sim {

using framework::NextState;
using framework::Sys;

std::string_view app_state_name(AppState s) {
  static constexpr std::string_view names[] = {"Login",      "Restart",    "CityGen",
                                               "Loading",    "Connecting", "Initializing",
                                               "Simulation", "Error"};
  return names[static_cast<int>(s)];
}

std::string_view spawned_object_name(SpawnedObject v) {
  static constexpr std::string_view names[] = {"terrain", "obstacle", "vehicle", "goal"};
  return names[static_cast<int>(v)];
}

std::expected<SpawnedObject, std::string> spawned_object_from_name(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (spawned_object_name(static_cast<SpawnedObject>(i)) == name)
      return static_cast<SpawnedObject>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `terrain`, `obstacle`, `vehicle`, `goal`", name));
}

std::string spawned_object_to_json(SpawnedObject v) {
  return nlohmann::json(std::string(spawned_object_name(v))).dump();
}

std::expected<SpawnedObject, std::string> spawned_object_from_json(std::string_view json) {
  const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_string()) return spawned_object_from_name(value.get<std::string>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return spawned_object_from_name(value.begin().key());
  return std::unexpected(std::string(
      "invalid type: expected unit variant `terrain`, `obstacle`, `vehicle` or `goal`"));
}

void begin_loading_on_restart(Sys& sys) {
  sys.resource<NextState<AppState>>().set(AppState::Loading);
}

void switch_state_on_load(Sys& sys) {
  auto& w = sys.world();
  if (!w.contains_resource<vastrel::VastrelReady>()) return;
  if (!sys.query<const worldmap::MapLoading>().empty()) return;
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
