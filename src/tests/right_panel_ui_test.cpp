// The right panel and the Settings window driven without a window: their click actions, and
// whole frames drawn into a bare ImGui context.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>

#include "interface/editor/assets.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/proximity_overlay.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "interface/ui/editor/settings.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "vehicles/drone/export.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace {

namespace rp = vastrel_sim::ui::editor::right_panel;
using framework::Entity;
using framework::Vec3;
using OrbitCamera = camera::orbit_camera::OrbitCamera;

// A world whose Selection::set one-shot records its inputs.
struct PanelWorld {
  framework::World world;
  framework::SystemState state{"test"};
  std::vector<Entity> set_inputs;
  PanelWorld() {
    editor::OneShotSystems h;
    h.set = world.register_system_with<Entity>(
        "set", [this](framework::Sys&, Entity e) { set_inputs.push_back(e); });
    world.insert_resource(h);
    world.insert_resource(framework::State<editor::Operation>{editor::Operation::Select});
    world.insert_resource(framework::NextState<editor::Operation>{});
    world.insert_resource(editor::TransformedEntities{});
  }
  template <class F>
  void run(F&& f) {
    framework::run_system_body(world, state, [&](framework::Sys& sys) { f(sys); });
  }
  std::optional<editor::Operation> requested() {
    return world.resource<framework::NextState<editor::Operation>>().pending;
  }
};

TEST(RightPanelClicks, RowsSelectAndPanTheOnlyOrbitCamera) {
  for (const int cameras : {0, 1, 2}) {
    PanelWorld w;
    std::vector<Entity> cams;
    for (int i = 0; i < cameras; ++i) cams.push_back(w.world.spawn_with(OrbitCamera{}));
    const Entity target = w.world.spawn();
    w.run([&](framework::Sys& sys) { rp::click_entry(sys, target, {1, 2, 3}); });
    EXPECT_EQ(w.set_inputs, std::vector<Entity>{target});
    for (const Entity c : cams) {
      const OrbitCamera& o = *w.world.get<OrbitCamera>(c);
      const Vec3 pivot = o.target.translation + o.target.rotation.rotate(o.pan_offset);
      EXPECT_EQ(pivot, (cameras == 1 ? Vec3{1, 2, 3} : Vec3{})) << cameras << " cameras";
    }
  }
}

// The orbit's pan offset is taken in its target frame: a row clicked while a vehicle is followed
// puts the pivot on the row's entity, the followed vehicle itself included.
TEST(RightPanelClicks, RowsPanThePivotOntoTheEntityWhileAVehicleIsFollowed) {
  PanelWorld w;
  OrbitCamera orbit;
  const framework::Transform vehicle{
      {40, 2, -30}, framework::Quat::from_axis_angle({0, 1, 0}, 0.7f), {1, 1, 1}};
  orbit.target = camera::follow_target(vehicle);
  const Entity cam = w.world.spawn_with(orbit);
  for (const Vec3 p : {vehicle.translation, Vec3{46, 0, -30}, Vec3{0, 0, 0}}) {
    w.run([&](framework::Sys& sys) { rp::click_entry(sys, w.world.spawn(), p); });
    OrbitCamera o = *w.world.get<OrbitCamera>(cam);
    const Vec3 pivot = o.target.translation + o.target.rotation.rotate(o.pan_offset);
    EXPECT_LT((pivot - p).length(), 1e-4f) << p.x << "," << p.y << "," << p.z;
    // The view placed from it looks at the point.
    const auto eye = camera::orbit_camera::place(o, 0.0f);
    const Vec3 forward = eye.rotation.rotate({0, 0, -1});
    const Vec3 to = p - eye.translation;
    EXPECT_NEAR(forward.dot(to * (1.0f / to.length())), 1.0f, 1e-4f);
  }
  // The followed vehicle's own row leaves the pivot on the vehicle: no offset at all.
  w.run([&](framework::Sys& sys) { rp::click_entry(sys, w.world.spawn(), vehicle.translation); });
  EXPECT_LT(w.world.get<OrbitCamera>(cam)->pan_offset.length(), 1e-4f);
}

