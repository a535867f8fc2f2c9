#include "engine/vastrel/graph/frame_grabber.hpp"

#include <limits>

#include "framework/log.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "vehicles/camera/sensor_render.hpp"

namespace vastrel::graph {

namespace {

auto log() { return framework::logger("vastrel_sim::vastrel::graph::frame_grabber"); }

constexpr std::uint64_t kInFlight = std::numeric_limits<std::uint64_t>::max();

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
  framework::Transform local;
  local.translation = {-2.5f, 4.5f, 9.0f};
  local.rotation = camera::orbit_camera::look_rotation(local.translation * -1.0f, {0, 1, 0});
  for (auto& entry : cameras) {
    auto target = sensors->renderer->create_render_target({kAgentCameraWidth, kAgentCameraHeight});
    if (!target) {
      log()->error("failed to set up image camera: {}", target.error());
      continue;
    }
    render::Camera cam;
    cam.target = *target;
    cam.active = false;
    const auto e = world.spawn_with(
        cam, local, framework::GlobalTransform{local}, AgentCamera{entry.next_due, vehicle},
        FrameGrabber{
            *target,
            std::make_shared<agent::nodes::CameraFrameChannel::Sender>(std::move(entry.sender)),
            kAgentCameraWidth, kAgentCameraHeight, 0});
    world.set_parent(e, vehicle);
  }
}

void set_active_agent_cameras(framework::World& world) {
  const auto* clock = world.get_resource<vastrel_sim::time::PhysicsTime>();
  if (!clock) return;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock->elapsed()).count());
  const auto cameras =
      framework::Query<const render::Camera, const AgentCamera, const FrameGrabber>(world, 0, 0)
          .entities();
  for (const auto e : cameras) {
    auto& due = *world.get<AgentCamera>(e)->next_due;
    auto* cam = world.get_mut<render::Camera>(e);
    if (now < due.load()) {
      cam->active = false;
      continue;
    }
    cam->active = true;
    world.get_mut<FrameGrabber>(e)->capture_time_us = now;
    due.store(kInFlight);
  }
}

std::size_t receive_images_from_gpu(framework::World& world, render::Renderer& renderer) {
  std::size_t offered = 0;
  framework::Query<const render::Camera, const AgentCamera, const FrameGrabber>(world, 0, 0)
      .each([&](framework::Entity, const render::Camera& cam, const AgentCamera& agent_camera,
                const FrameGrabber& grabber) {
        if (!cam.active) return;
        auto image = renderer.read_target(grabber.target, render::ReadbackKind::Color);
        if (!image) {
          // Due again at once, or the camera would wait for this frame forever.
          log()->warn("agent camera frame not read back: {}", image.error());
          agent_camera.next_due->store(grabber.capture_time_us);
          return;
        }
        if (grabber.sender->try_send({grabber.capture_time_us, std::move(*image)})) ++offered;
      });
  return offered;
}

framework::Plugin frame_grabber_plugin() {
  return {
      "AgentFrameGrabberPlugin", [](framework::App& app) {
        app.world().init_resource<camera::SensorReadbacks>().hooks.push_back(
            [](framework::World& w, render::Renderer& r) { receive_images_from_gpu(w, r); });
        app.add_systems(
            framework::kPostUpdate,
            framework::system("vastrel::graph::set_active_agent_cameras",
                              [](framework::Sys& sys) { set_active_agent_cameras(sys.world()); }));
        app.add_systems(framework::kLast,
                        framework::system("vastrel::graph::update_agent_camera_poses",
                                          [](framework::Sys& sys) {
                                            camera::follow_world_poses<AgentCamera>(sys.world());
                                          })
                            .before_label("camera::render_sensors")
                            .before_label("view::draw_window"));
      }};
}

}  // namespace vastrel::graph
