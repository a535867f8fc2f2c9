#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "app/lib.hpp"
#include "interface/editor/action_logger.hpp"
#include "interface/editor/assets.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/editor/highlight.hpp"
#include "interface/editor/editor.hpp"
#include "interface/editor/place.hpp"
#include "interface/editor/transform.hpp"
#include "log_capture.hpp"
#include "platform/gizmos/gizmos.hpp"
#include "platform/gizmos/outline.hpp"
#include "platform/gizmos/transform_gizmo.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "platform/render/tests/gltf_fixture.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "world/worldmap/map_loader.hpp"

using namespace std::chrono_literals;
using editor::Operation;
using framework::Entity;
using framework::Input;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("editor_test_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Metres per pixel on the ground for the straight-down camera of the fixture (10 m up).
const float kPerPx = 2.0f * 10.0f * std::tan(render::kPi / 8) / 600.0f;

// Puts the cursor over the ground point (x, 0, z).
void point_at(Input& in, Vec3 ground) {
  in.cursor_x = 400 + ground.x / kPerPx;
  in.cursor_y = 300 + ground.z / kPerPx;
}

// A headless application with the editor, driven frame by frame with injected input. The
// camera looks straight down from 10 m over the origin through an 800 x 600 window.
struct Editor {
  framework::App app;
  framework::Instant now{};
  std::filesystem::path dir;

  explicit Editor(const std::string& name = "editor") : dir(temp_dir(name)) {
    app.add_plugin(
        framework::default_plugins({.primary_window = framework::WindowConfig{"t", 800, 600},
                                    .exit_when_windows_closed = false}));
    app.world().resource<framework::WallClock>().now = [this] { return now; };
    // The library reads its own folder, empty unless a test fills it.
    app.world().insert_resource(
        editor::assets::LibraryAssets{std::make_shared<render::AssetServer>(dir / "assets")});
    app.world().insert_resource(editor::action_logger_default(dir));
    app.add_plugin(picking::mesh_picking_plugin());
    app.add_plugin(editor::editor_plugin());
    frame();
  }
  World& w() { return app.world(); }
  void frame(const std::function<void(Input&)>& set = {}, framework::Duration dt = 16ms) {
    auto& input = w().resource<Input>();
    input.begin_frame();
    if (set) set(input);
    now += dt;
    app.update();
  }
  template <class... C>
  std::vector<Entity> with() {
    return framework::Query<const C...>(w(), 0, w().change_tick()).entities();
  }
  std::set<Entity> selected() {
    auto v = with<editor::Selection>();
    return {v.begin(), v.end()};
  }
  Operation op() { return w().resource<framework::State<Operation>>().current; }
  void go(Operation op) {
    w().resource<framework::NextState<Operation>>().set(op);
    frame();
  }
  Entity camera() {
    return w().spawn_with(
        camera::FollowCamera{}, render::Camera{},
        Transform{{0, 10, 0}, framework::Quat::from_axis_angle({1, 0, 0}, -1.5707964f), {1, 1, 1}});
  }
  Entity mesh_box(Vec3 at, float half, std::optional<Entity> parent = {}) {
    const Entity e = w().spawn_with(
        Transform::from_xyz(at.x, at.y, at.z),
        utils::Mesh3d{std::make_shared<render::MeshData>(render::make_box({half, half, half}))},
        utils::MeshMaterial3d{editor::standard_material(render::Color::srgb(1, 0, 0))});
    if (parent) w().set_parent(e, *parent);
    return e;
  }
  Entity map_object(Vec3 at) {
    const Entity e = mesh_box(at, 0.5f);
    w().insert(e, editor::Editable{});
    return e;
  }
  Entity vehicle(Vec3 at) {
    const Entity v = w().spawn_with(Transform::from_xyz(at.x, at.y, at.z), editor::Editable{},
                                    camera::VehicleIndex{1}, editor::crumbs::AgentColor{});
    mesh_box({0, 0, 0}, 1.0f, v);
    return v;
  }
  void click(Vec3 ground, int button = 0, bool ctrl_left = false, bool ctrl_right = false) {
    auto at = [&](Input& in) {
      point_at(in, ground);
      in.key_down[editor::kKeyControlLeft] = ctrl_left;
      in.key_down[345] = ctrl_right;
    };
    frame([&](Input& in) {
      at(in);
      in.button_down[button] = in.button_pressed[button] = true;
    });
    frame([&](Input& in) {
      at(in);
      in.button_released[button] = true;
    });
    frame([&](Input& in) { at(in); });
  }
  // Presses the primary button over one ground point and holds it over another.
  void drag(Vec3 from, Vec3 to) {
    frame([&](Input& in) {
      point_at(in, from);
      in.button_down[0] = in.button_pressed[0] = true;
    });
    frame([&](Input& in) {
      point_at(in, to);
      in.button_down[0] = true;
    });
  }
  void select(std::initializer_list<Entity> es) {
    for (Entity e : es) w().insert(e, editor::Selection{});
  }
};

}  // namespace

// --- selection

