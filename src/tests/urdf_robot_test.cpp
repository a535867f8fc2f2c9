// URDF robots: a differential-drive description with STL, COLLADA and OBJ meshes loads with its
// links and joints, is driven per robot by joint velocities, and leaves nothing in the physics
// world after despawn; bad files and paths fail the spawn cleanly.
#include <BulletDynamics/Featherstone/btMultiBodyDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "physics_app.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"
#include "vehicles/urdf/description.hpp"
#include "vehicles/urdf/robot.hpp"

using drone::urdf::UrdfRobotController;
using drone::urdf::UrdfRobotLoading;
using framework::Entity;
using framework::Transform;

namespace {

const std::filesystem::path kRoot = std::filesystem::path(VSR_TEST_DIR) / "fixtures";

struct RobotApp {
  framework::App app;
  RobotApp() {
    test::add_physics(app);
    app.add_plugin(drone::urdf::urdf_robot_plugin());
    world().resource<urdf_loader::UrdfLoaderSettings>().asset_root = kRoot;
    // The ground.
    world().spawn_with(Transform{}, physics::Collider{physics::HalfSpace{}, 1.0f, 1.0f});
  }
  framework::World& world() { return app.world(); }
  Entity spawn(float x, std::string urdf = "urdf/diff_drive.urdf",
               std::string meshes = "urdf/meshes") {
    return world().spawn_with(Transform::from_xyz(x, 0.07f, 0),
                              UrdfRobotLoading{std::move(urdf), std::move(meshes)});
  }
  void frame(int physics_steps = 1) {
    app.update();
    for (int i = 0; i < physics_steps; ++i)
      world().run_schedule(vastrel_sim::time::kPhysicsSchedule);
  }
  UrdfRobotController* controller(Entity e) { return world().get_mut<UrdfRobotController>(e); }
  btMultiBodyDynamicsWorld& physics() {
    return world().resource<physics::PhysicsContext>().multibody_world();
  }
};

}  // namespace

