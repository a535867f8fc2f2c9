#pragma once
// Camera frames on request: a request waits for the camera's next frame; while one waits the
// camera renders in every pass, and the first frame read back is encoded once in the camera's
// format and handed, with the simulated time it was rendered at, to every request waiting for
// that camera. Encoding runs on a worker thread of its own, reading the grabbed frame's pixels
// where they lie: a large frame (a lossless AVIF of 4096 x 4096 takes seconds) keeps no other
// client waiting. Answers reach the requests' reply functions on that thread; a front end picks
// them up in its own time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"
#include "platform/records/params.hpp"

namespace camera {

// One waiting request: how it is answered, and the longest reply it can be sent in.
struct FrameRequest {
  std::function<void(std::expected<records::ImageFrame, std::string>)> reply;
  std::size_t max_reply_bytes = std::numeric_limits<std::size_t>::max();
};

// The requests waiting for one camera's next frame. Going without a frame (the camera
// despawned) answers them "channel closed".
struct FrameWaiters {
  std::vector<FrameRequest> waiting;
  FrameWaiters() = default;
  FrameWaiters(const FrameWaiters&) = delete;
  FrameWaiters& operator=(const FrameWaiters&) = delete;
  ~FrameWaiters();
};

// On a frame-grabbing camera from its first request until one frame has been answered.
struct FrameRequests {
  std::shared_ptr<FrameWaiters> waiters = std::make_shared<FrameWaiters>();
};

// Adds `request` to the camera's waiting requests; "unable to get camera" for an entity
// without a frame grabber image.
std::expected<void, std::string> request_frame(framework::World& world, framework::Entity entity,
                                               FrameRequest request);

// Post-update: keeps every camera with a waiting request rendering; first, requests whose frame
// could not be encoded wait again for their camera's next frame.
void activate_requested_cameras(framework::World& world);

// What a frame's reply holds besides its data URL: the record and its time, the call's id.
inline constexpr std::size_t kFrameReplyOverhead = 128;

// Why a frame whose data URL is `url_bytes` long cannot be sent in one reply of `limit` bytes.
std::string frame_too_large(std::uint32_t width, std::uint32_t height, std::string_view mime,
                            std::size_t url_bytes, std::size_t limit);

// After the cameras in `arrived` got a new FrameGrabberImage: hands each one that has requests
// to the encoding worker with `time_us`. The worker answers them all with one encoding; an
// encoding failure is logged and the requests wait for the camera's next frame; a frame too
// large for a request's reply is answered with why.
void answer_frame_requests(framework::World& world, std::span<const framework::Entity> arrived,
                           std::uint64_t time_us);

// Waits until every frame handed to the encoding worker is answered (or back waiting), for a
// caller that must see the answers now.
void finish_frame_encodings(framework::World& world);

}  // namespace camera
