#pragma once
// Exact tests of one collider's shape at its pose in the world: point containment, ball
// intersection, ray cast and point projection. Boxes, balls, half-spaces and convex hulls (by
// their face planes) are solved in closed form, triangle meshes triangle by triangle (a mesh
// encloses no volume: nothing is inside it). Bullet's collision margin is a contact tolerance
// and no part of a shape here.

#include <optional>

class btCollisionObject;
class btCollisionShape;
class btVector3;

#include <LinearMath/btTransform.h>
#include <LinearMath/btVector3.h>

namespace physics::shape_tests {

struct RayHit {
  float toi = 0;     // in multiples of the direction
  btVector3 normal;  // world frame; zero for a solid start inside
};

struct Projection {
  btVector3 point;  // world frame
  bool inside = false;
};

// The nearest point of triangle abc to p.
btVector3 closest_on_triangle(const btVector3& p, const btVector3& a, const btVector3& b,
                              const btVector3& c);

bool contains(const btCollisionObject& o, const btVector3& point);
// Touching counts.
bool intersects_ball(const btCollisionObject& o, const btVector3& center, float radius);
// A ray starting inside hits at 0 when solid, else where it leaves the shape.
std::optional<RayHit> cast_ray(const btCollisionObject& o, const btVector3& origin,
                               const btVector3& dir, float max_toi, bool solid);
// The nearest point of the shape; a point inside projects onto itself when solid, else onto
// the boundary.
std::optional<Projection> project(const btCollisionObject& o, const btVector3& point, bool solid);
// The same for a shape at pose `pose`. Convex shapes without a closed form here (capsules,
// cylinders, cones) go through Bullet's signed-distance routine.
std::optional<Projection> project_shape(const btCollisionShape& shape, const btTransform& pose,
                                        const btVector3& point, bool solid);

}  // namespace physics::shape_tests
