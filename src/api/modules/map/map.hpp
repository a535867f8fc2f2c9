#pragma once
// The map namespace: conversions between geographic coordinates and the map frame, the map
// centre, the spatial queries, and spawns of vehicles, URDF robots, static objects, roads, goals
// and cameras. A spawn answers with its entity at once and what takes longer follows while the
// physics steps wait for it (a vehicle's model and body, a static object's scene); a URDF robot
// answers only once its description is read and its body made, and a road answers with nothing.

#include <chrono>
#include <optional>
#include <string>

#include "platform/records/definitions.hpp"
#include "api/modules/backend.hpp"
#include "api/modules/map/query.hpp"
#include "platform/records/types.hpp"

namespace api::modules::map {

// Objects of every kind spawned through the API (vehicles, robots, static objects, goals,
// cameras) that one world holds at once; a spawn beyond is refused with an error naming it.
inline constexpr std::size_t kObjectBudget = 10'000;
// Road segments of one world's network.
inline constexpr std::size_t kRoadBudget = 10'000;
// Marks the entity of each spawn counted against kObjectBudget; it goes with the entity.
struct ObjectBudgetMember {};

// Why a spawn of `kind` ("a goal") cannot be made now: the object budget is spent, or a
// restart is on its way, which would take the new object with the old world.
std::optional<std::string> spawn_refused(framework::World& world, std::string_view kind);

// While one lives on this thread, a robot's description read for a caller that waits for it
// (a script, which holds the main thread) is read on the task pool and given up at `deadline`.
class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::steady_clock::time_point deadline);
  ~WaitDeadline();
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

OpResult<EnuVec3> gps_to_enu(framework::World& world, GpsCoords gps);
OpResult<GpsCoords> enu_to_gps(framework::World& world, EnuVec3 enu);
OpResult<std::monostate> set_zero(framework::World& world, GpsCoords center);
OpResult<ObjectId> spawn_uav(framework::World& world, RobotDefinition def);
OpResult<ObjectId> spawn_ugv(framework::World& world, RobotDefinition def);
// Answers once the robot's description is read (or why it cannot be) and the robot is spawned.
OpResult<Pending<ObjectId>> spawn_urdf(framework::World& world, UrdfRobotDefinition def);
// A static object from scene 0 of a glTF file below the asset folder; the load runs in the
// background and the application passes through Loading again.
OpResult<ObjectId> spawn(framework::World& world, ObjectDefinition def);
OpResult<std::monostate> spawn_road(framework::World& world, RoadDefinition def);
OpResult<ObjectId> spawn_goal(framework::World& world, GoalDefinition def);
OpResult<ObjectId> spawn_camera(framework::World& world, CameraDefinition def);

// The pose of a spawned entity: map-frame position and rotation angles in world terms.
framework::Transform spawn_transform(const std::optional<EnuVec3>& position,
                                     const std::optional<EnuBivec3>& rotation);

template <class B>
Registration init(B& backend) {
  Registration r = backend.register_function("gps_to_enu", &gps_to_enu);
  if (r) r = backend.register_function("enu_to_gps", &enu_to_gps);
  if (r) r = backend.register_function("set_zero", &set_zero);
  if (r) r = query::init(backend);
  if (r) r = backend.register_function("spawn_uav", &spawn_uav);
  if (r) r = backend.register_function("spawn_ugv", &spawn_ugv);
  if (r) r = backend.register_async_function("spawn_urdf", &spawn_urdf);
  if (r) r = backend.register_function("spawn", &spawn);
  if (r) r = backend.register_function("spawn_road", &spawn_road);
  if (r) r = backend.register_function("spawn_goal", &spawn_goal);
  if (r) r = backend.register_function("spawn_camera", &spawn_camera);
  return r;
}

}  // namespace api::modules::map
