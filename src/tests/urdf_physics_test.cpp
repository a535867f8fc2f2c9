// URDF robots move as their files describe them, tried with the robot descriptions of Debian's
// `dart-doc` package, read where Debian installs them: a robot without colliders falls freely
// and the simulator reports its motion over the WebSocket API; a bolted Atlas holds every joint,
// a driven WAM joint keeps its commanded speed, a motor too weak for its load yields, and
// DRC-Hubo and Atlas stand on the ground, stepped in process at 64 Hz, and Atlas stands 30 s
// through the program. Full inertia tensors become principal moments and axes.
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletDynamics/Featherstone/btMultiBodyDynamicsWorld.h>
#include <BulletDynamics/Featherstone/btMultiBodyLinkCollider.h>
#include <btBulletDynamicsCommon.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "generated_assets.hpp"
#include "physics_app.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"
#include "websocket_peers.hpp"

using drone::urdf::UrdfRobotController;
using drone::urdf::UrdfRobotLoading;
using framework::Entity;
using framework::Transform;
namespace fs = std::filesystem;

namespace {

// Where Debian's dart-doc package puts its robot descriptions.
const fs::path kDartData = "/usr/share/doc/dart/data";
constexpr float kDt = 1.0f / 64;

// Fails the test with a clear message when the package is missing.
::testing::AssertionResult have_fixtures() {
  if (fs::is_directory(kDartData / "urdf") && fs::is_directory(kDartData / "sdf/atlas"))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the robot descriptions of Debian's `dart-doc` package are missing from " << kDartData
         << " (apt-get install dart-doc)";
}

struct RobotApp {
  framework::App app;
  explicit RobotApp(const fs::path& root = kDartData) {
    test::add_physics(app);
    app.add_plugin(drone::urdf::urdf_robot_plugin());
    world().insert_resource(physics::TimestepMode{kDt, 1});
    world().resource<urdf_loader::UrdfLoaderSettings>().asset_root = root;
    world().spawn_with(Transform{}, physics::Collider{physics::HalfSpace{}, 1.0f, 1.0f});
  }
  framework::World& world() { return app.world(); }
  // A robot with its base link at `y` (up), built and ready before the first physics step.
  Entity spawn(const std::string& urdf, const std::string& meshes, float y) {
    const Entity e =
        world().spawn_with(Transform::from_xyz(0, y, 0), UrdfRobotLoading{urdf, meshes});
    for (int i = 0; i < 3 && !world().get<UrdfRobotController>(e); ++i) app.update();
    app.update();
    // Made bodies join the physics world in the sync pass before a step.
    world().resource<physics::PhysicsContext>().sync_world_to_physics(world());
    return e;
  }
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      app.update();
      world().run_schedule(vastrel_sim::time::kPhysicsSchedule);
    }
  }
  float height(Entity e) { return world().get<Transform>(e)->translation.y; }
  // The lowest point of the robot's colliders (hull vertices and primitives' boxes).
  float lowest(Entity e) {
    float low = 1e9f;
    const auto& objects =
        world().resource<physics::PhysicsContext>().multibody_world().getCollisionObjectArray();
    for (int i = 0; i < objects.size(); ++i) {
      const btCollisionObject* o = objects[i];
      const auto owner = physics::entity_of(*o);
      if (!owner || *owner != e) continue;
      const auto* compound = static_cast<const btCompoundShape*>(o->getCollisionShape());
      for (int c = 0; c < compound->getNumChildShapes(); ++c) {
        const btTransform at = o->getWorldTransform() * compound->getChildTransform(c);
        const btCollisionShape* s = compound->getChildShape(c);
        if (s->getShapeType() == CONVEX_HULL_SHAPE_PROXYTYPE) {
          const auto* hull = static_cast<const btConvexHullShape*>(s);
          for (int p = 0; p < hull->getNumPoints(); ++p)
            low = std::min(low, at(hull->getUnscaledPoints()[p]).y());
        } else {
          btVector3 mn, mx;
          s->getAabb(at, mn, mx);
          low = std::min(low, mn.y() + s->getMargin());
        }
      }
    }
    return low;
  }
  std::vector<float> joints(Entity e) {
    std::vector<float> out;
    for (std::size_t j = 0;; ++j) {
      const auto q = urdf_loader::joint_position(world(), e, j);
      if (!q) return out;
      out.push_back(*q);
    }
  }
};

