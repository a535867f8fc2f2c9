#include "interface/ui/editor/proximity_overlay.hpp"

#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConcaveShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btStaticPlaneShape.h>
#include <BulletCollision/CollisionShapes/btTriangleCallback.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <btBulletDynamicsCommon.h>

#include <limits>

#include "platform/gizmos/gizmos.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/scene.hpp"

namespace vastrel_sim::ui::editor::proximity_overlay {

void register_ui_settings_records(framework::World& world) {
  framework::register_reflected<time_panel::time::Settings>(world, true);
  framework::register_reflected<header::Settings>(world, true);
  framework::register_reflected<footer::Settings>(world, true);
  framework::register_reflected<keys::UiKeys>(world, true);
}

namespace {

btVector3 bt(framework::Vec3 v) { return {v.x, v.y, v.z}; }

struct Best {
  btVector3 point;
  btScalar dist2 = std::numeric_limits<btScalar>::infinity();
  void offer(const btVector3& candidate, const btVector3& from) {
    const btScalar d = (candidate - from).length2();
    if (d < dist2) {
      dist2 = d;
      point = candidate;
    }
  }
};

// Closest point of triangle abc to p (Ericson, Real-Time Collision Detection, 5.1.5).
btVector3 closest_on_triangle(const btVector3& p, const btVector3& a, const btVector3& b,
                              const btVector3& c) {
  const btVector3 ab = b - a, ac = c - a, ap = p - a;
  const btScalar d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const btVector3 bp = p - b;
  const btScalar d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const btScalar vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  const btVector3 cp = p - c;
  const btScalar d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const btScalar vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  const btScalar va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
    return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const btScalar denom = 1 / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

struct TriangleScan : btTriangleCallback {
  btVector3 local;  // the query point in the shape's frame
  Best best;
  void processTriangle(btVector3* t, int, int) override {
    best.offer(closest_on_triangle(local, t[0], t[1], t[2]), local);
  }
};

void shape_nearest(const btCollisionShape& shape, const btTransform& frame, const btVector3& p,
                   Best& best) {
  const btVector3 local = frame.invXform(p);
  if (shape.getShapeType() == COMPOUND_SHAPE_PROXYTYPE) {
    const auto& compound = static_cast<const btCompoundShape&>(shape);
    for (int i = 0; i < compound.getNumChildShapes(); ++i)
      shape_nearest(*compound.getChildShape(i), frame * compound.getChildTransform(i), p, best);
  } else if (shape.getShapeType() == STATIC_PLANE_PROXYTYPE) {
    const auto& plane = static_cast<const btStaticPlaneShape&>(shape);
    const btVector3& n = plane.getPlaneNormal();
    const btScalar above = n.dot(local) - plane.getPlaneConstant();
    // Below the plane is inside the half-space.
    best.offer(frame(above > 0 ? local - n * above : local), p);
  } else if (shape.isConvex()) {
    btSphereShape point(0);
    btVoronoiSimplexSolver simplex;
    btGjkEpaPenetrationDepthSolver epa;
    btGjkPairDetector gjk(static_cast<const btConvexShape*>(&shape), &point, &simplex, &epa);
    btGjkPairDetector::ClosestPointInput in;
    in.m_transformA = frame;
    in.m_transformB.setIdentity();
    in.m_transformB.setOrigin(p);
    btPointCollector out;
    gjk.getClosestPoints(in, out, nullptr);
    if (!out.m_hasResult) return;
    if (out.m_distance <= 0) {
      best.offer(p, p);  // inside
    } else {
      // The collector holds the point on B (the query point); step back along the normal.
      best.offer(out.m_pointInWorld + out.m_normalOnBInWorld * out.m_distance, p);
    }
  } else if (shape.isConcave()) {
    TriangleScan scan;
    scan.local = local;
    const btScalar big = BT_LARGE_FLOAT;
    static_cast<const btConcaveShape&>(shape).processAllTriangles(
        &scan, btVector3(-big, -big, -big), btVector3(big, big, big));
    if (scan.best.dist2 < std::numeric_limits<btScalar>::infinity())
      best.offer(frame(scan.best.point), p);
  }
}

render::Color linear(const common::Color& c) { return render::Color::srgb(c.r, c.g, c.b, c.a); }

}  // namespace

std::optional<framework::Vec3> nearest_collider_point(physics::PhysicsContext& physics,
                                                      framework::Vec3 point, std::uint32_t groups,
                                                      const btCollisionObject* exclude) {
  const btVector3 p = bt(point);
  Best best;
  const auto& objects = physics.dynamics_world().getCollisionObjectArray();
  for (int i = 0; i < objects.size(); ++i) {
    const btCollisionObject* o = objects[i];
    if (o == exclude || !o->getBroadphaseHandle() || !o->getCollisionShape()) continue;
    const auto membership =
        static_cast<std::uint32_t>(o->getBroadphaseHandle()->m_collisionFilterGroup);
    if ((membership & groups) == 0) continue;
    shape_nearest(*o->getCollisionShape(), o->getWorldTransform(), p, best);
  }
  if (best.dist2 == std::numeric_limits<btScalar>::infinity()) return std::nullopt;
  return framework::Vec3{best.point.x(), best.point.y(), best.point.z()};
}

void debug_proximity_sensor(framework::Sys& sys) {
  const auto* overlay = sys.get_resource<ProximityOverlay>();
  if (!overlay || !overlay->enabled) return;
  auto* physics = sys.get_resource<physics::PhysicsContext>();
  auto* gizmos = sys.get_resource<gizmos::Gizmos>();
  if (!physics) return;
  const struct {
    std::uint32_t group;
    const common::Color& color;
  } categories[] = {
      {physics::group_bit(5), overlay->goal_color},
      {physics::group_bit(3), overlay->obstacle_color},
      {physics::group_bit(2), overlay->terrain_color},
      {physics::group_bit(4), overlay->vehicle_color},
  };
  for (const auto& c : categories) {
    sys.query<const camera::ActiveVehicle, const framework::Transform>().each(
        [&](framework::Entity e, const camera::ActiveVehicle&, const framework::Transform& t) {
          const auto hit =
              nearest_collider_point(*physics, t.translation, c.group, physics->body(e));
          if (hit && gizmos && gizmos->enabled) gizmos->line(t.translation, *hit, linear(c.color));
        });
  }
}

framework::Plugin proximity_overlay_plugin() {
  return {
      "proximity_overlay_plugin", [](framework::App& app) {
        framework::register_reflected<common::Color>(app.world(), false);
        framework::register_reflected<ProximityOverlay>(app.world(), true);
        app.world().init_resource<ProximityOverlay>();
        app.world().init_resource<gizmos::Gizmos>();
        app.add_systems(
            framework::kUpdate,
            framework::system("vastrel_sim::ui::editor::proximity_overlay::debug_proximity_sensor",
                              debug_proximity_sensor));
      }};
}

}  // namespace vastrel_sim::ui::editor::proximity_overlay
