#pragma once
// Camera images on request: a request subscribes to the camera's next frame; while a request
// waits the camera is rendered, once per pass until a frame arrives; the first frame read back
// after that is encoded once in the camera's format and handed, as a data URL with the simulated
// time, to every request waiting for that camera.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/backend.hpp"
#include "framework/framework.hpp"
#include "platform/records/params.hpp"

namespace websocket {

// The front end reads and writes the API's records.
using namespace ::records;

// The requests waiting for one camera's next frame. Going without a frame (the camera
// despawned) answers them "channel closed".
struct FrameWaiters {
  std::vector<api::modules::Pending<ImageFrame>> waiting;
  FrameWaiters() = default;
  FrameWaiters(const FrameWaiters&) = delete;
  FrameWaiters& operator=(const FrameWaiters&) = delete;
  ~FrameWaiters();
};

// On a frame-grabbing camera from its first request until one frame has been sent.
struct SingleCameraFrameSubscriber {
  std::shared_ptr<FrameWaiters> waiters = std::make_shared<FrameWaiters>();
  // The loop was woken for the first render; a camera that yields no frame (no renderer) then
  // waits at the loop's pace instead of spinning it.
  bool woke_loop = false;
};

// The main-thread part of request_image: the camera's next frame, or "unable to get camera"
// for an entity without a frame grabber.
api::modules::OpResult<api::modules::Pending<ImageFrame>> request_camera_frame(
    framework::World& world, framework::Entity entity);

// Post-update, after sync_cameras: keeps every camera with a waiting request rendering, and
// wakes a headless loop so that the frame is not held back by frame pacing.
void set_active_camera_on_subscribers(framework::World& world);

// What a frame's reply holds besides its data URL: the record and its time, the call's id.
inline constexpr std::size_t kFrameReplyOverhead = 128;

// Why a frame whose data URL is `url_bytes` long cannot be sent in one reply of `limit` bytes.
std::string frame_too_large(std::uint32_t width, std::uint32_t height, std::string_view mime,
                            std::size_t url_bytes, std::size_t limit);

// Post-update: encodes each subscribed camera's newly read-back frame and answers its
// requests. An encoding failure is logged and the request keeps waiting for the next frame; a
// frame too large for a reply (the server's message limit) is answered with why.
void sync_cameras(framework::World& world, framework::Tick last_run, framework::Tick this_run);

}  // namespace websocket
