// Run-time reflection of the interface's settings records.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>

#include "framework/reflect_value.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/proximity_overlay.hpp"
#include "interface/ui/editor/settings.hpp"
#include "interface/ui/editor/time.hpp"
#include "interface/ui/editor/world_inspector.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/render/scene.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "vehicles/camera/pan_camera.hpp"
#include "vehicles/drone/acceleration.hpp"

namespace {

using framework::Dynamic;
namespace po = vastrel_sim::ui::editor::proximity_overlay;
using po::ProximityOverlay;

struct UiReflection : ::testing::Test {
  framework::World world;
  const framework::ReflectRegistry& registry() {
    return world.resource<framework::ReflectRegistry>();
  }
  void SetUp() override {
    po::register_ui_settings_records(world);
    vastrel_sim::ui::editor::register_settings_types(world);
    framework::register_reflected<ProximityOverlay>(world, true);
  }
};

TEST_F(UiReflection, RecordsListTheirFieldsInDeclarationOrder) {
  const struct {
    const char* path;
    std::vector<std::string> fields;
  } cases[] = {
      {"vastrel_sim::ui::editor::time_panel::time::Settings",
       {"enabled", "margin_top", "icon_font_size", "info_font_size", "line_height", "spacing",
        "spacing_before", "spacing_after", "height"}},
      {"vastrel_sim::ui::editor::header::Settings", {"checked"}},
      {"vastrel_sim::ui::editor::footer::Settings", {"height"}},
      {"vastrel_sim::ui::keys::UiKeys", {"enabled", "max_width", "min_col_width"}},
      {"vastrel_sim::ui::editor::ShowSettings", {"0"}},
  };
  for (const auto& c : cases) {
    const auto* r = registry().get(c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->info.names, c.fields) << c.path;
    EXPECT_TRUE(r->info.resource);
    // The same names are what the type registry lists.
    EXPECT_EQ(world.resource<framework::TypeRegistry>().get(c.path)->names, c.fields);
  }
  EXPECT_EQ(registry().get("vastrel_sim::ui::editor::header::Settings")->field_types,
            std::vector<std::string>{"Vec<bool>"});
}

TEST_F(UiReflection, FieldsReadAndWriteByNameAndPosition) {
  ProximityOverlay o;
  EXPECT_EQ(framework::get_field(o, "enabled")->boolean, false);
  EXPECT_EQ(framework::get_field(o, std::size_t{3})->fields[1].value.number, 1.0);  // terrain g
  Dynamic on = framework::to_dynamic(true);
  EXPECT_TRUE(framework::set_field(o, "enabled", on));
  EXPECT_TRUE(o.enabled);
  Dynamic red = framework::to_dynamic(common::Color{1, 0, 0, 1});
  EXPECT_TRUE(framework::set_field(o, std::size_t{1}, red));
  EXPECT_EQ(o.goal_color, (common::Color{1, 0, 0, 1}));
  EXPECT_FALSE(framework::set_field(o, "missing", on));
  EXPECT_FALSE(framework::get_field(o, std::size_t{9}));
}

TEST_F(UiReflection, ApplyIsAllOrNothingAndBuildingNeedsEveryField) {
  ProximityOverlay o;
  Dynamic patch = framework::to_dynamic(o);
  patch.fields[0].value.boolean = true;
  patch.fields[1].value = framework::to_dynamic(2.5f);  // a float where a colour belongs
  EXPECT_FALSE(framework::apply_dynamic(o, patch));
  EXPECT_FALSE(o.enabled);  // nothing applied
  EXPECT_TRUE(framework::reflect_equal(o, ProximityOverlay{}));

  Dynamic full = framework::to_dynamic(ProximityOverlay{});
  full.fields[0].value.boolean = true;
  const auto built = framework::from_dynamic<ProximityOverlay>(full);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->enabled);
  full.fields.pop_back();
  EXPECT_FALSE(framework::from_dynamic<ProximityOverlay>(full));

  // Lists round-trip; the registry's default is the record's default.
  vastrel_sim::ui::editor::header::Settings h{{true, false, true}};
  const auto copy =
      framework::from_dynamic<vastrel_sim::ui::editor::header::Settings>(framework::to_dynamic(h));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->checked, h.checked);
  const auto* r = registry().get("vastrel_sim::ui::editor::time_panel::time::Settings");
  EXPECT_EQ(r->default_value(),
            framework::to_dynamic(vastrel_sim::ui::editor::time_panel::time::Settings{}));
}

