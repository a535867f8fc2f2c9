#include "world/depth_camera/depth_camera.hpp"

#include <memory>

#include "platform/objects/loading.hpp"
#include "platform/utils/mesh3d.hpp"
#include "world/depth_camera/material.hpp"
#include "world/worldmap/map_loader.hpp"

namespace depth_camera {

render::Material depth_camera_material() {
  render::CustomMaterial m;
  m.fragment_shader = kDepthShaderPath;
  return m;
}

render::MeshInstance depth_copy(const render::MeshInstance& source, render::MaterialHandle depth) {
  render::MeshInstance copy = source;
  copy.material = depth;
  copy.layers = kDepthLayers;
  copy.casts_shadows = false;
  return copy;
}

namespace {

// A depth copy itself gets none.
struct IsDepthCopy {};

std::shared_ptr<const utils::MaterialAsset> depth_material(framework::World& world) {
  const auto* handle = world.get_resource<DepthCameraMaterialHandle>();
  return handle ? handle->material : nullptr;
}

}  // namespace

void ensure_depth_copy(framework::World& world, framework::Entity source) {
  if (!world.alive(source) || world.has<IsDepthCopy>(source)) return;
  const auto* mesh = world.get<utils::Mesh3d>(source);
  const auto* existing = world.get<DepthCopy>(source);
  const bool has_copy = existing && world.alive(existing->copy);
  if (!mesh || !mesh->mesh) {
    if (has_copy) world.despawn_recursive(existing->copy);
    if (existing) world.remove<DepthCopy>(source);
    return;
  }
  if (has_copy) {
    if (const auto* m = world.get<utils::Mesh3d>(existing->copy); !m || m->mesh != mesh->mesh)
      world.insert(existing->copy, utils::Mesh3d{mesh->mesh});
    return;
  }
  const auto material = depth_material(world);
  if (!material) return;
  // Shares the source's mesh data; moves with it as its child.
  const auto copy = world.spawn_with(utils::Mesh3d{mesh->mesh}, utils::MeshMaterial3d{material},
                                     VisibleLayers{kDepthLayers}, framework::Transform{},
                                     framework::Visibility::Inherited, IsDepthCopy{});
  world.set_parent(copy, source);
  world.insert(source, DepthCopy{copy});
}

void add_depth_copies(framework::World& world, framework::Entity root) {
  if (!world.alive(root)) return;
  std::vector<framework::Entity> todo{root};
  while (!todo.empty()) {
    const auto e = todo.back();
    todo.pop_back();
    if (world.has<IsDepthCopy>(e)) continue;
    const auto children = world.children(e);
    todo.insert(todo.end(), children.rbegin(), children.rend());
    if (world.has<utils::Mesh3d>(e)) ensure_depth_copy(world, e);
  }
}

void initialize_depth_camera_objects(framework::World& world) {
  if (!depth_material(world)) return;
  const auto marked = framework::Query<const drone::DepthCameraBodyLoading>(world, 0, 0).entities();
  for (const auto e : marked) {
    if (const auto* scene = world.get<drone::VehicleSceneInstance>(e)) {
      const auto nodes = scene->nodes;
      world.remove<drone::DepthCameraBodyLoading>(e);
      for (const auto node : nodes)
        if (world.has<utils::Mesh3d>(node)) ensure_depth_copy(world, node);
      continue;
    }
    // A placed or map scene is ready once its nodes have been spawned below it.
    if (world.has<worldmap::MapScene>(e) && !world.has<worldmap::MapLoading>(e)) {
      world.remove<drone::DepthCameraBodyLoading>(e);
      add_depth_copies(world, e);
    }
  }
}

framework::Plugin depth_camera_plugin() {
  return {"DepthCameraPlugin", [](framework::App& app) {
            app.add_systems(framework::kUpdate,
                            framework::system("depth_camera::initialize_depth_camera_objects",
                                              [](framework::Sys& sys) {
                                                initialize_depth_camera_objects(sys.world());
                                              }));
            app.world().insert_resource(DepthCameraMaterialHandle{
                1, std::make_shared<const utils::MaterialAsset>(
                       utils::MaterialAsset{depth_camera_material(), {}})});
          }};
}

double decode_depth(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::uint32_t code = std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
  if (code == kNoSurfaceCode) return std::numeric_limits<double>::infinity();
  return double(code) / 1000.0;
}

}  // namespace depth_camera
