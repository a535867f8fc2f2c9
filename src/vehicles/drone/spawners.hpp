#pragma once
// The seam between the world graph's spawn nodes and the vehicles: the vehicle plug-in inserts
// this resource; the engine's spawn nodes read it.

#include <cstdint>
#include <functional>

#include "framework/commands.hpp"
#include "framework/entity.hpp"

namespace drone {

// Each queues one vehicle with the robot identifier and returns its entity (reserved at once).
// Without the resource, or without the function asked for, the spawn nodes fail their run.
struct VehicleSpawners {
  std::function<framework::Entity(framework::Commands&, std::uint32_t robot_id)> drone;
  std::function<framework::Entity(framework::Commands&, std::uint32_t robot_id)> tank;
};

}  // namespace drone
