#pragma once
// What the simulator's window tests share: interface windows found by name, and a probe that runs
// in the simulator's own loop, ends the run when done or out of time, and reads the window back.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>

#include "framework/framework.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/view/window_view.hpp"
#include "platform/render/renderer.hpp"

namespace vsr_test {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool found = false;
};

// The window drawn in the last frame under `name` in the current context.
inline Rect window_rect(const char* name) {
  const ImGuiWindow* w = ImGui::FindWindowByName(name);
  if (!w || !w->Active) return {};
  return {w->Pos.x, w->Pos.y, w->Size.x, w->Size.y, true};
}

class WindowProbe {
 public:
  explicit WindowProbe(std::chrono::seconds limit = std::chrono::seconds(90))
      : limit_(limit), started_(std::chrono::steady_clock::now()) {}

  // The interface contexts, made current, once the window, its renderer and the interface exist;
  // null before that and once the run is over. Past the time limit the run fails and ends.
  vastrel_sim::ui::UiContexts* begin(framework::Sys& sys) {
    if (done_) return nullptr;
    if (std::chrono::steady_clock::now() - started_ > limit_) {
      ADD_FAILURE() << "the interface did not get through its steps within " << limit_.count()
                    << " s";
      finish(sys);
      return nullptr;
    }
    auto& contexts = sys.resource<vastrel_sim::ui::UiContexts>();
    if (!contexts.primary || !contexts.window || !contexts.window->renderer) return nullptr;
    ImGui::SetCurrentContext(contexts.primary->context());
    return &contexts;
  }
  void finish(framework::Sys& sys) {
    done_ = true;
    sys.send_event(framework::AppExit{0});
  }
  // The window's pixels, top row first (empty, with a failure, when they cannot be read).
  render::Image shot(vastrel_sim::ui::UiContexts& contexts) {
    width = contexts.window->window->framebuffer_width();
    height = contexts.window->window->framebuffer_height();
    auto image = contexts.window->renderer->read_window(0, 0, width, height);
    EXPECT_TRUE(image) << image.error();
    return image ? std::move(*image) : render::Image{};
  }

  int width = 0, height = 0;  // of the last shot

 private:
  std::chrono::seconds limit_;
  std::chrono::steady_clock::time_point started_;
  bool done_ = false;
};

}  // namespace vsr_test
