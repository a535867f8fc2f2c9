#include "platform/physics/shape_tests.hpp"

#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <LinearMath/btConvexHullComputer.h>
#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <limits>
#include <vector>

namespace physics::shape_tests {

btVector3 closest_on_triangle(const btVector3& p, const btVector3& a, const btVector3& b,
                              const btVector3& c) {
  const btVector3 ab = b - a, ac = c - a, ap = p - a;
  const float d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const btVector3 bp = p - b;
  const float d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  const btVector3 cp = p - c;
  const float d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
    return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const float denom = 1.0f / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A convex hull as faces with outward planes (n . x <= offset inside).
struct Face {
  btVector3 normal;
  float offset = 0;
  std::vector<btVector3> vertices;
};
struct Polyhedron {
  std::vector<Face> faces;
};

Polyhedron polyhedron_of(const btConvexHullShape& shape) {
  btConvexHullComputer computer;
  const btVector3* points = shape.getUnscaledPoints();
  std::vector<btVector3> scaled(points, points + shape.getNumPoints());
  for (auto& v : scaled) v *= shape.getLocalScaling();
  Polyhedron out;
  if (scaled.size() < 4) return out;
  computer.compute(&scaled[0].x(), sizeof(btVector3), static_cast<int>(scaled.size()), 0, 0);
  if (computer.vertices.size() < 4) return out;
  btVector3 centre(0, 0, 0);
  for (int i = 0; i < computer.vertices.size(); ++i) centre += computer.vertices[i];
  centre /= static_cast<float>(computer.vertices.size());
  for (int i = 0; i < computer.faces.size(); ++i) {
    Face f;
    const btConvexHullComputer::Edge* first = &computer.edges[computer.faces[i]];
    const btConvexHullComputer::Edge* e = first;
    do {
      f.vertices.push_back(computer.vertices[e->getSourceVertex()]);
      e = e->getNextEdgeOfFace();
    } while (e != first && f.vertices.size() < 1024);
    if (f.vertices.size() < 3) continue;
    btVector3 n(0, 0, 0);
    // Newell's normal, robust for any planar polygon.
    for (std::size_t k = 0; k < f.vertices.size(); ++k) {
      const btVector3& a = f.vertices[k];
      const btVector3& b = f.vertices[(k + 1) % f.vertices.size()];
      n += btVector3((a.y() - b.y()) * (a.z() + b.z()), (a.z() - b.z()) * (a.x() + b.x()),
                     (a.x() - b.x()) * (a.y() + b.y()));
    }
    if (n.length2() == 0) continue;
    n.normalize();
    if (n.dot(f.vertices[0] - centre) < 0) n = -n;
    f.normal = n;
    f.offset = n.dot(f.vertices[0]);
    out.faces.push_back(std::move(f));
  }
  return out;
}

// Projection in the shape's own frame, with the signed distance (negative inside).
struct Local {
  btVector3 point;
  bool inside = false;
  float distance = kInf;
};

std::optional<Local> project_local(const btCollisionShape& shape, const btVector3& p) {
  switch (shape.getShapeType()) {
    case BOX_SHAPE_PROXYTYPE: {
      const btVector3 h = static_cast<const btBoxShape&>(shape).getHalfExtentsWithMargin();
      btVector3 q = p;
      bool inside = true;
      for (int i = 0; i < 3; ++i) {
        if (q[i] < -h[i]) q[i] = -h[i], inside = false;
        if (q[i] > h[i]) q[i] = h[i], inside = false;
      }
      if (!inside) return Local{q, false, (p - q).length()};
      // Inside: the nearest face.
      int axis = 0;
      float depth = kInf;
      for (int i = 0; i < 3; ++i) {
        const float d = h[i] - std::abs(p[i]);
        if (d < depth) depth = d, axis = i;
      }
      q[axis] = p[axis] < 0 ? -h[axis] : h[axis];
      return Local{q, true, -depth};
    }
    case SPHERE_SHAPE_PROXYTYPE: {
      const float r = static_cast<const btSphereShape&>(shape).getRadius();
      const float len = p.length();
      const btVector3 dir = len > 0 ? p / len : btVector3(1, 0, 0);
      return Local{dir * r, len <= r, len - r};
    }
    case STATIC_PLANE_PROXYTYPE: {
      const auto& plane = static_cast<const btStaticPlaneShape&>(shape);
      const btVector3 n = plane.getPlaneNormal();
      const float s = n.dot(p) - plane.getPlaneConstant();
      return Local{p - n * s, s <= 0, s};
    }
    case TRIANGLE_MESH_SHAPE_PROXYTYPE: {
      struct Nearest : btTriangleCallback {
        btVector3 p;
        btVector3 best;
        float best_d2 = kInf;
        void processTriangle(btVector3* t, int, int) override {
          const btVector3 q = closest_on_triangle(p, t[0], t[1], t[2]);
          const float d2 = (q - p).length2();
          if (d2 < best_d2) best_d2 = d2, best = q;
        }
      } nearest;
      nearest.p = p;
      btVector3 lo, hi;
      shape.getAabb(btTransform::getIdentity(), lo, hi);
      // A flat mesh has a flat box, which the tree's quantised walk may miss.
      const btVector3 pad(1, 1, 1);
      static_cast<const btConcaveShape&>(shape).processAllTriangles(&nearest, lo - pad, hi + pad);
      if (!std::isfinite(nearest.best_d2)) return std::nullopt;
      return Local{nearest.best, false, std::sqrt(nearest.best_d2)};
    }
    case COMPOUND_SHAPE_PROXYTYPE: {
      // A vehicle's body or a robot's link: the nearest of its parts.
      const auto& compound = static_cast<const btCompoundShape&>(shape);
      std::optional<Local> best;
      for (int i = 0; i < compound.getNumChildShapes(); ++i) {
        const btTransform& at = compound.getChildTransform(i);
        auto part = project_local(*compound.getChildShape(i), at.invXform(p));
        if (!part) continue;
        part->point = at(part->point);
        if (!best || part->distance < best->distance) best = part;
      }
      return best;
    }
    default:
      break;
  }
  if (shape.getShapeType() == CONVEX_HULL_SHAPE_PROXYTYPE) {
    const Polyhedron hull = polyhedron_of(static_cast<const btConvexHullShape&>(shape));
    if (hull.faces.empty()) return std::nullopt;
    float depth = kInf;  // inside: distance to the nearest face plane
    const Face* nearest_face = nullptr;
    bool inside = true;
    for (const Face& f : hull.faces) {
      const float s = f.normal.dot(p) - f.offset;
      if (s > 0) inside = false;
      if (-s < depth) depth = -s, nearest_face = &f;
    }
    if (inside) return Local{p + nearest_face->normal * depth, true, -depth};
    Local best;
    for (const Face& f : hull.faces) {
      for (std::size_t i = 1; i + 1 < f.vertices.size(); ++i) {
        const btVector3 q = closest_on_triangle(p, f.vertices[0], f.vertices[i], f.vertices[i + 1]);
        const float d = (q - p).length();
        if (d < best.distance) best = Local{q, false, d};
      }
    }
    return best;
  }
  if (shape.isConvex()) {
    // Without margin: the margin is a contact tolerance, not part of the shape.
    btGjkEpaSolver2::sResults r;
    const auto& convex = static_cast<const btConvexShape&>(shape);
    const float d = btGjkEpaSolver2::SignedDistance(p, 0, &convex, btTransform::getIdentity(), r);
    if (r.status != btGjkEpaSolver2::sResults::Separated &&
        r.status != btGjkEpaSolver2::sResults::Penetrating)
      return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return Local{r.witnesses[0], d <= 0, d};
  }
  return std::nullopt;
}

}  // namespace

bool contains(const btCollisionObject& o, const btVector3& point) {
  const btTransform& t = o.getWorldTransform();
  const auto local = project_local(*o.getCollisionShape(), t.invXform(point));
  return local && local->inside;
}

bool intersects_ball(const btCollisionObject& o, const btVector3& center, float radius) {
  const btTransform& t = o.getWorldTransform();
  const auto local = project_local(*o.getCollisionShape(), t.invXform(center));
  return local && local->distance <= radius;
}

std::optional<Projection> project(const btCollisionObject& o, const btVector3& point, bool solid) {
  return project_shape(*o.getCollisionShape(), o.getWorldTransform(), point, solid);
}

std::optional<Projection> project_shape(const btCollisionShape& shape, const btTransform& pose,
                                        const btVector3& point, bool solid) {
  const auto local = project_local(shape, pose.invXform(point));
  if (!local) return std::nullopt;
  if (local->inside && solid) return Projection{point, true};
  return Projection{pose(local->point), local->inside};
}

namespace {

// Entry and exit of a ray through a box of half sizes h (local frame), with the faces' normals.
std::optional<RayHit> ray_box(const btVector3& h, const btVector3& o, const btVector3& d,
                              float max_toi, bool solid) {
  float t0 = -kInf, t1 = kInf;
  int in_axis = -1, out_axis = -1;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0) {
      if (o[i] < -h[i] || o[i] > h[i]) return std::nullopt;
      continue;
    }
    float a = (-h[i] - o[i]) / d[i], b = (h[i] - o[i]) / d[i];
    if (a > b) std::swap(a, b);
    if (a > t0) t0 = a, in_axis = i;
    if (b < t1) t1 = b, out_axis = i;
  }
  if (t0 > t1 || t1 < 0) return std::nullopt;
  if (t0 >= 0) {
    if (t0 > max_toi || in_axis < 0) return std::nullopt;
    btVector3 n(0, 0, 0);
    n[in_axis] = d[in_axis] > 0 ? -1 : 1;
    return RayHit{t0, n};
  }
  if (solid) return RayHit{0, btVector3(0, 0, 0)};
  if (t1 > max_toi || out_axis < 0) return std::nullopt;
  btVector3 n(0, 0, 0);
  n[out_axis] = d[out_axis] > 0 ? 1 : -1;
  return RayHit{t1, n};
}

