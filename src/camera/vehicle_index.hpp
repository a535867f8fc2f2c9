#pragma once
// How the rest of the system tells vehicles apart.

#include <cstdint>

namespace camera {

// The robot identifier given at spawn: the number shown to the user, the order of vehicle
// switching and the vehicle column of the flight record. Not unique.
struct VehicleIndex {
  std::uint32_t value = 0;
};

// On the one vehicle the user controls and the follow camera follows.
struct ActiveVehicle {};

}  // namespace camera
