#pragma once
// Triangle meshes as plain data: what the renderer uploads, glTF yields and picking tests.

#include <cstdint>
#include <mutex>
#include <expected>
#include <string>
#include <vector>

#include "platform/render/math.hpp"

namespace render {

struct MeshData {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;           // empty or one per position
  std::vector<Vec2> uvs;               // empty or one per position
  std::vector<Vec4> colors;            // empty or one per position, linear RGBA
  std::vector<std::uint32_t> indices;  // triangle list; empty draws positions in order

  std::size_t triangle_count() const {
    return (indices.empty() ? positions.size() : indices.size()) / 3;
  }
  // What its lists hold, in bytes.
  std::size_t byte_size() const {
    return positions.size() * sizeof(Vec3) + normals.size() * sizeof(Vec3) +
           uvs.size() * sizeof(Vec2) + colors.size() * sizeof(Vec4) +
           indices.size() * sizeof(std::uint32_t);
  }
  // Attribute counts agree, indices are in range and form whole triangles.
  std::expected<void, std::string> validate() const;
};

struct Aabb {
  Vec3 min{};
  Vec3 max{};
};
Aabb bounds(const MeshData& mesh);

// Decoded mesh bytes held (mesh files and glTF scenes alike), against a limit.
class HeldMeshes {
 public:
  explicit HeldMeshes(std::size_t limit) : limit_(limit) {}
  // Counts `bytes` for `what` (a file as errors name it), or says why not: the file, the
  // figure and the limit.
  std::expected<void, std::string> take(std::size_t bytes, const std::string& what);
  void give_back(std::size_t bytes);
  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t limit_;
};

// Decoded meshes a world may hold at once: two meshes at the per-file budget.
inline constexpr std::size_t kWorldMeshBytes = std::size_t{1536} << 20;
// The process's world.
HeldMeshes& world_meshes();

// A box centred on the origin with flat-shaded faces.
MeshData make_box(Vec3 half_extents);
// A plane through the origin facing +y, `half_x` by `half_z`.
MeshData make_plane(float half_x, float half_z);
// A UV sphere centred on the origin.
MeshData make_sphere(float radius, int sectors = 24, int stacks = 16);

}  // namespace render
