#include "platform/render/scene_upload.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

namespace render {

void release_scene(Renderer& renderer, const UploadedScene& uploaded) {
  for (const auto& mesh : uploaded.meshes)
    for (const auto& p : mesh) renderer.remove_mesh(p.mesh);
  for (auto m : uploaded.materials) renderer.remove_material(m);
  for (auto t : uploaded.textures) renderer.remove_texture(t);
  renderer.remove_material(uploaded.default_material);
}

std::expected<UploadedScene, std::string> upload_scene(Renderer& renderer, const GltfScene& scene) {
  UploadedScene out;
  auto fail = [&](std::string message) {
    release_scene(renderer, out);
    return std::unexpected(std::move(message));
  };
  // One texture per image and sampler setting.
  std::map<std::tuple<std::size_t, int, int, int>, TextureHandle> textures;
  for (const auto& m : scene.materials) {
    std::optional<TextureHandle> texture;
    if (m.base_color_image && *m.base_color_image < scene.images.size()) {
      const auto& s = m.base_color_sampler;
      auto key =
          std::make_tuple(*m.base_color_image, int(s.address_u), int(s.address_v), int(s.filter));
      if (auto it = textures.find(key); it != textures.end()) {
        texture = it->second;
      } else {
        auto t = renderer.add_texture(*scene.images[*m.base_color_image], s);
        if (!t) return fail(fmt::format("material `{}`: {}", m.name, t.error()));
        textures.emplace(key, *t);
        out.textures.push_back(*t);
        texture = *t;
      }
    }
    // Standard materials cannot fail.
    out.materials.push_back(*renderer.add_material(m.standard(texture)));
  }
  out.default_material = *renderer.add_material(StandardMaterial{});
  for (const auto& mesh : scene.meshes) {
    out.meshes.emplace_back();
    for (const auto& p : mesh.primitives) {
      auto handle = renderer.add_mesh(p.mesh);
      if (!handle) return fail(fmt::format("mesh `{}`: {}", mesh.name, handle.error()));
      MaterialHandle material = p.material && *p.material < out.materials.size()
                                    ? out.materials[*p.material]
                                    : out.default_material;
      out.meshes.back().push_back({*handle, material});
    }
  }
  return out;
}

void append_instances(const GltfScene& scene, const UploadedScene& uploaded, const Mat4& root,
                      RenderLayers layers, std::vector<MeshInstance>& out) {
  for (const auto& node : scene.nodes) {
    if (!node.mesh || *node.mesh >= uploaded.meshes.size()) continue;
    Mat4 world = root * node.world;
    for (const auto& p : uploaded.meshes[*node.mesh]) {
      MeshInstance instance{p.mesh, p.material, world};
      instance.layers = layers;
      out.push_back(instance);
    }
  }
}

}  // namespace render