// A scratch asset folder, removed with the object.
struct Scratch {
  fs::path dir;
  Scratch() {
    char pattern[] = "/tmp/vastrel-urdf-physics-XXXXXX";
    dir = mkdtemp(pattern) ? fs::path(pattern) : fs::path();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The program serving a scratch folder's assets, with one client.
struct Program {
  std::unique_ptr<ws_test::Simulator> sim;
  std::unique_ptr<ws_test::Peer> peer;
  std::int64_t held = 0;  // the simulated time (us) at which the client holds the clock
  // Started with the client holding the clock in lock-step.
  static std::expected<Program, std::string> start(const fs::path& dir) {
    auto sim = ws_test::Simulator::start(0, {"--no-script"}, dir);
    if (!sim) return std::unexpected(sim.error());
    auto peer = ws_test::Peer::start((*sim)->url());
    if (!peer) return std::unexpected(peer.error());
    (*peer)->subscribe("sync");
    const auto told = (*peer)->publication("sync", std::chrono::seconds(30));
    if (!told || !told->is_number_integer()) return std::unexpected("the clock was not held");
    return Program{std::move(*sim), std::move(*peer), told->get<std::int64_t>(), false};
  }
  // The answer's data; a call that fails fails the test.
  nlohmann::json call(const std::string& method, const nlohmann::json& data = nullptr) {
    const nlohmann::json answer = peer->call(method, data);
    EXPECT_TRUE(answer.contains("data")) << method << ": " << answer;
    return answer.value("data", nlohmann::json());
  }
  // Lets the held clock run on to `commit` (us), the session running from the first call, and
  // waits until the program says it is there.
  ::testing::AssertionResult run_to(std::int64_t commit) {
    peer->publish("sync", commit);
    if (!running) call("session.run", {{"speed", 1000}});
    running = true;
    const auto told = peer->publication("sync", std::chrono::seconds(60));
    if (told && *told == commit) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (told ? told->dump() : "no lock-step time");
  }
  bool running = false;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Spawned 100 m up in the program and stepped 2 s in lock-step: the fall, the velocity and the
// specific force the API reports are free fall's.
TEST(UrdfPhysics, RobotWithoutCollidersFallsFreelyAndReportsItsMotion) {
  ASSERT_TRUE(have_fixtures());
  Scratch s;
  fs::create_directories(s.dir / "assets/dart");
  fs::copy_file(kDartData / "urdf/test/issue838.urdf", s.dir / "assets/dart/issue838.urdf");
  auto program = Program::start(s.dir);
  ASSERT_TRUE(program) << program.error();
  auto& peer = program->peer;
  const std::string id = program->call("map.spawn_urdf", {{"robot_id", 4},
                                                 {"position", {{"x", 0}, {"y", 0}, {"z", 100}}},
                                                 {"urdf_path", "dart/issue838.urdf"},
                                                 {"mesh_dir", "dart"}})
                             .get<std::string>();
  const float z0 = program->call("object_" + id + ".position")["z"].get<float>();
  peer->publish("sync", 2'000'000);
  program->call("session.run", {{"speed", 1000}});
  const auto told = peer->publication("sync", std::chrono::seconds(30));
  ASSERT_TRUE(told && *told == 2'000'000) << (told ? told->dump() : "no lock-step time");
  const float fall = z0 - program->call("object_" + id + ".position")["z"].get<float>();
  const auto v = program->call("object_" + id + ".linear_velocity");
  const auto w = program->call("object_" + id + ".angular_velocity");
  const auto a = program->call("object_" + id + ".acceleration");
  std::printf("fall %.4f m, velocity %s, angular %s, acceleration %s\n", fall, v.dump().c_str(),
              w.dump().c_str(), a.dump().c_str());
  const float g = 9.81f;
  EXPECT_NEAR(fall, g * 2, 0.01f * g * 2);
  EXPECT_NEAR(v["z"].get<float>(), -g * 2, 0.01f * g * 2);
  EXPECT_NEAR(std::hypot(v["x"].get<float>(), v["y"].get<float>()), 0.0f, 1e-3f);
  for (const char* plane : {"xy", "yz", "zx"}) EXPECT_NEAR(w[plane].get<float>(), 0.0f, 1e-3f);
  // Free fall: no force but gravity, so the specific force is zero.
  for (const char* axis : {"x", "y", "z"}) EXPECT_NEAR(a[axis].get<float>(), 0.0f, 0.05f);
}

// Pendulums on fixed posts, driven and read back through the program in lock-step: a 1 kg bob
// 1 m from a joint about y, `start` rad from hanging at joint position 0, on a link without a
// collider; a 2 cm sphere on a link welded to it shows where the bob is. Every movable joint
// gets its motor and limits whatever its link carries; a motor too weak for its load yields and
// comes to rest where its braking has taken the swing's energy; the file's speed limit holds
// whatever the load; a joint that the file's transmissions leave out swings freely; an effort
// of 0 or none drives with 10 N m; a command acts from the step after it.
TEST(UrdfPhysics, PendulumJointsActAsTheirFilesSay) {
  struct Case {
    const char* what;
    float start;
    std::string joint;  // the joint's type and <limit>
    std::string extra;  // more of the file
    std::vector<std::pair<int, float>> commands;  // at step, joint velocity
    std::vector<std::pair<int, float>> expect;    // at step, joint position
    float tolerance;
  };
  const std::string limited = "type='revolute'><limit lower='-3' upper='3' ";
  // Energy: 9.81 (cos 0.0487 - cos 1.2) = 5 x 1.2487, where the swing has stopped past hanging.
  const float settled = 1.2487f;
  const std::vector<Case> cases = {
      {"limit on a link without collider", 0,
       "type='revolute'><limit lower='-0.02' upper='0.02' effort='5' velocity='10'/>", "",
       {{0, 1.0f}}, {{32, 0.02f}}, 0.002f},
      {"overload yields and comes to rest", 1.2f, limited + "effort='5' velocity='10'/>", "",
       {}, {{128, settled}, {192, settled}}, 0.01f * settled},
      // Falling at 0.75 rad/s after about 0.07 s of speeding up.
      {"speed limit under a load above the effort", 1.5708f,
       limited + "effort='1' velocity='0.75'/>", "", {{0, 0.75f}}, {{64, 0.724f}}, 0.015f},
      // Let go from rest, it would pass 0.05 rad/s within its first step.
      {"speed limit from the first step of a fall", 1.5708f,
       limited + "effort='0.001' velocity='0.05'/>", "", {}, {{64, 0.05f}}, 0.0005f},
      // Half a period of 2.017 s after its release at 0.3 rad, at the other side.
      {"joint the transmissions leave free", 0.3f, limited + "effort='5' velocity='10'/>",
       "<transmission name='none'/>", {{0, 1.0f}}, {{64, 0.6f}}, 0.01f},
      // Both hold a load of 7.7 N m.
      {"effort 0 drives with 10 N m", 0.9f, limited + "effort='0' velocity='10'/>", "", {},
       {{64, 0.0f}}, 0.002f},
      {"no effort drives with 10 N m", 0.9f, "type='continuous'>", "", {}, {{64, 0.0f}},
       0.002f},
      // Strong enough to take up its speed within the first step.
      {"command acts from the step after it", 0, limited + "effort='100' velocity='10'/>", "",
       {{0, 0.5f}, {64, 0.0f}}, {{64, 0.5f}, {96, 0.5f}}, 0.001f},
  };
  Scratch s;
  fs::create_directories(s.dir / "assets/pendulum");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string bob = fmt::format("{} 0 {}", std::sin(c.start), -std::cos(c.start));
    std::ofstream(s.dir / fmt::format("assets/pendulum/{}.urdf", i))
        << "<robot name='pendulum'><link name='post'/><link name='arm'><inertial><origin xyz='"
        << bob << "'/><mass value='0.999'/><inertia ixx='1e-4' ixy='0' ixz='0' iyy='1e-4' "
        << "iyz='0' izz='1e-4'/></inertial></link><joint name='swing' " << c.joint
        << "<parent link='post'/><child link='arm'/><axis xyz='0 1 0'/></joint><link name='bob'>"
        << "<collision><geometry><sphere radius='0.02'/></geometry></collision></link>"
        << "<joint name='weld' type='fixed'><parent link='arm'/><child link='bob'/><origin xyz='"
        << bob << "'/></joint>" << c.extra << "</robot>";
  }
  auto program = Program::start(s.dir);
  ASSERT_TRUE(program) << program.error();
  const std::int64_t t0 = program->held;
  std::vector<std::string> ids;
  std::set<int> steps;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(program->call("map.spawn_urdf", {{"robot_id", 10 + i},
                                          {"position", {{"x", 3.0 * i}, {"y", 0}, {"z", 2}}},
                                          {"urdf_path", fmt::format("pendulum/{}.urdf", i)},
                                          {"mesh_dir", "pendulum"}})
                      .get<std::string>());
    for (const auto& [step, v] : cases[i].commands) steps.insert(step);
    for (const auto& [step, q] : cases[i].expect) steps.insert(step);
  }
  // The joint's position from where the bob is: its angle from hanging is start - position.
  auto position = [&](std::size_t i) {
    const auto box = program->call("object_" + ids[i] + ".compute_aabb");
    const float x = (box["min"]["x"].get<float>() + box["max"]["x"].get<float>()) / 2 - 3.0f * i;
    const float z = (box["min"]["z"].get<float>() + box["max"]["z"].get<float>()) / 2 - 2;
    return cases[i].start - std::atan2(x, -z);
  };
  for (const int step : steps) {
    if (step > 0) {
      ASSERT_TRUE(program->run_to(t0 + std::int64_t{15625} * step));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      for (const auto& [at, q] : cases[i].expect)
        if (at == step) {
          const float got = position(i);
          std::printf("%s: %.4f rad after %d steps\n", cases[i].what, got, step);
          EXPECT_NEAR(got, q, cases[i].tolerance) << "after " << step << " steps";
        }
      for (const auto& [at, v] : cases[i].commands)
        if (at == step) program->call("object_" + ids[i] + ".actuator_control", {v});
    }
  }
}

// An inertia tensor with off-diagonal terms in a turned inertial frame becomes principal moments
// and axes that give back the same tensor in the link's frame.
TEST(UrdfPhysics, InertiaTensorsAreTurnedToTheirPrincipalAxes) {
  Scratch s;
  std::ofstream(s.dir / "r.urdf")
      << "<robot name='r'><link name='a'><inertial><origin xyz='0.1 0 0' rpy='0.3 -0.5 1.1'/>"
         "<mass value='2'/><inertia ixx='2' ixy='0.5' ixz='-0.3' iyy='3' iyz='0.2' izz='4'/>"
         "</inertial></link></robot>";
  auto asset = urdf_loader::load_description(s.dir, "r.urdf", ".");
  ASSERT_TRUE(asset) << asset.error();
  const auto& link = (*asset)->links.at(0);
  btQuaternion frame;
  frame.setEulerZYX(1.1f, -0.5f, 0.3f);
  const btMatrix3x3 turn(frame);
  const btMatrix3x3 file(2, 0.5f, -0.3f, 0.5f, 3, 0.2f, -0.3f, 0.2f, 4);
  const btMatrix3x3 expected = turn * file * turn.transpose();
  const btMatrix3x3 axes(
      btQuaternion(link.principal.x, link.principal.y, link.principal.z, link.principal.w));
  const btMatrix3x3 moments(link.inertia.x, 0, 0, 0, link.inertia.y, 0, 0, 0, link.inertia.z);
  const btMatrix3x3 got = axes * moments * axes.transpose();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[r][c], expected[r][c], 1e-4f) << r << c;
  EXPECT_NEAR(link.com.x, 0.1f, 1e-6f);
}

