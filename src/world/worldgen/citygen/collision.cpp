#include "world/worldgen/citygen/collision.hpp"

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <limits>

namespace worldgen::citygen {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

float length(Vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

Vec2 normalize_or_zero(Vec2 v) {
  const float inv = 1.0f / length(v);
  if (std::isfinite(inv) && inv > 0.0f) return v * inv;
  return {0, 0};
}

Shape shape_at(const Shape& shape, Vec2 centre) {
  if (const auto* d = std::get_if<Disc>(&shape)) return Disc{centre, d->radius};
  if (const auto* b = std::get_if<Box>(&shape)) return Box{centre, b->half, b->cos, b->sin};
  const auto& s = std::get<Segment>(shape);
  const Vec2 mid = (s.a + s.b) * 0.5f;
  return Segment{s.a - mid + centre, s.b - mid + centre};
}

namespace {

struct D2 {
  double x = 0, y = 0;
};
D2 operator+(D2 a, D2 b) { return {a.x + b.x, a.y + b.y}; }
D2 operator-(D2 a, D2 b) { return {a.x - b.x, a.y - b.y}; }
D2 operator*(D2 a, double s) { return {a.x * s, a.y * s}; }
double dotd(D2 a, D2 b) { return a.x * b.x + a.y * b.y; }
double cross(D2 a, D2 b) { return a.x * b.y - a.y * b.x; }
double len(D2 a) { return std::sqrt(dotd(a, a)); }
D2 d2(Vec2 v) { return {v.x, v.y}; }

// A convex polygon (counter-clockwise; 1 or 2 points when degenerate) grown by a radius.
struct Rounded {
  std::vector<D2> pts;
  double radius = 0;
};

std::vector<D2> box_corners(const Box& b) {
  const D2 c = d2(b.centre), ax{b.cos, b.sin}, ay{-double(b.sin), double(b.cos)};
  const double hx = b.half.x, hy = b.half.y;
  return {c - ax * hx - ay * hy, c + ax * hx - ay * hy, c + ax * hx + ay * hy,
          c - ax * hx + ay * hy};
}

Rounded rounded(const Shape& s) {
  if (const auto* d = std::get_if<Disc>(&s)) return {{d2(d->centre)}, double(d->radius)};
  if (const auto* g = std::get_if<Segment>(&s)) return {{d2(g->a), d2(g->b)}, 0.0};
  return {box_corners(std::get<Box>(s)), 0.0};
}

// Andrew's monotone chain; collinear input gives its two extreme points.
std::vector<D2> hull(std::vector<D2> p) {
  std::sort(p.begin(), p.end(), [](D2 a, D2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end(), [](D2 a, D2 b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return p;
  std::vector<D2> h(2 * p.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 1] - h[k - 2], p[i] - h[k - 2]) <= 0) --k;
    h[k++] = p[i];
  }
  for (std::size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(h[k - 1] - h[k - 2], p[i] - h[k - 2]) <= 0) --k;
    h[k++] = p[i];
  }
  h.resize(k - 1);
  return h;
}

// The rounded shape of positions t at which `a` moved by t touches `b`.
Rounded difference(const Shape& a, const Shape& b) {
  const Rounded ra = rounded(a), rb = rounded(b);
  std::vector<D2> pts;
  for (const D2 q : rb.pts)
    for (const D2 p : ra.pts) pts.push_back(q - p);
  return {hull(std::move(pts)), ra.radius + rb.radius};
}

double segment_distance(D2 p, D2 a, D2 b) {
  const D2 ab = b - a;
  const double l2 = dotd(ab, ab);
  const double t = l2 > 0 ? std::clamp(dotd(p - a, ab) / l2, 0.0, 1.0) : 0.0;
  return len(p - (a + ab * t));
}

double polygon_distance(D2 p, const std::vector<D2>& h) {
  if (h.size() == 1) return len(p - h[0]);
  if (h.size() == 2) return segment_distance(p, h[0], h[1]);
  bool inside = true;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < h.size(); ++i) {
    const D2 a = h[i], b = h[(i + 1) % h.size()];
    if (cross(b - a, p - a) < 0) inside = false;
    best = std::min(best, segment_distance(p, a, b));
  }
  return inside ? 0.0 : best;
}

constexpr double kTouch = 1e-9;

// First t >= 0 at which the ray from the origin along `dir` meets the rounded shape.
std::optional<double> ray_rounded(const Rounded& r, D2 dir) {
  if (r.pts.empty()) return std::nullopt;
  if (polygon_distance({0, 0}, r.pts) <= r.radius + kTouch) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  const auto consider = [&](double t) {
    if (t >= 0 && t < best) best = t;
  };
  // Vertex circles.
  for (const D2 v : r.pts) {
    const double b = dotd(v, dir), c = dotd(v, v) - r.radius * r.radius;
    const double disc = b * b - c;
    if (disc >= 0) consider(b - std::sqrt(disc));
  }
  // Edges pushed outwards by the radius (both sides of a lone segment).
  const std::size_t n = r.pts.size();
  if (n >= 2) {
    const std::size_t edges = n == 2 ? 2 : n;
    for (std::size_t i = 0; i < edges; ++i) {
      const D2 p = r.pts[i % n], q = r.pts[(i + 1) % n];
      const D2 e = q - p;
      const double l = len(e);
      if (l <= 0) continue;
      const D2 normal{e.y / l, -e.x / l};
      const D2 a = p + normal * r.radius;
      const double denom = cross(dir, e);
      if (std::abs(denom) < 1e-15) {
        // Along the edge's line: it can only meet the edge's ends.
        if (std::abs(cross(dir, a)) <= 1e-9) {
          consider(dotd(a, dir));
          consider(dotd(a + e, dir));
        }
        continue;
      }
      const double t = cross(a, e) / denom;
      const double s = cross(a, dir) / denom;
      if (s >= 0 && s <= 1) consider(t);
    }
  }
  if (!std::isfinite(best)) return std::nullopt;
  return best;
}

using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Aabb = bg::model::box<Point>;
using Entry = std::pair<Aabb, ColliderHandle>;

Aabb aabb(const Shape& s) {
  const Rounded r = rounded(s);
  double x0 = r.pts[0].x, x1 = x0, y0 = r.pts[0].y, y1 = y0;
  for (const D2 p : r.pts) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return {Point(x0 - r.radius, y0 - r.radius), Point(x1 + r.radius, y1 + r.radius)};
}

// The boundary point of `s` nearest to `p`, and whether `p` lies inside.
std::pair<D2, bool> boundary_projection(const Shape& s, D2 p) {
  if (const auto* d = std::get_if<Disc>(&s)) {
    const D2 c = d2(d->centre), v = p - c;
    const double l = len(v);
    const D2 u = l > 0 ? v * (1.0 / l) : D2{1, 0};
    return {c + u * d->radius, l < d->radius};
  }
  if (const auto* g = std::get_if<Segment>(&s)) {
    const D2 a = d2(g->a), ab = d2(g->b) - a;
    const double l2 = dotd(ab, ab);
    const double t = l2 > 0 ? std::clamp(dotd(p - a, ab) / l2, 0.0, 1.0) : 0.0;
    return {a + ab * t, false};
  }
  const auto& b = std::get<Box>(s);
  const D2 c = d2(b.centre), ax{b.cos, b.sin}, ay{-double(b.sin), double(b.cos)};
  const D2 v = p - c;
  double qx = dotd(v, ax), qy = dotd(v, ay);
  const double hx = b.half.x, hy = b.half.y;
  const bool inside = std::abs(qx) < hx && std::abs(qy) < hy;
  if (inside) {
    if (hx - std::abs(qx) < hy - std::abs(qy))
      qx = std::copysign(hx, qx);
    else
      qy = std::copysign(hy, qy);
  } else {
    qx = std::clamp(qx, -hx, hx);
    qy = std::clamp(qy, -hy, hy);
  }
  return {c + ax * qx + ay * qy, inside};
}

}  // namespace

