#pragma once
// The application's states, the sets the simulation's systems run in, the pending
// initialisation tasks, and the marker of everything that belongs to the current world.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace vastrel_sim {

enum class AppState : std::uint8_t {
  Login = 0,
  Restart = 1,
  CityGen = 2,
  Loading = 3,
  Connecting = 4,
  Initializing = 5,
  Simulation = 6,
  Error = 7,
};

enum class MapState : std::uint8_t { Loaded = 0, NotLoaded = 1 };

enum class SimulationSet : std::uint8_t { BeforePhysics = 0, AfterPhysics = 1, ExecEngine = 2 };

std::string_view app_state_name(AppState s);

// A change to the world made on the main thread when an initialisation task finishes.
using WorldUpdate = std::function<void(framework::World&)>;

struct InitTasks {
  std::vector<framework::Task<WorldUpdate>> tasks;
};

// Marker component for objects that should be despawned when the world is reloaded.
enum class SpawnedObject : std::uint8_t { Terrain = 0, Obstacle = 1, Vehicle = 2, Goal = 3 };

// Marker component for scenery that outlives reloads and belongs to no object (the empty world's
// ground): spatial queries pass over its colliders without reporting them.
struct Scenery {};

// Serialised names: "terrain", "obstacle", "vehicle", "goal".
std::string_view spawned_object_name(SpawnedObject v);
// Reads a serialised name; other names give the unknown-variant error.
std::expected<SpawnedObject, std::string> spawned_object_from_name(std::string_view name);
// JSON form: the name as a string, or the one-key object {"name": null}.
std::string spawned_object_to_json(SpawnedObject v);
std::expected<SpawnedObject, std::string> spawned_object_from_json(std::string_view json);

}  // namespace vastrel_sim
