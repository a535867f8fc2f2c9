// The camera node: its input checks, and frames of an agent camera reaching the node's graph at
// the node's rate, rendered headless and read back by the agents' frame grabber.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine/vastrel/agent/nodes/camera.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/agent_cameras.hpp"
#include "engine_sim.hpp"
#include "framework/hierarchy.hpp"
#include "headless_camera.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/sensor_render.hpp"

namespace {

namespace ve = vastrel_engine;
using namespace std::chrono_literals;
using vastrel::agent::nodes::check_camera_inputs;
using vastrel::types::CameraImageFormat;

TEST(CameraNode, ChecksItsInputs) {
  const ve::Data none;
  const auto f = [](double v) { return ve::Data::from_float(v); };
  const auto s = [](const char* v) { return ve::Data::from_string(v); };
  struct Case {
    ve::Data hz, width, height, format;
    std::string error;  // empty: accepted
    std::uint64_t period = 0;
    CameraImageFormat expect = CameraImageFormat::Tiff;
  };
  // Integers come from the graph's constants (there is no integer constructor in the binding).
  auto g = [](std::int64_t v) { return ve::Data(VSR_Data_from_integer(v)); };
  const std::vector<Case> cases = {
      {none, g(256), g(256), s("png"), "`Hz` is missing"},
      {s("x"), g(256), g(256), s("png"), "`Hz` is not a float"},
      {f(0), g(256), g(256), s("png"), "`Hz` must be positive"},
      {f(-1), g(256), g(256), s("png"), "`Hz` must be positive"},
      {f(64), none, g(256), s("png"), "`Width` is missing"},
      {f(64), f(256), g(256), s("png"), "`Width` is not an integer"},
      {f(64), g(100), g(256), s("png"), "`Width` must be positive and multiple of 256"},
      {f(64), g(0), g(256), s("png"), "`Width` must be positive and multiple of 256"},
      {f(64), g(256), g(-256), s("png"), "`Height` must be positive and multiple of 256"},
      {f(64), g(10496), g(256), s("png"), "image size is too big"},
      {f(64), g(256), none, s("png"), "`Height` is missing"},
      {f(64), g(256), g(256), none, "`Format` is missing"},
      {f(64), g(256), g(256), f(1), "`Format` is not a string"},
      {f(64), g(256), g(256), s("gif"),
       "Unknown image format, use 'tiff', 'bmp', 'jpeg', 'webp' or 'png'"},
      {f(64), g(256), g(10240), s(""), "", 15625, CameraImageFormat::Tiff},
      {f(3), g(256), g(256), s("JPEG"), "", 333334, CameraImageFormat::Jpeg},
      {f(10), g(512), g(256), s("WebP"), "", 100000, CameraImageFormat::Webp},
      {f(1e-30), g(256), g(256), s("bmp"), "", UINT64_MAX, CameraImageFormat::Bmp},
  };
  for (const auto& c : cases) {
    auto r = check_camera_inputs(c.hz.ref(), c.width.ref(), c.height.ref(), c.format.ref());
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->period_us, c.period);
      EXPECT_EQ(r->format, c.expect);
    }
  }
}

TEST(CameraNode, IsListedWithItsPinsInOrder) {
  const auto meta = engine_sim::registry_meta();
  ASSERT_FALSE(meta.is_null());
  for (const auto& n : meta.at("nodes")) {
    if (n.at("type") != "robotics/sensors/camera") continue;
    EXPECT_EQ(n.value("label", ""), "Camera");
    std::vector<std::string> pins;
    for (const char* side : {"inputs", "outputs"})
      for (const auto& p : n.at(side)) pins.push_back(p.value("label", ""));
    EXPECT_EQ(pins, (std::vector<std::string>{"Hz", "Width", "Height", "Format", "flow", "Frame"}));
    EXPECT_NE(n.at("inputs")[1].dump().find("768 x 576"), std::string::npos);
    return;
  }
  FAIL() << "the camera node is not in the registry description";
}

// What the graph's sink saw (flow pins take no input slot).
struct Seen {
  int runs = 0;
  std::string last;  // the last picture's bytes
  CameraImageFormat format = CameraImageFormat::Tiff;
};

