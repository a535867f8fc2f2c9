#pragma once
// Triangle meshes as plain data: what the renderer uploads, glTF yields and picking tests.

#include <cstdint>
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
  // Attribute counts agree, indices are in range and form whole triangles.
  std::expected<void, std::string> validate() const;
};

struct Aabb {
  Vec3 min{};
  Vec3 max{};
};
Aabb bounds(const MeshData& mesh);

// A box centred on the origin with flat-shaded faces.
MeshData make_box(Vec3 half_extents);
// A plane through the origin facing +y, `half_x` by `half_z`.
MeshData make_plane(float half_x, float half_z);
// A UV sphere centred on the origin.
MeshData make_sphere(float radius, int sectors = 24, int stacks = 16);

}  // namespace render
