// The interface's logic on a context without a window: the time panel's actions from clicks and
// keys, the notification queue, the drawing chain's conditions, the key help toggle, the error,
// log-in and connection-error rules, and the camera switch.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/vastrel/common/graph.hpp"
#include "interface/editor/place.hpp"
#include "interface/ui/cameras.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/connect_error.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/ui/editor/footer.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/time_panel.hpp"
#include "interface/ui/enter_token.hpp"
#include "interface/ui/ui_plugin.hpp"
#include "platform/error/error.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"

namespace {

using namespace vastrel_sim;
using namespace std::chrono_literals;
using time::PhysicsTime;
using time::PhysicsTimeChange;
using time::PhysicsTimeMode;
using ui::editor::time_panel::Control;
namespace tp = ui::editor::time_panel;
constexpr float kInf = std::numeric_limits<float>::infinity();

// The windowed run's interface on a headless context, driven frame by frame.
struct UiRig {
  framework::App app;
  explicit UiRig(AppState state = AppState::Simulation) {
    // The editor settings file of these runs stays out of the program's folder.
    setenv("VASTREL_ASSET_BASE", ::testing::TempDir().c_str(), 1);
    auto& w = app.world();
    auto ctx = render::UiContext::create_headless({}, 1280, 720);
    if (!ctx) ADD_FAILURE() << ctx.error();
    w.insert_resource(ui::UiContexts{std::move(*ctx), nullptr});
    app.add_plugin(framework::default_plugins({std::nullopt, false}));
    app.add_plugin(key_bindings::key_bindings_plugin());
    app.add_plugin(error::error_reporter_plugin());
    app.add_plugin(time::time_plugin(15'625'000ns));
    app.init_schedule(time::kPhysicsSchedule);
    app.init_state(state);
    app.init_state(MapState::NotLoaded);
    w.insert_resource(vastrel::graph::ExecGraphPath{});
    app.add_plugin(ui::user_interface_plugin(nullptr));
  }
  framework::World& world() { return app.world(); }
  framework::Input& input() { return world().resource<framework::Input>(); }
  time::PhysicsTimeInner& clock() { return world().resource<PhysicsTime>().context(); }
  // One frame; `prepare` sets this frame's input.
  template <class F>
  void frame(F&& prepare) {
    input().begin_frame();
    prepare(input());
    app.update();
  }
  void frame() {
    frame([](framework::Input&) {});
  }
  void press(int key) {
    frame([key](framework::Input& in) { in.key_pressed[key] = in.key_down[key] = true; });
    input().key_down[key] = false;
  }
  // Moves the pointer over the point, presses and releases the primary button.
  void click(float x, float y) {
    frame([&](framework::Input& in) { in.cursor_x = x, in.cursor_y = y; });
    frame([&](framework::Input& in) { in.button_down[0] = in.button_pressed[0] = true; });
    frame([&](framework::Input& in) {
      in.button_down[0] = false;
      in.button_released[0] = true;
    });
  }
  void click_control(Control c) {
    const auto& box = world().resource<tp::PanelLayout>().controls[int(c)];
    click(box.x + box.w / 2, box.y + box.h / 2);
  }
  ImGuiWindow* window(const char* name) {
    ImGui::SetCurrentContext(world().resource<ui::UiContexts>().primary->context());
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    // Only windows drawn in the last frame count.
    return w && w->Active ? w : nullptr;
  }
};

TEST(TimePanelRules, ControlsClockSpeedAndTimeline) {
  const auto running = PhysicsTimeMode::running;
  struct Case {
    Control control;
    PhysicsTimeMode mode;
    tp::Request expected;
  };
  auto same = [](const tp::Request& a, const tp::Request& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<PhysicsTimeChange>(&a)) {
      auto* y = std::get_if<PhysicsTimeChange>(&b);
      return x->kind == y->kind && (x->speed == y->speed);
    }
    return true;
  };
  const Case cases[] = {
      {Control::Restart, running(1), time::SimulationRestart{}},
      {Control::Pause, running(4), PhysicsTimeChange::pause()},
      {Control::Pause, PhysicsTimeMode::paused(), PhysicsTimeChange::resume()},
      {Control::Step, running(1), PhysicsTimeChange::step()},
      {Control::Run, running(1), PhysicsTimeChange::pause()},
      {Control::Run, running(4), PhysicsTimeChange::run(1)},
      {Control::Run, PhysicsTimeMode::paused(), PhysicsTimeChange::run(1)},
      {Control::FastForward, running(kInf), PhysicsTimeChange::pause()},
      {Control::FastForward, running(1), PhysicsTimeChange::run(kInf)},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same(tp::control_action(c.control, c.mode), c.expected)) << int(c.control);

