#pragma once
// The collision objects of the physics world by the entity they belong to: the context's own
// bodies, fixed colliders, a vehicle's body and a robot's links all register here when they are
// made for the world (a vehicle or robot before its join at the next step) and leave when they
// go, so that an object's colliders are found by its entity rather than by a walk over the
// whole world.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "framework/framework.hpp"

class btCollisionObject;

namespace physics {

// The one key of an entity's bodies, colliders and their owners, and the entity it names.
constexpr std::uint64_t body_key(framework::Entity e) {
  return (std::uint64_t{e.generation} << 32) | e.index;
}
constexpr framework::Entity entity_of_key(std::uint64_t k) {
  return {static_cast<std::uint32_t>(k & 0xffffffffu), static_cast<std::uint32_t>(k >> 32)};
}

class BodyRegistry {
 public:
  // Registers `object` under `owner` and makes `entity_of` answer `owner` for it. An entity's
  // objects keep the order they were added in.
  void add(framework::Entity owner, btCollisionObject& object);
  // Forgets `object` (under the entity `entity_of` answers for it); unknown objects are ignored.
  void remove(const btCollisionObject& object);
  // The objects registered under `e`, in the order they were added; empty for none.
  std::span<const btCollisionObject* const> of(framework::Entity e) const;
  // Entities with at least one object.
  std::size_t entities() const { return by_entity_.size(); }
  // Objects of all entities.
  std::size_t objects() const { return objects_; }

 private:
  std::unordered_map<std::uint64_t, std::vector<const btCollisionObject*>> by_entity_;
  std::size_t objects_ = 0;
};

}  // namespace physics
