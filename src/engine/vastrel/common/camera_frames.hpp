#pragma once
// The frames a camera node receives from the simulator's render side: the one-frame channel
// and the registration the render side fills.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/render/image.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::agent::nodes {

// One captured picture: the simulated capture time and the frame (RGBA8, sRGB, rows top first).
struct CameraFrame {
  std::uint64_t time_us = 0;
  render::Image image;
};

// A channel with room for one frame between the render side and the node's task. Sending never
// waits: a frame that finds the slot full, or no receiver, is dropped.
class CameraFrameChannel {
 public:
  struct Shared;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender&);
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender();
    // True when the frame was taken.
    bool try_send(CameraFrame frame) const;

   private:
    std::shared_ptr<Shared> shared_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    // A frame when one waits; `closed` is set when every sender is gone. Otherwise `waker` is
    // woken by the next send.
    std::optional<CameraFrame> poll(const vastrel_engine::TaskWaker& waker, bool& closed);

   private:
    std::shared_ptr<Shared> shared_;
  };
  static std::pair<Sender, Receiver> make();
};

// What the node shares with the simulator: the simulated time (microseconds) at which the next
// frame is wanted (the largest value while one is in flight) and the frame sender.
struct CameraRegistration {
  std::shared_ptr<std::atomic<std::uint64_t>> next_due;
  CameraFrameChannel::Sender sender;
};

}  // namespace vastrel::agent::nodes