std::optional<float> sweep(const Shape& shape, Vec2 dir, const Shape& other) {
  const auto t = ray_rounded(difference(shape, other), d2(dir));
  if (!t) return std::nullopt;
  return float(*t);
}

bool overlaps(const Shape& a, const Shape& b) {
  const Rounded r = difference(a, b);
  return polygon_distance({0, 0}, r.pts) <= r.radius + kTouch;
}

struct CollisionWorld::Tree {
  bgi::rtree<Entry, bgi::rstar<16>> tree;
};

CollisionWorld::CollisionWorld() : tree_(std::make_unique<Tree>()) {}
CollisionWorld::~CollisionWorld() = default;
CollisionWorld::CollisionWorld(CollisionWorld&&) noexcept = default;
CollisionWorld& CollisionWorld::operator=(CollisionWorld&&) noexcept = default;

ColliderHandle CollisionWorld::add(Collider collider) {
  const auto h = static_cast<ColliderHandle>(colliders_.size());
  colliders_.push_back(std::move(collider));
  pending_.push_back(h);
  return h;
}

const Collider* CollisionWorld::get(ColliderHandle h) const {
  return h < colliders_.size() ? &colliders_[h] : nullptr;
}

void CollisionWorld::update() {
  if (pending_.empty()) return;
  std::vector<Entry> entries;
  entries.reserve(pending_.size());
  for (const ColliderHandle h : pending_) entries.emplace_back(aabb(colliders_[h].shape), h);
  tree_->tree.insert(entries.begin(), entries.end());
  pending_.clear();
}

