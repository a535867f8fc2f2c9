#include "api/modules/map/map.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>

#include "framework/tasks.hpp"

#include "framework/log.hpp"
#include "platform/objects/editable.hpp"
#include "platform/objects/loading.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/geo.hpp"
#include "platform/utils/names.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"
#include "world/goal/goal.hpp"
#include "world/worldgen/road_network/network.hpp"
#include "world/worldmap/map_loader.hpp"

namespace api::modules::map {

using framework::Entity;
using framework::Transform;
using framework::World;

framework::Transform spawn_transform(const std::optional<EnuVec3>& position,
                                     const std::optional<EnuBivec3>& rotation) {
  Transform t;
  if (position) t.translation = world_from_enu(*position);
  if (rotation) t.rotation = world_from_angles(*rotation);
  return t;
}

namespace {
std::optional<std::chrono::steady_clock::time_point>& wait_deadline() {
  static thread_local std::optional<std::chrono::steady_clock::time_point> deadline;
  return deadline;
}

}  // namespace

WaitDeadline::WaitDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(std::exchange(wait_deadline(), deadline)) {}

WaitDeadline::~WaitDeadline() { wait_deadline() = previous_; }

OpResult<EnuVec3> gps_to_enu(World& world, GpsCoords gps) {
  return enu_from_gps(world.get_resource<utils::MapCenter>(), gps);
}

OpResult<GpsCoords> enu_to_gps(World& world, EnuVec3 enu) {
  for (const auto& [name, value] : {std::pair{"x", enu.x}, {"y", enu.y}, {"z", enu.z}}) {
    if (!std::isfinite(value)) {
      return std::unexpected(
          fmt::format("invalid value for field `{}`: expected a finite number", name));
    }
  }
  return gps_from_enu(world.get_resource<utils::MapCenter>(), enu);
}

OpResult<std::monostate> set_zero(World& world, GpsCoords c) {
  if (auto error = gps_error(c)) return std::unexpected(std::move(*error));
  world.insert_resource(utils::MapCenter{c.lat, c.lon, c.alt});
  return std::monostate{};
}

namespace {

std::optional<std::string> restarting(const World& world, std::string_view kind) {
  const auto* next = world.get_resource<framework::NextState<vastrel_sim::AppState>>();
  if (!next || next->pending != vastrel_sim::AppState::Restart) return std::nullopt;
  return fmt::format(
      "cannot spawn {}: a restart of the simulation is pending and would remove it; spawn it "
      "once the new world runs",
      kind);
}

}  // namespace

std::optional<std::string> spawn_refused(World& world, std::string_view kind) {
  if (auto refused = restarting(world, kind)) return refused;
  const auto* spawned = world.find_store<ObjectBudgetMember>();
  if (spawned && spawned->size() >= kObjectBudget) {
    return fmt::format(
        "cannot spawn {}: the world holds {} spawned objects, its object budget of {}", kind,
        spawned->size(), kObjectBudget);
  }
  return std::nullopt;
}

namespace {

// The description for a caller that waits for it: on the task pool within the waiting
// caller's deadline when there is one, so that a heavy file cannot hold the main thread past it.
std::expected<urdf_loader::UrdfHandle, std::string> read_for_waiting_caller(
    World& world, const std::string& urdf_path, const std::string& mesh_dir) {
  const auto deadline = wait_deadline();
  auto* pool = world.get_resource<std::shared_ptr<framework::TaskPool>>();
  auto& assets = world.init_resource<urdf_loader::UrdfAssets>();
  const auto key = std::pair(urdf_path, mesh_dir);
  const auto cached = assets.loaded.find(key);
  if (!deadline || !pool || !*pool ||
      (cached != assets.loaded.end() && cached->second->unchanged_on_disk())) {
    return urdf_loader::load_asset(world, urdf_path, mesh_dir);
  }
  auto task = framework::Task<std::expected<urdf_loader::UrdfHandle, std::string>>::spawn(
      **pool, [root = world.init_resource<urdf_loader::UrdfLoaderSettings>().asset_root, key] {
        return urdf_loader::load_description(root, key.first, key.second);
      });
  for (;;) {
    if (auto done = task.poll()) {
      if (*done) assets.loaded.insert_or_assign(key, **done);
      return std::move(*done);
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(fmt::format(
          "script timed out while reading the robot description '{}'", urdf_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gives a fresh entity the vehicle's bundle through `fill`, then places it.
template <class Fill>
ObjectId spawn_vehicle(World& world, const std::optional<EnuVec3>& position,
                       const std::optional<EnuBivec3>& rotation, Fill&& fill) {
  const Entity e = world.spawn();
  framework::Commands cmd(&world);
  auto entity = cmd.entity(e);
  fill(entity);
  world.apply(cmd);
  world.insert(e, spawn_transform(position, rotation));
  world.insert(e, ObjectBudgetMember{});
  return e;
}

}  // namespace

OpResult<ObjectId> spawn_uav(World& world, RobotDefinition def) {
  if (auto refused = spawn_refused(world, "a vehicle")) return std::unexpected(std::move(*refused));
  return spawn_vehicle(world, def.position, def.rotation, [&](framework::EntityCommands& e) {
    drone::spawn_crazyflie_drone(e, def.robot_id);
  });
}

OpResult<ObjectId> spawn_ugv(World& world, RobotDefinition def) {
  if (auto refused = spawn_refused(world, "a vehicle")) return std::unexpected(std::move(*refused));
  return spawn_vehicle(world, def.position, def.rotation, [&](framework::EntityCommands& e) {
    drone::spawn_spy_drone(e, def.robot_id);
  });
}

OpResult<Pending<ObjectId>> spawn_urdf(World& world, UrdfRobotDefinition def) {
  if (auto refused = spawn_refused(world, "a robot")) return std::unexpected(std::move(*refused));
  // The robot holds the physics steps from now while its description is read off the main
  // thread; one that cannot be read is the caller's error, not a robot that never appears.
  const ObjectId id =
      spawn_vehicle(world, def.position, def.rotation, [&](framework::EntityCommands& e) {
        drone::spawn_urdf_robot(e, def.robot_id, def.urdf_path, def.mesh_dir);
      });
  Pending<ObjectId> pending;
  world.insert(
      id, drone::urdf::UrdfSpawnNotice([pending, id](std::expected<void, std::string> spawned) {
        if (spawned)
          pending.complete(id);
        else
          pending.complete(std::unexpected(std::move(spawned.error())));
      }));
  pending.set_finisher([id, def = std::move(def)](World& w, const Pending<ObjectId>& p) {
    auto loaded = read_for_waiting_caller(w, def.urdf_path, def.mesh_dir);
    if (loaded) return p.complete(id);
    p.complete(std::unexpected(std::move(loaded.error())));
    w.despawn_recursive(id);
  });
  return pending;
}

OpResult<ObjectId> spawn(World& world, ObjectDefinition def) {
  if (auto refused = spawn_refused(world, "an object")) return std::unexpected(std::move(*refused));
  Transform t = spawn_transform(def.position, def.rotation);
  const float s = def.effective_scale();
  t.scale = {s, s, s};
  framework::Commands cmd(&world);
  auto object =
      cmd.spawn(t, framework::Visibility::Inherited, vastrel_sim::SpawnedObject::Obstacle);
  // Depth cameras get copies of the scene's meshes once it has been spawned.
  object.insert(drone::DepthCameraBodyLoading{});
  // The load starts now and finishes in the background; a file that does not load still
  // leaves the object, without a scene.
  std::error_code ec;
  const auto assets = std::filesystem::canonical(std::string("./") + std::string(kAssetFolder), ec);
  auto* res = world.get_resource<worldmap::MapAssets>();
  if (!res && !ec) {
    res =
        &world.insert_resource(worldmap::MapAssets{std::make_shared<render::AssetServer>(assets)});
  }
  if (res) {
    if (auto handle = res->server->load_scene(def.mesh)) {
      object.insert(worldmap::MapScene{*handle});
      object.insert(worldmap::MapLoading{});
    } else {
      framework::logger("vastrel_sim::api::modules::map")
          ->warn("spawn {}: {}", def.mesh, handle.error());
    }
  }
  utils::insert_name(object, def.mesh);
  object.insert(editor::Editable{});
  object.insert(ObjectBudgetMember{});
  const Entity e = object.id();
  world.apply(cmd);
  if (auto* next = world.get_resource<framework::NextState<vastrel_sim::AppState>>())
    next->set(vastrel_sim::AppState::Loading);
  return e;
}

OpResult<std::monostate> spawn_road(World& world, RoadDefinition def) {
  auto* network = world.get_resource<worldgen::road_network::RoadNetwork>();
  if (!network) return std::unexpected(std::string("Road network not initialized"));
  if (auto refused = restarting(world, "a road")) return std::unexpected(std::move(*refused));
  if (network->road_graph().edge_count() >= kRoadBudget) {
    return std::unexpected(
        fmt::format("cannot spawn a road: the network holds {} roads, its road budget of {}",
                    network->road_graph().edge_count(), kRoadBudget));
  }
  auto added = network->add_road({def.src.x, def.src.y}, {def.dst.x, def.dst.y},
                                 def.highway.value_or(false));
  if (!added) return std::unexpected(added.error().message());
  return std::monostate{};
}

OpResult<ObjectId> spawn_goal(World& world, GoalDefinition def) {
  if (auto refused = spawn_refused(world, "a goal")) return std::unexpected(std::move(*refused));
  // Goals turn about the up axis only.
  std::optional<EnuBivec3> yaw;
  if (def.rotation) yaw = EnuBivec3{0, 0, def.rotation->xy};
  const Entity e = world.spawn();
  world.insert(e, framework::GlobalTransform{});
  world.insert(e, spawn_transform(def.position, yaw));
  world.insert(e, vastrel_sim::SpawnedObject::Goal);
  world.insert(e, framework::Name{"Goal"});
  world.insert(e, ObjectBudgetMember{});
  world.insert(e, goal::Goal{def.active.value_or(true), def.height.value_or(2.0f),
                             def.radius.value_or(1.0f)});
  return e;
}

OpResult<ObjectId> spawn_camera(World& world, CameraDefinition def) {
  if (auto refused = spawn_refused(world, "a camera")) return std::unexpected(std::move(*refused));
  auto spawned = camera::spawn_camera(world, def);
  if (spawned) world.insert(*spawned, ObjectBudgetMember{});
  return spawned;
}

}  // namespace api::modules::map