  EXPECT_EQ(tp::current_control(PhysicsTimeMode::paused()), Control::Pause);
  EXPECT_EQ(tp::current_control(PhysicsTimeMode::one_tick()), Control::Step);
  EXPECT_EQ(tp::current_control(running(kInf)), Control::FastForward);
  EXPECT_EQ(tp::current_control(running(2)), Control::Run);

  EXPECT_EQ(tp::format_clock(1h + 2min + 3s + 45ms), "1:02:03:045");
  EXPECT_EQ(tp::format_clock(0ns), "0:00:00:000");
  EXPECT_EQ(tp::format_clock(30h), "30:00:00:000");

  // Fast-forward shows the measured rate, never infinity; a run that keeps up shows its speed.
  double previous = 0;
  EXPECT_DOUBLE_EQ(tp::speed_figure(running(kInf), 640.0, previous, 15'625'000ns), 10.0);
  EXPECT_DOUBLE_EQ(previous, 640.0);
  EXPECT_DOUBLE_EQ(tp::speed_figure(running(2), 100.0, previous, 15'625'000ns), 2.0);
  previous = 0;
  EXPECT_DOUBLE_EQ(tp::speed_figure(running(2), 64.0, previous, 15'625'000ns), 1.0);
  EXPECT_DOUBLE_EQ(tp::speed_figure(running(2), std::nullopt, previous, 15'625'000ns), 1.0);
  EXPECT_DOUBLE_EQ(tp::speed_figure(PhysicsTimeMode::paused(), 64.0, previous, 15'625'000ns), 0);

  ui::editor::time_panel::time::Timeline timeline;
  EXPECT_FLOAT_EQ(tp::advance_timeline(timeline, 5.0f), 0.5f);
  EXPECT_FLOAT_EQ(tp::advance_timeline(timeline, 10.0f), 10.0f / 15.0f);
  EXPECT_FLOAT_EQ(timeline.span, 15.0f);
  EXPECT_FLOAT_EQ(tp::advance_timeline(timeline, 40.0f), 1.0f);  // a long jump: held at the end
  EXPECT_FLOAT_EQ(timeline.span, 20.0f);
  EXPECT_FLOAT_EQ(tp::advance_timeline(timeline, 0.0f), 0.0f);  // never shrinks
  EXPECT_FLOAT_EQ(timeline.span, 20.0f);
}

TEST(TimePanel, ClicksAndKeysDriveThePhysicsClock) {
  UiRig rig;
  rig.frame();
  rig.frame();  // a window that sizes itself is placed from its second frame on
  ASSERT_NE(rig.window("time controls"), nullptr);
  // Run at normal speed, pause, resume at the previous speed.
  rig.click_control(Control::Run);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(1));
  rig.click_control(Control::Run);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::paused());
  rig.click_control(Control::FastForward);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(kInf));
  rig.click_control(Control::Pause);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::paused());
  rig.click_control(Control::Pause);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(kInf));
  rig.click_control(Control::Step);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::one_tick());

  // Faster from 1: doubles up to 64 and stays; slower halves down to 0.125 and stays.
  const auto& keys = rig.world().resource<key_bindings::KeyBindings>();
  rig.click_control(Control::Run);
  for (float expected : {2.f, 4.f, 8.f, 16.f, 32.f, 64.f, 64.f}) {
    rig.press(keys.time_faster);
    EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(expected));
  }
  rig.world().resource<PhysicsTime>().context().mode = PhysicsTimeMode::running(1);
  for (float expected : {0.5f, 0.25f, 0.125f, 0.125f}) {
    rig.press(keys.time_slower);
    EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(expected));
  }
  // Faster while paused only resumes, at the remembered speed.
  rig.press(keys.time_pause);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::paused());
  rig.press(keys.time_faster);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(0.125f));

  // Restart: the shell's observer asks for Restart.
  rig.click_control(Control::Restart);
  rig.frame();  // the request takes effect at the next transition point
  EXPECT_EQ(rig.world().resource<framework::State<AppState>>().current, AppState::Restart);
}

