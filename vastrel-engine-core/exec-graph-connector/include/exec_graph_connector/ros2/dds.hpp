#pragma once
// The DDS stack under the ROS 2 bridge (Fast DDS), behind a small interface of our own:
// one domain participant per ROS 2 node, writers and readers of raw CDR payloads on topics
// named and typed by the ROS 2 conventions, the request and reply endpoints of a service
// client matched by sample identity, and the announcement of the participant's ROS 2 node
// that ROS 2 tools read to list nodes. No Fast DDS header leaks from here.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_connector/ros2/cdr.hpp"
#include "exec_graph_connector/ros2/qos.hpp"
#include "exec_graph_runner/async/future.hpp"

namespace exec_graph_connector::ros2::dds {

namespace async = exec_graph_runner::async;

// "rt/<name>" for a topic; "rq/<name>Request" and "rr/<name>Reply" for a service, the
// name fully qualified without its leading slash.
std::string ros_topic_name(std::string_view qualified);
std::string ros_request_topic_name(std::string_view qualified);
std::string ros_reply_topic_name(std::string_view qualified);
// "<package>::msg::dds_::<Type>_"; a service's "<package>::srv::dds_::<Service>_Request_"
// and "..._Response_".
std::string ros_message_type_name(std::string_view package, std::string_view type);
std::string ros_request_type_name(std::string_view package, std::string_view service);
std::string ros_response_type_name(std::string_view package, std::string_view service);

// An RTPS GUID as it goes on the wire: the 12-byte prefix, then the 4-byte entity id.
using Guid = std::array<std::uint8_t, 16>;

// The DDS topic and type on which ROS 2 participants announce their nodes; the topic name
// carries no ROS 2 prefix.
inline constexpr const char* kRosDiscoveryTopic = "ros_discovery_info";
inline constexpr const char* kRosDiscoveryType =
    "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// One node of a participant as ROS 2 announces it (rmw_dds_common/msg/NodeEntitiesInfo).
struct NodeEntities {
  std::string node_namespace;
  std::string node_name;
  std::vector<Guid> readers;
  std::vector<Guid> writers;
};

// The CDR of rmw_dds_common/msg/ParticipantEntitiesInfo as the ROS 2 releases from Iron on
// lay it out: a gid is 16 bytes (the GUID), a fixed array without a count.
Bytes participant_entities_info(const Guid& participant, const std::vector<NodeEntities>& nodes);

// Writer GUID and sequence number of one sample.
struct SampleIdentity {
  std::array<std::uint8_t, 16> writer_guid{};
  std::int64_t sequence = 0;
  bool operator==(const SampleIdentity&) const = default;
};

struct ReceivedSample {
  Bytes payload;
  SampleIdentity identity;
  std::optional<SampleIdentity> related;  // set on replies
};

// One domain participant; endpoints keep it alive.
class Participant {
 public:
  // Fails with the DDS stack's text when the participant cannot be created.
  static Result<std::shared_ptr<Participant>> create(std::uint32_t domain,
                                                     std::string_view node_name);
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  // From now on, and again whenever one of its endpoints comes or goes, announces the
  // participant's one ROS 2 node with the participant's readers and writers on
  // "ros_discovery_info" (reliable, transient local, keep last 1), as ROS 2's middleware
  // does; the node's removal is announced when the participant goes. Once per participant.
  Result<void> announce_ros_node(std::string_view node_namespace, std::string_view node_name);
  Guid guid() const;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Participant(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Both kinds of endpoint take the topic's DDS name, the DDS type name and the endpoint QoS
// (none: the DDS stack's defaults).
class Writer {
 public:
  static Result<std::shared_ptr<Writer>> create(std::shared_ptr<Participant> participant,
                                                std::string_view topic, std::string_view type,
                                                const std::optional<DdsQosPolicies>& qos);
  ~Writer();
  // Safe from any thread. The payload starts with its representation header.
  Result<SampleIdentity> write(std::span<const std::uint8_t> payload,
                               const std::optional<SampleIdentity>& related = std::nullopt);
  std::size_t matched_readers() const;
  Guid guid() const;
  struct Impl;

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  // `on_data`, when given, is called on the DDS stack's thread whenever samples arrive.
  static Result<std::shared_ptr<Reader>> create(std::shared_ptr<Participant> participant,
                                                std::string_view topic, std::string_view type,
                                                const std::optional<DdsQosPolicies>& qos,
                                                std::function<void()> on_data = {});
  ~Reader();
  // The next sample in delivery order, or pending until one arrives (the waker of `cx`
  // is woken then). One task polls a reader at a time.
  async::Poll<ReceivedSample> poll_take(async::Context& cx);
  // Takes without waiting; none when nothing is there.
  std::optional<ReceivedSample> try_take();
  std::size_t matched_writers() const;
  Guid guid() const;
  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace exec_graph_connector::ros2::dds
