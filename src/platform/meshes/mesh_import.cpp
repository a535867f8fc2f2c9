#include "platform/meshes/mesh_import.hpp"

#include <LinearMath/btConvexHullComputer.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>

#include <algorithm>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "framework/log.hpp"
#include "platform/render/asset_path.hpp"

namespace meshes {

namespace fs = std::filesystem;
using framework::Vec3;

namespace {

const char* kLog = "meshes::mesh_import";

// The reader's errors name the path it opened; the user knows the file by its asset name.
std::string named(std::string why, const fs::path& file, const std::string& name) {
  if (const auto at = why.find(file.string()); at != std::string::npos)
    why.replace(at, file.string().size(), name);
  return why;
}

// A file the importer asked for, served from memory.
class BufferStream : public Assimp::IOStream {
 public:
  explicit BufferStream(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::size_t Read(void* out, std::size_t size, std::size_t count) override {
    if (size == 0 || count == 0) return 0;
    const std::size_t n = std::min(count, (data_->size() - pos_) / size);
    std::memcpy(out, data_->data() + pos_, n * size);
    pos_ += n * size;
    return n;
  }
  std::size_t Write(const void*, std::size_t, std::size_t) override { return 0; }
  aiReturn Seek(std::size_t offset, aiOrigin origin) override {
    const std::size_t size = data_->size();
    const std::size_t base = origin == aiOrigin_CUR ? pos_ : origin == aiOrigin_END ? size : 0;
    if (origin == aiOrigin_END ? offset > size : offset > size - base) return aiReturn_FAILURE;
    pos_ = origin == aiOrigin_END ? size - offset : base + offset;
    return aiReturn_SUCCESS;
  }
  std::size_t Tell() const override { return pos_; }
  std::size_t FileSize() const override { return data_->size(); }
  void Flush() override {}

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

// Every file the importer opens goes through the asset folder's confinement and the input file
// checks: a `mtllib ../../x.mtl` or a named pipe is refused like any other path. The mesh file
// itself is served from the bytes that were checked, so it cannot change in between; an OBJ's
// material libraries are checked against the material budget when opened.
class ConfinedFiles : public Assimp::IOSystem {
 public:
  ConfinedFiles(fs::path root, fs::path main, std::shared_ptr<const std::string> bytes,
                const MeshBudget& budget)
      : root_(std::move(root)), main_(std::move(main)), bytes_(std::move(bytes)), budget_(budget) {}
  bool Exists(const char* file) const override {
    if (file == main_.string()) return true;
    auto path = render::resolve_asset_path(root_, file);
    return path && render::check_input_file(*path, budget_.file_bytes, "mesh file").has_value();
  }
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')) return nullptr;
    if (file == main_.string()) return new BufferStream(bytes_);
    auto path = render::resolve_asset_path(root_, file);
    if (!path) {
      framework::logger(kLog)->warn("mesh importer: {}", path.error());
      return nullptr;
    }
    auto text = render::read_input_file(*path, budget_.file_bytes, "mesh file");
    if (!text) {
      framework::logger(kLog)->warn("mesh importer: {}",
                                    named(text.error(), *path, asset_name(root_, *path)));
      return nullptr;
    }
    // The only other files the formats read are an OBJ's material libraries.
    auto materials = check_material_library(*text, materials_, budget_);
    if (!materials) {
      if (refusal.empty())
        refusal = "material library '" + asset_name(root_, *path) + "': " + materials.error();
      return nullptr;
    }
    materials_ += *materials;
    return new BufferStream(std::make_shared<const std::string>(std::move(*text)));
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }

  std::string refusal;  // why a file the mesh needs was not served

 private:
  fs::path root_, main_;
  std::shared_ptr<const std::string> bytes_;
  MeshBudget budget_;
  std::size_t materials_ = 0;
};

// The importer's result before any post-processing: every index within its mesh, every node's
// meshes within the scene, nodes neither too many nor too deep (walked with a stack of our own).
std::expected<bool, std::string> check_scene(const aiScene& scene, const MeshBudget& b) {
  bool polygons = false;
  if (scene.mNumMeshes > b.parts)
    return std::unexpected(
        fmt::format("{} meshes, above the budget of {} meshes", scene.mNumMeshes, b.parts));
  if (scene.mNumMaterials > b.materials)
    return std::unexpected(fmt::format("{} materials, above the budget of {} materials",
                                       scene.mNumMaterials, b.materials));
  if (scene.mNumMeshes > 0 && !scene.mMeshes) return std::unexpected(std::string("no mesh list"));
  std::size_t triangles = 0;
  for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
    const aiMesh* m = scene.mMeshes[i];
    if (!m || (m->mNumVertices > 0 && !m->mVertices) || (m->mNumFaces > 0 && !m->mFaces))
      return std::unexpected(fmt::format("mesh {} is incomplete", i));
    if (m->mNumVertices > b.vertices)
      return std::unexpected(
          fmt::format("{} vertices, above the budget of {} vertices", m->mNumVertices, b.vertices));
    for (unsigned f = 0; f < m->mNumFaces; ++f) {
      const aiFace& face = m->mFaces[f];
      if (face.mNumIndices > 0 && !face.mIndices)
        return std::unexpected(fmt::format("mesh {} face {} is incomplete", i, f));
      if (face.mNumIndices > b.polygon_corners)
        return std::unexpected(
            fmt::format("a polygon of {} corners, above the budget of {} corners", face.mNumIndices,
                        b.polygon_corners));
      for (unsigned k = 0; k < face.mNumIndices; ++k)
        if (face.mIndices[k] >= m->mNumVertices)
          return std::unexpected(fmt::format("mesh {} face {} names vertex {} of {}", i, f,
                                             face.mIndices[k], m->mNumVertices));
      if (face.mNumIndices > 3) polygons = true;
      if (face.mNumIndices >= 3) triangles += face.mNumIndices - 2;
    }
    if (triangles > b.triangles)
      return std::unexpected(
          fmt::format("{} triangles, above the budget of {} triangles", triangles, b.triangles));
  }
  std::size_t nodes = 0;
  std::vector<std::pair<const aiNode*, std::size_t>> stack{{scene.mRootNode, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node) return std::unexpected(std::string("a node is missing"));
    if (depth > b.depth + 1)
      return std::unexpected(fmt::format(
          "nodes nested more than {} deep, above the budget of {} levels", b.depth, b.depth));
    if (++nodes > b.nodes)
      return std::unexpected(
          fmt::format("more than {} nodes, above the budget of {} nodes", b.nodes, b.nodes));
    for (unsigned i = 0; i < node->mNumMeshes; ++i)
      if (node->mMeshes[i] >= scene.mNumMeshes)
        return std::unexpected(
            fmt::format("a node names mesh {} of {}", node->mMeshes[i], scene.mNumMeshes));
    if (node->mNumChildren > 0 && !node->mChildren)
      return std::unexpected(std::string("a node is missing"));
    for (unsigned c = 0; c < node->mNumChildren; ++c)
      stack.emplace_back(node->mChildren[c], depth + 1);
  }
  return polygons;
}

// Every mesh of the scene in its node's frame; nodes are walked with a stack of our own. A
// mesh without normals gets flat ones, each triangle its own corners. False when the nodes
// place more than the triangle budget (a mesh placed by many nodes counts each time).
bool collect(const aiScene& scene, Vec3 scale, std::size_t max_triangles, render::MeshData& out) {
  std::vector<std::pair<const aiNode*, aiMatrix4x4>> stack{
      {scene.mRootNode, scene.mRootNode->mTransformation}};
  auto place = [&](const aiMatrix4x4& m, const aiVector3D& v) {
    const aiVector3D p = m * v;
    return render::Vec3{p.x * scale.x, p.y * scale.y, p.z * scale.z};
  };
  while (!stack.empty()) {
    const auto [node, m] = stack.back();
    stack.pop_back();
    const aiMatrix3x3 turn(m);
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
      const aiMesh& mesh = *scene.mMeshes[node->mMeshes[i]];
      std::size_t faces = 0;
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) faces += mesh.mFaces[f].mNumIndices == 3;
      if (out.indices.size() / 3 + faces > max_triangles) return false;
      const auto first = static_cast<std::uint32_t>(out.positions.size());
      if (mesh.mNormals) {
        for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
          out.positions.push_back(place(m, mesh.mVertices[v]));
          aiVector3D n = turn * mesh.mNormals[v];
          const float len = n.Length();
          // Files leave normals zero (STL often does); a unit vector keeps shading finite.
          n = len > 0 && std::isfinite(len) ? n / len : aiVector3D(0, 0, 1);
          out.normals.push_back({n.x, n.y, n.z});
        }
      }
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices != 3) continue;  // points and lines
        if (mesh.mNormals) {
          for (unsigned k = 0; k < 3; ++k) out.indices.push_back(first + face.mIndices[k]);
          continue;
        }
        const render::Vec3 a = place(m, mesh.mVertices[face.mIndices[0]]);
        const render::Vec3 b = place(m, mesh.mVertices[face.mIndices[1]]);
        const render::Vec3 c = place(m, mesh.mVertices[face.mIndices[2]]);
        const render::Vec3 u = b - a, w = c - a;
        render::Vec3 n{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = len > 0 ? n * (1 / len) : render::Vec3{0, 0, 1};
        for (const render::Vec3& p : {a, b, c}) {
          out.indices.push_back(static_cast<std::uint32_t>(out.positions.size()));
          out.positions.push_back(p);
          out.normals.push_back(n);
        }
      }
    }
    for (unsigned c = node->mNumChildren; c-- > 0;)  // first child on top: file order
      stack.emplace_back(node->mChildren[c], m * node->mChildren[c]->mTransformation);
  }
  return true;
}

