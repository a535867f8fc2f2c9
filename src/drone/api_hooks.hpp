#pragma once
// The vehicle side of the API's map and object operations: spawning through the vehicles'
// own spawn path, and commands written into their controllers.

#include "api/modules/vehicle_hooks.hpp"

namespace drone {

api::modules::VehicleHooks vehicle_hooks();

}  // namespace drone