TEST(EditorSelection, ClicksSelectByTable) {
  struct Case {
    const char* name;
    Operation op;
    int button;
    bool ctrl_left, ctrl_right;
    bool vehicle_selected, previous_kept;
  };
  const Case cases[] = {
      {"primary click selects the vehicle of a child mesh", Operation::Select, 0, false, false,
       true, false},
      {"left Control adds", Operation::Select, 0, true, false, true, true},
      {"right Control does not add", Operation::Select, 0, false, true, true, false},
      {"secondary button selects nothing", Operation::Select, 1, false, false, false, true},
      {"no change during Move", Operation::Transform, 0, false, false, false, true},
      // In Place the click pastes a copy of the selection instead, which deselects it.
      {"no selecting during Place", Operation::Place, 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor ed;
    ed.camera();
    const Entity v = ed.vehicle({0, 0, 0});
    const Entity other = ed.map_object({3, 0, 0});
    ed.frame();
    ed.select({other});
    if (c.op != Operation::Select) ed.go(c.op);
    ed.click({0, 0, 0}, c.button, c.ctrl_left, c.ctrl_right);
    const auto sel = ed.selected();
    EXPECT_EQ(sel.contains(v), c.vehicle_selected);
    EXPECT_EQ(sel.contains(other), c.previous_kept);
  }
}

TEST(EditorSelection, ClickIntoEmptySpaceKeepsSelectionAndEscapeClearsIt) {
  Editor ed;
  ed.camera();
  const Entity a = ed.map_object({0, 0, 0});
  ed.frame();
  ed.click({0, 0, 0});
  EXPECT_EQ(ed.selected(), std::set<Entity>{a});
  ed.click({4, 0, 3});
  EXPECT_EQ(ed.selected(), std::set<Entity>{a});
  ed.go(Operation::Place);
  ed.frame([](Input& in) { in.key_pressed[editor::kKeyEscape] = true; });
  ed.frame();
  EXPECT_EQ(ed.op(), Operation::Select);
  EXPECT_TRUE(ed.selected().empty());
}

TEST(EditorSelection, PushWalksUpToAnEditableOrPrototype) {
  Editor ed;
  const auto& h = ed.w().resource<editor::OneShotSystems>();
  const Entity root = ed.w().spawn();
  const Entity child = ed.w().spawn();
  ed.w().set_parent(child, root);
  ed.w().run_system_with(h.push, child);
  EXPECT_TRUE(ed.selected().empty());
  ed.w().insert(root, editor::AssetPrototype{"Tree"});
  ed.w().run_system_with(h.push, child);
  ed.w().run_system_with(h.push, child);  // a second push leaves it selected
  EXPECT_EQ(ed.selected(), std::set<Entity>{root});
  // A vanished entity selects nothing, and set still clears first.
  const Entity gone = ed.w().spawn();
  ed.w().despawn(gone);
  ed.w().run_system_with(h.set, gone);
  EXPECT_TRUE(ed.selected().empty());
}

TEST(EditorSelection, NewObjectsGetHandlesMarkersAndLocks) {
  Editor ed;
  const Entity object = ed.w().spawn_with(Transform{}, editor::Editable{});
  const Entity vehicle =
      ed.w().spawn_with(Transform{}, editor::Editable{}, camera::VehicleIndex{3});
  const Entity prototype = ed.w().spawn_with(Transform{}, editor::AssetPrototype{"Car"});
  ed.frame();
  auto& w = ed.w();
  EXPECT_TRUE(w.has<editor::ClickHandler>(object));
  EXPECT_TRUE(w.has<editor::Pasteable>(object));
  ASSERT_TRUE(w.has<editor::TranslationLock>(object));
  EXPECT_EQ(w.get<editor::TranslationLock>(object)->y, 0.0f);
  EXPECT_FALSE(w.get<editor::TranslationLock>(object)->x);
  EXPECT_EQ(w.get<editor::RotationLock>(object)->x, 0.0f);
  EXPECT_FALSE(w.get<editor::RotationLock>(object)->y);
  EXPECT_TRUE(w.has<editor::ClickHandler>(vehicle));
  EXPECT_FALSE(w.has<editor::Pasteable>(vehicle));
  EXPECT_FALSE(w.has<editor::TranslationLock>(vehicle));
  EXPECT_FALSE(w.has<editor::ClickHandler>(prototype));
  EXPECT_TRUE(w.has<editor::Pasteable>(prototype));
  EXPECT_TRUE(w.has<editor::RotationLock>(prototype));
}

// --- Move and the locks

TEST(EditorMove, LocksRestoreHeightAndUprightness) {
  struct Case {
    const char* name;
    Transform dragged;
    Vec3 translation;
    float yaw;
  };
  const float yaw = 0.7f;
  const auto turned = editor::from_euler_yxz({yaw, 0, 0});
  const Case cases[] = {
      {"lifted", {{1, 5, 2}, {}, {1, 1, 1}}, {1, 0, 2}, 0},
      {"tilted about X",
       {{0, 0, 0}, editor::from_euler_yxz({0, 0.5f, 0}), {1, 1, 1}},
       {0, 0, 0},
       0},
      {"tilted and turned",
       {{0, 0, 0}, editor::from_euler_yxz({yaw, 0.3f, -0.2f}), {1, 1, 1}},
       {0, 0, 0},
       yaw},
      {"turned about the vertical", {{0, 0, 0}, turned, {1, 1, 1}}, {0, 0, 0}, yaw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor ed;
    const Entity o = ed.w().spawn_with(Transform{}, editor::Editable{});
    const Entity v = ed.w().spawn_with(Transform{}, editor::Editable{}, camera::VehicleIndex{1});
    ed.frame();
    *ed.w().get_mut<Transform>(o) = c.dragged;
    *ed.w().get_mut<Transform>(v) = c.dragged;
    ed.frame();
    const auto t = *ed.w().get<Transform>(o);
    EXPECT_NEAR(t.translation.x, c.translation.x, 1e-5);
    EXPECT_NEAR(t.translation.y, c.translation.y, 1e-5);
    EXPECT_NEAR(t.translation.z, c.translation.z, 1e-5);
    const auto e = editor::to_euler_yxz(t.rotation);
    EXPECT_NEAR(e.x, 0, 1e-5);
    EXPECT_NEAR(e.z, 0, 1e-5);
    EXPECT_NEAR(e.y, c.yaw, 1e-5);
    // A vehicle has no locks and stays where it was dragged.
    EXPECT_EQ(ed.w().get<Transform>(v)->translation, c.dragged.translation);
  }
}

TEST(EditorMove, GizmoTargetsFollowTheOperationAndExitWritesMoves) {
  Editor ed;
  const Entity o = ed.w().spawn_with(Transform::from_xyz(1, 0, -3.25f), editor::Editable{});
  const Entity v = ed.w().spawn_with(Transform{}, editor::Editable{}, camera::VehicleIndex{1});
  ed.frame();
  ed.select({o, v});
  ed.w().resource<editor::TransformedEntities>().entries.push_back({2500000, o});
  ed.go(Operation::Transform);
  EXPECT_TRUE(ed.w().has<gizmos::GizmoTarget>(o));
  EXPECT_TRUE(ed.w().has<gizmos::GizmoTarget>(v));
  ed.w().get_mut<Transform>(o)->translation.x = 2.0f;
  ed.go(Operation::Select);
  EXPECT_TRUE(ed.with<gizmos::GizmoTarget>().empty());
  const std::string line =
      "{\"timestamp\":2500000,\"action_type\":\"Move\",\"asset_id\":" + std::to_string(o.index) +
      ",\"transform\":{\"translation\":[2.0,0.0,-3.25],\"rotation\":[0.0,0.0,"
      "0.0,1.0],\"scale\":[1.0,1.0,1.0]}}";
  EXPECT_EQ(lines_of(ed.dir / "VastrelSampleProject"), std::vector<std::string>{line});
  // The list is never emptied: another visit writes the move again.
  ed.go(Operation::Transform);
  ed.go(Operation::Select);
  EXPECT_EQ(lines_of(ed.dir / "VastrelSampleProject"), (std::vector<std::string>{line, line}));
}

TEST(EditorMove, EscapeDuringMoveTakesTheGizmoAway) {
  Editor ed;
  const Entity o = ed.w().spawn_with(Transform{}, editor::Editable{});
  ed.frame();
  ed.select({o});
  ed.go(Operation::Transform);
  ed.frame([](Input& in) { in.key_pressed[editor::kKeyEscape] = true; });
  ed.frame();
  EXPECT_FALSE(ed.w().has<gizmos::GizmoTarget>(o));
  EXPECT_EQ(ed.op(), Operation::Select);
  EXPECT_TRUE(lines_of(ed.dir / "VastrelSampleProject").empty());
}

TEST(EditorMove, GizmoHandlesMoveAndTurnTheTargets) {
  // The ring's radius is the handles' length: gizmo size points at 10 m.
  const float radius = 10.0f * 2.0f * std::tan(0.3927f) * 75.0f / 600.0f;
  struct Case {
    const char* name;
    Vec3 grab, to;
    Vec3 translation;
    float yaw;
  };
  const Case cases[] = {
      // The X arrow a little way out from the object, dragged 2 m further.
      {"x arrow", {0.3f, 0, 0}, {2.3f, 0, 0}, {2, 0, 0}, 0},
      // The ring on its -z side, dragged a quarter turn to +x.
      {"ring", {0, 0, -radius}, {radius, 0, 0}, {0, 0, 0}, -render::kPi / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor ed;
    ed.camera();
    const Entity o = ed.w().spawn_with(Transform{}, editor::Editable{});
    ed.frame();
    ed.select({o});
    ed.go(Operation::Transform);
    ed.drag(c.grab, c.to);
    const auto& t = *ed.w().get<Transform>(o);
    EXPECT_NEAR((t.translation - c.translation).length(), 0.0f, 1e-4);
    const auto e = editor::to_euler_yxz(t.rotation);
    EXPECT_NEAR(e.y, c.yaw, 1e-4);
    EXPECT_NEAR(e.x, 0, 1e-5);
  }
}

// --- Place

namespace {
struct PlaceScene {
  Editor ed{"place"};
  Entity a, b, child;
  PlaceScene() {
    ed.camera();
    a = ed.map_object({-5, 0, 0});
    b = ed.map_object({5, 0, 0});
    ed.w().get_mut<Transform>(b)->rotation = editor::from_euler_yxz({0.5f, 0, 0});
    ed.w().get_mut<Transform>(b)->scale = {2, 2, 2};
    child = ed.mesh_box({0, 1, 0}, 0.2f, b);
    ed.w().insert(child, framework::Name{"Chimney"});
    ed.w().insert(b, editor::AssetPrototypeCollider{physics::Collider{physics::Ball{1}}});
    // b is an asset of the library: its node carries the asset tag in its name.
    ed.w().insert(b, editor::AssetPrototype{"House"});
    ed.w().insert(b, framework::Name{"House--asset"});
    ed.w().insert_resource(vastrel_sim::time::fresh_physics_time(15625000ns));
    ed.frame();
    ed.select({a, b});
    ed.frame();
    ed.go(Operation::Place);
  }
  Vec3 mean_preview() {
    Vec3 sum{};
    const auto p = ed.with<editor::Preview>();
    for (Entity e : p) sum = sum + ed.w().get<Transform>(e)->translation;
    return sum * (1.0f / static_cast<float>(p.size()));
  }
  std::vector<Entity> copies() {
    std::vector<Entity> out;
    for (Entity e : ed.with<editor::Selection>())
      if (e != a && e != b) out.push_back(e);
    return out;
  }
  void hover(Vec3 g, const std::function<void(Input&)>& more = {}, framework::Duration dt = 16ms) {
    ed.frame(
        [&](Input& in) {
          point_at(in, g);
          if (more) more(in);
        },
        dt);
  }
  void click(Vec3 g, framework::Duration held = 16ms) {
    hover(g, [](Input& in) { in.button_down[0] = in.button_pressed[0] = true; });
    hover(
        g, [](Input& in) { in.button_released[0] = true; }, held);
    hover(g);
  }
};
}  // namespace

TEST(EditorPlace, PreviewsFollowTheMouseKeepingTheirArrangement) {
  PlaceScene s;
  const auto previews = s.ed.with<editor::Preview>();
  ASSERT_EQ(previews.size(), 2u);
  const auto pa = s.ed.w().get<Transform>(previews[0])->translation;
  const auto pb = s.ed.w().get<Transform>(previews[1])->translation;
  EXPECT_NEAR((pb - pa).length(), 10.0f, 1e-4);
  s.hover({1, 0, 2});
  const auto m = s.mean_preview();
  EXPECT_NEAR(m.x, 1.0f, 1e-3);
  EXPECT_NEAR(m.z, 2.0f, 1e-3);
  EXPECT_NEAR((s.ed.w().get<Transform>(previews[1])->translation -
               s.ed.w().get<Transform>(previews[0])->translation)
                  .length(),
              10.0f, 1e-3);
  // Over a panel nothing follows.
  s.hover({-2, 0, -1}, [](Input& in) { in.ui_wants_mouse = true; });
  EXPECT_NEAR(s.mean_preview().x, 1.0f, 1e-3);
  // Every preview entity is drawn with the translucent preview material.
  for (Entity e : s.ed.with<utils::MeshMaterial3d>()) {
    bool in_preview = false;
    for (Entity up : picking::ancestry(s.ed.w(), e))
      in_preview |= s.ed.w().has<editor::Preview>(up);
    if (!in_preview) continue;
    const auto& m = std::get<render::StandardMaterial>(
        s.ed.w().get<utils::MeshMaterial3d>(e)->material->material);
    EXPECT_FLOAT_EQ(m.base_color.a, 0.8f);
  }
}

TEST(EditorPlace, ShortClickWhilePausedPastesSelectedCopies) {
  PlaceScene s;
  s.click({2, 0, 3});
  const auto copies = s.copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_FALSE(s.ed.selected().contains(s.a));
  EXPECT_FALSE(s.ed.selected().contains(s.b));
  Vec3 mean{};
  for (Entity c : copies) mean = mean + s.ed.w().get<Transform>(c)->translation * 0.5f;
  EXPECT_NEAR(mean.x, 2.0f, 1e-3);
  EXPECT_NEAR(mean.z, 3.0f, 1e-3);
  // The copy of b keeps rotation, scale, its child's name and local transform, and gets the
  // prototype's collider; every copy is editable and pasteable.
  const Entity cb = copies[1];
  EXPECT_EQ(s.ed.w().get<Transform>(cb)->scale, (Vec3{2, 2, 2}));
  EXPECT_NEAR(editor::to_euler_yxz(s.ed.w().get<Transform>(cb)->rotation).y, 0.5f, 1e-5);
  EXPECT_TRUE(s.ed.w().has<physics::Collider>(cb));
  // The placed asset is named after the asset, not its tagged node.
  ASSERT_TRUE(s.ed.w().has<framework::Name>(cb));
  EXPECT_EQ(s.ed.w().get<framework::Name>(cb)->value, "House");
  ASSERT_EQ(s.ed.w().children(cb).size(), 1u);
  const Entity cc = s.ed.w().children(cb)[0];
  EXPECT_EQ(s.ed.w().get<framework::Name>(cc)->value, "Chimney");
  EXPECT_EQ(s.ed.w().get<Transform>(cc)->translation, (Vec3{0, 1, 0}));
  for (Entity c : copies) {
    EXPECT_TRUE(s.ed.w().has<editor::Editable>(c));
    EXPECT_TRUE(s.ed.w().has<editor::Pasteable>(c));
  }
  // The copies took the objects' own materials, not the highlight (which they now wear).
  const auto* own = s.ed.w().get<editor::RestoreMaterial>(cc);
  ASSERT_TRUE(own);
  EXPECT_NE(own->material, s.ed.w().resource<editor::HighlightMaterial>().material);
  // The pasted copies are logged as inserts; leaving Place logs no previews.
  s.ed.go(Operation::Select);
  EXPECT_TRUE(s.ed.with<editor::Preview>().empty());
  const auto lines = lines_of(s.ed.dir / "VastrelSampleProject");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NE(l.find("\"action_type\":\"Insert\""), std::string::npos);
}

TEST(EditorPlace, RefusedAndIgnoredClicksPasteNothing) {
  struct Case {
    const char* name;
    vastrel_sim::time::PhysicsTimeMode mode;
    framework::Duration held;
    bool toast;
  };
  using M = vastrel_sim::time::PhysicsTimeMode;
  const Case cases[] = {{"running", M::running(1.0f), 16ms, true},
                        {"one tick", M::one_tick(), 16ms, true},
                        {"held 0.3 s", M::paused(), 300ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceScene s;
    s.ed.w().resource<vastrel_sim::time::PhysicsTime>().context().mode = c.mode;
    std::size_t toasts = 0;
    s.click({1, 0, 1}, c.held);
    s.ed.w().resource<framework::Events<editor::ErrorToast>>().read(
        *std::make_unique<std::size_t>(0), [&](const editor::ErrorToast& t) {
          EXPECT_EQ(t.text, "Cannot paste while sim is running");
          EXPECT_EQ(t.seconds, 5.0f);
          ++toasts;
        });
    EXPECT_EQ(toasts, c.toast ? 1u : 0u);
    EXPECT_TRUE(s.copies().empty());
  }
}

TEST(EditorPlace, GroundHitByTable) {
  struct Case {
    Vec3 origin, direction;
    std::optional<Vec3> hit;
  };
  const Case cases[] = {
      {{0, 10, 0}, {0, -1, 0}, Vec3{0, 0, 0}}, {{1, 2, 3}, {0.6f, -0.8f, 0}, Vec3{2.5f, 0, 3}},
      {{0, 10, 0}, {1, 0, 0}, std::nullopt},   // horizon
      {{0, 10, 0}, {0, 1, 0}, std::nullopt},   // away from the ground
      {{0, -1, 0}, {0, -1, 0}, std::nullopt},  // below, looking down
  };
  for (const auto& c : cases) {
    const auto h = editor::ground_hit(c.origin, c.direction);
    ASSERT_EQ(h.has_value(), c.hit.has_value());
    if (h) {
      EXPECT_NEAR(h->x, c.hit->x, 1e-5);
      EXPECT_NEAR(h->z, c.hit->z, 1e-5);
    }
  }
}

// --- highlights and agent gizmos

TEST(EditorHighlight, SelectionPaintsAndOutlinesObjectsButNotVehicles) {
  Editor ed;
  const Entity o = ed.map_object({0, 0, 0});
  std::vector<Entity> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(ed.mesh_box({0, float(i), 0}, 0.1f, o));
  const Entity v = ed.vehicle({4, 0, 0});
  const Entity vmesh = ed.w().children(v)[0];
  ed.frame();
  std::vector<std::shared_ptr<const utils::MaterialAsset>> before;
  for (Entity e : kids) before.push_back(ed.w().get<utils::MeshMaterial3d>(e)->material);
  const auto vmaterial = ed.w().get<utils::MeshMaterial3d>(vmesh)->material;
  const auto highlight = ed.w().resource<editor::HighlightMaterial>().material;
  ed.select({o, v});
  ed.frame();
  ed.frame();
  EXPECT_TRUE(ed.w().has<editor::Highlighted>(o));
  for (Entity e : kids) {
    EXPECT_EQ(ed.w().get<utils::MeshMaterial3d>(e)->material, highlight);
    EXPECT_TRUE(ed.w().has<gizmos::MeshOutline>(e));
  }
  EXPECT_EQ(ed.w().get<utils::MeshMaterial3d>(vmesh)->material, vmaterial);
  EXPECT_FALSE(ed.w().has<gizmos::MeshOutline>(v));
  // Highlighting twice swaps once.
  editor::highlight_entity(ed.w(), kids[0]);
  ed.w().run_system(ed.w().resource<editor::OneShotSystems>().clear);
  ed.frame();
  ed.frame();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    EXPECT_EQ(ed.w().get<utils::MeshMaterial3d>(kids[i])->material, before[i]);
    EXPECT_FALSE(ed.w().has<gizmos::MeshOutline>(kids[i]));
  }
  EXPECT_FALSE(ed.w().has<editor::Highlighted>(o));
}

TEST(EditorHighlight, SelectedVehicleShowsAxesAndCircle) {
  Editor ed;
  const Entity v =
      ed.w().spawn_with(Transform::from_xyz(1, 2, 3), editor::Editable{}, camera::VehicleIndex{1},
                        editor::crumbs::AgentColor{1, 0, 0, 1});
  const Entity m = ed.w().spawn_with(
      utils::Mesh3d{std::make_shared<render::MeshData>(render::make_box({1.0f, 0.5f, 1.0f}))});
  ed.w().set_parent(m, v);
  EXPECT_NEAR(editor::agent_circle_radius(ed.w(), v), 1.5f, 1e-5);
  ed.select({v});
  ed.frame();
  // Lines are recorded during the frame and cleared at the next one's start.
  const auto& lines = ed.w().resource<gizmos::Gizmos>().lines;
  ASSERT_GE(lines.size(), 3u + 3u);
  EXPECT_EQ(lines[0].start, (render::Vec3{1, 2, 3}));
  EXPECT_NEAR(lines[0].end.z, 3 - 0.05f, 1e-6);  // forward is -z
  // Without any mesh no circle is drawn.
  const Entity bare = ed.w().spawn_with(Transform{}, editor::crumbs::AgentColor{});
  EXPECT_FALSE(std::isfinite(editor::agent_circle_radius(ed.w(), bare)));
}

// --- crumb trails

TEST(EditorCrumbs, TrailSamplesAgeAndFade) {
  Editor ed;
  auto& clock = ed.w().insert_resource(vastrel_sim::time::fresh_physics_time(15625000ns));
  (void)clock;
  const Entity a = ed.w().spawn_with(Transform{}, editor::crumbs::Crumbs{},
                                     editor::crumbs::AgentColor{1, 1, 1, 1});
  const Entity b = ed.w().spawn_with(Transform{}, editor::crumbs::Crumbs{},
                                     editor::crumbs::AgentColor{1, 1, 1, 1},
                                     editor::crumbs::CrumbSettingsOverride{3, 12, true});
  for (int i = 0; i < 1000; ++i) {  // 10 s in 10 ms frames
    ed.w().resource<vastrel_sim::time::PhysicsTime>().advance_by(10ms);
    ed.w().get_mut<Transform>(a)->translation.x += 0.01f;
    ed.frame();
  }
  const auto& q = ed.w().get<editor::crumbs::Crumbs>(a)->samples;
  const float now = ed.w().resource<vastrel_sim::time::PhysicsTime>().elapsed_secs();
  EXPECT_NEAR(now - q.front().time, 3.0f, 0.1f);
  for (std::size_t i = 0; i + 2 < q.size(); ++i)
    EXPECT_NEAR(q[i + 1].time - q[i].time, 1.0f / 12, 0.011f);
  // Only the agent with show_trail in its override is drawn.
  const auto& lines = ed.w().resource<gizmos::Gizmos>().lines;
  EXPECT_EQ(lines.size(), ed.w().get<editor::crumbs::Crumbs>(b)->samples.size() - 1);
}

TEST(EditorCrumbs, AlphaFadesWithTheNewerEndsAge) {
  Editor ed;
  ed.w().insert_resource(vastrel_sim::time::fresh_physics_time(15625000ns));
  ed.w().resource<vastrel_sim::time::PhysicsTime>().advance_by(2000ms);
  editor::crumbs::Crumbs c;
  c.samples.push_back({Transform{}, 0.0f});
  c.samples.push_back({Transform::from_xyz(1, 0, 0), 0.5f});
  c.samples.push_back({Transform::from_xyz(2, 0, 0), 2.0f});
  ed.w().spawn_with(std::move(c), editor::crumbs::AgentColor{1, 1, 1, 1},
                    editor::crumbs::CrumbSettingsOverride{3, 0, true});
  ed.w().run_schedule(framework::kUpdate);
  const auto& lines = ed.w().resource<gizmos::Gizmos>().lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NEAR(lines[0].color.a, 0.5f, 1e-5);  // newer end 1.5 s old of 3
  EXPECT_NEAR(lines[1].color.a, 1.0f, 1e-5);
}

TEST(EditorCrumbs, ZeroSampleRateKeepsOnlyOldestAndCurrent) {
  Editor ed;
  ed.w().insert_resource(vastrel_sim::time::fresh_physics_time(15625000ns));
  ed.w().resource<editor::crumbs::CrumbSettings>().sample_rate = 0;
  const Entity a = ed.w().spawn_with(Transform{}, editor::crumbs::Crumbs{});
  for (int i = 0; i < 50; ++i) {
    ed.w().resource<vastrel_sim::time::PhysicsTime>().advance_by(10ms);
    ed.w().get_mut<Transform>(a)->translation.x = float(i);
    ed.frame();
  }
  const auto& q = ed.w().get<editor::crumbs::Crumbs>(a)->samples;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.back().transform.translation.x, 49.0f);
}

TEST(EditorCrumbs, UnusableSettingsKeepTheTrailBounded) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float duration : {nan, inf, -1.0f}) {
    Editor ed;
    ed.w().insert_resource(vastrel_sim::time::fresh_physics_time(15625000ns));
    ed.w().resource<editor::crumbs::CrumbSettings>() = {duration, 1000.0f, true};
    const Entity a = ed.w().spawn_with(Transform{}, editor::crumbs::Crumbs{},
                                       editor::crumbs::AgentColor{1, 1, 1, 1});
    for (int i = 0; i < 1000; ++i) {
      ed.w().resource<vastrel_sim::time::PhysicsTime>().advance_by(10ms);
      ed.frame();
    }
    EXPECT_LT(ed.w().get<editor::crumbs::Crumbs>(a)->samples.size(), 400u) << duration;
    for (const auto& l : ed.w().resource<gizmos::Gizmos>().lines)
      EXPECT_TRUE(l.color.a >= 0.0f && l.color.a <= 1.0f);
  }
}

