#pragma once
// The ground vehicle: a ray-cast vehicle on the vehicle's body (kept with the body), driven by
// the drive keys, a tank command or twelve actuator values, once per physics tick.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace drone::spy_drone {

struct Keyboard {};
struct Tank {
  float left = 0, right = 0, stop = 0;  // clamped when used
};
struct Actuators {};
struct Halted {};
using SpyDroneMode = std::variant<Keyboard, Tank, Actuators, Halted>;

struct SpyDroneController {
  // Wheel order: front left, front right, rear left, rear right.
  std::vector<std::optional<framework::Entity>> wheel_entities;
  std::vector<float> wheel_rotations = std::vector<float>(4, 0.0f);
  SpyDroneMode mode = Keyboard{};
  // Engine force of wheels 0-3, steering of wheels 0-3, brake of wheels 0-3.
  std::array<float, 12> actuators{};
};

// Bits 0 forward, 8 backward, 16 left, 24 right.
std::uint32_t spy_drone_keyboard_flags(const vastrel_sim::key_bindings::KeyBindings& bindings,
                                       const framework::Input& input);

// Left and right engine force and brake of one step.
struct DriveCommand {
  float left = 0, right = 0, brake = 0;
};
// One control step: the wheels' drives into `wheels` (only for exactly four, left as they are
// otherwise) and the control values.
DriveCommand spy_drone_controller_step(SpyDroneController& c, std::uint32_t flags,
                                       DroneControlValues& out, std::span<WheelDrive> wheels);

// Per tick before the step (after the bodies are synchronised): the control step and the
// ray-cast vehicles' update, whose suspension, drive and friction impulses the step then
// resolves together with gravity and contacts, so that what is read after the step (a parked
// vehicle's zero velocity, a blocked one's) is the physics' own state.
void drive_vehicles(framework::World& world, double dt);
// Per tick after the step: the wheel meshes at the chassis' new pose.
void update_controller(framework::World& world, double dt);

framework::Plugin spy_drone_plugin();

}  // namespace drone::spy_drone