// The same clipping against the planes of a convex polyhedron.
std::optional<RayHit> ray_hull(const Polyhedron& hull, const btVector3& o, const btVector3& d,
                               float max_toi, bool solid) {
  if (hull.faces.empty()) return std::nullopt;
  float t0 = -kInf, t1 = kInf;
  const Face *in_face = nullptr, *out_face = nullptr;
  for (const Face& f : hull.faces) {
    const float denom = f.normal.dot(d);
    const float room = f.offset - f.normal.dot(o);
    if (denom == 0) {
      if (room < 0) return std::nullopt;
      continue;
    }
    const float t = room / denom;
    if (denom < 0) {
      if (t > t0) t0 = t, in_face = &f;
    } else if (t < t1) {
      t1 = t, out_face = &f;
    }
  }
  if (t0 > t1 || t1 < 0) return std::nullopt;
  if (t0 >= 0) {
    if (t0 > max_toi || !in_face) return std::nullopt;
    return RayHit{t0, in_face->normal};
  }
  if (solid) return RayHit{0, btVector3(0, 0, 0)};
  if (t1 > max_toi || !out_face) return std::nullopt;
  return RayHit{t1, out_face->normal};
}

std::optional<RayHit> ray_ball(float r, const btVector3& o, const btVector3& d, float max_toi,
                               bool solid) {
  const float a = d.length2();
  const float b = o.dot(d);
  const float c = o.length2() - r * r;
  if (c <= 0 && solid) return RayHit{0, btVector3(0, 0, 0)};
  if (a == 0) return std::nullopt;
  const float disc = b * b - a * c;
  if (disc < 0) return std::nullopt;
  const float root = std::sqrt(disc);
  const float t = c <= 0 ? (-b + root) / a : (-b - root) / a;
  if (t < 0 || t > max_toi) return std::nullopt;
  return RayHit{t, (o + d * t) / r};
}

}  // namespace

