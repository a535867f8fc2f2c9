#pragma once
// The DDS side of a ROS 2 service client: requests written on the request topic, replies
// read from the reply topic and matched to their request by the related sample identity
// the server writes with each reply. Any number of calls may be pending at once; a reply
// that one call reads for another is handed to that call, and a reply that arrives before
// its call is ready for it is kept for it.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "exec_graph_connector/ros2/dds.hpp"

namespace exec_graph_connector::ros2 {

namespace async = exec_graph_runner::async;

class Requester {
 public:
  static Result<std::shared_ptr<Requester>> create(std::shared_ptr<dds::Participant> participant,
                                                   std::string_view request_topic,
                                                   std::string_view request_type,
                                                   std::string_view reply_topic,
                                                   std::string_view reply_type,
                                                   const std::optional<DdsQosPolicies>& qos);

  // One request in flight. Dropping it abandons the call: its reply, if it ever comes,
  // matches nothing.
  class Call {
   public:
    Call(Call&& other) noexcept
        : requester_(std::move(other.requester_)), identity_(other.identity_) {}
    Call& operator=(Call&&) = delete;
    ~Call();
    // The reply payload, or pending until it arrives.
    async::Poll<Bytes> poll_reply(async::Context& cx);

   private:
    friend class Requester;
    Call(std::shared_ptr<Requester> requester, dds::SampleIdentity identity)
        : requester_(std::move(requester)), identity_(identity) {}
    std::shared_ptr<Requester> requester_;
    dds::SampleIdentity identity_;
  };

  // Writes one request payload (representation header included).
  static Result<Call> send(const std::shared_ptr<Requester>& requester,
                           std::span<const std::uint8_t> payload);

  std::size_t matched_servers() const;

 private:
  using Key = std::pair<std::array<std::uint8_t, 16>, std::int64_t>;
  struct Slot {
    std::optional<Bytes> reply;
    std::optional<async::Waker> waker;
  };
  void wake_all();
  // Takes what the reader holds and hands each reply to its call.
  void route_replies();

  std::mutex mu_;
  std::map<Key, Slot> pending_;
  std::deque<dds::ReceivedSample> unclaimed_;
  std::shared_ptr<dds::Writer> writer_;
  // Last, so that it goes first: its callback reaches the members above.
  std::shared_ptr<dds::Reader> reader_;
};

}  // namespace exec_graph_connector::ros2
