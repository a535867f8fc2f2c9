#pragma once
// Spatial queries of the map namespace on the physics context: all objects, the nearest
// object, objects in a box, at a point, in a ball and on a ray. Every hit is reported through
// the entity that carries SpawnedObject (the collider's own entity or its nearest ancestor
// with one), once per accepted collider, in the order the broad phase's tree yields them.

#include <cstdint>
#include <optional>
#include <vector>

#include "api/modules/backend.hpp"
#include "platform/records/queries.hpp"

namespace physics {
class PhysicsContext;
}

namespace api::modules::map::query {

// The object that owns a collider of the physics context, walking up from the collider's
// entity to the first one with SpawnedObject; none (logged) when no ancestor has one, none
// without a word for scenery, and none when the object is excluded.
struct Hit {
  framework::Entity entity;
  vastrel_sim::SpawnedObject group;
};

// ENU position of an anchor: the origin without one; "anchor object is not valid" when it
// names no entity with a transform.
OpResult<EnuVec3> object_enu_position(framework::World& world, std::optional<ObjectId> anchor);

OpResult<std::vector<IntersectionResult>> find_all(framework::World& world, FindAllParams p);
OpResult<std::optional<FindNearestResult>> find_nearest(framework::World& world,
                                                        FindNearestParams p);
OpResult<std::vector<IntersectionResult>> find_in_aabb(framework::World& world,
                                                       AabbIntersectionParams p);
OpResult<std::vector<IntersectionResult>> intersection_with_point(framework::World& world,
                                                                  PointIntersectionParams p);
OpResult<std::vector<IntersectionResult>> intersection_with_sphere(framework::World& world,
                                                                   SphereIntersectionParams p);
OpResult<std::vector<RaycastResult>> intersection_with_ray(framework::World& world,
                                                           RaycastParams p);

template <class B>
Registration init(B& backend) {
  if (auto r = backend.register_function("find_all", &find_all); !r) return r;
  if (auto r = backend.register_function("find_nearest", &find_nearest); !r) return r;
  if (auto r = backend.register_function("find_in_aabb", &find_in_aabb); !r) return r;
  if (auto r = backend.register_function("intersection_with_point", &intersection_with_point); !r)
    return r;
  if (auto r = backend.register_function("intersection_with_sphere", &intersection_with_sphere); !r)
    return r;
  return backend.register_function("intersection_with_ray", &intersection_with_ray);
}

}  // namespace api::modules::map::query