std::optional<RayHit> CollisionWorld::cast_ray(
    Vec2 origin, Vec2 dir, float max_distance,
    const std::function<bool(ColliderHandle)>& skip) const {
  const D2 o = d2(origin), d = d2(dir), e = o + d * double(max_distance);
  const Aabb query(Point(std::min(o.x, e.x), std::min(o.y, e.y)),
                   Point(std::max(o.x, e.x), std::max(o.y, e.y)));
  std::optional<RayHit> best;
  for (auto it = tree_->tree.qbegin(bgi::intersects(query)); it != tree_->tree.qend(); ++it) {
    const ColliderHandle h = it->second;
    if (skip && skip(h)) continue;
    Rounded r = rounded(colliders_[h].shape);
    for (D2& p : r.pts) p = p - o;
    const auto t = ray_rounded(r, d);
    if (!t || *t > max_distance) continue;
    if (!best || *t < best->distance || (*t == best->distance && h < best->collider))
      best = RayHit{h, float(*t)};
  }
  return best;
}

std::vector<ColliderHandle> CollisionWorld::intersecting(const Shape& shape,
                                                         std::uint32_t filter) const {
  std::vector<ColliderHandle> out;
  for (auto it = tree_->tree.qbegin(bgi::intersects(aabb(shape))); it != tree_->tree.qend(); ++it) {
    const Collider& c = colliders_[it->second];
    if ((c.groups & filter) && overlaps(shape, c.shape)) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Projection> CollisionWorld::project_point(Vec2 p, std::uint32_t filter) const {
  if (tree_->tree.empty()) return std::nullopt;
  const Aabb all = tree_->tree.bounds();
  // Growing squares around p: a boundary within r of p has its box within the square too, so
  // the best found is final once it lies within r.
  for (double r = 16.0;; r *= 4.0) {
    const Aabb square(Point(p.x - r, p.y - r), Point(p.x + r, p.y + r));
    std::optional<Projection> best;
    double best_distance = std::numeric_limits<double>::infinity();
    for (auto it = tree_->tree.qbegin(bgi::intersects(square)); it != tree_->tree.qend(); ++it) {
      const Collider& c = colliders_[it->second];
      if (!(c.groups & filter)) continue;
      const auto [point, inside] = boundary_projection(c.shape, d2(p));
      const double dist = len(point - d2(p));
      if (dist < best_distance || (dist == best_distance && best && it->second < best->collider)) {
        best_distance = dist;
        best = Projection{it->second, {float(point.x), float(point.y)}, inside};
      }
    }
    if (best_distance <= r || bg::covered_by(all, square) || !std::isfinite(r)) return best;
  }
}

}  // namespace worldgen::citygen