TEST(RightPanelText, ValuesWithoutNegativeZeroAndVehiclesByRobotId) {
  const std::pair<float, const char*> values[] = {{0.0f, "0.0000"},       {-0.0f, "0.0000"},
                                                  {-0.00004f, "0.0000"},  {0.00004f, "0.0000"},
                                                  {-0.00006f, "-0.0001"}, {1.23456f, "1.2346"},
                                                  {-2.5f, "-2.5000"},     {12345.0f, "12345.0000"}};
  for (auto [v, text] : values) EXPECT_EQ(rp::fixed_text(v, 4), text) << v;
  EXPECT_EQ(rp::fixed_text(-0.004f, 2), "0.00");
  EXPECT_EQ(rp::fixed_text(-0.006f, 2), "-0.01");
  EXPECT_EQ(rp::vehicle_label("Crazyflie", 3u), "Crazyflie (id 3)");
  EXPECT_NE(rp::vehicle_label("Crazyflie", 3u), rp::vehicle_label("Crazyflie", 4u));
  EXPECT_EQ(rp::vehicle_label("Crazyflie", std::nullopt), "Crazyflie");
}

TEST(RightPanelClicks, OperationsRecordSelectedMapObjectsAndRequestTheOperation) {
  PanelWorld w;
  auto& clock = w.world.insert_resource(framework::Time<framework::Virtual>{});
  clock.advance_by(std::chrono::nanoseconds(2'003'500'999));
  const Entity selected_osm =
      w.world.spawn_with(editor::Editable{}, editor::Selection{}, worldmap::OsmData{});
  w.world.spawn_with(editor::Editable{}, worldmap::OsmData{});  // not selected
  w.world.spawn_with(editor::Editable{}, editor::Selection{});  // not a map object
  // Select while Select is current still records and requests.
  w.run([&](framework::Sys& sys) { rp::click_operation(sys, 0); });
  const auto& entries = w.world.resource<editor::TransformedEntities>().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(entries[0].first), 2'003'500u);
  EXPECT_EQ(entries[0].second, selected_osm);
  EXPECT_EQ(w.requested(), editor::Operation::Select);

  const Entity prototype = w.world.spawn_with(editor::AssetPrototype{"crate"});
  w.run([&](framework::Sys& sys) { rp::click_asset(sys, prototype); });
  EXPECT_EQ(w.set_inputs, std::vector<Entity>{prototype});
  EXPECT_EQ(w.requested(), editor::Operation::Place);
}

TEST(RightPanelClicks, MoveAndPlaceFollowTheSelection) {
  PanelWorld w;
  std::array<bool, 3> enabled{};
  const auto check = [&] {
    w.run([&](framework::Sys& s) { enabled = rp::operations_enabled(s); });
  };
  check();
  EXPECT_EQ(enabled, (std::array<bool, 3>{true, false, false}));
  const Entity e = w.world.spawn_with(editor::Editable{});
  w.world.spawn_with(editor::Pasteable{});  // pasteable but not selected
  check();
  EXPECT_EQ(enabled, (std::array<bool, 3>{true, false, false}));
  w.world.insert(e, editor::Selection{});
  check();
  EXPECT_EQ(enabled, (std::array<bool, 3>{true, true, false}));
  w.world.insert(e, editor::Pasteable{});
  check();
  EXPECT_EQ(enabled, (std::array<bool, 3>{true, true, true}));
}

TEST(RightPanelInspector, EditsAndButtons) {
  PanelWorld w;
  const Entity osm = w.world.spawn_with(framework::Transform::from_xyz(1, 2, 3));
  // Shown as x -3, y -1, z 2; z edited to 5 stores (1, 5, 3).
  EXPECT_EQ(rp::to_enu(w.world.get<framework::Transform>(osm)->translation), (Vec3{-3, -1, 2}));
  rp::set_enu_translation(w.world, osm, {-3, -1, 5});
  EXPECT_EQ(w.world.get<framework::Transform>(osm)->translation, (Vec3{1, 5, 3}));
  rp::set_scale(w.world, osm, {-2, 1, NAN});
  EXPECT_EQ(w.world.get<framework::Transform>(osm)->scale, (Vec3{0, 1, 0}));
  rp::set_rotation_degrees(w.world, osm, {0, 0, 90});  // roll about up: the scene's y axis
  const Vec3 east = w.world.get<framework::Transform>(osm)->rotation.rotate({0, 0, -1});
  EXPECT_NEAR(std::abs(east.x), 1, 1e-5f);

  const Entity agent = w.world.spawn();
  w.run([&](framework::Sys& s) { rp::add_crumb_override(s, agent); });
  const auto* o = w.world.get<editor::crumbs::CrumbSettingsOverride>(agent);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->duration, 3.0f);
  EXPECT_EQ(o->sample_rate, 12.0f);
  EXPECT_FALSE(o->show_trail);
  w.run([&](framework::Sys& s) { rp::remove_crumb_override(s, agent); });
  EXPECT_FALSE(w.world.has<editor::crumbs::CrumbSettingsOverride>(agent));
  // Queued for an entity that is gone by then: nothing happens.
  w.run([&](framework::Sys& s) {
    rp::add_crumb_override(s, agent);
    s.world().despawn(agent);
  });
  w.run([&](framework::Sys& s) { rp::delete_object(s, osm); });
  EXPECT_FALSE(w.world.alive(osm));
  w.run([&](framework::Sys& s) { rp::delete_object(s, osm); });  // already gone: only a warning
}

