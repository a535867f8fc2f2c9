// The interface's layout in a 1280 x 720 window under a private Xvfb server: a control's tooltip
// leaves the speed figure free, Settings, Help, About and the World Inspector open at places of
// their own beside "Camera Control", a selected agent's box scrolls once its content is taller
// than the panel, and a drone's crash into a building reaches the window as a toast.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "interface/editor/crumbs.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/time_panel.hpp"
#include "plain_view.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "render_test_support.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/events.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "window_probe.hpp"
#include "window_screen.hpp"
#include "window_test.hpp"

namespace {

using namespace vastrel_sim;
using render::test::pixel;
using vsr_test::child_window;
using vsr_test::Rect;
using vsr_test::window_rect;

bool overlap(const Rect& a, float x, float y, float w, float h) {
  return a.x < x + w && x < a.x + a.w && a.y < y + h && y < a.y + a.h;
}
bool overlap(const Rect& a, const Rect& b) { return overlap(a, b.x, b.y, b.w, b.h); }

// The first tooltip window drawn in the last frame.
Rect tooltip_rect() {
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip))
      return {w->Pos.x, w->Pos.y, w->Size.x, w->Size.y, true};
  return {};
}

TEST(LayoutWindow, TooltipWindowsAgentBoxAndCrashToast) {
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(
      std::filesystem::temp_directory_path() / ("layout_window_" + std::to_string(getpid())), 1280,
      720));
  framework::App& app = run.build();
  app.world().insert_resource(common::ClearColor{{1, 0, 1, 1}});  // magenta where nothing covers
  vsr_test::add_plain_view(app);

  enum class Step { WaitSimulation, Hover, Windows, Agents, Scrolled, Crash, Done };
  Step step = Step::WaitSimulation;
  int frames = 0;
  bool finished = false;
  // What the probe saw.
  Rect tooltip, camera_control;
  ui::editor::time_panel::PanelLayout::Box speed;
  std::vector<std::pair<std::string, Rect>> opened;
  float scroll_max = 0, scrolled_to = 0;
  bool scrollbar = false;
  int changed_pixels = 0;
  render::Image before_scroll;
  Rect inspector;
  // Across the first agent's box: where its fill ends on the right, and where the inspector's
  // content is cut off.
  int box_left = -1, box_right = -1;
  float clip_left = 0, clip_right = 0;
  framework::Entity crashed{};
  bool despawned = false;
  Rect toast, toast_panel;
  float toast_bottom = 0;
  int toast_pixels = 0;
  std::string toast_text;
  int toast_frames = 0;
  vsr_test::WindowProbe probe(std::chrono::seconds(60));

  app.add_systems(
      framework::kLast,
      framework::system("test::probe", [&](framework::Sys& sys) {
        auto* probed = probe.begin(sys);
        if (!probed) return;
        auto& contexts = *probed;
        auto finish = [&] {
          step = Step::Done;
          probe.finish(sys);
        };
        ++frames;
        auto& io = ImGui::GetIO();
        auto& w = sys.world();
        switch (step) {
          case Step::WaitSimulation:
            if (sys.resource<framework::State<AppState>>().current == AppState::Simulation &&
                frames > 3)
              step = Step::Hover, frames = 0;
            break;
          case Step::Hover: {
            // The pointer goes to the first time control, as the window system would move it.
            const auto& layout = sys.resource<ui::editor::time_panel::PanelLayout>();
            const auto& c = layout.controls[0];
            io.MousePos = ImVec2(c.x + c.w / 2, c.y + c.h / 2);
            io.WantSetMousePos = true;
            if (frames < 4) break;
            tooltip = tooltip_rect();
            speed = layout.speed;
            // Off the panels again, and every floating window opened.
            io.MousePos = ImVec2(640, 360);
            io.WantSetMousePos = true;
            sys.resource<ui::editor::ShowSettings>().value = true;
            sys.resource<ui::keys::UiKeys>().enabled = true;
            w.init_resource<ui::editor::header::ShowAbout>().value = true;
            w.init_resource<common::WorldInspector>().visible = true;
            step = Step::Windows, frames = 0;
            break;
          }
          case Step::Windows: {
            if (frames < 4) break;
            camera_control = window_rect("Camera Control");
            const std::string about =
                std::string("About ") + ui::editor::header::about_text().maker;
            for (const std::string name :
                 {"Settings", "Key Bindings", about.c_str(), "World Inspector"})
              opened.emplace_back(name, window_rect(name.c_str()));
            sys.resource<ui::editor::ShowSettings>().value = false;
            sys.resource<ui::keys::UiKeys>().enabled = false;
            w.resource<ui::editor::header::ShowAbout>().value = false;
            w.resource<common::WorldInspector>().visible = false;
            // Three selected agents: their boxes are taller than the inspector of a short window.
            for (std::uint32_t id = 1; id <= 3; ++id) {
              drone::DroneControlValues values;
              for (const char* n : {"x", "y", "z", "vx", "vy", "vz", "yaw"})
                values.values.push_back({n, 1, 2, 2});
              w.spawn_with(::editor::Selection{}, ::editor::Editable{}, camera::VehicleIndex{id},
                           values, ::editor::crumbs::AgentColor{0.2f, 0.8f, 0.2f, 1},
                           framework::Transform{});
            }
            step = Step::Agents, frames = 0;
            break;
          }
          case Step::Agents: {
            if (frames < 4) break;
            ImGuiWindow* box = child_window("inspector");
            if (!box) {
              ADD_FAILURE() << "no inspector box in the right panel";
              return finish();
            }
            scroll_max = box->ScrollMax.y;
            scrollbar = box->ScrollbarY;
            inspector = {box->Pos.x, box->Pos.y, box->Size.x, box->Size.y, true};
            before_scroll = probe.shot(contexts);
            clip_left = box->InnerClipRect.Min.x;
            clip_right = box->InnerClipRect.Max.x;
            {
              // A few points into the first box, below its rounded top corners.
              const int y = int(box->DC.CursorStartPos.y + 12);
              for (int x = int(box->Pos.x); x < int(box->Pos.x + box->Size.x) + 8; ++x) {
                const auto p = pixel(before_scroll, x, y);
                if (std::abs(p[0] - 30) <= 2 && std::abs(p[1] - 30) <= 2 &&
                    std::abs(p[2] - 30) <= 2) {
                  if (box_left < 0) box_left = x;
                  box_right = x;
                }
              }
            }
            ImGui::SetScrollY(box, box->ScrollMax.y);
            step = Step::Scrolled, frames = 0;
            break;
          }
          case Step::Scrolled: {
            if (frames < 3) break;
            ImGuiWindow* box = child_window("inspector");
            if (!box) return finish();
            scrolled_to = box->Scroll.y;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty() || before_scroll.pixels.empty()) return finish();
            for (int y = int(inspector.y); y < int(inspector.y + inspector.h); y += 2)
              for (int x = int(inspector.x); x < int(inspector.x + inspector.w); x += 2)
                changed_pixels += pixel(img, x, y) != pixel(before_scroll, x, y);
            // A crash in a running simulation: a quadrotor with its rotors still, 2 m above a
            // placed building's roof, that may take 2 N.
            w.spawn_with(framework::Transform::from_xyz(200, -0.5f, 200),
                         physics::Collider{physics::Cuboid{{5, 0.5f, 5}}});
            crashed = w.spawn_with(framework::Transform::from_xyz(200, 2, 200),
                                   framework::Visibility::Inherited, camera::VehicleIndex{9},
                                   drone::events::MaxForceReached{},
                                   drone::DroneProperties{2.0f, {}, {}});
            w.insert(crashed, physics::RigidBody{});
            vsr_test::build_test_quad(w, crashed);
            w.get_mut<drone::crazyflie::CrazyflieController>(crashed)->mode =
                drone::crazyflie::ControllerMode::Disabled;
            w.trigger(time::PhysicsTimeChange::run(1.0f));
            step = Step::Crash, frames = 0;
            break;
          }
          case Step::Crash: {
            despawned = !w.alive(crashed);
            const ImGuiWindow* t = nullptr;
            for (ImGuiWindow* win : GImGui->Windows)
              if (win->Active && std::strncmp(win->Name, "##toast", 7) == 0) t = win;
            // A window that sizes itself settles over its first frames.
            toast_frames = t ? toast_frames + 1 : 0;
            if (toast_frames < 4) {
              if (frames > 1200) {
                ADD_FAILURE() << "no toast within 1200 frames";
                return finish();
              }
              break;
            }
            toast = {t->Pos.x, t->Pos.y, t->Size.x, t->Size.y, true};
            toast_panel = window_rect("right_panel");
            toast_bottom = ui::view_space().max.y;
            for (const auto& shown : sys.resource<ui::editor::Toasts>().shown())
              toast_text = shown.toast.text;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            // The error colour of the toast's label, (255, 102, 102), far from the magenta scene.
            for (int y = int(toast.y); y < int(toast.y + toast.h); ++y)
              for (int x = int(toast.x); x < int(toast.x + toast.w); ++x) {
                const auto p = pixel(img, x, y);
                toast_pixels += p[0] > 200 && p[1] > 70 && p[1] < 140 && p[2] > 70 && p[2] < 140;
              }
            finished = true;
            return finish();
          }
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(finished);
  const float W = float(probe.width), H = float(probe.height);
  EXPECT_EQ(W, 1280);
  EXPECT_EQ(H, 720);

  // The tooltip shows and leaves the speed figure beside the controls free.
  ASSERT_TRUE(tooltip.found) << "no tooltip over the first time control";
  EXPECT_GT(speed.w, 0);
  EXPECT_FALSE(overlap(tooltip, speed.x, speed.y, speed.w, speed.h))
      << "tooltip at " << tooltip.x << "," << tooltip.y << " " << tooltip.w << "x" << tooltip.h
      << " covers the speed figure at " << speed.x << "," << speed.y;

  // Each floating window at a place of its own, inside the window, off "Camera Control".
  ASSERT_TRUE(camera_control.found);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const auto& [name, r] = opened[i];
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.found);
    EXPECT_FALSE(overlap(r, camera_control))
        << "at " << r.x << "," << r.y << "; Camera Control at " << camera_control.x << ","
        << camera_control.y << " " << camera_control.w << "x" << camera_control.h;
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.w, W);
    EXPECT_LE(r.y + r.h, H);
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_TRUE(r.x != opened[j].second.x || r.y != opened[j].second.y)
          << "opens where " << opened[j].first << " does";
  }

  // The agents' boxes are taller than the inspector: it scrolls, and its picture moves.
  EXPECT_GT(scroll_max, 0);
  EXPECT_TRUE(scrollbar);
  // Its boxes end inside what the inspector shows, beside the scroll bar: not cut off.
  EXPECT_GT(box_left, int(clip_left));
  EXPECT_GT(box_right, box_left + 200);
  EXPECT_LT(box_right, int(clip_right) - 1) << "the box runs to the inspector's edge";
  EXPECT_FLOAT_EQ(scrolled_to, scroll_max);
  EXPECT_GT(changed_pixels, 100);

  // The vehicle is gone and its fatal event is drawn as an error toast at the bottom right of
  // the 3-D view, clear of the right panel and of the time panel, with the force in newtons.
  EXPECT_TRUE(despawned);
  ASSERT_TRUE(toast.found);
  ASSERT_TRUE(toast_panel.found);
  EXPECT_LE(toast.x + toast.w, toast_panel.x);
  EXPECT_NEAR(toast.x + toast.w, toast_panel.x, 40);
  EXPECT_GE(toast.x, 0);
  EXPECT_GT(toast.y, H / 2);
  EXPECT_LE(toast.y + toast.h, toast_bottom);
  EXPECT_GT(toast_pixels, 20);
  EXPECT_NE(toast_text.find("id=9 disabled, reason: crash, force="), std::string::npos)
      << toast_text;
  const auto force = toast_text.substr(std::min(toast_text.size(), toast_text.find("force=") + 6));
  EXPECT_TRUE(force.size() > 5 && force.ends_with(" N") && force[force.size() - 5] == '.')
      << "not two decimals and the unit: " << toast_text;
  std::filesystem::remove_all(run.work());
}

}  // namespace
