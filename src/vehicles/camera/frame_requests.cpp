#include "vehicles/camera/frame_requests.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/log.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/base64.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace camera {

namespace {

auto log() { return framework::logger("vastrel_sim::camera::frame_requests"); }

// One grabbed frame and the requests that wait for it.
struct EncodeJob {
  framework::Entity camera;
  std::shared_ptr<const render::Image> frame;
  records::ImageFormat format = records::ImageFormat::Tiff;
  std::uint64_t time_us = 0;
  std::shared_ptr<FrameWaiters> waiters;
  std::optional<framework::FrameWaker> waker;
};

// The thread that encodes requested frames, one after another in the order they were grabbed.
class EncodeWorker {
 public:
  EncodeWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;
  ~EncodeWorker() {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
    // What was never encoded tells its requests the channel closed, as a camera that goes does.
  }

  void push(EncodeJob job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      ++pushed_;
    }
    wake_.notify_all();
  }

  // Jobs whose frame could not be encoded, for their requests to wait again.
  std::vector<EncodeJob> take_failed() {
    std::lock_guard lock(mutex_);
    return std::exchange(failed_, {});
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return done_ == pushed_; });
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      EncodeJob job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        // Going: what is queued is left to the destructor, not encoded first.
        if (stop.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool encoded = answer(job);
      const auto waker = job.waker;
      {
        std::lock_guard lock(mutex_);
        if (!encoded) failed_.push_back(std::move(job));
        ++done_;
      }
      idle_.notify_all();
      // The answers are there: a waiting headless loop takes them at once.
      if (waker) waker->wake();
    }
  }

  // Encodes the frame and answers every request, or logs why not and leaves them waiting.
  static bool answer(EncodeJob& job) {
    const render::Image& image = *job.frame;
    auto encoded = encode_frame(image, job.format);
    if (!encoded) {
      log()->error("failed to encode image: {}", encoded.error());
      return false;
    }
    records::ImageFrame frame{
        job.time_us, std::string(mime_type(job.format)),
        std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded))};
    const std::size_t url_bytes = frame.data_url_size();
    // Answered here, so the waiters' destructor has nobody left to tell.
    auto waiting = std::exchange(job.waiters->waiting, {});
    for (auto& request : waiting) {
      if (url_bytes + kFrameReplyOverhead > request.max_reply_bytes) {
        request.reply(std::unexpected(frame_too_large(image.width, image.height, frame.mime,
                                                      url_bytes, request.max_reply_bytes)));
      } else {
        request.reply(frame);  // the encoded bytes are shared, not copied
      }
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<EncodeJob> queue_;
  std::vector<EncodeJob> failed_;
  std::uint64_t pushed_ = 0, done_ = 0;
  std::jthread thread_;
};

// The world's encoding worker, started with the first requested frame.
struct FrameEncoding {
  std::shared_ptr<EncodeWorker> worker;
};

EncodeWorker& encode_worker(framework::World& world) {
  auto& encoding = world.init_resource<FrameEncoding>();
  if (!encoding.worker) encoding.worker = std::make_shared<EncodeWorker>();
  return *encoding.worker;
}

// Requests whose frame failed to encode wait for their camera's next frame, or hear that the
// channel closed when the camera went meanwhile.
void requeue_failed(framework::World& world) {
  auto* encoding = world.get_resource<FrameEncoding>();
  if (!encoding || !encoding->worker) return;
  for (auto& job : encoding->worker->take_failed()) {
    if (!world.alive(job.camera) || !world.has<FrameGrabber>(job.camera)) continue;
    if (auto* requests = world.get_mut<FrameRequests>(job.camera)) {
      for (auto& r : job.waiters->waiting) requests->waiters->waiting.push_back(std::move(r));
      job.waiters->waiting.clear();
    } else {
      world.insert(job.camera, FrameRequests{std::move(job.waiters)});
    }
  }
}

}  // namespace

FrameWaiters::~FrameWaiters() {
  for (auto& request : waiting) request.reply(std::unexpected(std::string("channel closed")));
}

std::string frame_too_large(std::uint32_t width, std::uint32_t height, std::string_view mime,
                            std::size_t url_bytes, std::size_t limit) {
  return fmt::format(
      "camera frame of {}x{} in {} is {} bytes as a data URL, over the {} MiB message limit: "
      "use a smaller size or a compressed format such as image/png or image/jpeg",
      width, height, mime, url_bytes, limit >> 20);
}

std::expected<void, std::string> request_frame(framework::World& world, framework::Entity entity,
                                               FrameRequest request) {
  if (!world.has<FrameGrabber>(entity) || world.has<FrameSink>(entity)) {
    return std::unexpected(std::string("unable to get camera"));
  }
  if (auto* requests = world.get_mut<FrameRequests>(entity)) {
    requests->waiters->waiting.push_back(std::move(request));
    return {};
  }
  FrameRequests requests;
  requests.waiters->waiting.push_back(std::move(request));
  world.insert(entity, std::move(requests));
  return {};
}

void activate_requested_cameras(framework::World& world) {
  requeue_failed(world);
  const auto cameras =
      framework::Query<const render::Camera, const FrameRequests>(world, 0, 0).entities();
  for (const framework::Entity e : cameras) world.get_mut<render::Camera>(e)->active = true;
}

void answer_frame_requests(framework::World& world, std::span<const framework::Entity> arrived,
                           std::uint64_t time_us) {
  for (const framework::Entity e : arrived) {
    if (!world.has<FrameRequests>(e)) continue;
    const auto* format = world.get<CameraEncodingFormat>(e);
    auto requests = world.remove<FrameRequests>(e);
    if (!requests) continue;
    const auto* waker = world.get_resource<framework::FrameWaker>();
    encode_worker(world).push(
        {e, world.get_mut<FrameGrabberImage>(e)->share(),
         format ? format->format : records::ImageFormat::Tiff, time_us,
         std::move(requests->waiters), waker ? std::optional(*waker) : std::nullopt});
  }
}

void finish_frame_encodings(framework::World& world) {
  auto* encoding = world.get_resource<FrameEncoding>();
  if (!encoding || !encoding->worker) return;
  encoding->worker->wait_idle();
  requeue_failed(world);
}

}  // namespace camera