TEST(TimePanel, OutsideTheSimulationClicksAreIgnoredButKeysAct) {
  UiRig rig(AppState::Connecting);
  rig.frame();
  rig.frame();
  rig.click_control(Control::Run);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::paused());
  rig.press(rig.world().resource<key_bindings::KeyBindings>().time_pause);
  EXPECT_EQ(rig.clock().mode, PhysicsTimeMode::running(1));
  // Settings from the inspector that make no sense do not break the panel.
  auto& s = rig.world().resource<tp::time::Settings>();
  s.height = std::nanf("");
  s.spacing = -5;
  s.icon_font_size = std::numeric_limits<float>::infinity();
  rig.frame();
  ASSERT_NE(rig.window("time controls"), nullptr);
  EXPECT_TRUE(std::isfinite(rig.window("time controls")->Size.y));
  s.enabled = false;
  rig.frame();
  EXPECT_EQ(rig.window("time controls"), nullptr);
}

TEST(DrawingChain, ConditionsDecideWhichPanelsAreDrawn) {
  UiRig rig(AppState::CityGen);
  rig.frame();
  EXPECT_NE(rig.window("header_panel"), nullptr);
  EXPECT_EQ(rig.window("time controls"), nullptr);
  rig.world().resource<framework::State<AppState>>().current = AppState::Simulation;
  rig.frame();
  rig.frame();
  ASSERT_NE(rig.window("header_panel"), nullptr);
  ASSERT_NE(rig.window("time controls"), nullptr);
  // The header claims the top strip, the time window stands at the bottom left in the bottom
  // panel's strip, which is as high as the window: no empty band above it.
  const ImGuiWindow* header = rig.window("header_panel");
  EXPECT_EQ(header->Pos.x, 0);
  EXPECT_EQ(header->Pos.y, 0);
  EXPECT_EQ(header->Size.x, 1280);
  EXPECT_GE(header->Size.y, 42);  // the logo button fits once the content was measured
  const ImGuiWindow* time_window = rig.window("time controls");
  EXPECT_EQ(time_window->Pos.x, 0);
  EXPECT_FLOAT_EQ(time_window->Pos.y + time_window->Size.y, 720);
  const ImGuiWindow* bottom = rig.window("time_panel_bottom");
  ASSERT_NE(bottom, nullptr);
  EXPECT_FLOAT_EQ(bottom->Size.y, time_window->Size.y);
  const auto free = [&] {
    ImGui::SetCurrentContext(rig.world().resource<ui::UiContexts>().primary->context());
    return ui::remaining_space();
  }();
  EXPECT_FLOAT_EQ(free.min.y, header->Size.y);
  EXPECT_FLOAT_EQ(free.max.y, time_window->Pos.y);
  // The timeline runs to the right edge; its marker starts at its left edge.
  const auto& layout = rig.world().resource<tp::PanelLayout>();
  EXPECT_NEAR(layout.timeline.x + layout.timeline.w, 1280 - ImGui::GetStyle().WindowPadding.x, 1);
  EXPECT_FLOAT_EQ(layout.marker_x, layout.timeline.x);
  // Resources made by the plug-in, with their defaults.
  EXPECT_FALSE(rig.world().resource<ui::editor::ShowSettings>().value);
  EXPECT_FLOAT_EQ(rig.world().resource<ui::editor::footer::Settings>().height, 22.0f);
  EXPECT_TRUE(rig.world().resource<ui::editor::header::Settings>().checked.empty());
  for (const char* type :
       {"vastrel_sim::ui::editor::header::Settings", "vastrel_sim::ui::editor::footer::Settings",
        "vastrel_sim::ui::editor::ShowSettings", "vastrel_sim::ui::keys::UiKeys",
        "vastrel_sim::ui::editor::time_panel::time::Settings"})
    EXPECT_NE(rig.world().resource<framework::TypeRegistry>().get(type), nullptr) << type;
}