TEST(UrdfPhysics, BoltedAtlasHoldsItsPose) {
  ASSERT_TRUE(have_fixtures());
  // Atlas with its pelvis fixed to the world, its meshes beside it.
  Scratch s;
  fs::create_directories(s.dir / "atlas");
  for (const auto& f : fs::directory_iterator(kDartData / "sdf/atlas"))
    if (f.path().extension() == ".stl" || f.path().extension() == ".dae")
      fs::copy_file(f.path(), s.dir / "atlas" / f.path().filename());
  std::string text = read(kDartData / "sdf/atlas/atlas_v3_no_head.urdf");
  const auto robot = text.find('>', text.find("<robot")) + 1;
  text.insert(robot,
              "<link name='world'/><joint name='bolt' type='fixed'><parent link='world'/>"
              "<child link='pelvis'/></joint>");
  std::ofstream(s.dir / "atlas/bolted.urdf") << text;
  RobotApp r(s.dir);
  const Entity e = r.spawn("atlas/bolted.urdf", "atlas", 1.5f);
  ASSERT_NE(r.world().get<UrdfRobotController>(e), nullptr);
  const auto q0 = r.joints(e);
  ASSERT_EQ(q0.size(), 27u);
  float drift = 0;
  for (int i = 0; i < 640; ++i) {
    r.step();
    const auto q = r.joints(e);
    for (std::size_t j = 0; j < q.size(); ++j) drift = std::max(drift, std::abs(q[j] - q0[j]));
  }
  std::printf("max drift %.5f rad\n", drift);
  EXPECT_LT(drift, 0.01f);
}

