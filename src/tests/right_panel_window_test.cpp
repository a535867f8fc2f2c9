// The right panel and the Settings window in a real window under a private Xvfb server, with an
// unreadable settings file set aside at start and the changed settings saved while running.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/lib.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/ui/editor/settings.hpp"
#include "interface/view/window_view.hpp"
#include "plain_view.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/render/renderer.hpp"
#include "platform/states/states.hpp"
#include "render_test_support.hpp"
#include "window_probe.hpp"
#include "window_test.hpp"

namespace {

using namespace vastrel_sim;
using render::test::pixel;
namespace fs = std::filesystem;

using vsr_test::Rect;
using vsr_test::window_rect;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RightPanelWindow, PanelSettingsWindowAndSavedSettings) {
  // The run works in a folder of this test (the action log is written there), with the
  // repository's assets; the settings live there too, in a file that cannot be parsed.
  const fs::path base =
      fs::temp_directory_path() / ("right_panel_window_" + std::to_string(getpid()));
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(base));
  fs::create_directories(base / "editor-configs");
  const fs::path file = base / "editor-configs" / "editor-settings.ron";
  std::ofstream(file) << "(show_toasts:true,broken";
  setenv("VASTREL_ASSET_BASE", base.c_str(), 1);
  framework::App& app = run.build();
  app.world().insert_resource(common::ClearColor{{1, 0, 1, 1}});  // magenta where nothing covers
  vsr_test::add_plain_view(app);

  enum class Step { WaitSimulation, Panel, Hidden, Settings, Done };
  Step step = Step::WaitSimulation;
  int frames = 0;
  bool notice = false, finished = false;
  Rect header, panel, hidden, settings;
  std::array<int, 4> panel_bg{}, hidden_bg{};
  vsr_test::WindowProbe probe;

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
        auto shot = [&] { return probe.shot(contexts); };
        for (const auto& t : sys.resource<ui::editor::Toasts>().pending())
          notice |= t.text.find(".bak") != std::string::npos;
        for (const auto& t : sys.resource<ui::editor::Toasts>().shown())
          notice |= t.toast.text.find(".bak") != std::string::npos;
        auto& saved = sys.resource<ui::editor::PersistentEditorSettings>();
        switch (step) {
          case Step::WaitSimulation:
            if (sys.resource<framework::State<AppState>>().current == AppState::Simulation &&
                frames > 3)
              step = Step::Panel, frames = 0;
            break;
          case Step::Panel: {
            if (frames < 3) break;
            header = window_rect("header_panel");
            panel = window_rect("right_panel");
            const auto img = shot();
            if (img.pixels.empty()) return finish();
            panel_bg = pixel(img, int(panel.x + panel.w / 2), int(panel.y + panel.h / 2));
            saved.get_mut().show_right_panel = false;
            step = Step::Hidden, frames = 0;
            break;
          }
          case Step::Hidden: {
            // Wait until the change is in the file (saved about once a second).
            if (slurp(file).find("show_right_panel:false") == std::string::npos) break;
            hidden = window_rect("right_panel");
            const auto img = shot();
            if (img.pixels.empty()) return finish();
            hidden_bg = pixel(img, int(panel.x + panel.w / 2), int(panel.y + panel.h / 2));
            sys.resource<ui::editor::ShowSettings>().value = true;
            step = Step::Settings, frames = 0;
            break;
          }
          case Step::Settings:
            if (frames < 3) break;
            settings = window_rect("Settings");
            finished = true;
            return finish();
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  unsetenv("VASTREL_ASSET_BASE");
  ASSERT_TRUE(finished);
  // The unreadable file was set aside with a notification, and defaults used.
  EXPECT_TRUE(notice);
  EXPECT_EQ(slurp(fs::path(file.string() + ".bak")), "(show_toasts:true,broken");
  // The panel on the right edge under the header bar, at its minimum width, drawn opaque.
  ASSERT_TRUE(header.found);
  ASSERT_TRUE(panel.found);
  EXPECT_FLOAT_EQ(panel.x + panel.w, float(probe.width));
  EXPECT_FLOAT_EQ(panel.w, 350);
  EXPECT_FLOAT_EQ(panel.y, header.y + header.h);
  EXPECT_LT(panel_bg[0], 70);
  EXPECT_LT(panel_bg[1], 70);
  // Switched off, it is gone and the scene shows through; the file holds the change.
  EXPECT_FALSE(hidden.found);
  render::test::expect_near_color(hidden_bg, {255, 0, 255, 255}, 20, "scene where the panel was");
  EXPECT_EQ(slurp(file),
            "(show_toasts:true,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
            "show_right_panel:false,ui_opacity:1.0)");
  // The Settings window opens on request, at least 250 points wide.
  ASSERT_TRUE(settings.found);
  EXPECT_GE(settings.w, 250);
  fs::remove_all(base);
}

}  // namespace
