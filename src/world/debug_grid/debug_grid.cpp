#include "world/debug_grid/debug_grid.hpp"

#include <memory>

#include "platform/physics/physics.hpp"
#include "platform/render/mesh.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "platform/utils/names.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/depth_camera/material.hpp"

namespace debug_grid {

void setup(framework::Sys& sys) {
  auto& cmd = sys.commands();
  PlaneMesh plane;
  const auto mesh =
      std::make_shared<render::MeshData>(render::make_plane(plane.half_width, plane.half_depth));
  // The grid paints the ground that colour cameras and the window see; its child is the plane
  // for depth cameras.
  InfiniteGridSettings settings;
  settings.ground_color = common::Color{0.42f, 0.45f, 0.40f, 1};
  auto grid = cmd.spawn(settings, framework::Transform{}, framework::Visibility::Inherited);
  auto depth_plane = cmd.spawn(framework::Transform{}, framework::Visibility::Inherited,
                               depth_camera::VisibleLayers{render::layer(plane.render_layer)});
  if (const auto* m = sys.get_resource<depth_camera::DepthCameraMaterialHandle>()) {
    plane.material = m->id;
    depth_plane.insert(utils::Mesh3d{mesh});
    depth_plane.insert(utils::MeshMaterial3d{m->material});
  }
  depth_plane.insert(plane);
  depth_plane.set_parent(grid.id());
  utils::insert_name(grid, "Ground");
  grid.insert(physics::Collider{physics::HalfSpace{{0, 1, 0}}})
      .insert(physics::CollisionGroups{physics::group_bit(2), physics::CollisionGroups::kAll})
      .insert(vastrel_sim::Scenery{});
}

framework::Plugin debug_grid_plugin() {
  return {"debug_grid_plugin", [](framework::App& app) {
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Login),
                            framework::system("debug_grid::setup", setup));
          }};
}

}  // namespace debug_grid
