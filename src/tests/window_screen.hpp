#pragma once
// Where things are on a window test's screen: world points seen by the follow camera, and the
// interface's child windows.

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include "framework/framework.hpp"
#include "platform/render/renderer.hpp"
#include "vehicles/camera/follow_camera.hpp"

namespace vsr_test {

struct Screen {
  float x = 0, y = 0;
};

// Where a world point appears in the window (pixels, y down), seen by the follow camera.
inline Screen on_screen(framework::World& w, framework::Vec3 p, int width, int height) {
  Screen out;
  framework::Query<const camera::FollowCamera, const render::Camera, const framework::Transform>(
      w, 0, w.change_tick())
      .each([&](framework::Entity, const camera::FollowCamera&, const render::Camera& cam,
                const framework::Transform& t) {
        render::Camera c = cam;
        c.transform =
            render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                              {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, {1, 1, 1});
        const auto vp = c.projection_matrix(float(width) / float(height)) * c.view();
        const auto clip = vp * render::Vec4{p.x, p.y, p.z, 1};
        out = {(clip.x / clip.w * 0.5f + 0.5f) * float(width),
               (0.5f - clip.y / clip.w * 0.5f) * float(height)};
      });
  return out;
}

// The child window drawn in the last frame whose name ends in "/<name>_..." as ImGui names
// children.
inline ImGuiWindow* child_window(const char* name) {
  const std::string part = std::string("/") + name + "_";
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::strstr(w->Name, part.c_str())) return w;
  return nullptr;
}

}  // namespace vsr_test
