#pragma once
// The ground vehicle's controller: its wheels' scene nodes in the order they were added (the
// ray-cast vehicle itself lives with the vehicle's body).

#include <vector>

#include "framework/framework.hpp"

namespace drone::spy_drone {

struct SpyDroneController {
  std::vector<framework::Entity> wheels;
};

}  // namespace drone::spy_drone
