#include "platform/render/frame_channel.hpp"

namespace render {

FrameSender::FrameSender(std::shared_ptr<FrameSlot> slot) : slot_(std::move(slot)) {
  if (slot_) slot_->senders.fetch_add(1);
}

FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.slot_) {}

FrameSender& FrameSender::operator=(const FrameSender& other) {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    if (slot_) slot_->senders.fetch_add(1);
  }
  return *this;
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  if (slot_) slot_->senders.fetch_sub(1);
  slot_.reset();
}

bool FrameReceiver::has_changed() const {
  if (!slot_) return false;
  std::shared_lock lock(slot_->mutex);
  return slot_->version != seen_;
}

bool FrameReceiver::is_closed() const { return !slot_ || slot_->senders.load() == 0; }

std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  auto slot = std::make_shared<FrameSlot>();
  return {FrameSender(slot), FrameReceiver(slot)};
}

}  // namespace render
