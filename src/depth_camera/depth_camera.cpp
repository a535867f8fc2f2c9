#include "depth_camera/depth_camera.hpp"

#include <memory>

#include "depth_camera/material.hpp"
#include "drone/loading.hpp"
#include "drone/vehicle_setup.hpp"
#include "utils/mesh3d.hpp"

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

void initialize_depth_camera_objects(framework::World& world) {
  const auto* handle = world.get_resource<DepthCameraMaterialHandle>();
  if (!handle || !handle->material) return;
  const auto material = handle->material;
  const auto ready =
      framework::Query<const drone::DepthCameraBodyLoading, const drone::VehicleSceneInstance>(
          world, 0, 0)
          .entities();
  for (const auto e : ready) {
    world.remove<drone::DepthCameraBodyLoading>(e);
    const auto nodes = world.get<drone::VehicleSceneInstance>(e)->nodes;
    for (const auto node : nodes) {
      const auto* mesh = world.get<utils::Mesh3d>(node);
      if (!mesh) continue;
      // Shares the source's mesh data; moves with it as its child.
      const auto copy = world.spawn_with(utils::Mesh3d{mesh->mesh}, utils::MeshMaterial3d{material},
                                         VisibleLayers{kDepthLayers}, framework::Transform{},
                                         framework::Visibility::Inherited);
      world.set_parent(copy, node);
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
  return (double(r) * 65536.0 + double(g) * 256.0 + double(b)) / 1000.0;
}

}  // namespace depth_camera