TEST(Panels, RightPanelTakesTheRoomLeftAndItsSplitterDragsIt) {
  UiRig rig;
  ui::ScreenRect panel_rect;
  rig.app.add_systems(
      framework::kUpdate,
      framework::system("test::right_panel",
                        [&](framework::Sys& sys) {
                          if (!ui::primary_context(sys)) return;
                          ui::PanelOptions options;
                          options.default_size = 300;
                          options.min_size = 100;
                          options.max_size = 600;
                          options.resizable = true;
                          ui::begin_panel("test_right_panel", ui::PanelSide::Right, options);
                          const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
                          panel_rect = {p, {p.x + s.x, p.y + s.y}};
                          ui::end_panel();
                        })
          // Before the editor's own right panel, so that this one takes the edge.
          .after_label(std::string(ui::editor::kTimePanelSet))
          .before_label(std::string(ui::editor::kRightPanelSet)));
  rig.frame();
  rig.frame();
  // Beside the header and down to the time controls, whose strip is as high as they are.
  const float top = rig.window("header_panel")->Size.y;
  EXPECT_FLOAT_EQ(panel_rect.min.x, 980);
  EXPECT_FLOAT_EQ(panel_rect.max.x, 1280);
  EXPECT_FLOAT_EQ(panel_rect.min.y, top);
  EXPECT_FLOAT_EQ(panel_rect.max.y, rig.window("time controls")->Pos.y);
  // Drag the inner edge 100 points to the left, then far to the right (held at the minimum).
  auto drag = [&](float from, float to) {
    rig.frame([&](framework::Input& in) { in.cursor_x = from, in.cursor_y = 300; });
    rig.frame([&](framework::Input& in) { in.button_down[0] = in.button_pressed[0] = true; });
    rig.frame([&](framework::Input& in) { in.cursor_x = to, in.button_down[0] = true; });
    rig.frame([&](framework::Input& in) { in.button_down[0] = false; });
    rig.frame();
  };
  drag(980, 880);
  EXPECT_FLOAT_EQ(panel_rect.min.x, 880);
  drag(880, 1270);
  EXPECT_FLOAT_EQ(panel_rect.min.x, 1180);
}