// --- action log

TEST(EditorActionLog, LinesByTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    editor::Action action;
    std::string line;
  };
  const Case cases[] = {
      {{2500000, editor::ActionType::Move, 7, Transform{{1, 0.5f, -3.25f}, {}, {1, 1, 1}}},
       R"({"timestamp":2500000,"action_type":"Move","asset_id":7,"transform":{"translation":[1.0,0.5,-3.25],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]}})"},
      {{0, editor::ActionType::Insert, 12, Transform{{4, 0, 2}, {0, 1, 0, 0}, {1, 1, 1}}},
       R"({"timestamp":0,"action_type":"Insert","asset_id":12,"transform":{"translation":[4.0,0.0,2.0],"rotation":[0.0,1.0,0.0,0.0],"scale":[1.0,1.0,1.0]}})"},
      {{editor::Micros(1) << 100, editor::ActionType::Noop, 1, std::nullopt},
       R"({"timestamp":1267650600228229401496703205376,"action_type":"Noop","asset_id":1,"transform":null})"},
      {{5, editor::ActionType::Scale, 2, Transform{{0.1f, inf, NAN}, {}, {1, 1, 1}}},
       R"({"timestamp":5,"action_type":"Scale","asset_id":2,"transform":{"translation":[0.1,null,null],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::action_json(c.action), c.line);
}

TEST(EditorActionLog, FilesAppendAcrossRunsAndBatchesReport) {
  const auto dir = temp_dir("log");
  {
    auto logger = editor::action_logger_default(dir);
    ASSERT_TRUE(logger.write_action_record({1, editor::ActionType::Move, 1, std::nullopt}));
  }
  framework::App app;
  app.world().insert_resource(editor::action_logger_default(dir));
  app.add_plugin(editor::action_logger_plugin());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app.update();  // nothing batched: no output
  auto& batch = app.world().resource<editor::ActionRecords>().records;
  for (int i = 0; i < 3; ++i) batch.push_back({0, editor::ActionType::Insert, 9, std::nullopt});
  app.update();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Persisted 1 actions \nPersisted 2 actions \nPersisted 3 actions \n");
  EXPECT_NE(err.find("Persisting to action file as batch"), std::string::npos);
  EXPECT_EQ(lines_of(dir / "VastrelSampleProject").size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(dir / "SampleProject.actions"));
  EXPECT_EQ(std::filesystem::file_size(dir / "SampleProject.actions"), 0u);
  EXPECT_EQ(app.world().resource<editor::ActionLogger>().project_name, "SampleProject");
}

TEST(EditorActionLog, UnopenableFileWarnsOnceAndTheEditorGoesOn) {
  test::LogCapture log("editor::action_logger");
  const auto dir = temp_dir("badlog");
  std::filesystem::create_directories(dir / "VastrelSampleProject");  // a folder of that name
  auto logger = editor::action_logger_default(dir);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(logger.write_action_record({0, editor::ActionType::Move, 1, std::nullopt}));
  EXPECT_EQ(log.count("the action log is off"), 1);
  // A write that fails (a full device) warns once too.
  auto full = editor::action_logger_default(dir);
  *full.warned = false;
  full.file = std::shared_ptr<std::FILE>(std::fopen("/dev/full", "ab"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  ASSERT_TRUE(full.file);
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(full.write_action_record({0, editor::ActionType::Move, 1, std::nullopt}));
  EXPECT_EQ(log.count("cannot write the action file"), 1);
}

TEST(EditorActionLog, HeadlessRunHasTheEditorButNoLog) {
  const auto dir = temp_dir("headless");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    framework::App app;
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.bind.port = 0;  // any free port: tests never take the API default
    vastrel_sim::build_simulator(app, args);
    app.update();
    EXPECT_FALSE(app.world().contains_resource<editor::ActionLogger>());
    EXPECT_TRUE(app.world().contains_resource<editor::OneShotSystems>());
    EXPECT_EQ(app.world().resource<framework::State<Operation>>().current, Operation::Select);
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir / "VastrelSampleProject"));
  EXPECT_FALSE(std::filesystem::exists(dir / "SampleProject.actions"));
}

// --- asset library

namespace {
// A tetrahedron under each named node.
std::vector<std::uint8_t> library_glb(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> bin;
  render::test::append(bin, std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  render::test::append(bin, std::vector<std::uint16_t>{0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3});
  std::string nodes, roots;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nodes += (i ? "," : "") + std::string(R"({"name":")") + names[i] + R"(","mesh":0})";
    roots += (i ? "," : "") + std::to_string(i);
  }
  const std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[)" + roots +
                           R"(]}],"nodes":[)" + nodes + R"(],
    "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
    "accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,1]},
                 {"bufferView":1,"componentType":5123,"count":12,"type":"SCALAR"}],
    "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":24}],
    "buffers":[{"byteLength":72}]})";
  return render::test::glb(json, bin);
}
}  // namespace

