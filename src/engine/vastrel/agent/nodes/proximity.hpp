#pragma once
// The vehicle agents' proximity node: the nearest collider of the selected kinds to the
// agent's vehicle, found on Bullet's broad phase and distance routines.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "framework/math.hpp"
#include "framework/world.hpp"
#include "vastrel_engine/engine.hpp"

namespace physics {
class PhysicsContext;
}

namespace vastrel::agent::nodes {

// "robotics/sensors/proximity/4".
vastrel_engine::EngineResult<void> register_proximity_node(
    const vastrel_engine::Registry& registry);

// Kind bits of the colliders: ground 2, obstacle 4, vehicle 8, goal 16.
std::uint32_t proximity_mask(bool ground, bool obstacles, bool vehicles, bool goal);

// The nearest collider point found, in scene axes.
struct Nearest {
  framework::Entity collider;
  std::uint32_t kinds = 0;  // the collider's membership bits
  framework::Vec3 point;
  float distance = std::numeric_limits<float>::infinity();
};

// At most this many colliders are measured exactly per query, nearest boxes first; past it
// the nearest of those measured is the answer.
inline constexpr std::size_t kProximityCandidates = 1024;

// The nearest point to `p` of any collider whose memberships meet `mask` and whose filter is
// not empty, colliders solid (a point inside is its own nearest point); the colliders of
// `own_vehicle`'s body never count.
std::optional<Nearest> nearest_collider(framework::World& world, physics::PhysicsContext& physics,
                                        framework::Vec3 p, std::uint32_t mask,
                                        std::optional<framework::Entity> own_vehicle);

// "Name (12v1)" of the first entity from `collider` upwards that is a spawned object,
// "<unknown> (12v1)" when it has no name, empty when there is no such object.
std::string proximity_name(const framework::World& world, framework::Entity collider);

}  // namespace vastrel::agent::nodes