TEST(UrdfPhysics, WamJointTracksItsCommandedSpeed) {
  ASSERT_TRUE(have_fixtures());
  RobotApp r;
  const Entity e = r.spawn("urdf/wam/wam.urdf", "urdf/wam", 0.5f);
  auto* c = r.world().get_mut<UrdfRobotController>(e);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->velocities.size(), 7u);
  std::vector<float> v(7, 0.0f);
  v[0] = 0.5f;
  ASSERT_TRUE(drone::urdf::set_velocities(*c, v));
  // Its speed once under way, over one second.
  r.step(16);
  const auto q0 = r.joints(e);
  r.step(64);
  const auto q = r.joints(e);
  std::printf("wam joint 1 turns at %.4f rad/s\n", q[0] - q0[0]);
  EXPECT_NEAR(q[0] - q0[0], 0.5f, 0.02f * 0.5f);
  for (std::size_t j = 1; j < q.size(); ++j) EXPECT_NEAR(q[j], q0[j], 0.01f) << "joint " << j + 1;
}

// A horizontal arm of 1 kg whose centre of mass is 0.5 m from its joint (4.9 N m of load),
// commanded to stand still: a motor that can give more holds it, a weaker one yields at least
// until the load has fallen to what it can hold.
TEST(UrdfPhysics, MotorsHoldWhatTheirEffortCarries) {
  struct Case {
    float effort;
    bool holds;
  };
  for (const Case& c : {Case{10, true}, Case{2, false}}) {
    SCOPED_TRACE(c.effort);
    Scratch s;
    std::ofstream(s.dir / "arm.urdf")
        << "<robot name='arm'><link name='post'/><link name='arm'><inertial>"
           "<origin xyz='0.5 0 0'/><mass value='1'/>"
           "<inertia ixx='0.001' ixy='0' ixz='0' iyy='0.02' iyz='0' izz='0.02'/></inertial>"
           "<collision><origin xyz='0.5 0 0'/><geometry><box size='0.1 0.1 0.1'/></geometry>"
           "</collision></link><joint name='shoulder' type='revolute'><parent link='post'/>"
           "<child link='arm'/><axis xyz='0 1 0'/>"
           "<limit lower='-3' upper='3' effort='"
        << c.effort << "' velocity='2'/></joint></robot>";
    RobotApp r(s.dir);
    const Entity e = r.spawn("arm.urdf", ".", 1.0f);
    ASSERT_NE(r.world().get<UrdfRobotController>(e), nullptr);
    float most = 0;
    for (int i = 0; i < 128; ++i) {
      r.step();
      most = std::max(most, std::abs(r.joints(e).at(0)));
    }
    std::printf("effort %.0f N m: the arm turns up to %.4f rad in 2 s\n", c.effort, most);
    if (c.holds)
      EXPECT_LT(most, 0.01f);
    else  // past where the load has fallen to the effort: cos(q) = 2 / 4.9
      EXPECT_GT(most, std::acos(c.effort / 4.905f));
  }
}

