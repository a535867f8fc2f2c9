#pragma once
// The vehicle plug-in: the vehicle kinds' plug-ins and the digit keys that drive the followed
// vehicle's actuators directly.

#include <array>

#include "framework/framework.hpp"

namespace drone {

// The camera number of a vehicle's camera.
struct CameraId {
  std::uint32_t value = 0;
};

// The ten digit keys of the main row, 1 to 9 then 0.
inline constexpr std::array<int, 10> kDigitKeys = {49, 50, 51, 52, 53, 54, 55, 56, 57, 48};

// Once per tick: while any digit key is held, the followed quadrotor goes to `Motors` (unless
// disabled) with actuator k = 1 for each held key k of 1..4; the followed ground vehicle goes
// to `Actuators` (unless halted) with engine forces, steering and two brakes from the keys; the
// followed URDF robot's joint i turns at 100 while key i+1 is held (joints past the tenth at 0).
void keyboard_control_actuators(framework::World& world);

framework::Plugin drone_plugin();

}  // namespace drone