TEST(Toasts, ShownFromTheNextRunAndTimedOnlyWhileShown) {
  ui::editor::Toasts toasts;
  toasts.info("saved");
  toasts.add({ui::editor::ToastKind::Error, "bad", {std::nanf(""), true}});  // sanitised
  EXPECT_EQ(toasts.pending().size(), 2u);
  EXPECT_TRUE(toasts.shown().empty());
  toasts.advance(1.0f);
  ASSERT_EQ(toasts.shown().size(), 2u);
  EXPECT_FLOAT_EQ(toasts.shown()[0].remaining, 3.0f);
  EXPECT_FLOAT_EQ(toasts.shown()[1].remaining, 3.0f);
  toasts.warning("later");
  toasts.advance(3.0f);
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_EQ(toasts.shown()[0].toast.text, "later");

  // In the application: while the toasts' set does not run, added ones wait in the queue.
  UiRig rig;
  auto& update = rig.world().schedule(framework::kUpdate);
  bool show = false;
  update.add_set_condition(std::string(ui::editor::kToastsSet),
                           {[&](framework::World&) { return show; }});
  rig.world().resource<ui::editor::Toasts>().success("one");
  for (int i = 0; i < 5; ++i) rig.frame();
  EXPECT_EQ(rig.world().resource<ui::editor::Toasts>().pending().size(), 1u);
  show = true;
  rig.frame();
  const auto& shown = rig.world().resource<ui::editor::Toasts>().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NEAR(shown[0].remaining, 4.0f - 1.0f / 60.0f, 1e-4);
  rig.frame();
  const ImGuiWindow* w = rig.window(("##toast" + std::to_string(shown[0].id)).c_str());
  ASSERT_NE(w, nullptr);
  // From the bottom-right corner of the 3-D view, left of the right panel and above the time
  // panel: 10 points in from the panel, 40 up from the screen's bottom unless the time panel
  // is taller.
  const ImGuiWindow* panel = rig.window("right_panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_NEAR(w->Pos.x + w->Size.x, panel->Pos.x - 10, 1);
  const float view_bottom = ui::view_space().max.y;
  EXPECT_LT(view_bottom, 720);
  EXPECT_NEAR(w->Pos.y + w->Size.y, std::min(720.0f - 40, view_bottom - 4), 1);
}

TEST(Toasts, EditorRefusalsBecomeErrorNotificationsEvenWhileHidden) {
  UiRig rig;
  auto& update = rig.world().schedule(framework::kUpdate);
  bool show = false;
  update.add_set_condition(std::string(ui::editor::kToastsSet),
                           {[&](framework::World&) { return show; }});
  rig.world().send_event(editor::ErrorToast{editor::kPasteWhileRunning, 5.0f});
  // Events live two frames; the notification must outlive them while hidden.
  for (int i = 0; i < 4; ++i) rig.frame();
  const auto& toasts = rig.world().resource<ui::editor::Toasts>();
  ASSERT_EQ(toasts.pending().size(), 1u);
  const auto& t = toasts.pending()[0];
  EXPECT_EQ(t.kind, ui::editor::ToastKind::Error);
  EXPECT_EQ(t.text, "Cannot paste while sim is running");
  EXPECT_FLOAT_EQ(t.options.ttl_secs, 5.0f);
  EXPECT_TRUE(t.options.show_progress);
  show = true;
  rig.frame();
  rig.frame();
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_NE(rig.window(("##toast" + std::to_string(toasts.shown()[0].id)).c_str()), nullptr);
  EXPECT_TRUE(toasts.pending().empty());
}

TEST(KeyHelp, HelpKeyOpensAndClosesInTheSameFrame) {
  UiRig rig;
  const int help = rig.world().resource<key_bindings::KeyBindings>().toggle_help;
  rig.frame();
  EXPECT_EQ(rig.window("Key Bindings"), nullptr);
  rig.press(help);
  EXPECT_TRUE(rig.world().resource<ui::keys::UiKeys>().enabled);
  EXPECT_NE(rig.window("Key Bindings"), nullptr);
  rig.press(help);
  EXPECT_FALSE(rig.world().resource<ui::keys::UiKeys>().enabled);
  EXPECT_EQ(rig.window("Key Bindings"), nullptr);
  // The width follows max_width from the next frame on.
  auto& keys = rig.world().resource<ui::keys::UiKeys>();
  keys.enabled = true;
  keys.max_width = 150;
  rig.frame();
  rig.frame();
  ASSERT_NE(rig.window("Key Bindings"), nullptr);
  EXPECT_LE(rig.window("Key Bindings")->Size.x, 150 + 2 * ImGui::GetStyle().WindowPadding.x + 1);
  // Its close control closes it.
  const ImGuiWindow* w = rig.window("Key Bindings");
  const ImRect title = w->TitleBarRect();
  const float button = ImGui::GetFontSize();
  rig.click(title.Max.x - ImGui::GetStyle().FramePadding.x - button / 2, title.GetCenter().y);
  EXPECT_FALSE(rig.world().resource<ui::keys::UiKeys>().enabled);
}

TEST(HeaderMenu, EntriesToggleWindowsAndQuit) {
  UiRig rig;
  rig.frame();
  rig.frame();
  // Opens the logo's menu and clicks entry `index` (Settings, Help, About, then Quit below the
  // separator).
  auto choose = [&](int index) {
    rig.click(8 + 23, 2 + 21);  // the logo button, inside the header's padding
    rig.frame();
    rig.frame();
    ImGuiWindow* menu = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) menu = w;
    ASSERT_NE(menu, nullptr) << "menu not open";
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row = GImGui->FontSize + style.ItemSpacing.y;
    float y = menu->Pos.y + style.WindowPadding.y + row * float(index) + GImGui->FontSize / 2;
    if (index == 3) y += 1 + style.ItemSpacing.y;  // the separator
    rig.click(menu->Pos.x + menu->Size.x / 2, y);
  };
  auto& show = rig.world().resource<ui::editor::ShowSettings>();
  auto& keys = rig.world().resource<ui::keys::UiKeys>();
  choose(0);
  EXPECT_TRUE(show.value);
  choose(0);
  EXPECT_FALSE(show.value);
  choose(1);
  EXPECT_TRUE(keys.enabled);
  rig.frame();
  EXPECT_NE(rig.window("Key Bindings"), nullptr);
  choose(1);
  EXPECT_FALSE(keys.enabled);
  rig.world().resource<ui::editor::header::LinkOpener>().enabled = false;
  choose(2);
  rig.frame();
  rig.frame();
  EXPECT_NE(rig.window("About Vastrel"), nullptr);
  // Its links lead to what ships with the program, not to placeholder addresses.
  const auto& about = ui::editor::header::about_text();
  for (const char* url : {about.code_url, about.website_url, about.docs_url}) {
    EXPECT_TRUE(std::string_view(url).starts_with("file:///")) << url;
    EXPECT_EQ(std::string_view(url).find("example"), std::string_view::npos) << url;
    // Each names what is there: the sources' folder, the read-me, the API reference.
    EXPECT_TRUE(std::filesystem::exists(std::string_view(url).substr(7))) << url;
  }
  EXPECT_TRUE(std::string_view(about.website_url).ends_with("/README.md"));
  EXPECT_TRUE(std::string_view(about.docs_url).ends_with("/docs/api.md"));
  // Its close control shuts it, and it stays shut until "About" is chosen again.
  {
    ImGuiWindow* w = rig.window("About Vastrel");
    ASSERT_NE(w, nullptr);
    const ImGuiStyle& style = ImGui::GetStyle();
    rig.click(w->Pos.x + w->Size.x - style.FramePadding.x - GImGui->FontSize / 2,
              w->Pos.y + style.FramePadding.y + GImGui->FontSize / 2);
    rig.frame();
    EXPECT_FALSE(rig.world().resource<ui::editor::header::ShowAbout>().value);
    EXPECT_EQ(rig.window("About Vastrel"), nullptr);
    rig.frame();
    EXPECT_EQ(rig.window("About Vastrel"), nullptr);
    choose(2);
    rig.frame();
    EXPECT_NE(rig.window("About Vastrel"), nullptr);
  }
  EXPECT_FALSE(rig.app.exit_requested());
  choose(3);
  EXPECT_EQ(rig.app.exit_requested(), 0);
}