TEST(UrdfRobot, LoadsLinksJointsAndMeshes) {
  auto asset = urdf_loader::load_description(kRoot, "urdf/diff_drive.urdf", "urdf/meshes");
  ASSERT_TRUE(asset) << asset.error();
  const auto& a = **asset;
  EXPECT_EQ(a.name, "diff_drive");
  ASSERT_EQ(a.links.size(), 4u);
  EXPECT_EQ(a.links[0].name, "base_link");
  // Movable joints in file order; the fixed caster has none.
  EXPECT_EQ(a.joint_names, (std::vector<std::string>{"right_wheel_joint", "left_wheel_joint"}));
  for (const auto& l : a.links) {
    ASSERT_EQ(l.shapes.size(), 1u) << l.name;
    EXPECT_EQ(l.shapes[0].kind, urdf_loader::LinkShape::Kind::Mesh);
  }
  // Mesh extents as written: the chassis (STL), a wheel (COLLADA, kept in its own axes) and
  // the caster (OBJ).
  auto extent = [](const urdf_loader::LinkSpec& l, int axis) {
    float lo = 1e9f, hi = -1e9f;
    for (const auto& p : l.shapes[0].points) {
      const float v = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
    return hi - lo;
  };
  auto link = [&](const std::string& n) {
    return *std::find_if(a.links.begin(), a.links.end(), [&](auto& l) { return l.name == n; });
  };
  EXPECT_NEAR(extent(link("base_link"), 0), 0.3f, 1e-5f);
  EXPECT_NEAR(extent(link("left_wheel"), 1), 0.02f, 1e-5f);
  EXPECT_NEAR(extent(link("left_wheel"), 2), 0.1f, 1e-3f);
  EXPECT_NEAR(extent(link("caster"), 2), 0.04f, 1e-5f);
  // What the links show: the chassis mesh in its material's colour, primitives for the rest.
  for (const auto& l : a.links) ASSERT_EQ(l.visuals.size(), 1u) << l.name;
  EXPECT_EQ(link("base_link").visuals[0].color, render::Color::srgb(0, 0, 0.8f));
  EXPECT_EQ(link("base_link").visuals[0].mesh->triangle_count(), 12u);
}

TEST(UrdfRobot, BadFilesAndPathsFailCleanly) {
  const auto dir = std::filesystem::temp_directory_path() / "vsr_urdf_test";
  std::filesystem::create_directories(dir / "m");
  std::ofstream(dir / "m" / "bad.stl") << "not a mesh";
  std::ofstream(dir / "broken.urdf") << "<robot name='x'><link name='a'>";
  auto robot_with_mesh = [&](const std::string& file, const std::string& mesh) {
    std::ofstream(dir / file) << "<robot name='r'><link name='a'><collision><geometry><mesh "
                                 "filename='"
                              << mesh << "'/></geometry></collision></link></robot>";
  };
  robot_with_mesh("escape.urdf", "package://p/../../../etc/passwd");
  robot_with_mesh("badmesh.urdf", "bad.stl");
  robot_with_mesh("missing.urdf", "package://p/none.obj");
  robot_with_mesh("scheme.urdf", "file:///etc/passwd");
  for (const char* f : {"broken.urdf", "escape.urdf", "badmesh.urdf", "missing.urdf", "scheme.urdf",
                        "none.urdf", "../fixtures/urdf/diff_drive.urdf"}) {
    EXPECT_FALSE(urdf_loader::load_description(dir, f, "m")) << f;
  }
  // Outside the asset folder.
  EXPECT_FALSE(urdf_loader::load_description(kRoot, "/etc/hostname", "urdf/meshes"));
  EXPECT_FALSE(urdf_loader::load_description(kRoot, "urdf/diff_drive.urdf", "../.."));

  // In the application the robot's entity goes away and nothing is built.
  RobotApp r;
  const Entity bad = r.spawn(0, "urdf/none.urdf");
  for (int i = 0; i < 3; ++i) r.frame();
  EXPECT_FALSE(r.world().alive(bad));
  EXPECT_EQ(r.physics().getNumMultibodies(), 0);
  std::filesystem::remove_all(dir);
}

// The description's own checks: nesting bounded before either XML reader walks the text, and
// messages that say what is wrong.
TEST(UrdfDescription, NestingAndStructureAreCheckedByName) {
  auto joint = [](const std::string& type, const std::string& inside) {
    return "<robot name='r'><link name='a'/><link name='b'/><joint name='j1' type='" + type +
           "'><parent link='a'/><child link='b'/>" + inside + "</joint></robot>";
  };
  std::string deep = "<robot name='r'><link name='a'>";
  for (int i = 0; i < 60000; ++i) deep += "<x>";
  for (int i = 0; i < 60000; ++i) deep += "</x>";
  deep += "</link></robot>";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"60,000 nested elements", deep, "XML elements nest deeper than 256 levels at line 1"},
      {"no links", "<robot name='r'></robot>",
       "the robot has no links: a description needs at least one `<link>`"},
      {"floating joint with an axis", joint("floating", "<axis xyz='0 1 0'/>"), ""},
      {"floating joint", joint("floating", ""), ""},
      {"revolute joint without an axis", joint("revolute", "<limit effort='1' velocity='1'/>"), ""},
      {"zero axis", joint("continuous", "<axis xyz='0 0 0'/>"),
       "joint `j1` axis `0 0 0` has zero length, so it gives no direction"},
      {"zero planar axis", joint("planar", "<axis xyz='0 0 0'/>"),
       "joint `j1` axis `0 0 0` has zero length, so it gives no direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = urdf_loader::parse_description(c.xml);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(UrdfRobot, DrivenPerRobotAndRemovedWithoutTrace) {
  RobotApp r;
  const int ground_objects = [&] {
    r.frame();
    return r.physics().getNumCollisionObjects();
  }();
  const std::size_t entities = r.world().entity_count();
  const Entity a = r.spawn(0), b = r.spawn(2);
  for (int i = 0; i < 3; ++i) r.frame();
  ASSERT_NE(r.controller(a), nullptr);
  ASSERT_NE(r.controller(b), nullptr);
  // One description shared by both robots, each with its own body; both sized to two joints.
  EXPECT_EQ(r.controller(a)->handle, r.controller(b)->handle);
  EXPECT_EQ(r.controller(a)->velocities, (std::vector<float>{0, 0}));
  EXPECT_EQ(r.physics().getNumMultibodies(), 2);
  EXPECT_EQ(r.physics().getNumCollisionObjects(), ground_objects + 8);
  const auto wrong = drone::urdf::set_velocities(*r.controller(a), {1, 2, 3});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().count, 2u);
  EXPECT_EQ(drone::urdf::debug_string(wrong.error()), "ExpectedJointCount(2)");

  // Settle, then drive robot a forward; robot b gets no command and stays.
  for (int i = 0; i < 30; ++i) r.frame();
  const Transform a0 = *r.world().get<Transform>(a), b0 = *r.world().get<Transform>(b);
  // The base sits on its wheels, upright.
  EXPECT_NEAR(a0.translation.y, 0.05f, 0.02f);
  ASSERT_TRUE(drone::urdf::set_velocities(*r.controller(a), {8, 8}));
  for (int i = 0; i < 120; ++i) r.frame();
  // The wheels spin near their target (the eight-sided wheels and the dragged caster hold them
  // back a little).
  for (std::size_t j : {0u, 1u}) {
    EXPECT_GT(*urdf_loader::joint_velocity(r.world(), a, j), 6.0f);
    EXPECT_LT(*urdf_loader::joint_velocity(r.world(), a, j), 8.5f);
  }
  EXPECT_FALSE(urdf_loader::joint_velocity(r.world(), a, 2));
  EXPECT_NEAR(*urdf_loader::joint_velocity(r.world(), b, 0), 0.0f, 0.1f);
  const Transform a1 = *r.world().get<Transform>(a), b1 = *r.world().get<Transform>(b);
  // Forward in the description (x) is -Z in the world.
  EXPECT_LT(a1.translation.z - a0.translation.z, -0.3f);
  EXPECT_NEAR(a1.translation.x, a0.translation.x, 0.1f);
  EXPECT_NEAR(b1.translation.z, b0.translation.z, 0.01f);
  // The left wheel is at the robot's left, -X in the world; its entity below the robot's sits
  // there too.
  const auto left = urdf_loader::link_pose(r.world(), a, 2);
  ASSERT_TRUE(left);
  EXPECT_NEAR(left->translation.x - a1.translation.x, -0.12f, 0.02f);
  std::vector<std::string> names;
  for (const Entity c : r.world().children(a))
    if (const auto* n = r.world().get<framework::Name>(c)) {
      names.push_back(n->value);
      if (n->value == "left_wheel") {
        EXPECT_NEAR(r.world().get<Transform>(c)->translation.x, -0.12f, 0.02f);
      }
    }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"caster", "left_wheel", "right_wheel"}));

  // Turning: right wheel forward, left back turns the robot left (counter-clockwise about up).
  ASSERT_TRUE(drone::urdf::set_velocities(*r.controller(a), {4, -4}));
  for (int i = 0; i < 60; ++i) r.frame();
  const framework::Vec3 fwd = r.world().get<Transform>(a)->rotation.rotate({0, 0, -1});
  EXPECT_LT(fwd.x, -0.2f);

  r.world().despawn(a);
  r.world().despawn(b);
  r.frame();
  EXPECT_EQ(r.physics().getNumMultibodies(), 0);
  EXPECT_EQ(r.physics().getNumCollisionObjects(), ground_objects);
  EXPECT_EQ(r.physics().getNumMultiBodyConstraints(), 0);
  EXPECT_EQ(r.world().resource<urdf_loader::UrdfRobots>().size(), 0u);
  // The link and visual entities went with them.
  EXPECT_EQ(r.world().entity_count(), entities);
}