// A headless interface context of 1280 x 720 points in the world, frames opened by hand.
struct Gui {
  framework::World& world;
  framework::Input input;
  explicit Gui(framework::World& w) : world(w) {
    auto ctx = render::UiContext::create_headless({}, 1280, 720);
    if (!ctx) ADD_FAILURE() << ctx.error();
    world.insert_resource(vastrel_sim::ui::UiContexts{std::move(*ctx), nullptr});
  }
  ImGuiContext* imgui() { return world.resource<vastrel_sim::ui::UiContexts>().primary->context(); }
  template <class F>
  void frame(F&& draw) {
    auto& contexts = world.resource<vastrel_sim::ui::UiContexts>();
    contexts.primary->begin_frame(input);
    contexts.in_frame = true;
    draw();
    contexts.in_frame = false;
    contexts.primary->end_frame();
  }
  ImGuiWindow* window(const char* name) {
    ImGui::SetCurrentContext(imgui());
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w && w->Active ? w : nullptr;
  }
};

TEST(RightPanelFrames, DrawsAtTheRightEdgeWithEveryKindOfBox) {
  PanelWorld w;
  w.world.insert_resource(rp::Tab::Scene);
  // A selected drone that is also editable, a selected map object, and a named object.
  drone::DroneControlValues values;
  values.values = {{"x", 1, 2, 0}, {"y", 3, 4, 1}, {"z", 5, 6, 2}};
  values.mode = drone::DroneControlMode::Velocity;
  const Entity agent =
      w.world.spawn_with(editor::Selection{}, editor::Editable{}, camera::VehicleIndex{3}, values,
                         editor::crumbs::AgentColor{0.5f, 1.0f, 0.2f, 1.0f}, framework::Transform{},
                         framework::Name{"drone"});
  w.world.spawn_with(editor::Selection{}, editor::Editable{},
                     worldmap::OsmData{"a", worldmap::OsmKind::Tree, worldmap::OsmNode{1}},
                     framework::Transform::from_xyz(1, 2, 3));
  w.world.spawn_with(editor::Editable{},
                     worldmap::OsmData{"b", worldmap::OsmKind::Tree, worldmap::OsmNode{2}},
                     framework::Transform{});
  Gui gui(w.world);
  for (int i = 0; i < 3; ++i) gui.frame([&] { w.run(rp::ui); });
  ImGuiWindow* panel = gui.window("right_panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_FLOAT_EQ(panel->Pos.x + panel->Size.x, 1280);
  EXPECT_FLOAT_EQ(panel->Size.x, 350);
  EXPECT_FLOAT_EQ(panel->Size.y, 720);
  // The colour is written back on every frame, settled on multiples of 1/255.
  const auto* c = w.world.get<editor::crumbs::AgentColor>(agent);
  EXPECT_FLOAT_EQ(c->r, 127 / 255.0f);
  EXPECT_FLOAT_EQ(c->b, 51 / 255.0f);
  // Outside a frame nothing is drawn and nothing fails.
  w.world.get_mut<editor::crumbs::AgentColor>(agent)->r = 0.3f;
  w.run(rp::ui);
  EXPECT_FLOAT_EQ(w.world.get<editor::crumbs::AgentColor>(agent)->r, 0.3f);
}

TEST(SettingsWindow, OpensOnRequestAndRecordsToAFile) {
  PanelWorld w;
  w.world.insert_resource(vastrel_sim::ui::editor::ShowSettings{false});
  w.world.insert_resource(vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay{});
  w.world.insert_resource(editor::crumbs::CrumbSettings{});
  const Entity cam = w.world.spawn_with(
      camera::FollowCamera{},
      render::Camera{
          .transform = {}, .target = std::nullopt, .layers = render::layer(1) | render::layer(2)});
  framework::SystemState state{"settings"};
  auto settings_ui = vastrel_sim::ui::editor::settings_ui_system();
  Gui gui(w.world);
  const auto frame = [&] {
    gui.frame([&] {
      framework::run_system_body(w.world, state, [&](framework::Sys& s) { settings_ui.fn(s); });
    });
  };
  frame();
  EXPECT_EQ(gui.window("Settings"), nullptr);  // closed at start
  w.world.resource<vastrel_sim::ui::editor::ShowSettings>().value = true;
  frame();
  frame();
  ImGuiWindow* win = gui.window("Settings");
  ASSERT_NE(win, nullptr);
  EXPECT_GE(win->Size.x, 250);
  // The depth switch: unticked on layers 1 and 2; ticking leaves layer 1 only.
  EXPECT_EQ(vastrel_sim::ui::editor::depth_view(w.world), false);
  vastrel_sim::ui::editor::set_depth_view(w.world, true);
  EXPECT_EQ(w.world.get<render::Camera>(cam)->layers, render::layer(1));
  EXPECT_EQ(vastrel_sim::ui::editor::depth_view(w.world), true);
  vastrel_sim::ui::editor::set_depth_view(w.world, false);
  EXPECT_EQ(w.world.get<render::Camera>(cam)->layers, render::layer(0));
  w.world.despawn(cam);
  EXPECT_EQ(vastrel_sim::ui::editor::depth_view(w.world), std::nullopt);

  // Recording: a path in a missing folder fails with the error kept; a good one records.
  std::optional<std::string> error;
  const auto dir = std::filesystem::temp_directory_path() / "settings_window_export";
  std::filesystem::create_directories(dir);
  w.run([&](framework::Sys& s) {
    vastrel_sim::ui::editor::start_recording(s, (dir / "no/such/x.csv").string(), error);
  });
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(w.world.get_resource<drone::export_::DataExport>(), nullptr);
  w.run([&](framework::Sys& s) { vastrel_sim::ui::editor::start_recording(s, "", error); });
  EXPECT_TRUE(error.has_value());
  w.run([&](framework::Sys& s) {
    vastrel_sim::ui::editor::start_recording(s, (dir / "x.csv").string(), error);
  });
  EXPECT_FALSE(error.has_value());
  EXPECT_NE(w.world.get_resource<drone::export_::DataExport>(), nullptr);
  w.run([&](framework::Sys& s) { vastrel_sim::ui::editor::stop_recording(s, error); });
  EXPECT_EQ(w.world.get_resource<drone::export_::DataExport>(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
