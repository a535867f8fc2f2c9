#pragma once
// The world as the renderer sees it: every entity with a mesh and a material becomes a mesh
// instance at its global transform, with the sun, ambient light and background of the world.
// Meshes, materials and textures are uploaded once per shared asset and released when no entity
// holds the asset any more.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene.hpp"

namespace utils {
struct MaterialAsset;
struct TextureRequest;
}  // namespace utils

namespace view {

class WorldUploads {
 public:
  explicit WorldUploads(std::filesystem::path asset_root = "assets")
      : asset_root_(std::move(asset_root)) {}

  // The GPU copy of `mesh`; uploaded on first use. Empty handle when the upload failed.
  render::MeshHandle mesh(render::Renderer& renderer,
                          const std::shared_ptr<render::MeshData>& mesh);
  render::MaterialHandle material(render::Renderer& renderer,
                                  const std::shared_ptr<const utils::MaterialAsset>& material);
  // Releases the copies of assets that no entity holds any more.
  void collect(render::Renderer& renderer);
  std::size_t mesh_count() const { return meshes_.size(); }

 private:
  std::optional<render::TextureHandle> texture(render::Renderer& renderer,
                                               const utils::TextureRequest& request);
  template <typename Asset, typename Handle>
  struct Entry {
    std::weak_ptr<Asset> source;
    Handle handle;
  };
  // Assets of equal content share one upload, so that copies of a model (each placement has
  // its own) draw as one instanced batch. An upload goes with the last asset that uses it.
  struct MeshEntry : Entry<render::MeshData, render::MeshHandle> {
    std::size_t content = 0;  // hash of the mesh's data
  };
  struct MaterialEntry : Entry<const utils::MaterialAsset, render::MaterialHandle> {
    std::string content;  // the material with its textures resolved; empty: not shared
  };
  void release_mesh(render::Renderer& renderer, const void* key, const MeshEntry& entry);
  void release_material(render::Renderer& renderer, const MaterialEntry& entry);
  std::filesystem::path asset_root_;
  std::unordered_map<const void*, MeshEntry> meshes_;
  std::unordered_map<std::size_t, std::vector<const void*>> meshes_by_content_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> mesh_users_;
  std::unordered_map<const void*, MaterialEntry> materials_;
  struct SharedMaterial {
    render::MaterialHandle handle;
    std::size_t users = 0;
  };
  std::unordered_map<std::string, SharedMaterial> materials_by_content_;
  std::unordered_map<std::string, std::optional<render::TextureHandle>> textures_;
  // Textures of decoded images, by image and sampler settings; released with the image.
  using ImageKey = std::tuple<const void*, int, int, int, bool, bool>;
  std::map<ImageKey, Entry<const render::Image, std::optional<render::TextureHandle>>> images_;
};

// Background, ambient light and sun of the world, without meshes.
render::Scene scene_settings(framework::World& world);

// The whole scene: settings, grids and every visible mesh of the world.
render::Scene extract_scene(framework::World& world, render::Renderer& renderer,
                            WorldUploads& uploads);

}  // namespace view