TEST(UrdfPhysics, HumanoidsStand) {
  ASSERT_TRUE(have_fixtures());
  struct Case {
    std::string urdf, meshes;
    float height;
  };
  for (const Case& c : {Case{"urdf/drchubo/drchubo.urdf", "urdf/drchubo", 0.961f},
                        Case{"sdf/atlas/atlas_v3_no_head.urdf", "sdf/atlas", 0.926f}}) {
    SCOPED_TRACE(c.urdf);
    RobotApp r;
    // Where the feet are with the base at 2 m, then again with them 1 cm above the ground.
    Entity e = r.spawn(c.urdf, c.meshes, 2.0f);
    ASSERT_NE(r.world().get<UrdfRobotController>(e), nullptr);
    const float feet = 2.0f - r.lowest(e);
    r.world().despawn(e);
    r.step();
    e = r.spawn(c.urdf, c.meshes, feet + 0.01f);
    std::printf("spawn height %.4f\n", feet + 0.01f);
    float lowest_height = 1e9f;
    for (int i = 0; i < 320; ++i) {
      r.step();
      lowest_height = std::min(lowest_height, r.height(e));
    }
    std::printf("%s height %.4f (lowest %.4f) penetration %.4f\n", c.urdf.c_str(), r.height(e),
                lowest_height, -r.lowest(e));
    EXPECT_NEAR(r.height(e), c.height, 0.05f);
    EXPECT_GT(lowest_height, c.height - 0.05f);
    EXPECT_LT(-r.lowest(e), 0.005f);
  }
}

