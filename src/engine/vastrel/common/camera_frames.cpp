#include "engine/vastrel/common/camera_frames.hpp"

namespace vastrel::agent::nodes {

namespace ve = vastrel_engine;

struct CameraFrameChannel::Shared {
  std::mutex mutex;
  std::optional<CameraFrame> slot;
  std::optional<ve::TaskWaker> waker;
  int senders = 0;
  bool receiver = true;
};

CameraFrameChannel::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

CameraFrameChannel::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

CameraFrameChannel::Sender::~Sender() {
  if (!shared_) return;  // moved from
  std::optional<ve::TaskWaker> waker;
  {
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) waker = std::exchange(shared_->waker, std::nullopt);
  }
  // The receiver learns that the channel closed.
  if (waker) std::move(*waker).wake();
}

bool CameraFrameChannel::Sender::try_send(CameraFrame frame) const {
  std::optional<ve::TaskWaker> waker;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver || shared_->slot) return false;
    shared_->slot = std::move(frame);
    waker = std::exchange(shared_->waker, std::nullopt);
  }
  if (waker) std::move(*waker).wake();
  return true;
}

CameraFrameChannel::Receiver::~Receiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver = false;
  shared_->slot.reset();
  shared_->waker.reset();
}

std::optional<CameraFrame> CameraFrameChannel::Receiver::poll(const ve::TaskWaker& waker,
                                                              bool& closed) {
  std::lock_guard lock(shared_->mutex);
  closed = false;
  if (shared_->slot) return std::exchange(shared_->slot, std::nullopt);
  if (shared_->senders == 0) {
    closed = true;
    return std::nullopt;
  }
  shared_->waker = waker;
  return std::nullopt;
}

std::pair<CameraFrameChannel::Sender, CameraFrameChannel::Receiver> CameraFrameChannel::make() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

}  // namespace vastrel::agent::nodes