// The points that may be vertices of the hull, each once: a mesh repeats its corners, and the
// points inside the hull of its extremes in 13 directions cannot be vertices of the whole hull
// (a linear sweep that leaves the hull computation a fraction of a large mesh).
std::vector<render::Vec3> hull_candidates(const std::vector<render::Vec3>& points) {
  // Each distinct point once, by an open-addressed table of indices.
  std::vector<std::uint32_t> table(std::bit_ceil(points.size() * 2), UINT32_MAX);
  const std::size_t mask = table.size() - 1;
  std::vector<render::Vec3> unique;
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    const render::Vec3& p = points[i];
    std::uint32_t bits[3];
    std::memcpy(bits, &p, sizeof bits);
    // Mixed to every bit: coordinates that are small whole numbers have no low bits set.
    std::uint64_t h = (std::uint64_t{bits[0]} | std::uint64_t{bits[1]} << 32) ^
                      std::uint64_t{bits[2]} * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      if (table[at] == UINT32_MAX) {
        table[at] = i;
        unique.push_back(p);
        break;
      }
      const render::Vec3& q = points[table[at]];
      if (std::memcmp(&q, &p, sizeof(render::Vec3)) == 0) break;
    }
  }
  if (unique.size() < 64) return unique;
  constexpr float kDirections[13][3] = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1}, {1, 1, 1},  {1, 1, -1},
                                        {1, -1, 1}, {-1, 1, 1}, {1, 1, 0}, {1, -1, 0}, {1, 0, 1},
                                        {1, 0, -1}, {0, 1, 1},  {0, 1, -1}};
  std::vector<render::Vec3> extremes;
  for (const auto& d : kDirections) {
    auto dot = [&](const render::Vec3& p) { return p.x * d[0] + p.y * d[1] + p.z * d[2]; };
    const auto [lo, hi] = std::minmax_element(
        unique.begin(), unique.end(),
        [&](const render::Vec3& a, const render::Vec3& b) { return dot(a) < dot(b); });
    extremes.push_back(*lo);
    extremes.push_back(*hi);
  }
  btConvexHullComputer inner;
  inner.compute(&extremes[0].x, sizeof(render::Vec3), static_cast<int>(extremes.size()), 0, 0);
  // Its faces as planes (normal outwards, offset), from three corners of each.
  std::vector<std::pair<btVector3, btScalar>> planes;
  for (int f = 0; f < inner.faces.size(); ++f) {
    const btConvexHullComputer::Edge* e = &inner.edges[inner.faces[f]];
    const btVector3 a = inner.vertices[e->getSourceVertex()];
    const btVector3 b = inner.vertices[e->getTargetVertex()];
    const btVector3 c = inner.vertices[e->getNextEdgeOfFace()->getTargetVertex()];
    btVector3 n = (b - a).cross(c - a);
    if (n.length2() <= 0) return unique;  // degenerate: keep every point
    n.normalize();
    planes.emplace_back(n, n.dot(a));
  }
  if (planes.size() < 4) return unique;
  // Strictly inside by a margin of the mesh's size, so rounding keeps every true vertex.
  float size = 0;
  for (const auto& e : extremes)
    size = std::max({size, std::abs(e.x), std::abs(e.y), std::abs(e.z)});
  const btScalar margin = 1e-4f * std::max(size, 1e-6f);
  // Every extreme lies on or behind every plane, or the faces were not as expected.
  for (const auto& e : extremes)
    for (const auto& [n, d] : planes)
      if (n.dot(btVector3(e.x, e.y, e.z)) > d + margin) return unique;
  std::vector<render::Vec3> out;
  for (const render::Vec3& p : unique) {
    const btVector3 q(p.x, p.y, p.z);
    bool inside = true;
    for (const auto& [n, d] : planes)
      if (n.dot(q) > d - margin) {
        inside = false;
        break;
      }
    if (!inside) out.push_back(p);
  }
  out.insert(out.end(), extremes.begin(), extremes.end());
  return out;
}

