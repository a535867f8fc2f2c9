#include "interface/ui/cameras.hpp"

#include <imgui.h>

#include <vector>

#include "engine/vastrel/graph/agent_cameras.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/view/window_view.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene.hpp"
#include "platform/states/states.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"

namespace vastrel_sim::ui::cameras {

std::string agent_camera_title(std::uint32_t vehicle_index) {
  return "agent " + std::to_string(vehicle_index) + " camera";
}

bool switch_to_top_view(framework::World& world) {
  std::vector<framework::Entity> found;
  framework::Query<const ::camera::FollowCamera, ::camera::orbit_camera::OrbitCamera>(
      world, 0, world.change_tick())
      .each([&](framework::Entity e, const ::camera::FollowCamera&,
                ::camera::orbit_camera::OrbitCamera&) { found.push_back(e); });
  if (found.size() != 1) return false;
  auto* orbit = world.get_mut<::camera::orbit_camera::OrbitCamera>(found.front());
  orbit->gimbal_x = 0.0f;
  orbit->gimbal_y = 1.5f;
  orbit->distance = 5.0f;
  return true;
}

void handle_camera_switch(framework::Sys& sys) {
  if (!primary_context(sys)) return;
  if (ImGui::Begin("Camera Control")) {
    if (ImGui::Button("Switch to Top View")) switch_to_top_view(sys.world());
  }
  ImGui::End();
}

void show_cameras(framework::Sys& sys) {
  auto* contexts = sys.get_resource<UiContexts>();
  render::Renderer* renderer =
      contexts && contexts->window ? contexts->window->renderer.get() : nullptr;
  struct Shown {
    std::uint32_t index;
    render::RenderTargetHandle target;
  };
  std::vector<Shown> cameras;
  sys.query<const render::Camera, const vastrel::graph::AgentCamera>().each(
      [&](framework::Entity, const render::Camera& camera,
          const vastrel::graph::AgentCamera& agent) {
        const auto* index = sys.world().get<::camera::VehicleIndex>(agent.vehicle);
        if (!index || !camera.target) return;  // no vehicle number, or not drawn into an image
        cameras.push_back({index->value, *camera.target});
      });
  for (const auto& c : cameras) {
    // An image without a texture the interface can show is skipped.
    std::optional<render::TextureHandle> texture;
    if (renderer)
      if (auto t = renderer->render_target_texture(c.target)) texture = *t;
    if (!texture) continue;
    if (!primary_context(sys)) return;
    if (ImGui::Begin(agent_camera_title(c.index).c_str()))
      // The rendered image's first row is its bottom one.
      ImGui::Image(render::UiContext::texture(*renderer, *texture), ImVec2(256, 256), ImVec2(0, 1),
                   ImVec2(1, 0));
    ImGui::End();
  }
}

framework::Plugin ui_cameras_plugin() {
  return {"UiCamerasPlugin", [](framework::App& app) {
            const auto in_simulation = framework::in_state(AppState::Simulation);
            app.add_systems(
                framework::kUpdate,
                framework::system("ui::cameras::show_cameras", show_cameras).run_if(in_simulation));
            app.add_systems(
                framework::kUpdate,
                framework::system("ui::cameras::handle_camera_switch", handle_camera_switch)
                    .run_if(in_simulation));
          }};
}

}  // namespace vastrel_sim::ui::cameras
