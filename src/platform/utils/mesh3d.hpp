#pragma once
// Meshes and materials of entities as plain data. Assets are shared by pointer: an entity holds
// its mesh and material, and they are released once no entity holds them. Textures are named by
// asset path (whoever draws the world loads them) or carry their decoded pixels.

#include <memory>
#include <string>
#include <vector>

#include "framework/math.hpp"
#include "platform/render/image.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/scene.hpp"

namespace utils {

struct Mesh3d {
  std::shared_ptr<render::MeshData> mesh;
};

struct TextureRequest {
  std::string path;  // below the asset folder; for an image given below, only its name in logs
  render::TextureSettings settings;
  // Pixels already decoded (an image inside a glTF file or named by one); uploaded once for
  // every request that shares the pointer.
  std::shared_ptr<const render::Image> image;
};

// A material with its textures by path: for a standard material the first one is the base
// colour texture; for a custom material they are bound in order.
struct MaterialAsset {
  render::Material material;
  std::vector<TextureRequest> textures;
};

struct MeshMaterial3d {
  std::shared_ptr<const MaterialAsset> material;
};

// Vertex normals as the sums of the (unnormalised) face normals of each vertex's triangles, so
// larger faces weigh more.
inline void sum_face_normals(render::MeshData& m) {
  m.normals.assign(m.positions.size(), {0, 0, 0});
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    const auto a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
    const auto n = render::cross(m.positions[b] - m.positions[a], m.positions[c] - m.positions[a]);
    m.normals[a] = m.normals[a] + n;
    m.normals[b] = m.normals[b] + n;
    m.normals[c] = m.normals[c] + n;
  }
}

// Mesh positions in the framework's vector type (for colliders).
inline std::vector<framework::Vec3> framework_points(const std::vector<render::Vec3>& points) {
  std::vector<framework::Vec3> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.x, p.y, p.z});
  return out;
}

}  // namespace utils
