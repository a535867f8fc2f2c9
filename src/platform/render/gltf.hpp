#pragma once
// glTF 2.0 scenes (.gltf with its files, or .glb) read into plain data: nodes with names,
// hierarchy, transforms and their raw "extras" text; meshes; materials; decoded images.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/render/animation.hpp"
#include "platform/render/image.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/scene.hpp"

namespace render {

// Budgets of a scene; a scene beyond one is refused with an error that names it and the budget.
inline constexpr std::size_t kMaxSceneBytes = 256u << 20;  // the file, and each file it names
inline constexpr std::size_t kMaxSceneGeometryBytes = 512u << 20;  // decoded vertices, indices
// Decoded image pixels: one scene's (an image named several times counts once), and all that
// the scenes loaded so far hold together.
inline constexpr std::size_t kMaxSceneImageBytes = 256u << 20;
inline constexpr std::size_t kMaxImageBytesInAll = 1024u << 20;
// Counts a scene's JSON may declare, checked in one pass over the text before the glTF library
// builds anything for them: each costs memory there and work for every spawn of the scene.
inline constexpr std::size_t kMaxSceneNodes = 65536;
inline constexpr std::size_t kMaxSceneMeshes = 4096;
inline constexpr std::size_t kMaxScenePrimitives = 4096;  // in all the scene's meshes
inline constexpr std::size_t kMaxSceneMaterials = 4096;
inline constexpr std::size_t kMaxSceneAccessors = 65536;  // and as many buffer views
inline constexpr std::size_t kMaxSceneImages = 1024;      // and as many textures and samplers
inline constexpr std::size_t kMaxSceneAnimations = 1024;
inline constexpr std::size_t kMaxSceneChannels = 65536;  // in all animations, and samplers
inline constexpr std::size_t kMaxSceneBuffers = 256;
// Every JSON value (extras included) is a node of the library's tree and of its own copy.
inline constexpr std::size_t kMaxSceneJsonValues = 2000000;
// Animation channels target nodes by their name path; deeper nodes are not animated.
inline constexpr std::size_t kMaxAnimatedDepth = 256;

struct GltfNode {
  std::string name;
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
  Mat4 local;  // relative to the parent
  Mat4 world;  // relative to the scene root
  std::optional<std::size_t> mesh;
  std::string extras;  // the node's "extras" JSON as written in the file; empty when absent
};

struct GltfPrimitive {
  MeshData mesh;
  std::optional<std::size_t> material;
};

struct GltfMesh {
  std::string name;
  std::vector<GltfPrimitive> primitives;
  std::string extras;
};

struct GltfMaterial {
  std::string name;
  Color base_color{1, 1, 1, 1};
  std::optional<std::size_t> base_color_image;  // index into GltfScene::images
  TextureSettings base_color_sampler;
  float metallic = 1.0f;
  float roughness = 1.0f;
  Color emissive{0, 0, 0, 1};
  bool unlit = false;  // KHR_materials_unlit
  bool double_sided = false;
  bool blend = false;
  std::string extras;

  StandardMaterial standard(std::optional<TextureHandle> texture) const;
};

struct GltfScene {
  std::vector<GltfNode> nodes;
  std::vector<std::size_t> roots;  // nodes of the file's default scene, in order
  std::vector<GltfMesh> meshes;
  std::vector<GltfMaterial> materials;
  // Shared: images named more than once by the file hold their pixels once.
  std::vector<std::shared_ptr<const Image>> images;
  std::vector<AnimationClip> animations;  // in file order; morph-target weights are left out
};

// Decoded image bytes that scenes hold, over all loads; a load takes its share or is refused.
struct ImageBudget {
  std::size_t limit = kMaxImageBytesInAll;
  std::size_t held = 0;
};

// Loads `path` below `asset_root`; the path and every file the scene names must stay inside the
// asset folder. With `images`, the scene's decoded images are charged to it.
std::expected<GltfScene, std::string> load_gltf(const std::filesystem::path& asset_root,
                                                std::string_view path,
                                                ImageBudget* images = nullptr);

// The decoded bytes of a scene's images, each counted once.
std::size_t image_bytes(const GltfScene& scene);

}  // namespace render
