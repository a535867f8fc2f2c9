#include "platform/render/picking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace render {

std::optional<Ray> ray_from_cursor(const Camera& camera, float width, float height, Vec2 cursor) {
  if (width <= 0 || height <= 0 || cursor.x < 0 || cursor.y < 0 || cursor.x > width ||
      cursor.y > height)
    return std::nullopt;
  float x = cursor.x / width * 2 - 1, y = 1 - cursor.y / height * 2;
  Mat4 inverse = (camera.projection_matrix(width / height) * camera.view()).inverse();
  Vec3 near = inverse.transform_point({x, y, -1});
  Vec3 far = inverse.transform_point({x, y, 1});
  Vec3 direction = normalize(far - near);
  if (length(direction) == 0) return std::nullopt;
  // A perspective ray starts at the eye, so that distances are measured from the camera.
  if (std::holds_alternative<Perspective>(camera.projection))
    return Ray{camera.transform.translation_part(), direction};
  return Ray{near, direction};
}

std::optional<float> intersect_triangle(const Ray& ray, Vec3 a, Vec3 b, Vec3 c) {
  constexpr float kEpsilon = 1e-9f;
  Vec3 e1 = b - a, e2 = c - a;
  Vec3 p = cross(ray.direction, e2);
  float det = dot(e1, p);
  if (std::abs(det) < kEpsilon) return std::nullopt;  // parallel to the triangle
  float inv = 1.0f / det;
  Vec3 s = ray.origin - a;
  float u = dot(s, p) * inv;
  if (u < 0 || u > 1) return std::nullopt;
  Vec3 q = cross(s, e1);
  float v = dot(ray.direction, q) * inv;
  if (v < 0 || u + v > 1) return std::nullopt;
  float t = dot(e2, q) * inv;
  if (t < 0) return std::nullopt;
  return t;
}

std::optional<float> intersect_aabb(const Ray& ray, const Aabb& box) {
  float t0 = 0, t1 = std::numeric_limits<float>::infinity();
  const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float d[3] = {ray.direction.x, ray.direction.y, ray.direction.z};
  const float lo[3] = {box.min.x, box.min.y, box.min.z};
  const float hi[3] = {box.max.x, box.max.y, box.max.z};
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0) {
      if (o[i] < lo[i] || o[i] > hi[i]) return std::nullopt;
      continue;
    }
    float a = (lo[i] - o[i]) / d[i], b = (hi[i] - o[i]) / d[i];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1) return std::nullopt;
  }
  return t0;
}

std::optional<PickHit> pick(const Ray& ray, std::span<const PickTarget> targets) {
  std::optional<PickHit> best;
  for (const auto& target : targets) {
    if (!target.mesh || target.mesh->positions.empty()) continue;
    // Test in the mesh's own space; the direction keeps its length there so that hit points map
    // back exactly.
    Mat4 to_local = target.transform.inverse();
    Ray local{to_local.transform_point(ray.origin), to_local.transform_vector(ray.direction)};
    if (!intersect_aabb(local, bounds(*target.mesh))) continue;
    const auto& m = *target.mesh;
    std::size_t count = m.triangle_count();
    for (std::size_t t = 0; t < count; ++t) {
      std::size_t i0 = 3 * t, i1 = 3 * t + 1, i2 = 3 * t + 2;
      if (!m.indices.empty()) i0 = m.indices[i0], i1 = m.indices[i1], i2 = m.indices[i2];
      Vec3 a = m.positions[i0], b = m.positions[i1], c = m.positions[i2];
      auto hit = intersect_triangle(local, a, b, c);
      if (!hit) continue;
      Vec3 point = target.transform.transform_point(local.origin + local.direction * *hit);
      float distance = length(point - ray.origin);
      if (best && distance >= best->distance) continue;
      Vec3 normal =
          normalize(target.transform.inverse().transposed().transform_vector(cross(b - a, c - a)));
      if (dot(normal, ray.direction) > 0) normal = -normal;
      best = PickHit{target.id, distance, point, normal, t};
    }
  }
  return best;
}

}  // namespace render