class AgentCameraRun : public test::HeadlessCamera {
 protected:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("vastrel_camera_node_" + std::to_string(getpid()));
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A registry with the camera node and a sink that records the pictures it is given.
  static ve::Registry registry() {
    auto registry = ve::Registry::init();
    EXPECT_TRUE(vastrel::types::register_image_type(registry));
    EXPECT_TRUE(vastrel::agent::nodes::register_camera_node(registry));
    auto seed =
        std::make_shared<ve::OpaqueDataSeed>(*registry.data_seed(*registry.type_id("image")));
    auto sink = registry.register_node(
        {"test/picture_sink",
         [](ve::NodeTypeDescription& node) -> ve::EngineResult<void> {
           node.add_input(*node.type_id("flow"), "flow", "");
           node.add_input(*node.type_id("image"), "Frame", "");
           return {};
         },
         ve::Builder([seed](ve::BuildContextView&) -> ve::EngineResult<ve::Runner> {
           return ve::Runner([seed](ve::RunContextView& run) -> ve::EngineResult<void> {
             auto seen = run.resource_set().write<Seen>();
             if (!seen || !*seen) return std::unexpected(ve::EngineError::from_message("no Seen"));
             const auto* picture = run.input(0).get_opaque<vastrel::types::CameraImage>(*seed);
             if (!picture) return std::unexpected(ve::EngineError::from_message("no picture"));
             ++(**seen)->runs;
             (**seen)->last = picture->data;
             (**seen)->format = picture->format;
             return {};
           });
         })});
    EXPECT_TRUE(sink) << sink.error();
    return registry;
  }
};

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST_F(AgentCameraRun, FramesReachTheGraphAtTheNodesRate) {
  using binding_test::edge_json;
  using binding_test::node_json;
  std::filesystem::create_directories(folder_);
  const auto main = folder_ / "main.json";
  std::ofstream(main) << binding_test::graph_json({
      node_json("cam", "robotics/sensors/camera",
                {{"Hz", "float", "10.0"},
                 {"Width", "integer", "256"},
                 {"Height", "integer", "256"},
                 {"Format", "string", "\"bmp\""}},
                {{"flow", "flow", ""}, {"Frame", "image", ""}}),
      node_json("sink", "test/picture_sink", {{"flow", "flow", ""}, {"Frame", "image", ""}}, {}),
      edge_json("cam", "flow", "sink", "flow"),
      edge_json("cam", "Frame", "sink", "Frame"),
  });
  auto runtime = ve::AsyncRuntime::create();
  auto connector = ve::Connector::init(runtime, main.string()).wait();
  ASSERT_TRUE(connector) << connector.error();
  const auto reg = registry();
  auto agent = ve::Agent::init({.connector = *connector, .registry = reg, .id = 1}).wait();
  ASSERT_TRUE(agent) << agent.error();
  agent->graph_state().resource_set().insert(Seen{});
  auto cameras =
      vastrel::agent::nodes::take_camera_registrations(agent->graph_state().resource_set());
  ASSERT_EQ(cameras.size(), 1u);
  const auto resources = agent->graph_state().resource_set();
  EXPECT_FALSE(resources.contains<vastrel::agent::nodes::CameraRegistrationList>());

  world_.insert_resource(camera::SensorRenderer{renderer_.get()});
  world_.insert_resource(vastrel_sim::time::PhysicsTime{});
  const auto vehicle = world_.spawn_with(framework::Transform::from_xyz(3, 0, 0));
  vastrel::graph::spawn_agent_cameras(world_, vehicle, std::move(cameras));
  framework::propagate_transforms(world_);

  render::Scene scene;
  scene.clear_color = render::Color::srgb(0, 0, 1);
  std::vector<std::uint64_t> captures;
  const auto step = 15625us;
  for (int i = 0; i < 64; ++i) {
    auto& clock = world_.resource<vastrel_sim::time::PhysicsTime>();
    if (i > 0) clock.advance_by(step);
    vastrel::graph::set_active_agent_cameras(world_);
    bool active = false;
    framework::Query<const render::Camera, const vastrel::graph::AgentCamera>(world_, 0, 0)
        .each([&](framework::Entity, const render::Camera& cam,
                  const vastrel::graph::AgentCamera&) { active = cam.active; });
    if (active) captures.push_back(std::uint64_t(i) * 15625);
    camera::render_sensor_cameras(world_, *renderer_, scene);
    ASSERT_TRUE(agent->execute_tick(std::chrono::microseconds(i * 15625), step));
  }
  // The first at once, then the first step at least 100 ms after the last capture.
  ASSERT_GE(captures.size(), 2u);
  EXPECT_EQ(captures[0], 0u);
  for (std::size_t i = 1; i < captures.size(); ++i) {
    EXPECT_GE(captures[i] - captures[i - 1], 100000u);
    EXPECT_LT(captures[i] - captures[i - 1], 100000u + 15625u);
  }
  auto seen = resources.read<Seen>();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((**seen)->runs, static_cast<int>(captures.size()));
  EXPECT_EQ((**seen)->format, CameraImageFormat::Bmp);
  // A BMP of 768 x 576 whatever the node asked for.
  const std::string& bmp = (**seen)->last;
  ASSERT_GT(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(le32(bmp, 18), 768u);
  EXPECT_EQ(std::abs(static_cast<std::int32_t>(le32(bmp, 22))), 576);

  // The camera goes with its vehicle, and its render target with the next sensor pass.
  const auto targets =
      framework::Query<const camera::FrameGrabber, const vastrel::graph::AgentCamera>(world_, 0, 0)
          .entities();
  ASSERT_EQ(targets.size(), 1u);
  const auto target = world_.get<camera::FrameGrabber>(targets[0])->source_image;
  world_.despawn_recursive(vehicle);
  EXPECT_TRUE(camera::sensor_cameras_active(world_));
  camera::render_sensor_cameras(world_, *renderer_, scene);
  EXPECT_FALSE(renderer_->render_target_size(target));
  EXPECT_FALSE(camera::sensor_cameras_active(world_));
}

// An agent's camera draws what an API colour camera of the same pose draws, pixel for pixel: the
// same samples per pixel (a box's edges are smoothed alike) and the same sky.
TEST_F(AgentCameraRun, SeesWhatAnApiCameraOfTheSamePoseSees) {
  world_.insert_resource(camera::SensorRenderer{renderer_.get()});
  world_.insert_resource(vastrel_sim::time::PhysicsTime{});
  const auto vehicle = world_.spawn_with(framework::Transform::from_xyz(3, 0, 0));
  auto [sender, receiver] = vastrel::agent::nodes::CameraFrameChannel::make();
  std::vector<vastrel::agent::nodes::CameraRegistration> registrations;
  registrations.push_back({std::make_shared<std::atomic<std::uint64_t>>(0), std::move(sender)});
  vastrel::graph::spawn_agent_cameras(world_, vehicle, std::move(registrations));
  const auto agents =
      framework::Query<const vastrel::graph::AgentCamera>(world_, 0, 0).entities();
  ASSERT_EQ(agents.size(), 1u);
  std::optional<render::Image> seen;
  world_.insert(agents[0], camera::FrameSink{[&](std::uint64_t, const render::Image* frame) {
                  if (frame) seen = *frame;
                }});
  auto api = camera::spawn_camera(world_, {});
  ASSERT_TRUE(api) << api.error();
  *world_.get_mut<framework::Transform>(*api) = *world_.get<framework::Transform>(agents[0]);
  world_.set_parent(*api, vehicle);
  framework::propagate_transforms(world_);
  camera::update_sensor_poses(world_);

  render::Scene scene;
  scene.sky = render::SkyModel{};
  auto mesh = renderer_->add_mesh(render::make_box({0.5f, 0.5f, 0.5f}));
  render::StandardMaterial red;
  red.base_color = render::Color::srgb(1, 0, 0);
  red.unlit = true;
  auto material = renderer_->add_material(red);
  ASSERT_TRUE(mesh && material);
  scene.meshes.push_back({*mesh, *material, render::Mat4::trs({3, 0, 0}, {}, {1, 1, 1})});

  world_.get_mut<render::Camera>(*api)->active = true;
  vastrel::graph::set_active_agent_cameras(world_);
  camera::render_sensor_cameras(world_, *renderer_, scene);
  ASSERT_TRUE(seen) << "the agent's camera gave no frame";
  const auto& picture = world_.get<camera::FrameGrabberImage>(*api)->image();
  ASSERT_EQ(seen->width, picture.width);
  ASSERT_EQ(seen->height, picture.height);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    differ += seen->pixels[i] != picture.pixels[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "bytes of the agent's frame differ from the API camera's";
}

}  // namespace
