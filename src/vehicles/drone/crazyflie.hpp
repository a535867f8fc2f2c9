#pragma once
// The quadrotor's rotors and its controller's state.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "framework/framework.hpp"
#include "framework/window_host.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "vehicles/drone/vehicle.hpp"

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
  // The mode whose loops ran last, and whether this step starts a new one: the first step of a
  // mode takes no derivative, as the previous errors belong to other loops or set-points.
  ControllerMode last_mode = ControllerMode::Keyboard;
  bool entering = false;
};

// Roll, pitch, yaw rate, altitude, forward and lateral velocity, yaw, east and north position.
struct ControllerState {
  double roll = 0, pitch = 0, yaw_rate = 0, altitude = 0, forward = 0, lateral = 0, yaw = 0,
         east = 0, north = 0;
};

// A drone's rotor entities in rotor number order. A quadrotor's four sit inline, so the per-step
// sweep reads them with the rest of its controller and a drone costs no allocation for them;
// a fifth and later move the whole list to the heap.
class RotorList {
 public:
  using value_type = framework::Entity;
  using const_iterator = const framework::Entity*;
  using iterator = const_iterator;
  static constexpr std::size_t kInline = 4;

  void push_back(framework::Entity e) {
    if (size_ < kInline) {
      inline_[size_++] = e;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(e);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const framework::Entity* data() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  framework::Entity operator[](std::size_t k) const { return data()[k]; }
  bool contains(framework::Entity e) const { return std::find(begin(), end(), e) != end(); }

  friend bool operator==(const RotorList& a, const RotorList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const RotorList& a, const std::vector<framework::Entity>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<framework::Entity, kInline> inline_{};
  std::uint32_t size_ = 0;
  std::vector<framework::Entity> spill_;  // every rotor once there are more than kInline
};

struct CrazyflieController {
  RotorList rotors;
  ControllerMemory memory;
  // The same for every drone and never changed, so kept once rather than in each controller.
  static constexpr ControllerGains gains{};
  ControllerState measured;
  ControllerState setpoint{0, 0, 0, 1.0, 0, 0, 0, 0, 0};
  std::array<float, 4> actuators{};
  ControllerMode mode = ControllerMode::Keyboard;
};

// The drive keys held this tick.
struct KeyboardFlags {
  bool forward = false, backward = false, left = false, right = false, up = false, down = false,
       yaw_left = false, yaw_right = false;
};
KeyboardFlags crazyflie_keyboard_flags(const vastrel_sim::key_bindings::KeyBindings& bindings,
                                       const framework::Input& input);

// One controller step: measures the body, runs the loops of the mode and returns the four
// rotor speed requests (rad/s, not yet limited).
std::array<double, 4> crazyflie_controller_step(CrazyflieController& c,
                                                const framework::Transform& body,
                                                framework::Vec3 velocity,
                                                framework::Vec3 angular_velocity,
                                                const KeyboardFlags& keys, double dt);
std::array<double, 4> crazyflie_attitude_control(CrazyflieController& c, double dt);
std::array<double, 4> crazyflie_velocity_control(CrazyflieController& c, double dt);
std::array<double, 4> crazyflie_position_control(CrazyflieController& c, double dt);
void crazyflie_controller_telemetry(const CrazyflieController& c, DroneControlValues& out);

// Per tick, after the step: rotor speeds slewed towards their targets, thrust and drag torque
// summed into each drone body's external force, rotor meshes turned.
void update_propellers(framework::World& world, double dt);
// Per tick, after the rotors: every quadrotor's controller, its report and its rotor targets.
void update_controller(framework::World& world, double dt);

// Registers the per-tick chain in the physics schedule's set after the step.
framework::Plugin crazyflie_drone_plugin();

}  // namespace drone::crazyflie
