#include "platform/render/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace render {

std::expected<void, std::string> MeshData::validate() const {
  auto n = positions.size();
  if (!normals.empty() && normals.size() != n)
    return std::unexpected(fmt::format("mesh has {} normals for {} positions", normals.size(), n));
  if (!uvs.empty() && uvs.size() != n)
    return std::unexpected(fmt::format("mesh has {} UVs for {} positions", uvs.size(), n));
  if (!colors.empty() && colors.size() != n)
    return std::unexpected(fmt::format("mesh has {} colours for {} positions", colors.size(), n));
  if (indices.empty()) {
    if (n % 3 != 0) return std::unexpected(fmt::format("mesh has {} positions, not triangles", n));
    return {};
  }
  if (indices.size() % 3 != 0)
    return std::unexpected(fmt::format("mesh has {} indices, not triangles", indices.size()));
  for (auto i : indices)
    if (i >= n) return std::unexpected(fmt::format("mesh index {} out of range ({})", i, n));
  return {};
}

Aabb bounds(const MeshData& mesh) {
  if (mesh.positions.empty()) return {};
  float inf = std::numeric_limits<float>::infinity();
  Aabb b{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (auto p : mesh.positions) {
    b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
    b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
  }
  return b;
}

MeshData make_box(Vec3 h) {
  MeshData mesh;
  // Each face: its normal and two in-plane axes (u, v) with u x v = normal.
  struct Face {
    Vec3 n, u, v;
  };
  const Face faces[] = {
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
  };
  for (const auto& f : faces) {
    auto base = std::uint32_t(mesh.positions.size());
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (auto& c : corners) {
      Vec3 p = f.n + f.u * c[0] + f.v * c[1];
      mesh.positions.push_back({p.x * h.x, p.y * h.y, p.z * h.z});
      mesh.normals.push_back(f.n);
      mesh.uvs.push_back({(c[0] + 1) / 2, 1 - (c[1] + 1) / 2});
    }
    for (auto i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + i);
  }
  return mesh;
}

MeshData make_plane(float hx, float hz) {
  MeshData mesh;
  mesh.positions = {{-hx, 0, hz}, {hx, 0, hz}, {hx, 0, -hz}, {-hx, 0, -hz}};
  mesh.normals.assign(4, {0, 1, 0});
  mesh.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

MeshData make_sphere(float radius, int sectors, int stacks) {
  MeshData mesh;
  for (int i = 0; i <= stacks; ++i) {
    float phi = kPi * float(i) / float(stacks);
    for (int j = 0; j <= sectors; ++j) {
      float theta = 2 * kPi * float(j) / float(sectors);
      Vec3 n{std::sin(phi) * std::cos(theta), std::cos(phi), -std::sin(phi) * std::sin(theta)};
      mesh.positions.push_back(n * radius);
      mesh.normals.push_back(n);
      mesh.uvs.push_back({float(j) / float(sectors), float(i) / float(stacks)});
    }
  }
  auto row = std::uint32_t(sectors + 1);
  for (int i = 0; i < stacks; ++i)
    for (int j = 0; j < sectors; ++j) {
      std::uint32_t a = i * row + j, b = a + row;
      mesh.indices.insert(mesh.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  return mesh;
}

std::expected<void, std::string> HeldMeshes::take(std::size_t bytes, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ || held_ > limit_ - bytes)
    return std::unexpected(fmt::format(
        "{}: its decoded meshes of {} bytes would take the decoded meshes the world holds to {} "
        "bytes, above the budget of {} bytes",
        name, bytes, held_ + bytes, limit_));
  held_ += bytes;
  return {};
}

void HeldMeshes::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(held_, bytes);
}

std::size_t HeldMeshes::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

HeldMeshes& world_meshes() {
  static HeldMeshes held(kWorldMeshBytes);
  return held;
}

}  // namespace render
