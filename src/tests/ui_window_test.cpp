// The simulator's interface in a real window under a private Xvfb server: the simulator runs its
// own main loop, a probe injects keys and an error, and checks the windows by name (where they
// are) and by sampled colours of the window's pixels (that they are drawn). One screenshot is
// kept in the build tree.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "app/lib.hpp"
#include "engine/vastrel/agent/nodes/camera.hpp"
#include "engine/vastrel/graph/agent_cameras.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/editor/time_panel.hpp"
#include "interface/view/window_view.hpp"
#include "plain_view.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/error/error.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/renderer.hpp"
#include "platform/states/states.hpp"
#include "render_test_support.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "window_probe.hpp"
#include "window_test.hpp"

namespace {

using namespace vastrel_sim;
using render::test::pixel;

using vsr_test::Rect;
using vsr_test::window_rect;

using Rgba = std::array<int, 4>;

// What the probe saw, checked after the run.
struct Seen {
  bool finished = false;
  Rect header, time_window, right_panel, key_help, error_window, agent_camera, camera_control;
  ui::editor::time_panel::PanelLayout layout;
  Rgba header_bg{}, scene{}, timeline{}, marker{}, key_help_bg{}, error_title{};
  // The leftmost pixel of ink of the first tick label ("0.0"), -1 when none is drawn.
  int first_label_x = -1;
  // Mean colours of the top, middle and bottom thirds of the agent camera's picture as its
  // window shows it and as the camera drew it, and whether its frame went to the node.
  std::array<Rgba, 3> camera_image{}, camera_frame{};
  bool frame_sent = false;
};

// The mean colour of one horizontal third (0 top, 2 bottom) of a rectangle of `img`.
Rgba band_mean(const render::Image& img, float x, float y, float w, float h, int band) {
  Rgba sum{};
  int n = 0;
  const int y0 = int(y + h * float(band) / 3), y1 = int(y + h * float(band + 1) / 3);
  for (int py = y0; py < y1; ++py)
    for (int px = int(x); px < int(x + w); ++px, ++n) {
      const auto p = pixel(img, px, py);
      for (int i = 0; i < 4; ++i) sum[i] += p[i];
    }
  for (auto& v : sum) v /= std::max(n, 1);
  return sum;
}

bool dark(const Rgba& c) { return c[0] < 70 && c[1] < 70 && c[2] < 70; }

TEST(InterfaceWindow, PanelsAndWindowsWhereTheyBelong) {
  // A working folder of its own in the build tree (a windowed run writes its action file there);
  // the logos are in its assets.
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(std::filesystem::path(VSR_ARTIFACT_DIR) / "ui_window_test_run"));
  framework::App& app = run.build();
  // The agents' cameras as the graph plug-in adds them.
  app.add_plugin(vastrel::graph::agent_camera_plugin());
  auto& w = app.world();
  w.insert_resource(common::ClearColor{{1, 0, 1, 1}});  // magenta where no panel covers
  vsr_test::add_plain_view(app);

  enum class Step { WaitSimulation, Panels, KeyHelp, Error, Done };
  Step step = Step::WaitSimulation;
  int frames_in_step = 0;
  bool press_help = false;
  Seen seen;
  auto camera_due = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<vastrel::agent::nodes::CameraFrameChannel::Receiver> camera_frames;
  vsr_test::WindowProbe probe;

