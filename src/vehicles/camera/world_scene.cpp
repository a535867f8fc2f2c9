#include "vehicles/camera/world_scene.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/gizmos/outline.hpp"
#include "platform/render/asset_path.hpp"
#include "platform/render/image_io.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "world/debug_grid/debug_grid.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace view {

namespace {

auto log() { return framework::logger("vastrel_sim::view::world_scene"); }

render::Color srgb(const common::Color& c) { return render::Color::srgb(c.r, c.g, c.b, c.a); }

render::Mat4 matrix(const framework::Transform& t) {
  return render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                           {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w},
                           {t.scale.x, t.scale.y, t.scale.z});
}

template <typename T>
void append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Every field of the material as bytes, textures by handle: equal keys draw alike.
std::string content_key(const render::Material& material) {
  std::string key;
  auto color = [&](const render::Color& c) {
    for (const float f : {c.r, c.g, c.b, c.a}) append(key, f);
  };
  auto handle = [&](const render::TextureHandle& t) {
    append(key, t.index);
    append(key, t.generation);
  };
  if (const auto* s = std::get_if<render::StandardMaterial>(&material)) {
    key = "standard";
    color(s->base_color);
    append(key, s->base_color_texture.has_value());
    if (s->base_color_texture) handle(*s->base_color_texture);
    append(key, s->metallic);
    append(key, s->roughness);
    color(s->emissive);
    for (const bool b : {s->unlit, s->double_sided, s->blend}) append(key, b);
    append(key, s->depth_layer);
  } else {
    const auto& c = std::get<render::CustomMaterial>(material);
    key = "custom";
    append(key, c.fragment_shader.size());
    key += c.fragment_shader;
    append(key, c.textures.size());
    for (const auto& t : c.textures) handle(t);
    append(key, c.params.size());
    for (const auto& p : c.params)
      for (const float f : {p.x, p.y, p.z, p.w}) append(key, f);
    color(c.base_color);
    for (const bool b : {c.double_sided, c.blend}) append(key, b);
    append(key, c.depth_layer);
  }
  return key;
}

}  // namespace

render::MeshHandle WorldUploads::mesh(render::Renderer& renderer,
                                      const std::shared_ptr<render::MeshData>& mesh) {
  auto it = meshes_.find(mesh.get());
  if (it != meshes_.end() && !it->second.source.expired()) return it->second.handle;
  if (it != meshes_.end() && it->second.handle != render::MeshHandle{})  // address reused
    renderer.remove_mesh(it->second.handle);
  auto handle = renderer.add_mesh(*mesh);
  if (!handle) log()->warn("mesh not uploaded: {}", handle.error());
  const auto h = handle.value_or(render::MeshHandle{});
  meshes_[mesh.get()] = {mesh, h};
  return h;
}

std::optional<render::TextureHandle> WorldUploads::texture(render::Renderer& renderer,
                                                           const utils::TextureRequest& request) {
  const auto& path = request.path;
  const auto& settings = request.settings;
  if (request.image) {
    const ImageKey key{request.image.get(),  int(settings.address_u), int(settings.address_v),
                       int(settings.filter), settings.srgb,           settings.mipmaps};
    auto it = images_.find(key);
    if (it != images_.end() && !it->second.source.expired()) return it->second.handle;
    if (it != images_.end() && it->second.handle)  // address reused
      renderer.remove_texture(*it->second.handle);
    std::optional<render::TextureHandle> result;
    if (auto t = renderer.add_texture(*request.image, settings))
      result = *t;
    else
      log()->warn("texture {} not uploaded: {}", path, t.error());
    images_[key] = {request.image, result};
    return result;
  }
  if (auto it = textures_.find(path); it != textures_.end()) return it->second;
  std::optional<render::TextureHandle> result;
  auto file = render::resolve_asset_path(asset_root_, path);
  auto image = file ? render::load_image_file(*file)
                    : std::expected<render::Image, std::string>(std::unexpected(file.error()));
  if (image) {
    if (auto t = renderer.add_texture(*image, settings))
      result = *t;
    else
      log()->warn("texture {} not uploaded: {}", path, t.error());
  } else {
    log()->warn("texture {} not loaded: {}", path, image.error());
  }
  textures_[path] = result;  // a failure is said once
  return result;
}

render::MaterialHandle WorldUploads::material(
    render::Renderer& renderer, const std::shared_ptr<const utils::MaterialAsset>& asset) {
  auto it = materials_.find(asset.get());
  if (it != materials_.end() && !it->second.source.expired()) return it->second.handle;
  if (it != materials_.end()) {
    release_material(renderer, it->second);
    materials_.erase(it);
  }
  render::Material material = asset->material;
  if (auto* standard = std::get_if<render::StandardMaterial>(&material)) {
    if (!asset->textures.empty())
      standard->base_color_texture = texture(renderer, asset->textures[0]);
  } else if (auto* custom = std::get_if<render::CustomMaterial>(&material)) {
    for (const auto& request : asset->textures)
      custom->textures.push_back(texture(renderer, request).value_or(render::TextureHandle{}));
  }
  MaterialEntry entry;
  entry.source = asset;
  std::string content = content_key(material);
  if (auto same = materials_by_content_.find(content); same != materials_by_content_.end()) {
    ++same->second.users;
    entry.handle = same->second.handle;
    entry.content = std::move(content);
  } else if (auto added = renderer.add_material(material)) {
    entry.handle = *added;
    materials_by_content_[content] = {*added, 1};
    entry.content = std::move(content);
  } else {
    log()->warn("{}", added.error().message());
    entry.handle = added.error().fallback;
  }
  const auto h = entry.handle;
  materials_[asset.get()] = std::move(entry);
  return h;
}

