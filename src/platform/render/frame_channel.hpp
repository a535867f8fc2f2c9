#pragma once
// A one-slot channel for read-back frames: the sender replaces the frame in place (reusing its
// storage) and advances a version; the receiver sees whether a newer frame arrived. Only the
// newest frame is kept. Sender and receiver may live on different threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/render/image.hpp"

namespace render {

struct FrameSlot {
  std::shared_mutex mutex;
  Image frame;  // rows tightly packed, top row first
  std::uint64_t version = 0;
  std::atomic<int> senders{0};
};

class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<FrameSlot> slot);
  FrameSender(const FrameSender& other);
  FrameSender& operator=(const FrameSender& other);
  FrameSender(FrameSender&& other) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  ~FrameSender();

  // Replaces the frame under the write lock: `fill` receives the image with its size and format
  // already set and its pixel vector resized, and writes the pixels.
  template <typename Fill>
  void publish(std::uint32_t width, std::uint32_t height, PixelFormat format, Fill&& fill) {
    if (!slot_) return;
    std::unique_lock lock(slot_->mutex);
    auto& f = slot_->frame;
    f.width = width;
    f.height = height;
    f.format = format;
    f.pixels.resize(std::size_t(width) * height * bytes_per_pixel(format));
    fill(f);
    ++slot_->version;
  }
  bool valid() const { return slot_ != nullptr; }

 private:
  void release();
  std::shared_ptr<FrameSlot> slot_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<FrameSlot> slot) : slot_(std::move(slot)) {}

  // A frame newer than the last one read is waiting.
  bool has_changed() const;
  // No sender is left; a frame already sent can still be read.
  bool is_closed() const;
  // Calls `read(const Image&)` under the read lock and marks the frame as seen.
  template <typename Read>
  void read(Read&& read) {
    if (!slot_) return;
    std::shared_lock lock(slot_->mutex);
    seen_ = slot_->version;
    read(static_cast<const Image&>(slot_->frame));
  }

 private:
  std::shared_ptr<FrameSlot> slot_;
  std::uint64_t seen_ = 0;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel();

}  // namespace render
