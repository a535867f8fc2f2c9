#include "engine/vastrel/agent/nodes/sensors.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/vastrel/agent/nodes/agent_vehicle.hpp"
#include "framework/fatal.hpp"
#include "framework/world.hpp"
#include "vehicles/drone/acceleration.hpp"

namespace vastrel::agent::nodes {

namespace ve = vastrel_engine;
using framework::Quat;
using framework::Vec3;
using ve::Data;
using ve::EngineError;
using ve::EngineResult;
using ve::RunContextView;

namespace {

// The two steps of both frame changes.
Vec3 rotate_axes(Vec3 v) { return {-v.z, v.x, v.y}; }
Vec3 flip_second(Vec3 v) { return {v.x, -v.y, v.z}; }

Quat conjugate(Quat q) { return {-q.x, -q.y, -q.z, q.w}; }

enum class Vector { None, Acceleration, Velocity, AngularVelocity };

struct Needs {
  bool transform = false;
  Vector vector = Vector::None;
};

struct Reading {
  framework::Transform transform;
  Vec3 vector;
};

// Copies what the node needs from its vehicle under the world's shared hold.
EngineResult<Reading> read_vehicle(RunContextView& run, Needs needs, AgentVehicleCache& cache) {
  std::optional<utils::world_ptr::WorldPtr> held;
  auto to = agent_vehicle(run, cache, held);
  if (!to) return std::unexpected(std::move(to.error()));
  const framework::Entity vehicle = to->vehicle;
  auto guard = to->world->read();
  const framework::World& world = guard.world();
  // The agent is ticked only while its vehicle lives.
  if (!world.alive(vehicle)) framework::fatal("the agent's vehicle is gone");
  Reading out;
  if (needs.transform) {
    const auto* t = world.get<framework::Transform>(vehicle);
    if (!t) return std::unexpected(EngineError::from_message("Transform not found"));
    out.transform = *t;
  }
  if (needs.vector != Vector::None) {
    const auto* a = world.get<drone::acceleration::Acceleration>(vehicle);
    if (!a) return std::unexpected(EngineError::from_message("Acceleration not found"));
    const auto& [v, missing] =
        needs.vector == Vector::Acceleration
            ? std::pair{a->acceleration, "acceleration not available"}
        : needs.vector == Vector::Velocity
            ? std::pair{a->velocity, "velocity not available"}
            : std::pair{a->angular_velocity, "angular velocity not available"};
    if (!v) return std::unexpected(EngineError::from_message(missing));
    out.vector = *v;
  }
  return out;
}

ve::Vector3 widen(Vec3 v) { return {v.x, v.y, v.z}; }

template <class Compute>
ve::Builder sensor(Needs needs, Compute compute) {
  return [needs, compute](ve::BuildContextView&) -> EngineResult<ve::Runner> {
    return ve::Runner([needs, compute, cache = AgentVehicleCache{}](
                          RunContextView& run) mutable -> EngineResult<void> {
      auto reading = read_vehicle(run, needs, cache);
      if (!reading) return std::unexpected(std::move(reading.error()));
      return run.set_output(0, compute(*reading));
    });
  };
}

ve::Describe describe(std::string label, std::string help, std::string type, std::string name,
                      std::string pin_help) {
  return [=](ve::NodeTypeDescription& node) -> EngineResult<void> {
    node.set_label(label);
    node.set_description(help);
    const auto id = node.type_id(type);
    if (!id) ve::fatal(fmt::format("data type `{}` missing from the registry", type));
    node.add_output(*id, name, pin_help);
    return {};
  };
}

}  // namespace

Vec3 to_flu(Vec3 v) { return flip_second(rotate_axes(v)); }

Vec3 accel_reading(Quat q, Vec3 acceleration) { return to_flu(conjugate(q).rotate(acceleration)); }

Vec3 compass_reading(Quat q) { return to_flu(q.rotate({-1, 0, 0})); }

Vec3 gps_local_reading(Vec3 translation) { return to_flu(translation); }

Vec3 gps_speed_reading(Vec3 velocity) { return to_flu(velocity); }

Bivec gyro_reading(Quat q, Vec3 angular_velocity) {
  const Vec3 r = to_flu(conjugate(q).rotate(angular_velocity));
  return {r.x, r.y, r.z};
}

Bivec imu_reading(Quat q) {
  // The rotation carried into forward-left-up axes.
  const float x = -q.z, y = -q.x, z = q.y, w = q.w;
  const float yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  const float pitch = std::asin(std::clamp(2 * (w * y - z * x), -1.0f, 1.0f));
  const float roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  return {yaw, pitch, roll};
}

ve::Bivector3 to_engine(Bivec b) { return {.xy = b.xy, .xz = -b.zx, .yz = b.yz}; }

EngineResult<void> register_sensor_nodes(const ve::Registry& registry) {
  using V = Vector;
  const auto vec3 = [](Vec3 v) { return Data::from_vec3(widen(v)); };
  const auto bivec3 = [](Bivec b) { return Data::from_bivec3(to_engine(b)); };
  std::vector<ve::NodeKind> nodes;
  nodes.push_back(
      {"robotics/sensors/accel",
       describe("Accelerometer", "Retrieves drone acceleration from the simulator.", "vec3",
                "Accel", "Acceleration vector (in m/s^2) in local Forward-Left-Up frame."),
       sensor({true, V::Acceleration}, [=](const Reading& r) {
         return vec3(accel_reading(r.transform.rotation, r.vector));
       })});
  nodes.push_back(
      {"robotics/sensors/compass",
       describe("Compass",
                "Retrieves the drone's heading as the unit vector of its left side in the map's "
                "East-North-Up frame.",
                "vec3", "Compass",
                "The drone's left axis in East-North-Up: (0, 1, 0) heading east, (-1, 0, 0) "
                "heading north."),
       sensor({true, V::None},
              [=](const Reading& r) { return vec3(compass_reading(r.transform.rotation)); })});
  nodes.push_back({"robotics/sensors/gps_speed",
                   describe("GPS Speed", "Retrieves current GPS speed from the simulator.", "vec3",
                            "Speed", "GPS speed vector in m/s in the map's East-North-Up frame."),
                   sensor({false, V::Velocity},
                          [=](const Reading& r) { return vec3(gps_speed_reading(r.vector)); })});
  nodes.push_back(
      {"robotics/sensors/gps_local",
       describe("GPS Local",
                "Retrieves current GPS LTP (local tangent plane) position from the simulator.",
                "vec3", "Coords",
                "GPS LTP position vector in metres about the map centre, in the map's "
                "East-North-Up frame."),
       sensor({true, V::None},
              [=](const Reading& r) { return vec3(gps_local_reading(r.transform.translation)); })});
  nodes.push_back(
      {"robotics/sensors/gyro",
       describe("Gyroscope", "Retrieves drone angular velocity from the simulator.", "bivec3",
                "AngVel", "Angular velocity vector in rad/s in local Forward-Left-Up frame."),
       sensor({true, V::AngularVelocity}, [=](const Reading& r) {
         return bivec3(gyro_reading(r.transform.rotation, r.vector));
       })});
  nodes.push_back(
      {"robotics/sensors/imu",
       describe("Inertial Unit", "Retrieves drone attitude (roll, pitch, yaw) from the simulator.",
                "bivec3", "Attitude", "Attitude vector in radians in local Forward-Left-Up frame."),
       sensor({true, V::None},
              [=](const Reading& r) { return bivec3(imu_reading(r.transform.rotation)); })});
  for (auto& node : nodes)
    if (auto r = registry.register_node(std::move(node)); !r) return r;
  return {};
}

}  // namespace vastrel::agent::nodes