void WorldUploads::release_material(render::Renderer& renderer, const MaterialEntry& entry) {
  if (!entry.content.empty()) {
    auto same = materials_by_content_.find(entry.content);
    if (same != materials_by_content_.end() && --same->second.users > 0) return;
    if (same != materials_by_content_.end()) materials_by_content_.erase(same);
  }
  renderer.remove_material(entry.handle);
}

void WorldUploads::collect(render::Renderer& renderer) {
  // Released in the order of their handles, not of addresses: which slots later uploads reuse,
  // and so the order meshes draw in, depends on the world alone.
  const auto by_handle = [](const auto& a, const auto& b) {
    return std::pair(a.index, a.generation) < std::pair(b.index, b.generation);
  };
  std::vector<render::MeshHandle> meshes;
  std::erase_if(meshes_, [&](const auto& kv) {
    if (!kv.second.source.expired()) return false;
    if (kv.second.handle != render::MeshHandle{}) meshes.push_back(kv.second.handle);
    return true;
  });
  std::sort(meshes.begin(), meshes.end(), by_handle);
  for (const auto h : meshes) renderer.remove_mesh(h);
  std::vector<MaterialEntry> materials;
  std::erase_if(materials_, [&](auto& kv) {
    if (!kv.second.source.expired()) return false;
    materials.push_back(std::move(kv.second));
    return true;
  });
  std::sort(materials.begin(), materials.end(),
            [&](const auto& a, const auto& b) { return by_handle(a.handle, b.handle); });
  for (const auto& m : materials) release_material(renderer, m);
  // After the materials, which may sample them.
  std::vector<render::TextureHandle> textures;
  std::erase_if(images_, [&](const auto& kv) {
    if (!kv.second.source.expired()) return false;
    if (kv.second.handle) textures.push_back(*kv.second.handle);
    return true;
  });
  std::sort(textures.begin(), textures.end(), by_handle);
  for (const auto t : textures) renderer.remove_texture(t);
}

render::Scene scene_settings(framework::World& world) {
  render::Scene scene;
  if (const auto* clear = world.get_resource<common::ClearColor>())
    scene.clear_color = srgb(clear->color);
  if (const auto* ambient = world.get_resource<common::AmbientLight>())
    scene.ambient = {render::Color::linear(ambient->color.r, ambient->color.g, ambient->color.b),
                     ambient->brightness};
  if (const auto* sky = world.get_resource<render::SkyModel>()) scene.sky = *sky;
  framework::Query<const debug_grid::InfiniteGridSettings>(world, 0, 0)
      .each([&](framework::Entity, const debug_grid::InfiniteGridSettings& g) {
        render::InfiniteGrid grid;
        grid.fade_distance = g.fadeout_distance;
        grid.x_axis_color = srgb(g.x_axis_color);
        grid.z_axis_color = srgb(g.z_axis_color);
        if (g.ground_color) grid.ground = srgb(*g.ground_color);
        scene.grids.push_back(grid);
      });
  framework::Query<const camera::SunLight, const render::DirectionalLight,
                   const framework::Transform>(world, 0, 0)
      .each([&](framework::Entity, const camera::SunLight&, const render::DirectionalLight& light,
                const framework::Transform& t) {
        scene.sun = light;
        const auto d = t.rotation.rotate({0, 0, -1});
        scene.sun->direction = {d.x, d.y, d.z};
      });
  return scene;
}

render::Scene extract_scene(framework::World& world, render::Renderer& renderer,
                            WorldUploads& uploads) {
  // What went since the last extraction goes before anything new takes its place.
  uploads.collect(renderer);
  render::Scene scene = scene_settings(world);
  framework::Query<const utils::Mesh3d, const utils::MeshMaterial3d,
                   const framework::GlobalTransform>(world, 0, 0)
      .each([&](framework::Entity e, const utils::Mesh3d& mesh,
                const utils::MeshMaterial3d& material, const framework::GlobalTransform& g) {
        if (!mesh.mesh || !material.material) return;
        if (const auto* v = world.get<framework::InheritedVisibility>(e); v && !v->visible) return;
        render::MeshInstance instance;
        instance.mesh = uploads.mesh(renderer, mesh.mesh);
        instance.material = uploads.material(renderer, material.material);
        if (instance.mesh == render::MeshHandle{}) return;
        if (const auto* own = world.get<gizmos::UnpaintedMaterial>(e); own && own->material)
          instance.unpainted = uploads.material(renderer, own->material);
        instance.transform = matrix(g.value);
        if (const auto* layers = world.get<depth_camera::VisibleLayers>(e))
          instance.layers = layers->mask;
        scene.meshes.push_back(instance);
        gizmos::add_outline(scene, world, e, scene.meshes.size() - 1);
      });
  return scene;
}

}  // namespace view