TEST(KeyHelp, KeyCapLabels) {
  using key_bindings::keys::letter;
  namespace k = key_bindings::keys;
  const std::pair<int, const char*> cases[] = {{letter('H'), "H"},
                                               {k::kSlash, "/"},
                                               {k::kEqual, "+"},
                                               {k::kMinus, "-"},
                                               {k::kComma, ","},
                                               {k::kPeriod, "."},
                                               {91, "["},
                                               {93, "]"},
                                               {k::kArrowLeft, "\u2190"},
                                               {k::kArrowUp, "\u2191"},
                                               {k::kArrowRight, "\u2192"},
                                               {k::kArrowDown, "\u2193"},
                                               {k::kEscape, "Esc"},
                                               {k::kSpace, "Space"},
                                               {'1', "Digit1"},
                                               {k::kF1, "F1"},
                                               {340, "ShiftLeft"},
                                               {9999, "Unidentified"}};
  for (auto [code, label] : cases) EXPECT_EQ(ui::keys::key_code_label(code), label) << code;
}

TEST(ErrorWindow, FirstReportShownCentredAndClearedOnLeavingError) {
  UiRig rig;
  auto& reporter = rig.world().resource<error::ErrorReporter>();
  reporter.report("Engine failed", "line one\nline two");
  rig.frame();  // the transition is requested
  rig.frame();
  EXPECT_EQ(rig.world().resource<framework::State<AppState>>().current, AppState::Error);
  reporter.report("Second", "ignored");
  rig.frame();
  const ImGuiWindow* w = rig.window("Engine failed###error_window");
  ASSERT_NE(w, nullptr);
  EXPECT_FLOAT_EQ(w->Size.x, 300 + 2 * ImGui::GetStyle().WindowPadding.x);
  EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 640, 1);
  EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 360, 1);
  EXPECT_EQ(reporter.get()->title, "Engine failed");
  // Leaving Error (as Reload does) drops the report, so the next one is shown.
  rig.world().resource<framework::NextState<AppState>>().set(AppState::Restart);
  rig.frame();
  EXPECT_FALSE(reporter.get());
  reporter.report("Next", "shown");
  rig.frame();
  rig.frame();
  EXPECT_EQ(rig.world().resource<framework::State<AppState>>().current, AppState::Error);
}

