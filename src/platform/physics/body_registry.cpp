#include "platform/physics/body_registry.hpp"

#include <btBulletDynamicsCommon.h>

#include <algorithm>

#include "platform/physics/physics.hpp"

namespace physics {

void BodyRegistry::add(framework::Entity owner, btCollisionObject& object) {
  set_entity(object, owner);
  by_entity_[body_key(owner)].push_back(&object);
  ++objects_;
}

void BodyRegistry::remove(const btCollisionObject& object) {
  const auto owner = entity_of(object);
  if (!owner) return;
  const auto it = by_entity_.find(body_key(*owner));
  if (it == by_entity_.end()) return;
  auto& list = it->second;
  const auto at = std::find(list.begin(), list.end(), &object);
  if (at == list.end()) return;
  list.erase(at);
  --objects_;
  if (list.empty()) by_entity_.erase(it);
}

std::span<const btCollisionObject* const> BodyRegistry::of(framework::Entity e) const {
  const auto it = by_entity_.find(body_key(e));
  if (it == by_entity_.end()) return {};
  return it->second;
}

}  // namespace physics
