#include "engine/vastrel/graph/agent_cameras.hpp"

#include <limits>

#include "framework/log.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/orbit_camera.hpp"

namespace vastrel::graph {

namespace {

auto log() { return framework::logger("vastrel_sim::vastrel::graph::agent_cameras"); }

constexpr std::uint64_t kInFlight = std::numeric_limits<std::uint64_t>::max();

// The node's end of a camera: frames go to its channel, a lost one makes the camera due again.
camera::FrameSink node_sink(std::shared_ptr<std::atomic<std::uint64_t>> next_due,
                            agent::nodes::CameraFrameChannel::Sender sender) {
  auto shared = std::make_shared<agent::nodes::CameraFrameChannel::Sender>(std::move(sender));
  return {
      [next_due = std::move(next_due), shared](std::uint64_t time_us, const render::Image* frame) {
        if (!frame) {
          // Due again at once, or the camera would wait for this frame forever.
          log()->warn("agent camera frame not read back");
          next_due->store(time_us);
          return;
        }
        shared->try_send({time_us, *frame});
      }};
}

}  // namespace

void spawn_agent_cameras(framework::World& world, framework::Entity vehicle,
                         std::vector<agent::nodes::CameraRegistration> cameras) {
  if (cameras.empty()) return;
  const auto* sensors = world.get_resource<camera::SensorRenderer>();
  if (!sensors || !sensors->renderer) {
    log()->error("no renderer for camera sensors: the agent's {} camera(s) get no frames",
                 cameras.size());
    return;
  }
  auto& renderer = *sensors->renderer;
  framework::Transform local;
  local.translation = {-2.5f, 4.5f, 9.0f};
  local.rotation = camera::orbit_camera::look_rotation(local.translation * -1.0f, {0, 1, 0});
  for (auto& entry : cameras) {
    auto target = renderer.create_render_target(
        {kAgentCameraWidth, kAgentCameraHeight, camera::kColourCameraSamples});
    if (!target) {
      log()->error("failed to set up image camera: {}", target.error());
      continue;
    }
    render::Camera cam;
    cam.target = *target;
    cam.active = false;
    const auto e = world.spawn_with(
        cam, local, framework::GlobalTransform{local}, AgentCamera{entry.next_due, vehicle, std::nullopt},
        node_sink(entry.next_due, std::move(entry.sender)), camera::FrameGrabber{*target, {}, {}});
    world.insert(e, camera::OwnedRenderTarget(world, renderer, *target));
    world.insert(e, render::SkyCamera{});
    camera::setup_render_targets(world, e, renderer);
    world.set_parent(e, vehicle);
  }
}

namespace {

std::uint64_t elapsed_us(const vastrel_sim::time::PhysicsTime& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock.elapsed()).count());
}

}  // namespace

bool agent_frame_due(const framework::World& world) {
  const auto* cameras = world.find_store<AgentCamera>();
  if (!cameras || cameras->size() == 0) return false;
  const auto* clock = world.get_resource<vastrel_sim::time::PhysicsTime>();
  if (!clock) return false;
  const std::uint64_t now = elapsed_us(*clock);
  bool due = false;
  cameras->each_index([&](std::uint32_t i) {
    const auto* camera = cameras->get(i);
    // In flight (the largest value) is never due.
    due = due || (camera && camera->next_due && now >= camera->next_due->load() &&
                  camera->rendered_at != now);
  });
  return due;
}

void set_active_agent_cameras(framework::World& world) {
  const auto* clock = world.get_resource<vastrel_sim::time::PhysicsTime>();
  if (!clock) return;
  const auto now = elapsed_us(*clock);
  bool activated = false;
  const auto cameras =
      framework::Query<const render::Camera, const AgentCamera>(world, 0, 0).entities();
  for (const auto e : cameras) {
    auto& due = *world.get<AgentCamera>(e)->next_due;
    auto* cam = world.get_mut<render::Camera>(e);
    if (now < due.load()) {
      cam->active = false;
      continue;
    }
    cam->active = true;
    due.store(kInFlight);
    world.get_mut<AgentCamera>(e)->rendered_at = now;
    activated = true;
  }
  // The steps stopped for this frame: a headless loop goes on at once instead of at its next
  // period, so a commit of many steps costs a pass per frame, not a period.
  if (activated)
    if (const auto* waker = world.get_resource<framework::FrameWaker>()) waker->wake();
}

framework::Plugin agent_camera_plugin() {
  return {"AgentCameraPlugin", [](framework::App& app) {
            app.world().init_resource<vastrel_sim::time::StepHolds>().checks.push_back(
                &agent_frame_due);
            app.add_systems(framework::kPostUpdate,
                            framework::system("vastrel::graph::set_active_agent_cameras",
                                              [](framework::Sys& sys) {
                                                set_active_agent_cameras(sys.world());
                                              }));
          }};
}

}  // namespace vastrel::graph