TEST(LogIn, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"  abc def\n", "abc def"},
      {"", ""},
      {" \n\t \r\n", ""},
      {"\u00a0\u3000tok\u2003en\u2029", "tok\u2003en"},
      {"x", "x"},
      {"\xff", "\xff"},  // a stray byte is not white space
  };
  for (auto [in, out] : cases) EXPECT_EQ(ui::enter_token::trim_white_space(in), out) << in;
  UiRig rig(AppState::Login);
  rig.frame();
  ASSERT_NE(rig.window("Log In"), nullptr);
  rig.world().resource<framework::State<AppState>>().current = AppState::Simulation;
  rig.frame();
  EXPECT_EQ(rig.window("Log In"), nullptr);
}

TEST(ConnectionError, RequestsConnectingOnlyWhenAllowed) {
  struct Case {
    AppState state;
    MapState map;
    std::optional<AppState> pending;
    std::optional<AppState> expected;
  };
  const Case cases[] = {
      {AppState::Simulation, MapState::Loaded, std::nullopt, AppState::Connecting},
      {AppState::Connecting, MapState::Loaded, std::nullopt, std::nullopt},
      {AppState::Simulation, MapState::NotLoaded, std::nullopt, std::nullopt},
      {AppState::Simulation, MapState::Loaded, AppState::Restart, AppState::Restart},
  };
  for (const auto& c : cases) {
    UiRig rig(c.state);
    rig.world().resource<framework::State<MapState>>().current = c.map;
    std::optional<AppState> seen;
    rig.world()
        .schedule(framework::kUpdate)
        .add_system(framework::system("probe", [&](framework::Sys& sys) {
          // A request made earlier in the same frame.
          sys.resource<framework::NextState<AppState>>().pending = c.pending;
          ui::connect_error::on_failed_query(sys, "Error: hub unreachable");
          seen = sys.resource<framework::NextState<AppState>>().pending;
          sys.resource<framework::NextState<AppState>>().pending.reset();
        }));
    rig.frame();
    EXPECT_EQ(seen, c.expected) << int(c.state) << " " << int(c.map);
    EXPECT_NE(rig.window("Connection Failed"), nullptr);
  }
}

TEST(Cameras, TopViewNeedsExactlyOneFollowCamera) {
  framework::World world;
  using camera::orbit_camera::OrbitCamera;
  EXPECT_FALSE(ui::cameras::switch_to_top_view(world));
  auto a = world.spawn_with(camera::FollowCamera{}, OrbitCamera{});
  world.spawn_with(OrbitCamera{});  // not the view's
  ASSERT_TRUE(ui::cameras::switch_to_top_view(world));
  ASSERT_TRUE(ui::cameras::switch_to_top_view(world));  // twice: the same values
  const auto* o = world.get<OrbitCamera>(a);
  EXPECT_FLOAT_EQ(o->gimbal_x, 0.0f);
  EXPECT_FLOAT_EQ(o->gimbal_y, 1.5f);
  EXPECT_FLOAT_EQ(o->distance, 5.0f);
  auto b = world.spawn_with(camera::FollowCamera{}, OrbitCamera{});
  EXPECT_FALSE(ui::cameras::switch_to_top_view(world));
  EXPECT_FLOAT_EQ(world.get<OrbitCamera>(b)->distance, OrbitCamera{}.distance);
  EXPECT_EQ(ui::cameras::agent_camera_title(3), "agent 3 camera");
}

}  // namespace