TEST_F(UiReflection, InspectorEditsReachTheResource) {
  world.insert_resource(vastrel_sim::ui::editor::ShowSettings{false});
  const auto* r = registry().get("vastrel_sim::ui::editor::ShowSettings");
  void* res = r->resource(world);
  ASSERT_NE(res, nullptr);
  Dynamic d = r->to_dynamic(res);
  EXPECT_EQ(d.kind, Dynamic::Kind::TupleStruct);
  d.fields[0].value.boolean = true;
  EXPECT_TRUE(r->apply(res, d));
  EXPECT_TRUE(world.resource<vastrel_sim::ui::editor::ShowSettings>().value);
  // A registered type not present as a resource gives null.
  EXPECT_EQ(registry().get("vastrel_sim::ui::editor::footer::Settings")->resource(world), nullptr);
}

TEST_F(UiReflection, WorldInspectorListsAndEditsResources) {
  namespace wi = vastrel_sim::ui::editor::world_inspector;
  world.insert_resource(ProximityOverlay{});
  world.insert_resource(vastrel_sim::ui::editor::time_panel::time::Settings{});
  std::vector<std::string> listed;
  for (const auto* r : wi::listed_resources(world)) listed.push_back(r->info.type_path);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay",
                        "vastrel_sim::ui::editor::time_panel::time::Settings"}));

  // A recoloured category, as the inspector writes it; numbers that are not finite are refused.
  Dynamic d = framework::to_dynamic(ProximityOverlay{});
  d.fields[2].value = framework::to_dynamic(common::Color{0, 0, 1, 1});
  EXPECT_TRUE(wi::edit_resource(world, listed[0], d));
  EXPECT_EQ(world.resource<ProximityOverlay>().obstacle_color, (common::Color{0, 0, 1, 1}));
  d.fields[2].value.fields[0].value.number = NAN;
  EXPECT_FALSE(wi::edit_resource(world, listed[0], d));
  EXPECT_EQ(world.resource<ProximityOverlay>().obstacle_color, (common::Color{0, 0, 1, 1}));
  EXPECT_FALSE(wi::edit_resource(world, "no::such::Type", d));

  // Drawn in a frame while the shell's switch is on.
  auto ctx = render::UiContext::create_headless({}, 1280, 720);
  ASSERT_TRUE(ctx) << ctx.error();
  world.insert_resource(vastrel_sim::ui::UiContexts{std::move(*ctx), nullptr});
  world.insert_resource(common::WorldInspector{true});
  auto& contexts = world.resource<vastrel_sim::ui::UiContexts>();
  framework::SystemState state{"inspector"};
  framework::Input input;
  for (int i = 0; i < 2; ++i) {
    contexts.primary->begin_frame(input);
    contexts.in_frame = true;
    framework::run_system_body(world, state, [](framework::Sys& s) { wi::ui(s); });
    contexts.in_frame = false;
    contexts.primary->end_frame();
  }
  ImGuiWindow* w = ImGui::FindWindowByName("World Inspector");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Active);
}

TEST_F(UiReflection, InspectorHeadersTellSameNamedResourcesApart) {
  namespace wi = vastrel_sim::ui::editor::world_inspector;
  namespace ed = vastrel_sim::ui::editor;
  world.insert_resource(ProximityOverlay{});
  world.insert_resource(ed::time_panel::time::Settings{});
  world.insert_resource(ed::header::Settings{});
  world.insert_resource(ed::footer::Settings{});
  std::map<std::string, std::string> by_path;
  const auto listed = wi::listed_resources(world);
  const auto labels = wi::resource_labels(listed);
  ASSERT_EQ(labels.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) by_path[listed[i]->info.type_path] = labels[i];
  EXPECT_EQ(by_path, (std::map<std::string, std::string>{
                         {"vastrel_sim::ui::editor::footer::Settings", "footer::Settings"},
                         {"vastrel_sim::ui::editor::header::Settings", "header::Settings"},
                         {"vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay",
                          "ProximityOverlay"},
                         {"vastrel_sim::ui::editor::time_panel::time::Settings",
                          "time::Settings"}}));
}