// The hull's vertices, with four that span a volume moved to the front; found in time linear
// in the points (then the hull itself in n log n), so a flat mesh of millions of points is
// told apart at once.
std::expected<std::vector<Vec3>, std::string> hull_points(const std::vector<render::Vec3>& points) {
  const auto flat = std::unexpected(std::string("convex hull is flat or empty"));
  if (points.size() < 4) return flat;
  for (const auto& p : points)
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
      return std::unexpected(std::string("convex hull has a non-finite point"));
  const std::vector<render::Vec3> candidates = hull_candidates(points);
  btConvexHullComputer computer;
  computer.compute(&candidates[0].x, sizeof(render::Vec3), static_cast<int>(candidates.size()), 0,
                   0);
  std::vector<Vec3> hull;
  hull.reserve(static_cast<std::size_t>(computer.vertices.size()));
  for (int i = 0; i < computer.vertices.size(); ++i) {
    const btVector3& v = computer.vertices[i];
    hull.push_back({v.x(), v.y(), v.z()});
  }
  if (hull.size() < 4) return flat;
  const Vec3 o = hull[0];
  std::size_t a = 0, b = 0, c = 0;
  float best = 0;
  for (std::size_t i = 1; i < hull.size(); ++i)
    if (const float d = (hull[i] - o).dot(hull[i] - o); d > best) best = d, a = i;
  best = 0;
  for (std::size_t i = 1; i < hull.size(); ++i)
    if (const float d = (hull[a] - o).cross(hull[i] - o).length(); d > best) best = d, b = i;
  const Vec3 n = (hull[a] - o).cross(hull[b] - o);
  best = 0;
  for (std::size_t i = 1; i < hull.size(); ++i)
    if (const float d = std::abs(n.dot(hull[i] - o)); d > best) best = d, c = i;
  if (a == 0 || b == 0 || c == 0 || !(best > 1e-6f * n.length())) return flat;
  std::swap(hull[1], hull[a]);
  if (b == 1) b = a;
  if (c == 1) c = a;
  std::swap(hull[2], hull[b]);
  if (c == 2) c = b;
  std::swap(hull[3], hull[c]);
  return hull;
}