TEST(EditorAssets, LibraryFindsTaggedPrototypes) {
  test::LogCapture log("editor::assets");
  const auto dir = temp_dir("assets");
  const auto buildings = dir / "assets" / "s3" / "buildings";
  std::filesystem::create_directories(buildings);
  render::test::write_bytes(buildings / "a.glb",
                            library_glb({"Tree-asset2-convcol", "Wall--colonly.003",
                                         "Car--asset-lod0", "Road--lod", "House"}));
  render::test::write_bytes(buildings / "b.GLB", library_glb({"X-asset"}));
  render::test::write_bytes(buildings / "c.obj", library_glb({"Y-asset"}));
  render::test::write_bytes(buildings / "empty.glb", library_glb({"House"}));
  // The "vehicles" folder is missing.
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.world().insert_resource(
      editor::assets::LibraryAssets{std::make_shared<render::AssetServer>(dir / "assets")});
  app.add_plugin(editor::editor_plugin());
  app.update();
  app.world().resource<editor::assets::LibraryAssets>().server->wait_all();
  app.update();
  app.update();
  World& w = app.world();
  auto named = [&](const std::string& n) {
    for (Entity e : framework::Query<const framework::Name>(w, 0, w.change_tick()).entities())
      if (w.get<framework::Name>(e)->value == n) return std::optional<Entity>(e);
    return std::optional<Entity>();
  };
  ASSERT_TRUE(named("AssetLibrary"));
  EXPECT_EQ(*w.get<framework::Visibility>(*named("AssetLibrary")), framework::Visibility::Hidden);
  ASSERT_TRUE(named("buildings/a.glb"));
  EXPECT_FALSE(w.has<editor::assets::AssetBundleLoading>(*named("buildings/a.glb")));
  EXPECT_FALSE(named("buildings/b.GLB"));
  EXPECT_FALSE(named("buildings/c.obj"));
  EXPECT_FALSE(named("buildings/empty.glb"));
  EXPECT_EQ(log.count("bundle `buildings/empty.glb` doesn't have any valid assets"), 1);
  const Entity tree = *named("Tree-asset2-convcol");
  EXPECT_EQ(w.get<editor::AssetPrototype>(tree)->name, "Tree");
  EXPECT_TRUE(std::holds_alternative<physics::ConvexHull>(
      w.get<editor::AssetPrototypeCollider>(tree)->collider.shape));
  EXPECT_EQ(w.get<physics::CollisionGroups>(tree)->memberships, 4u);
  EXPECT_EQ(log.count("loaded asset `Tree` (id=2) from `buildings/a.glb`"), 1);
  const Entity wall = *named("Wall--colonly.003");
  EXPECT_FALSE(w.has<editor::AssetPrototype>(wall));
  EXPECT_TRUE(std::holds_alternative<physics::TriMesh>(
      w.get<editor::AssetPrototypeCollider>(wall)->collider.shape));
  EXPECT_FALSE(w.has<utils::Mesh3d>(wall));
  EXPECT_EQ(*w.get<framework::Visibility>(wall), framework::Visibility::Hidden);
  const Entity car = *named("Car--asset-lod0");
  EXPECT_EQ(w.get<editor::AssetPrototype>(car)->name, "Car");
  EXPECT_EQ(*w.get<framework::Visibility>(car), framework::Visibility::Hidden);
  const Entity road = *named("Road--lod");
  EXPECT_FALSE(w.has<editor::AssetPrototype>(road));
  EXPECT_EQ(*w.get<framework::Visibility>(road), framework::Visibility::Inherited);
  EXPECT_FALSE(w.has<editor::AssetPrototype>(*named("House")));
  // Prototypes get the copy markers and locks.
  EXPECT_TRUE(w.has<editor::Pasteable>(tree));
}
