#include "exec_graph_connector/ros2/requester.hpp"

#include "exec_graph_connector/log.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

namespace {

// Replies kept for calls that have not looked for them yet; older ones go first.
constexpr std::size_t kUnclaimedLimit = 64;

}  // namespace

Result<std::shared_ptr<Requester>> Requester::create(std::shared_ptr<dds::Participant> participant,
                                                     std::string_view request_topic,
                                                     std::string_view request_type,
                                                     std::string_view reply_topic,
                                                     std::string_view reply_type,
                                                     const std::optional<DdsQosPolicies>& qos) {
  std::shared_ptr<Requester> requester(new Requester());
  Result<std::shared_ptr<dds::Writer>> writer =
      dds::Writer::create(participant, request_topic, request_type, qos);
  if (!writer) return std::unexpected(std::move(writer.error()));
  requester->writer_ = std::move(*writer);
  Requester* self = requester.get();
  Result<std::shared_ptr<dds::Reader>> reader = dds::Reader::create(
      std::move(participant), reply_topic, reply_type, qos, [self] { self->wake_all(); });
  if (!reader) return std::unexpected(std::move(reader.error()));
  requester->reader_ = std::move(*reader);
  return requester;
}

void Requester::wake_all() {
  std::lock_guard lock(mu_);
  for (auto& [key, slot] : pending_) {
    if (slot.waker) slot.waker->wake_by_ref();
  }
}

void Requester::route_replies() {
  // Taken before the lock: the DDS stack calls `wake_all` with its own locks held.
  std::vector<dds::ReceivedSample> taken;
  while (std::optional<dds::ReceivedSample> sample = reader_->try_take()) {
    taken.push_back(std::move(*sample));
  }
  if (taken.empty()) return;
  std::lock_guard lock(mu_);
  for (dds::ReceivedSample& sample : taken) {
    if (!sample.related) {
      log_to("exec_graph_connector::ros2::service_client", spdlog::level::debug,
             "dropped a reply without a request identity");
      continue;
    }
    auto found = pending_.find(Key{sample.related->writer_guid, sample.related->sequence});
    if (found != pending_.end()) {
      found->second.reply = std::move(sample.payload);
      if (found->second.waker) found->second.waker->wake_by_ref();
      continue;
    }
    unclaimed_.push_back(std::move(sample));
    if (unclaimed_.size() > kUnclaimedLimit) {
      unclaimed_.pop_front();
      log_to("exec_graph_connector::ros2::service_client", spdlog::level::debug,
             "dropped a reply that matches no pending request");
    }
  }
}

Result<Requester::Call> Requester::send(const std::shared_ptr<Requester>& requester,
                                        std::span<const std::uint8_t> payload) {
  Result<dds::SampleIdentity> identity = requester->writer_->write(payload);
  if (!identity) return std::unexpected(std::move(identity.error()));
  {
    std::lock_guard lock(requester->mu_);
    requester->pending_.try_emplace(Key{identity->writer_guid, identity->sequence});
  }
  return Call(requester, *identity);
}

async::Poll<Bytes> Requester::Call::poll_reply(async::Context& cx) {
  Requester& r = *requester_;
  const Key key{identity_.writer_guid, identity_.sequence};
  {
    // Registered before looking, so a reply arriving after the look wakes this call.
    std::lock_guard lock(r.mu_);
    async::register_waker(r.pending_[key].waker, cx);
    for (auto it = r.unclaimed_.begin(); it != r.unclaimed_.end(); ++it) {
      if (it->related && *it->related == identity_) {
        r.pending_[key].reply = std::move(it->payload);
        r.unclaimed_.erase(it);
        break;
      }
    }
  }
  r.route_replies();
  std::lock_guard lock(r.mu_);
  auto found = r.pending_.find(key);
  if (found == r.pending_.end() || !found->second.reply) return async::Pending;
  Bytes reply = std::move(*found->second.reply);
  r.pending_.erase(found);
  return reply;
}

Requester::Call::~Call() {
  if (!requester_) return;
  std::lock_guard lock(requester_->mu_);
  requester_->pending_.erase(Key{identity_.writer_guid, identity_.sequence});
}

std::size_t Requester::matched_servers() const { return writer_->matched_readers(); }

}  // namespace exec_graph_connector::ros2
