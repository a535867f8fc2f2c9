#pragma once
// The agents' cameras on the simulator side: one camera per camera node of a vehicle's agent,
// switched on when its node wants a frame, and read back into the node's frame channel after
// the frame has rendered.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/vastrel/common/camera_frames.hpp"
#include "framework/framework.hpp"
#include "platform/render/renderer.hpp"

namespace vastrel::graph {

// Every agent camera renders at this size, whatever its node asked for.
inline constexpr std::uint32_t kAgentCameraWidth = 768;
inline constexpr std::uint32_t kAgentCameraHeight = 576;

// On an agent camera entity: the node's next-due cell and the vehicle it rides on.
struct AgentCamera {
  std::shared_ptr<std::atomic<std::uint64_t>> next_due;
  framework::Entity vehicle;
};

// On the same entity: its render target, the node's frame sender and the capture time of the
// frame being rendered (microseconds of simulated time).
struct FrameGrabber {
  render::RenderTargetHandle target;
  std::shared_ptr<agent::nodes::CameraFrameChannel::Sender> sender;
  std::uint32_t width = kAgentCameraWidth, height = kAgentCameraHeight;
  std::uint64_t capture_time_us = 0;
};

// Gives `vehicle` one camera per registration, behind and above it looking at its origin.
// Without a renderer for camera sensors nothing is made (the nodes then see their channel
// close) and the reason is logged.
void spawn_agent_cameras(framework::World& world, framework::Entity vehicle,
                         std::vector<agent::nodes::CameraRegistration> cameras);

// Post-update: switches on each camera whose next frame is due (stamping the capture time and
// marking it in flight), and off every other one.
void set_active_agent_cameras(framework::World& world);

// After the frame's cameras rendered: reads each active agent camera back and offers the frame
// to its node without waiting (dropped while the node has not taken the previous one).
std::size_t receive_images_from_gpu(framework::World& world, render::Renderer& renderer);

framework::Plugin frame_grabber_plugin();

}  // namespace vastrel::graph