std::optional<RayHit> cast_ray(const btCollisionObject& o, const btVector3& origin,
                               const btVector3& dir, float max_toi, bool solid) {
  const btTransform& t = o.getWorldTransform();
  const btCollisionShape& shape = *o.getCollisionShape();
  const btVector3 lo = t.invXform(origin);
  const btVector3 ld = t.getBasis().transpose() * dir;
  std::optional<RayHit> hit;
  switch (shape.getShapeType()) {
    case BOX_SHAPE_PROXYTYPE:
      hit = ray_box(static_cast<const btBoxShape&>(shape).getHalfExtentsWithMargin(), lo, ld,
                    max_toi, solid);
      break;
    case SPHERE_SHAPE_PROXYTYPE:
      hit = ray_ball(static_cast<const btSphereShape&>(shape).getRadius(), lo, ld, max_toi, solid);
      break;
    case CONVEX_HULL_SHAPE_PROXYTYPE:
      hit = ray_hull(polyhedron_of(static_cast<const btConvexHullShape&>(shape)), lo, ld, max_toi,
                     solid);
      break;
    case STATIC_PLANE_PROXYTYPE: {
      const auto& plane = static_cast<const btStaticPlaneShape&>(shape);
      const btVector3 n = plane.getPlaneNormal();
      const float s = n.dot(lo) - plane.getPlaneConstant();
      const float dn = n.dot(ld);
      if (s <= 0 && solid) {
        hit = RayHit{0, btVector3(0, 0, 0)};
      } else if ((s > 0 && dn < 0) || (s <= 0 && dn > 0)) {
        const float toi = -s / dn;
        if (toi <= max_toi) hit = RayHit{toi, n};
      }
      break;
    }
    default: {
      if (solid && contains(o, origin)) return RayHit{0, btVector3(0, 0, 0)};
      const float len = dir.length();
      if (len == 0 || !std::isfinite(max_toi * len)) return std::nullopt;
      const btVector3 to = origin + dir * max_toi;
      btCollisionWorld::ClosestRayResultCallback cb(origin, to);
      btTransform from_t, to_t;
      from_t.setIdentity();
      from_t.setOrigin(origin);
      to_t.setIdentity();
      to_t.setOrigin(to);
      btCollisionWorld::rayTestSingle(from_t, to_t, const_cast<btCollisionObject*>(&o), &shape, t,
                                      cb);
      if (!cb.hasHit()) return std::nullopt;
      return RayHit{cb.m_closestHitFraction * max_toi, cb.m_hitNormalWorld.normalized()};
    }
  }
  if (hit) hit->normal = t.getBasis() * hit->normal;
  return hit;
}

}  // namespace physics::shape_tests
