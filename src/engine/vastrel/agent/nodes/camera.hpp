#pragma once
// The camera node: an event emitter that registers a camera with its agent and turns every
// frame the simulator captures for it into an encoded image event.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/vastrel/types.hpp"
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

// A resource of the agent's resource set: the camera nodes' registrations, in build order.
struct CameraRegistrationList {
  std::vector<CameraRegistration> entries;
};

// The checked inputs of one camera node.
struct CameraNodeSettings {
  std::uint64_t period_us = 0;
  types::CameraImageFormat format = types::CameraImageFormat::Tiff;
};
// Checks "Hz", "Width", "Height" and "Format" as the node's build does (absent values as null).
std::expected<CameraNodeSettings, std::string> check_camera_inputs(vastrel_engine::DataRef hz,
                                                                   vastrel_engine::DataRef width,
                                                                   vastrel_engine::DataRef height,
                                                                   vastrel_engine::DataRef format);

// Encodes a frame as the node delivers it (JPEG without the alpha channel).
std::expected<types::CameraImage, std::string> encode_camera_frame(const render::Image& image,
                                                                   types::CameraImageFormat format);

// "robotics/sensors/camera"; the "image" type must be registered already.
vastrel_engine::EngineResult<void> register_camera_node(const vastrel_engine::Registry& registry);

// Moves the registrations out of the agent's resource set and removes the resource.
std::vector<CameraRegistration> take_camera_registrations(
    const vastrel_engine::ResourceSet& resources);

}  // namespace vastrel::agent::nodes
