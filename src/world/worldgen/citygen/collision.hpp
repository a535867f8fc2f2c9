#pragma once
// A small 2-D collision world for the city generator: discs, line segments and rotated
// rectangles with membership groups and user data, kept in an R-tree that is brought up to date
// with the colliders added since the last query. Queries: ray casts, overlaps, boundary
// projection and shape sweeps. Every shape is handled as a rounded convex polygon (points plus
// a radius), so all pairs go through one Minkowski-difference routine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace worldgen::citygen {

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
inline float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float length(Vec2 v);
// v / |v| when 1/|v| is finite and positive, (0, 0) otherwise.
Vec2 normalize_or_zero(Vec2 v);

struct Disc {
  Vec2 centre;
  float radius = 0;
};
struct Segment {
  Vec2 a, b;
};
// A rectangle centred on `centre`, its local x axis turned to (cos, sin).
struct Box {
  Vec2 centre;
  Vec2 half;
  float cos = 1, sin = 0;
};
using Shape = std::variant<Disc, Segment, Box>;

// The same shape moved to `centre` (a segment moves by its midpoint).
Shape shape_at(const Shape& shape, Vec2 centre);

using ColliderHandle = std::uint32_t;

struct UserData {
  std::uint64_t index = 0;
  std::uint64_t kind = 0;
};

struct Collider {
  Shape shape;
  std::uint32_t groups = 0;  // membership bits
  UserData user;
};

struct RayHit {
  ColliderHandle collider;
  float distance;
};

struct Projection {
  ColliderHandle collider;
  Vec2 point;
  bool inside;
};

class CollisionWorld {
 public:
  CollisionWorld();
  ~CollisionWorld();
  CollisionWorld(CollisionWorld&&) noexcept;
  CollisionWorld& operator=(CollisionWorld&&) noexcept;

  // Records the collider as pending; queries see it after the next `update`.
  ColliderHandle add(Collider collider);
  const Collider* get(ColliderHandle h) const;
  std::size_t size() const { return colliders_.size(); }
  std::size_t pending() const { return pending_.size(); }
  // Puts the pending colliders into the query structure.
  void update();

  // The nearest collider met by the ray from `origin` along unit `dir` within `max_distance`;
  // a ray starting inside a shape meets it at 0. `skip` leaves colliders out.
  std::optional<RayHit> cast_ray(Vec2 origin, Vec2 dir, float max_distance,
                                 const std::function<bool(ColliderHandle)>& skip) const;
  // Colliders of the filter's groups that touch or overlap `shape`.
  std::vector<ColliderHandle> intersecting(const Shape& shape, std::uint32_t filter) const;
  // The boundary point nearest to `p` over the colliders of the filter's groups.
  std::optional<Projection> project_point(Vec2 p, std::uint32_t filter) const;

 private:
  struct Tree;
  std::vector<Collider> colliders_;
  std::vector<ColliderHandle> pending_;
  std::unique_ptr<Tree> tree_;
};

// Distance at which `shape`, moved along unit `dir`, first touches `other`; 0 when they touch
// or overlap already; none when it never does.
std::optional<float> sweep(const Shape& shape, Vec2 dir, const Shape& other);
bool overlaps(const Shape& a, const Shape& b);

}  // namespace worldgen::citygen
