#pragma once
// Puts a loaded glTF scene on the GPU and places its nodes as mesh instances.

#include <expected>
#include <string>
#include <vector>

#include "platform/render/gltf.hpp"
#include "platform/render/renderer.hpp"

namespace render {

struct UploadedPrimitive {
  MeshHandle mesh;
  MaterialHandle material;
};

struct UploadedScene {
  std::vector<std::vector<UploadedPrimitive>> meshes;  // per glTF mesh, per primitive
  std::vector<MaterialHandle> materials;               // per glTF material
  std::vector<TextureHandle> textures;                 // every texture made for the scene
  MaterialHandle default_material;                     // for primitives without a material
};

// Uploads meshes, textures and materials. On failure nothing stays on the GPU.
std::expected<UploadedScene, std::string> upload_scene(Renderer& renderer, const GltfScene& scene);
void release_scene(Renderer& renderer, const UploadedScene& uploaded);

// One instance per primitive of every node with a mesh, placed under `root`.
void append_instances(const GltfScene& scene, const UploadedScene& uploaded, const Mat4& root,
                      RenderLayers layers, std::vector<MeshInstance>& out);

}  // namespace render