TEST(UrdfRobot, NoticesPairedByMarker) {
  RobotApp r;
  const Entity a = r.spawn(0);
  r.world().spawn_with(drone::urdf::UrdfRobotLoadingMarker{77});
  // A notice for a marker nobody carries is dropped, and one without a marker too.
  r.world().send_event(urdf_loader::UrdfLoadComplete{"x", nullptr, 99});
  r.world().send_event(urdf_loader::UrdfLoadComplete{"x", nullptr, std::nullopt});
  for (int i = 0; i < 3; ++i) r.frame();
  EXPECT_NE(r.controller(a), nullptr);
  EXPECT_EQ(r.world().resource<urdf_loader::UrdfRobots>().size(), 1u);
}

TEST(UrdfRobot, KeepsItsCollidersWhenTheBroadPhaseIsReplaced) {
  RobotApp r;
  const Entity a = r.spawn(0);
  for (int i = 0; i < 10; ++i) r.frame();
  const int objects = r.physics().getNumCollisionObjects();
  r.world().resource<physics::PhysicsContext>().replace_broadphase(
      std::make_unique<btDbvtBroadphase>());
  for (int i = 0; i < 60; ++i) r.frame();
  EXPECT_EQ(r.physics().getNumCollisionObjects(), objects);
  // Still standing on the ground.
  EXPECT_NEAR(r.world().get<Transform>(a)->translation.y, 0.05f, 0.02f);
}

