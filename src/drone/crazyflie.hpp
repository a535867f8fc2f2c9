#pragma once
// The quadrotor's rotors and its controller's state.

#include <array>
#include <cstdint>
#include <vector>

#include "drone/vehicle.hpp"
#include "framework/framework.hpp"

namespace drone::crazyflie {

// A rotor's fixed parameters, in the drone body's frame.
struct RotorSimData {
  framework::Vec3 shaft_axis{};
  framework::Vec3 center_of_thrust{};
  float thrust_constant = 0;
  float torque_constant = 0;
  double max_velocity = 0;
  double max_torque = 0;
  std::int8_t direction = 1;  // -1 "cw", +1 "ccw"
  framework::Entity drone_entity;
  framework::Quat initial_rotation{};
};

// A rotor's state, rad/s and rad.
struct RotorDynData {
  double target_velocity = 0;
  double current_velocity = 0;
  double current_position = 0;
};

enum class ControllerMode : std::uint8_t {
  Position = 0,
  Velocity = 1,
  Attitude = 2,
  Motors = 3,
  Keyboard = 4,
  Disabled = 5,
};

struct ControllerGains {
  double attitude_p = 0.5, attitude_d = 0.1;
  double yaw_rate_p = 0.5;
  double velocity_p = 2.0, velocity_d = 0.5;
  double position_p = 1.0, position_d = 0.2, position_i = 0.0;
  double yaw_p = 5.0, yaw_d = 1.0;
  double altitude_p = 10.0, altitude_d = 5.0, altitude_i = 5.0;
};

struct ControllerMemory {
  double altitude = 0, pitch = 0, roll = 0, forward = 0, lateral = 0, east = 0, north = 0, yaw = 0;
  double altitude_integral = 0, east_integral = 0, north_integral = 0;
};

// Roll, pitch, yaw rate, altitude, forward and lateral velocity, yaw, east and north position.
struct ControllerState {
  double roll = 0, pitch = 0, yaw_rate = 0, altitude = 0, forward = 0, lateral = 0, yaw = 0,
         east = 0, north = 0;
};

struct CrazyflieController {
  std::vector<framework::Entity> rotors;
  ControllerMemory memory;
  ControllerGains gains;
  ControllerState measured;
  ControllerState setpoint{0, 0, 0, 1.0, 0, 0, 0, 0, 0};
  std::array<float, 4> actuators{};
  ControllerMode mode = ControllerMode::Keyboard;
};

}  // namespace drone::crazyflie
