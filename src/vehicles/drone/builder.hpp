#pragma once
// The vehicle builder's operations on the world: colliders, propellers and wheels from the
// definitions a vehicle script gives. Every number that would reach Bullet is checked first;
// a bad one fails naming its field and changes nothing.

#include <expected>
#include <string>

#include "platform/records/definitions.hpp"
#include "framework/framework.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace drone {

// ENU (or forward-left-up) vector into the engine's y-up frame: (x, y, z) -> (-y, z, -x).
Vec3 enu_to_engine(records::EnuVec3 v);
// Angles (yz, zx, xy) as rot_z(xy) * rot_y(zx) * rot_x(yz) in ENU, mapped to the engine frame.
framework::Quat enu_rotation_to_engine(records::EnuBivec3 r);

// The checked form of each definition.
std::expected<ColliderSpec, std::string> collider_spec(const records::ColliderDefinition& def);
std::expected<WheelSpec, std::string> wheel_spec(const records::WheelDefinition& def);
std::expected<void, std::string> check_propeller(const records::PropellerDefinition& def);

std::expected<void, std::string> add_collider(framework::World& world, framework::Entity vehicle,
                                              const records::ColliderDefinition& def);
std::expected<void, std::string> add_propeller(framework::World& world, framework::Entity vehicle,
                                               framework::Entity rotor,
                                               const records::PropellerDefinition& def);
std::expected<void, std::string> add_wheel(framework::World& world, framework::Entity vehicle,
                                           framework::Entity node, const records::WheelDefinition& def);

}  // namespace drone
