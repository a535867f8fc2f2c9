#pragma once
// Frame grabbers: cameras that render into an off-screen target of their own and whose frames are
// copied back into main memory. Whoever wants a frame switches the camera on after the
// pre-update; the frame rendered then is read back and, in the same pass, reaches the camera's
// FrameGrabberImage (or its FrameSink), after which the camera is switched off again. The copy
// runs through the renderer's pixel-buffer read-back, which delivers rows tightly packed, top
// row first. API cameras and the agents' camera nodes share this one pipeline.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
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
// The pixels are shared, never written once handed out: an encoding of the frame reads them
// while the next frame goes into a buffer of its own.
struct FrameGrabberImage {
  std::shared_ptr<render::Image> frame = std::make_shared<render::Image>();
  // Whether `frame` was handed out since it arrived (its storage cannot be reused then).
  bool handed_out = false;
  const render::Image& image() const { return *frame; }
  // The frame for a reader that may outlive the next arrival.
  std::shared_ptr<const render::Image> share() {
    handed_out = true;
    return frame;
  }
};

// A grabber whose frames go to a consumer of their own instead of a FrameGrabberImage (an
// agent's camera node). `deliver` gets the simulated time of the render and the frame, or null
// when the frame rendered for it could not be read back. The camera stays as its owner left it.
struct FrameSink {
  std::function<void(std::uint64_t time_us, const render::Image* frame)> deliver;
};

// The grabbing cameras that are active in the current frame, in query order.
struct FrameGrabberList {
  std::vector<FrameGrabberTarget> targets;
};

// The render targets of cameras that are gone, freed by the next sensor pass of their renderer
// (which has its context current; a despawn may happen while another one is).
struct RetiredRenderTargets {
  using List = std::vector<std::pair<const render::Renderer*, render::RenderTargetHandle>>;
  std::shared_ptr<List> targets = std::make_shared<List>();
};

// On a camera that made its own render target: hands the target to RetiredRenderTargets when the
// camera goes.
class OwnedRenderTarget {
 public:
  OwnedRenderTarget(framework::World& world, const render::Renderer& renderer,
                    render::RenderTargetHandle target);
  OwnedRenderTarget(OwnedRenderTarget&& other) noexcept { *this = std::move(other); }
  OwnedRenderTarget& operator=(OwnedRenderTarget&& other) noexcept;
  OwnedRenderTarget(const OwnedRenderTarget&) = delete;
  OwnedRenderTarget& operator=(const OwnedRenderTarget&) = delete;
  ~OwnedRenderTarget() { retire(); }

 private:
  void retire();
  std::shared_ptr<RetiredRenderTargets::List> retired_;
  const render::Renderer* renderer_ = nullptr;
  render::RenderTargetHandle target_{};
};

// Frees the retired targets of `renderer`; its context must be current.
void free_retired_targets(framework::World& world, render::Renderer& renderer);

// Sets a grabber up once it is on `entity`: its channel and, unless the entity has a FrameSink,
// a FrameGrabberImage of the target's size. On failure logs "failed to set up image camera" and
// changes nothing.
void setup_render_targets(framework::World& world, framework::Entity entity,
                          const render::Renderer& renderer);

// Switches every grabbing camera with a FrameGrabberImage off and copies newly read-back frames
// into their FrameGrabberImage; returns the cameras that got one.
std::vector<framework::Entity> sync_images(framework::World& world);

// Render side, at extraction: the active grabbing cameras that are set up.
FrameGrabberList extract_frame_grabbers(framework::World& world);

// Render side, after the frame's cameras have rendered: reads every listed target back and
// publishes the frames; returns how many were published. A target that no longer exists is
// skipped for the frame.
std::size_t receive_images_from_gpu(render::Renderer& renderer, const FrameGrabberList& list);

// After the read-back: hands every active sink camera its frame (or null), brings the other new
// frames into their FrameGrabberImage (sync_images) and hands those cameras' frame requests
// their frame with the simulated time of this pass (encoded off the main thread); returns the
// cameras of the new images.
std::vector<framework::Entity> deliver_frames(framework::World& world);

// Adds sync_images to the pre-update schedule (a camera switched on after a pass renders, so
// the pass after sees it off again), the requested cameras' switching on to the post-update.
framework::Plugin frame_grabber_plugin();

}  // namespace camera