TEST(UrdfRobot, JointLimitsAndSpeedLimitsHold) {
  // A fixed base (no mass) with one arm on a limited revolute joint.
  const auto dir = std::filesystem::temp_directory_path() / "vsr_urdf_limits";
  std::filesystem::create_directories(dir / "urdf" / "meshes");
  std::ofstream(dir / "urdf" / "arm.urdf") << R"(<robot name="arm">
  <link name="base"/>
  <link name="arm">
    <inertial><origin xyz="0.5 0 0"/><mass value="1"/>
      <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial>
    <collision><origin xyz="0.5 0 0"/><geometry><box size="1 0.1 0.1"/></geometry></collision>
  </link>
  <joint name="shoulder" type="revolute">
    <parent link="base"/><child link="arm"/><origin xyz="0 0 3"/><axis xyz="0 0 1"/>
    <limit lower="-0.5" upper="0.5" effort="50" velocity="1"/>
  </joint>
</robot>)";
  RobotApp r;
  r.world().resource<urdf_loader::UrdfLoaderSettings>().asset_root = dir;
  const Entity a = r.spawn(0, "urdf/arm.urdf", "urdf/meshes");
  for (int i = 0; i < 3; ++i) r.frame();
  ASSERT_NE(r.controller(a), nullptr);
  ASSERT_TRUE(drone::urdf::set_velocities(*r.controller(a), {5}));
  float fastest = 0;
  for (int i = 0; i < 120; ++i) {
    r.frame();
    fastest = std::max(fastest, std::abs(*urdf_loader::joint_velocity(r.world(), a, 0)));
  }
  EXPECT_LT(fastest, 1.1f);
  EXPECT_NEAR(*urdf_loader::joint_position(r.world(), a, 0), 0.5f, 0.05f);
  // A value that is not a number stops the joint instead of breaking the simulation.
  ASSERT_TRUE(drone::urdf::set_velocities(*r.controller(a), {NAN}));
  for (int i = 0; i < 30; ++i) r.frame();
  EXPECT_TRUE(std::isfinite(*urdf_loader::joint_position(r.world(), a, 0)));
  // The base is fixed where it was spawned.
  EXPECT_NEAR(r.world().get<Transform>(a)->translation.y, 0.07f, 1e-4f);
  std::filesystem::remove_all(dir);
}