  // Keys go in before the interface reads them.
  app.add_systems(framework::kFirst, framework::system("test::inject", [&](framework::Sys& sys) {
                    if (!press_help) return;
                    press_help = false;
                    const int key = sys.resource<key_bindings::KeyBindings>().toggle_help;
                    sys.resource<framework::Input>().key_pressed[key] = true;
                  }));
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
        ++frames_in_step;
        const auto state = sys.resource<framework::State<AppState>>().current;
        auto shot = [&] { return probe.shot(contexts); };
        auto at = [](const render::Image& img, float x, float y) {
          return pixel(img, int(x), int(y));
        };
        switch (step) {
          case Step::WaitSimulation:
            if (state == AppState::Simulation && frames_in_step > 3)
              step = Step::Panels, frames_in_step = 0;
            break;
          case Step::Panels: {
            if (frames_in_step < 3) break;  // windows that size themselves settle
            seen.header = window_rect("header_panel");
            seen.time_window = window_rect("time controls");
            seen.right_panel = window_rect("right_panel");
            seen.layout = sys.resource<ui::editor::time_panel::PanelLayout>();
            const auto img = shot();
            if (img.pixels.empty()) return finish();
            seen.header_bg = at(img, 640, seen.header.y + seen.header.h * 0.5f);
            seen.scene = at(img, 640, 300);
            const auto& tl = seen.layout.timeline;
            seen.timeline = at(img, tl.x + tl.w * 0.5f + 12, tl.y + tl.h - 3);
            seen.marker = at(img, seen.layout.marker_x, tl.y + tl.h - 3);
            for (int x = int(tl.x) - 3; x < int(tl.x) + 30 && seen.first_label_x < 0; ++x)
              for (int y = int(tl.y); y < int(tl.y + tl.h * 0.5f); ++y) {
                const auto p = pixel(img, x, y);
                if (p[0] > 120) {  // the white text, antialiased edges too
                  seen.first_label_x = x;
                  break;
                }
              }
            // An agent camera of a node on vehicle 3, as an agent graph makes it; its first
            // frame is due at once.
            auto [sender, receiver] = vastrel::agent::nodes::CameraFrameChannel::make();
            camera_frames.emplace(std::move(receiver));
            std::vector<vastrel::agent::nodes::CameraRegistration> cameras;
            cameras.push_back({camera_due, std::move(sender)});
            const auto vehicle = sys.world().spawn_with(camera::VehicleIndex{3},
                                                        framework::Transform::from_xyz(0, 0, 0),
                                                        framework::GlobalTransform{});
            vastrel::graph::spawn_agent_cameras(sys.world(), vehicle, std::move(cameras));
            press_help = true;
            step = Step::KeyHelp, frames_in_step = 0;
            break;
          }
          case Step::KeyHelp: {
            if (frames_in_step < 3) break;
            seen.key_help = window_rect("Key Bindings");
            seen.agent_camera = window_rect("agent 3 camera");
            seen.camera_control = window_rect("Camera Control");
            const auto img = shot();
            if (img.pixels.empty()) return finish();
            if (seen.agent_camera.found) {
              const ImGuiWindow* cw = ImGui::FindWindowByName("agent 3 camera");
              const ImVec2 m = cw->ContentRegionRect.Min;
              for (int band = 0; band < 3; ++band)
                seen.camera_image[band] = band_mean(img, m.x, m.y, 256, 256, band);
            }
            seen.frame_sent = camera_due->load() == std::numeric_limits<std::uint64_t>::max();
            sys.query<const vastrel::graph::AgentCamera, const camera::FrameGrabber>().each(
                [&](framework::Entity, const vastrel::graph::AgentCamera&,
                    const camera::FrameGrabber& g) {
                  auto frame = contexts.window->renderer->read_target(g.source_image,
                                                                      render::ReadbackKind::Color);
                  EXPECT_TRUE(frame) << frame.error();
                  if (frame)
                    for (int band = 0; band < 3; ++band)
                      seen.camera_frame[band] =
                          band_mean(*frame, 0, 0, float(frame->width), float(frame->height), band);
                });
            const Rect& k = seen.key_help;
            seen.key_help_bg = at(img, k.x + 3, k.y + k.h - 3);
            sys.resource<error::ErrorReporter>().report("Broken world", "the map is missing");
            step = Step::Error, frames_in_step = 0;
            break;
          }
          case Step::Error: {
            if (state != AppState::Error || frames_in_step < 4) break;
            seen.error_window = window_rect("Broken world###error_window");
            const auto img = shot();
            if (img.pixels.empty()) return finish();
            const Rect& e = seen.error_window;
            seen.error_title = at(img, e.x + e.w * 0.5f, e.y + 4);
            auto png = render::encode_png(img);
            EXPECT_TRUE(png) << png.error();
            if (png) {
              std::ofstream out(std::string(VSR_ARTIFACT_DIR) + "/ui_window_screenshot.png",
                                std::ios::binary);
              out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
            }
            seen.finished = true;
            return finish();
          }
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(seen.finished);
  const float W = float(probe.width), H = float(probe.height);
  ASSERT_GT(W, 0);

  // The header bar across the top, tall enough for its 42-point logo button.
  ASSERT_TRUE(seen.header.found);
  EXPECT_EQ(seen.header.x, 0);
  EXPECT_EQ(seen.header.y, 0);
  EXPECT_EQ(seen.header.w, W);
  EXPECT_GE(seen.header.h, 42);
  EXPECT_TRUE(dark(seen.header_bg)) << seen.header_bg[0] << "," << seen.header_bg[1];
  render::test::expect_near_color(seen.scene, {255, 0, 255, 255}, 20, "scene below the panels");
  // The time controls at the bottom left, the timeline reaching the right edge; the timeline is
  // blue and its marker green at the start of simulated time.
  ASSERT_TRUE(seen.time_window.found);
  EXPECT_EQ(seen.time_window.x, 0);
  EXPECT_FLOAT_EQ(seen.time_window.y + seen.time_window.h, H);
  // The right panel reaches down to the time controls: no empty band stands between them.
  ASSERT_TRUE(seen.right_panel.found);
  EXPECT_NEAR(seen.right_panel.y + seen.right_panel.h, seen.time_window.y, 1);
  EXPECT_NEAR(seen.layout.timeline.x + seen.layout.timeline.w, W - 8, 1);
  EXPECT_GT(seen.timeline[2], seen.timeline[0] + 20)
      << "timeline " << seen.timeline[0] << "," << seen.timeline[2];
  EXPECT_GT(seen.marker[1], 180);
  EXPECT_LT(seen.marker[0], 100);
  // "0.0" is drawn clear of where the marker stands at time zero (2 points either side of the
  // timeline's left edge), with clear timeline between them.
  EXPECT_GE(seen.first_label_x, seen.layout.timeline.x + 4)
      << "timeline at " << seen.layout.timeline.x;
  // The key help window opened by its key, drawn with the window background.
  ASSERT_TRUE(seen.key_help.found);
  EXPECT_GT(seen.key_help.w, 100);
  EXPECT_LE(seen.key_help.w, 210 + 2 * 8 + 1);
  EXPECT_TRUE(dark(seen.key_help_bg));
  // The agent camera's picture in its own window, 256 points square whatever its size (768 x
  // 576), the same picture its node was sent; the camera control window beside it.
  EXPECT_TRUE(seen.frame_sent);
  ASSERT_TRUE(seen.agent_camera.found);
  EXPECT_FLOAT_EQ(seen.agent_camera.w, 256 + 2 * 8);
  // The camera looks down on the vehicle more steeply than half its field of view, so the grey-
  // green ground fills the whole picture; the interface (dark) and the window's magenta clear
  // colour are drawn on the window only.
  for (int band = 0; band < 3; ++band) {
    const Rgba& c = seen.camera_frame[band];
    EXPECT_FALSE(dark(c)) << "the agent camera's picture holds the interface, third " << band;
    EXPECT_TRUE(c[1] > c[0] && c[1] > c[2])
        << "the agent camera's picture is no ground in third " << band << ": " << c[0] << ","
        << c[1] << "," << c[2];
  }
  for (int band = 0; band < 3; ++band)
    render::test::expect_near_color(seen.camera_image[band], seen.camera_frame[band], 16,
                                    "agent camera image, third " + std::to_string(band));
  EXPECT_TRUE(seen.camera_control.found);
  // The error window: centred, 300 points of content, an active (blue) title bar.
  ASSERT_TRUE(seen.error_window.found);
  EXPECT_FLOAT_EQ(seen.error_window.w, 300 + 2 * 8);
  EXPECT_NEAR(seen.error_window.x + seen.error_window.w / 2, W / 2, 1);
  EXPECT_NEAR(seen.error_window.y + seen.error_window.h / 2, H / 2, 1);
  EXPECT_GT(seen.error_title[2], seen.error_title[0] + 40);
  EXPECT_TRUE(std::filesystem::exists(std::string(VSR_ARTIFACT_DIR) + "/ui_window_screenshot.png"));
}

}  // namespace