std::expected<ImportedMesh, std::string> import(const fs::path& root, const fs::path& file,
                                                const std::string& name, Vec3 scale,
                                                const MeshBudget& budget) {
  auto fail = [&](const std::string& why) {
    return std::unexpected("mesh file '" + name + "': " + why);
  };
  auto format = mesh_format(file.filename().string());
  if (!format) return fail(format.error());
  auto text = render::read_input_file(file, budget.file_bytes, "mesh file");
  if (!text) return std::unexpected(named(text.error(), file, name));
  auto census = check_mesh(*format, *text, budget);
  if (!census) return fail(census.error());
  const auto bytes = std::make_shared<const std::string>(std::move(*text));

  Assimp::Importer importer;
  auto* files = new ConfinedFiles(root, file, bytes, budget);
  importer.SetIOHandler(files);  // the importer owns it
  // Vertices stay in the frame the file gives them in.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_IGNORE_UP_DIRECTION, true);
  const aiScene* scene = importer.ReadFile(file.string(), 0);
  if (!files->refusal.empty()) return fail(files->refusal);
  if (!scene || !scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE)) {
    const std::string why = importer.GetErrorString();
    if (why.find("bad_alloc") != std::string::npos)
      return fail(fmt::format("the importer ran out of memory (the decoded budget is {} MiB)",
                              budget.decoded_bytes >> 20));
    return fail(why.empty() ? std::string("the importer read no scene") : why);
  }
  auto checked = check_scene(*scene, budget);
  if (!checked) return fail(checked.error());
  // Polygons become triangles; nothing else of the importer's post-processing is needed.
  if (*checked && !(scene = importer.ApplyPostProcessing(aiProcess_Triangulate)))
    return fail(importer.GetErrorString());
  ImportedMesh out;
  if (!collect(*scene, scale, budget.triangles, out.mesh))
    return fail(fmt::format("places more than {} triangles, above the budget of {} triangles",
                            budget.triangles, budget.triangles));
  importer.FreeScene();
  if (out.mesh.indices.empty()) return fail("has no triangles");
  auto hull = hull_points(out.mesh.positions);
  if (!hull) return fail(hull.error());
  out.hull = std::move(*hull);
  return out;
}

}  // namespace

std::string asset_name(const fs::path& asset_root, const fs::path& file) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(asset_root, ec), ec);
  const fs::path rel = file.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..") return file.filename().string();
  return rel.generic_string();
}

std::expected<ImportedMesh, std::string> read_mesh_file(const fs::path& asset_root,
                                                        const fs::path& file, Vec3 scale,
                                                        const MeshBudget& budget) {
  const std::string name = asset_name(asset_root, file);
  try {
    return import(asset_root, file, name, scale, budget);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format(
        "mesh file '{}': ran out of memory while decoding (the decoded budget is {} MiB)", name,
        budget.decoded_bytes >> 20));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("mesh file '{}': {}", name, e.what()));
  }
}

}  // namespace meshes
