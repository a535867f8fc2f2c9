#pragma once
// The world as the renderer sees it: every entity with a mesh and a material becomes a mesh
// instance at its global transform, with the sun, ambient light and background of the world.
// A mesh is uploaded once per decoded mesh (copies of a model share the asset side's one), a
// material once per content, and each goes when no entity holds it any more.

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

  // The GPU copy of `mesh`, uploaded at its first use: every entity that holds this one mesh
  // draws the one upload. Empty handle when the upload failed.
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
  // Materials of equal content share one upload, so that copies of a model (each placement has
  // materials of its own) draw as one instanced batch. An upload goes with its last user.
  using MeshEntry = Entry<render::MeshData, render::MeshHandle>;
  struct MaterialEntry : Entry<const utils::MaterialAsset, render::MaterialHandle> {
    std::string content;  // the material with its textures resolved; empty: not shared
  };
  void release_material(render::Renderer& renderer, const MaterialEntry& entry);
  std::filesystem::path asset_root_;
  std::unordered_map<const void*, MeshEntry> meshes_;  // by the decoded mesh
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