// Atlas through the program at the default step, stepped 30 s in lock-step: spawned with its
// feet 1 cm above the ground and at its standing height, it stands the whole time; its base's
// height is read every 5 s.
TEST(UrdfPhysics, AtlasStandsThroughTheProgram) {
  ASSERT_TRUE(have_fixtures());
  Scratch s;
  fs::create_directories(s.dir / "assets/atlas");
  for (const auto& f : fs::directory_iterator(kDartData / "sdf/atlas"))
    if (f.path().extension() == ".stl" || f.path().extension() == ".dae" ||
        f.path().filename() == "atlas_v3_no_head.urdf")
      fs::copy_file(f.path(), s.dir / "assets/atlas" / f.path().filename());
  auto program = Program::start(s.dir);
  ASSERT_TRUE(program) << program.error();
  auto spawn = [&](int n, double x, double z) {
    return program
        ->call("map.spawn_urdf", {{"robot_id", n},
                                  {"position", {{"x", x}, {"y", 0}, {"z", z}}},
                                  {"urdf_path", "atlas/atlas_v3_no_head.urdf"},
                                  {"mesh_dir", "atlas"}})
        .get<std::string>();
  };
  // Where its feet are with the base 2 m up.
  const std::string probe = spawn(1, -20, 2);
  const double feet =
      2 - program->call("object_" + probe + ".compute_aabb")["min"]["z"].get<double>();
  program->call("object_" + probe + ".despawn");
  struct Case {
    const char* what;
    double z;
  };
  const std::vector<Case> cases = {{"feet 1 cm above the ground", feet + 0.01},
                                   {"at its standing height", 0.94}};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i)
    ids.push_back(spawn(10 + int(i), 3.0 * i, cases[i].z));
  for (int second = 5; second <= 30; second += 5) {
    ASSERT_TRUE(program->run_to(program->held + std::int64_t{1'000'000} * second));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      const float z = program->call("object_" + ids[i] + ".position")["z"].get<float>();
      std::printf("Atlas spawned %s (%.4f m): base at %.4f m after %d s\n", cases[i].what,
                  cases[i].z, z, second);
      EXPECT_NEAR(z, 0.926f, 0.05f) << "after " << second << " s";
    }
  }
}

