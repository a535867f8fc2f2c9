#pragma once
// The agents' cameras on the simulator side: one camera per camera node of a vehicle's agent,
// made and scheduled here and grabbed through the simulator's one frame grabber
// (camera::FrameGrabber), switched on when its node wants a frame and feeding the node's frame
// channel as its sink.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/vastrel/common/camera_frames.hpp"
#include "framework/framework.hpp"

namespace vastrel::graph {

// Every agent camera renders at this size, whatever its node asked for.
inline constexpr std::uint32_t kAgentCameraWidth = 768;
inline constexpr std::uint32_t kAgentCameraHeight = 576;

// On an agent camera entity: the node's next-due cell, the vehicle it rides on and the simulated
// time it last rendered for.
struct AgentCamera {
  std::shared_ptr<std::atomic<std::uint64_t>> next_due;
  framework::Entity vehicle;
  std::optional<std::uint64_t> rendered_at;
};

// Gives `vehicle` one camera per registration, behind and above it looking at its origin. They
// draw as an API colour camera of the same pose does (samples and sky alike). Without a
// renderer for camera sensors nothing is made (the nodes then see their channel close) and the
// reason is logged.
void spawn_agent_cameras(framework::World& world, framework::Entity vehicle,
                         std::vector<agent::nodes::CameraRegistration> cameras);

// Whether some agent camera's frame is due at the current simulated time and not yet rendered:
// physics steps wait for it, so a frame due at a step shows the world after that step however
// many steps a pass (a lock-step commit) would run. A camera whose frame for this time was
// rendered but not read back tries again later without holding the steps.
bool agent_frame_due(const framework::World& world);

// Post-update: switches on each camera whose next frame is due (marking it in flight), and off
// every other one. The frame rendered then is offered to its node without waiting (dropped
// while the node has not taken the previous one); one that was not read back makes the camera
// due again at once.
void set_active_agent_cameras(framework::World& world);

// The activation above, and agent_frame_due among the physics steps' holds.
framework::Plugin agent_camera_plugin();

}  // namespace vastrel::graph
