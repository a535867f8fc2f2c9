#pragma once
// The box that a collider's shape fills in the world. Bullet's own box of a compound is the box
// of its children's boxes, each taken in the compound's frame and turned again into the world's:
// for children turned within their compound (a link's shapes in its principal axes of inertia)
// it is loose by much more than the shapes. Here each convex child is measured along the world's
// axes themselves.

#include <BulletCollision/CollisionShapes/btCollisionShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConvexShape.h>

#include <algorithm>

namespace physics {

// Widens [lo, hi] to hold `shape` placed at `pose`.
inline void grow_by_shape(const btCollisionShape& shape, const btTransform& pose, btVector3& lo,
                          btVector3& hi) {
  if (shape.isCompound()) {
    const auto& compound = static_cast<const btCompoundShape&>(shape);
    for (int i = 0; i < compound.getNumChildShapes(); ++i)
      grow_by_shape(*compound.getChildShape(i), pose * compound.getChildTransform(i), lo, hi);
    return;
  }
  if (shape.isConvex()) {
    const auto& convex = static_cast<const btConvexShape&>(shape);
    for (int axis = 0; axis < 3; ++axis) {
      btVector3 d(0, 0, 0);
      d[axis] = 1;
      const btVector3 local = d * pose.getBasis();  // the world axis in the shape's frame
      const btScalar top = pose(convex.localGetSupportingVertex(local))[axis];
      const btScalar bottom = pose(convex.localGetSupportingVertex(-local))[axis];
      hi[axis] = std::max(hi[axis], top);
      lo[axis] = std::min(lo[axis], bottom);
    }
    return;
  }
  btVector3 mn, mx;
  shape.getAabb(pose, mn, mx);
  lo.setMin(mn);
  hi.setMax(mx);
}

// The box of `shape` at `pose`.
inline void shape_box(const btCollisionShape& shape, const btTransform& pose, btVector3& lo,
                      btVector3& hi) {
  lo = btVector3(SIMD_INFINITY, SIMD_INFINITY, SIMD_INFINITY);
  hi = -lo;
  grow_by_shape(shape, pose, lo, hi);
}

}  // namespace physics