// The shell's and the cameras' plug-ins register their types, so the inspector can rebind a key
// and turn the sun while the program runs.
TEST(RunTimeReflection, KeyBindingsAndTheSunChangeThroughTheInspector) {
  namespace wi = vastrel_sim::ui::editor::world_inspector;
  namespace kb = vastrel_sim::key_bindings;
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.add_plugin(kb::key_bindings_plugin());
  app.add_plugin(camera::pan_camera::pan_camera_plugin());
  app.add_plugin(camera::follow_camera_plugin());
  app.add_plugin(drone::acceleration::acceleration_plugin());
  auto& w = app.world();
  const auto& registry = w.resource<framework::ReflectRegistry>();
  const struct {
    const char* path;
    bool resource;
    std::size_t fields;
    const char* first;
  } cases[] = {
      {"vastrel_sim::key_bindings::KeyBindings", true, 22, "toggle_help"},
      {"vastrel_sim::camera::DaylightCycle", true, 1, "0"},
      {"vastrel_sim::camera::VehicleIndex", false, 1, "0"},
      {"vastrel_sim::camera::orbit_camera::OrbitCamera", false, 15, "zoom_sensitivity"},
      {"vastrel_sim::camera::pan_camera::PanCamera", false, 7, "zoom"},
      {"vastrel_sim::utils::acceleration::Acceleration", false, 3, "velocity"},
  };
  for (const auto& c : cases) {
    const auto* r = registry.get(c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->info.resource, c.resource) << c.path;
    ASSERT_EQ(r->info.names.size(), c.fields) << c.path;
    EXPECT_EQ(r->info.names.front(), c.first) << c.path;
  }
  EXPECT_EQ(registry.get("vastrel_sim::key_bindings::KeyBindings")->info.names.back(),
            "time_slower");
  EXPECT_EQ(registry.get("vastrel_sim::camera::orbit_camera::OrbitCamera")->field_types[11],
            "framework::Transform");
  EXPECT_EQ(registry.get("vastrel_sim::utils::acceleration::Acceleration")->field_types[0],
            "Option<framework::Vec3>");

  // Pause moves from Space to P.
  auto bindings = framework::to_dynamic(w.resource<kb::KeyBindings>());
  bindings.fields[18].value.i64 = kb::keys::letter('P');
  ASSERT_EQ(bindings.fields[18].name, "time_pause");
  ASSERT_TRUE(wi::edit_resource(w, "vastrel_sim::key_bindings::KeyBindings", bindings));
  framework::Input input;
  input.key_pressed[kb::keys::letter('P')] = true;
  const auto requests = kb::time_key_requests(input, w.resource<kb::KeyBindings>(),
                                              vastrel_sim::time::PhysicsTimeMode::running(1));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, vastrel_sim::time::PhysicsTimeChange::Kind::Pause);

  // The sun follows an edited angle on the next frame.
  app.update();
  const auto before = w.resource<render::SkyModel>().sun_position;
  auto sun = framework::to_dynamic(camera::DaylightCycle{0.4f});
  ASSERT_TRUE(wi::edit_resource(w, "vastrel_sim::camera::DaylightCycle", sun));
  EXPECT_FLOAT_EQ(w.resource<camera::DaylightCycle>().angle, 0.4f);
  app.update();
  EXPECT_NE(w.resource<render::SkyModel>().sun_position.y, before.y);

  // An optional vector reads back through its reflected form.
  drone::acceleration::Acceleration a{framework::Vec3{1, 2, 3}, std::nullopt, std::nullopt};
  const auto d = framework::to_dynamic(a);
  EXPECT_EQ(d.fields[0].value.text, "Some");
  EXPECT_EQ(d.fields[1].value.text, "None");
  const auto back = framework::from_dynamic<drone::acceleration::Acceleration>(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->velocity, a.velocity);
  EXPECT_FALSE(back->angular_velocity);
}

// Two lists are equal when their items are (the inspector compares values to find edits).
TEST(DynamicValues, ListsCompareByTheirItems) {
  auto item = [](double v) {
    framework::Dynamic d;
    d.kind = framework::Dynamic::Kind::F64;
    d.number = v;
    return d;
  };
  auto list = [&](std::vector<double> items) {
    framework::Dynamic d;
    d.kind = framework::Dynamic::Kind::List;
    for (std::size_t i = 0; i < items.size(); ++i)
      d.fields.push_back({std::to_string(i), item(items[i])});
    return d;
  };
  EXPECT_EQ(list({1, 2}), list({1, 2}));
  EXPECT_FALSE(list({1, 2}) == list({1, 3}));
  EXPECT_FALSE(list({1, 2}) == list({1}));
}

}  // namespace
