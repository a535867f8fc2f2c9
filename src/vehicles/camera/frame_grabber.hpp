#pragma once
// Frame grabbers: cameras that render into an off-screen target of their own and whose frames are
// copied back into main memory. Every pre-update switches grabbing cameras off; whoever wants a
// frame switches the camera on afterwards, and the frame rendered then reaches the camera's
// FrameGrabberImage at the next pre-update. The copy runs through the renderer's pixel-buffer
// read-back, which delivers rows tightly packed, top row first.

#include <optional>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/frame_channel.hpp"
#include "platform/render/image.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene.hpp"

namespace camera {

// What the render side needs to read one camera back.
struct FrameGrabberTarget {
  render::RenderTargetHandle source_image;
  render::FrameSender frame_sender;
};

// On a camera entity (next to its render::Camera) whose target is `source_image`. Insert it with
// both other fields empty; setup_render_targets fills them.
struct FrameGrabber {
  render::RenderTargetHandle source_image;
  std::optional<FrameGrabberTarget> readback;
  std::optional<render::FrameReceiver> frame_receiver;
};

// The last frame read back (RGBA8, rows tight, top first). Changed exactly when a frame arrives.
struct FrameGrabberImage {
  render::Image image;
};

// The grabbing cameras that are active in the current frame, in query order.
struct FrameGrabberList {
  std::vector<FrameGrabberTarget> targets;
};

// Sets a grabber up once it is on `entity`: its channel and a FrameGrabberImage of the target's
// size. On failure logs "failed to set up image camera" and changes nothing.
void setup_render_targets(framework::World& world, framework::Entity entity,
                          const render::Renderer& renderer);

// Main world, pre-update: switches every grabbing camera off and copies newly read-back frames
// into their FrameGrabberImage.
void sync_images(framework::World& world);

// Render side, at extraction: the active grabbing cameras that are set up.
FrameGrabberList extract_frame_grabbers(framework::World& world);

// Render side, after the frame's cameras have rendered: reads every listed target back and
// publishes the frames; returns how many were published. A target that no longer exists is
// skipped for the frame.
std::size_t receive_images_from_gpu(render::Renderer& renderer, const FrameGrabberList& list);

// Adds sync_images to the pre-update schedule.
framework::Plugin frame_grabber_plugin();

}  // namespace camera
