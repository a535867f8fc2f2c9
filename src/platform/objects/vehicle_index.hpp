#pragma once
// How the rest of the system tells vehicles apart.

#include <cstdint>

#include "framework/reflect_value.hpp"

namespace camera {

// The robot identifier given at spawn: the number shown to the user, the order of vehicle
// switching and the vehicle column of the flight record. Not unique.
struct VehicleIndex {
  std::uint32_t value = 0;
};

// On the one vehicle the user controls and the follow camera follows.
struct ActiveVehicle {};

}  // namespace camera

template <>
struct framework::Reflect<camera::VehicleIndex> {
  static constexpr std::string_view path = "vastrel_sim::camera::VehicleIndex";
  static constexpr std::string_view short_name = "VehicleIndex";
  static constexpr bool tuple_struct = true;
  static constexpr auto members = std::make_tuple(member("0", &camera::VehicleIndex::value));
};
