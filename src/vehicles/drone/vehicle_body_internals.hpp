#pragma once
// The Bullet objects behind a vehicle's body, for tests that check what the engine was handed;
// the simulator reads and drives vehicle bodies through `VehicleBodies` alone.

#include "framework/framework.hpp"

class btRigidBody;
class btRaycastVehicle;

namespace drone {

class VehicleBodies;

// The vehicle's body; null for none. Valid until the vehicle's body goes.
btRigidBody* bullet_body(VehicleBodies& bodies, framework::Entity vehicle);
// The vehicle's ray-cast wheels; null before its first wheel.
btRaycastVehicle* bullet_vehicle(VehicleBodies& bodies, framework::Entity vehicle);

}  // namespace drone
