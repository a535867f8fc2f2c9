#pragma once
// Picking on the CPU: a ray from the active camera through the cursor, tested against meshes
// triangle by triangle (after a bounding-box test).

#include <cstdint>
#include <optional>
#include <span>

#include "platform/render/mesh.hpp"
#include "platform/render/scene.hpp"

namespace render {

struct Ray {
  Vec3 origin;
  Vec3 direction;  // unit length
};

// The ray through a cursor position in pixels (origin at the top left) of a viewport of the
// given size; none when the cursor is outside it.
std::optional<Ray> ray_from_cursor(const Camera& camera, float viewport_width,
                                   float viewport_height, Vec2 cursor);

// Distance along the ray to a triangle, either side facing.
std::optional<float> intersect_triangle(const Ray& ray, Vec3 a, Vec3 b, Vec3 c);
// Distance along the ray to where it enters the box (0 when it starts inside).
std::optional<float> intersect_aabb(const Ray& ray, const Aabb& box);

struct PickTarget {
  const MeshData* mesh = nullptr;
  Mat4 transform;  // world from mesh
  std::uint64_t id = 0;
};

struct PickHit {
  std::uint64_t id = 0;
  float distance = 0;  // world units along the ray
  Vec3 point;          // world position of the hit
  Vec3 normal;         // world normal of the hit triangle, facing the ray
  std::size_t triangle = 0;
};

// The nearest hit among the targets.
std::optional<PickHit> pick(const Ray& ray, std::span<const PickTarget> targets);

}  // namespace render
