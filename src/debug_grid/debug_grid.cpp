#include "debug_grid/debug_grid.hpp"

#include "depth_camera/material.hpp"
#include "physics/physics.hpp"
#include "states.hpp"
#include "utils/names.hpp"

namespace debug_grid {

void setup(framework::Sys& sys) {
  auto& cmd = sys.commands();
  auto grid = cmd.spawn(InfiniteGridSettings{}, framework::Transform{});
  PlaneMesh plane;
  if (const auto* m = sys.get_resource<depth_camera::DepthCameraMaterialHandle>())
    plane.material = m->id;
  cmd.spawn(plane, framework::Transform{}).set_parent(grid.id());
  utils::insert_name(grid, "Ground");
  grid.insert(physics::Collider{physics::HalfSpace{{0, 1, 0}}})
      .insert(physics::CollisionGroups{physics::group_bit(2), physics::CollisionGroups::kAll});
}

framework::Plugin debug_grid_plugin() {
  return {"debug_grid_plugin", [](framework::App& app) {
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Login),
                            framework::system("debug_grid::setup", setup));
          }};
}

}  // namespace debug_grid
