#pragma once
// The vehicle agents' sensor nodes: exact readings of the agent's own vehicle (its transform
// and accelerometer), in the vehicle's forward-left-up axes or the local east-north-up frame.

#include "framework/math.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::agent::nodes {

// "robotics/sensors/accel", "compass", "gps_speed", "gps_local", "gyro", "imu", in this order.
vastrel_engine::EngineResult<void> register_sensor_nodes(const vastrel_engine::Registry& registry);

// The readings, in 32-bit floats. A body vector in forward-left-up axes, and a scene vector in
// the local frame, are the same component map (-z, -x, y).
framework::Vec3 to_flu(framework::Vec3 v);
framework::Vec3 accel_reading(framework::Quat q, framework::Vec3 acceleration);
framework::Vec3 compass_reading(framework::Quat q);
framework::Vec3 gps_local_reading(framework::Vec3 translation);
framework::Vec3 gps_speed_reading(framework::Vec3 velocity);
// Engine bivector components.
struct Bivec {
  float yz = 0, zx = 0, xy = 0;
};
// Rates about forward, left and up in yz, zx and xy.
Bivec gyro_reading(framework::Quat q, framework::Vec3 angular_velocity);
// Yaw, pitch and roll (intrinsic z-y-x in forward-left-up axes) in yz, zx and xy.
Bivec imu_reading(framework::Quat q);

vastrel_engine::Bivector3 to_engine(Bivec b);

}  // namespace vastrel::agent::nodes