// A robot whose mesh is just under the triangle budget is read off the main thread: calls made
// while it loads are answered meanwhile, and the robot then stands with its links.
TEST(UrdfPhysics, BigMeshLoadsWhileOtherCallsAreAnswered) {
  Scratch s;
  fs::create_directories(s.dir / "assets/big");
  {
    // 999,000 small triangles side by side: a 50 MB binary STL.
    const std::uint32_t triangles = 999'000;
    std::ofstream out(s.dir / "assets/big/big.stl", std::ios::binary);
    out << std::string(80, '\0');
    out.write(reinterpret_cast<const char*>(&triangles), 4);
    std::vector<char> bytes(std::size_t{50} * triangles);
    for (std::uint32_t i = 0; i < triangles; ++i) {
      const float x = float(i % 1000) * 0.001f, y = float(i / 1000) * 0.001f;
      const float z = float(i % 2) * 0.001f;
      const float v[12] = {0, 0, 1, x, y, z, x + 0.001f, y, 0, x, y + 0.001f, 0};
      std::memcpy(bytes.data() + std::size_t{50} * i, v, sizeof v);
    }
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::ofstream(s.dir / "assets/big/big.urdf")
      << "<robot name='big'><link name='base'><inertial><mass value='1'/><inertia ixx='0.1' "
         "ixy='0' ixz='0' iyy='0.1' iyz='0' izz='0.1'/></inertial><visual><geometry><mesh "
         "filename='big.stl'/></geometry></visual><collision><geometry><box size='1 1 1'/>"
         "</geometry></collision></link><link name='wheel'><inertial><mass value='0.1'/>"
         "<inertia ixx='0.01' ixy='0' ixz='0' iyy='0.01' iyz='0' izz='0.01'/></inertial>"
         "</link><joint name='axle' type='continuous'><parent link='base'/><child "
         "link='wheel'/><origin xyz='0 0.6 0'/><axis xyz='0 1 0'/></joint></robot>";
  auto sim = ws_test::Simulator::start(0, {"--no-script"}, s.dir);
  ASSERT_TRUE(sim) << sim.error();
  auto peer = ws_test::Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  auto& loader = *peer;
  // Questions asked one after another while the mesh loads are all answered before the spawn
  // (a stalled main thread would answer only the one already waiting, then the spawn).
  loader->send({{"op", "rpc"},
                {"method", "map.spawn_urdf"},
                {"tag", 9007},
                {"data",
                 {{"robot_id", 4},
                  {"position", {{"x", 0}, {"y", 0}, {"z", 1}}},
                  {"urdf_path", "big/big.urdf"},
                  {"mesh_dir", "big"}}}});
  const auto spawn_answer = [](const nlohmann::json& e) { return e.value("tag", 0) == 9007; };
  for (int i = 0; i < 3; ++i) {
    const auto state = loader->call("session.state", nullptr, false, std::chrono::seconds(120));
    ASSERT_TRUE(state.contains("data")) << state;
    // Answers come in the order the server gives them: an earlier spawn answer is kept aside.
    const auto early = loader->wait_for(spawn_answer, std::chrono::milliseconds(0));
    ASSERT_FALSE(early) << "the spawn was answered before question " << i + 1 << ": "
                        << early->dump();
  }
  const auto spawned = loader->wait_for(spawn_answer, std::chrono::seconds(120));
  ASSERT_TRUE(spawned && (*spawned)["event"] == "rpc") << (spawned ? spawned->dump() : "no answer");
  const std::string id = (*spawned)["data"];
  // Spawned with its one driven joint, the wheel's.
  const auto none = loader->call("object_" + id + ".actuator_control", nlohmann::json::array());
  EXPECT_EQ(none.value("message", ""), "expected 1 actuator values, got 0") << none;
  EXPECT_TRUE(loader->call("object_" + id + ".actuator_control", {1.0}).contains("data"));
  const auto position = loader->call("object_" + id + ".position", nullptr);
  ASSERT_TRUE(position.contains("data")) << position;
  EXPECT_NEAR(position["data"]["z"].get<float>(), 1.0f, 0.01f);
}

// A two-box robot whose links' inertial frames are turned away from their boxes, spawned on the
// ground and above the roof of a 4 m cube centred on the ground, placed with map.spawn (its collider a triangle mesh or
// a convex hull): its box and sphere fit its boxes at spawn, and after 2 s it rests on the roof
// as on the ground.
TEST(UrdfPhysics, BoxesFitAndRobotsRestOnPlacedBuildings) {
  const std::vector<std::string> roofs = {"cube-col", "cube-convcol"};
  Scratch s;
  fs::create_directories(s.dir / "assets/boxes");
  std::ofstream(s.dir / "assets/boxes/robot.urdf")
      << "<robot name='boxes'><link name='base'><inertial><origin rpy='0.3 0.5 0.7'/>"
      << "<mass value='2'/><inertia ixx='0.03' ixy='0.004' ixz='0' iyy='0.02' iyz='0.002' "
      << "izz='0.04'/></inertial><collision><geometry><box size='0.4 0.4 0.1'/></geometry>"
      << "</collision></link><link name='mast'><inertial><origin xyz='0 0 0.02' rpy='0.6 0 0.4'/>"
      << "<mass value='0.5'/><inertia ixx='0.004' ixy='0' ixz='0.001' iyy='0.004' iyz='0' "
      << "izz='0.001'/></inertial><collision><origin xyz='0 0 0.15'/><geometry>"
      << "<box size='0.1 0.1 0.3'/></geometry></collision></link><joint name='turn' "
      << "type='revolute'><parent link='base'/><child link='mast'/><origin xyz='0 0 0.05'/>"
      << "<axis xyz='0 0 1'/><limit lower='-1' upper='1' effort='50' velocity='1'/></joint>"
      << "</robot>";
  // A cube of side 4 about its origin, whatever the file's up axis.
  std::string bin;
  auto f32 = [&](float v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
  for (int i = 0; i < 8; ++i)
    for (int axis = 0; axis < 3; ++axis) f32((i >> axis) & 1 ? 2.0f : -2.0f);
  const std::uint16_t faces[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                   2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  bin.append(reinterpret_cast<const char*>(faces), sizeof faces);
  for (const std::string& name : roofs)
    std::ofstream(s.dir / ("assets/boxes/" + name + ".glb"), std::ios::binary) << generated::glb(
        R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":")" +
            name + R"(","mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0},)"
            R"("indices":1}]}],"buffers":[{"byteLength":168}],"bufferViews":[{"buffer":0,)"
            R"("byteLength":96},{"buffer":0,"byteOffset":96,"byteLength":72}],"accessors":[)"
            R"({"bufferView":0,"componentType":5126,"count":8,"type":"VEC3","min":[-2,-2,-2],)"
            R"("max":[2,2,2]},{"bufferView":1,"componentType":5123,"count":36,"type":"SCALAR"}]})",
        bin);
  auto program = Program::start(s.dir);
  ASSERT_TRUE(program) << program.error();
  auto& peer = program->peer;
  auto vec = [](double x, double y, double z) { return nlohmann::json{{"x", x}, {"y", y}, {"z", z}}; };
  // Spots: the ground, then each roof (top at 2 m); the robot's origin 0.1 m above each.
  std::vector<double> floors = {0};
  for (std::size_t i = 0; i < roofs.size(); ++i) {
    const std::string cube = program->call("map.spawn", {{"mesh", "boxes/" + roofs[i] + ".glb"},
                                                         {"position", vec(10.0 * (i + 1), 0, 0)}});
    floors.push_back(2);
    // Its colliders exist once it has loaded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!peer->call("object_" + cube + ".compute_aabb", nullptr).contains("data") &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < floors.size(); ++i)
    ids.push_back(program->call("map.spawn_urdf", {{"robot_id", 30 + i},
                                                   {"position", vec(10.0 * i, 0, floors[i] + 0.1)},
                                                   {"urdf_path", "boxes/robot.urdf"},
                                                   {"mesh_dir", "boxes"}})
                      .get<std::string>());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto box = program->call("object_" + ids[i] + ".compute_aabb");
    const nlohmann::json want = {{"min", vec(10.0 * i - 0.2, -0.2, floors[i] + 0.05)},
                                 {"max", vec(10.0 * i + 0.2, 0.2, floors[i] + 0.45)}};
    for (const char* corner : {"min", "max"})
      for (const char* axis : {"x", "y", "z"})
        EXPECT_NEAR(box[corner][axis].get<double>(), want[corner][axis].get<double>(), 0.005)
            << corner << " " << axis << ": " << box;
    const auto ball = program->call("object_" + ids[i] + ".compute_bounding_sphere");
    // Far enough out for every corner, no further than the boxes' own box needs.
    EXPECT_LE(ball["radius"].get<double>(), std::hypot(0.2, 0.2, 0.2) + 0.005) << ball;
    const auto c = ball["center"];
    for (int k = 0; k < 8; ++k) {
      const double x = 10.0 * i + (k & 1 ? 0.2 : -0.2) - c["x"].get<double>();
      const double y = (k & 2 ? 0.2 : -0.2) - c["y"].get<double>();
      const double z = floors[i] + (k & 4 ? 0.15 : 0.05) - c["z"].get<double>();
      EXPECT_LE(std::hypot(x, y, z), ball["radius"].get<double>() + 1e-4) << ball;
    }
  }
  const std::int64_t commit = program->held + 2'000'000;
  peer->publish("sync", commit);
  program->call("session.run", {{"speed", 1000}});
  const auto told = peer->publication("sync", std::chrono::seconds(30));
  ASSERT_TRUE(told && *told == commit) << (told ? told->dump() : "no lock-step time");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto box = program->call("object_" + ids[i] + ".compute_aabb");
    const double rest = box["min"]["z"].get<double>() - floors[i];
    std::printf("%s: lowest point %.4f m above its floor\n", i ? roofs[i - 1].c_str() : "ground",
                rest);
    EXPECT_NEAR(rest, 0.0, 0.005) << (i ? roofs[i - 1] : "ground") << ": " << box;
  }
}
