#include "exec_graph_connector/ros2/dds.hpp"

#include <fastdds/rtps/common/WriteParams.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/GuidPrefix_t.hpp>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "exec_graph_connector/log.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2::dds {

namespace fdds = eprosima::fastdds::dds;
namespace frtps = eprosima::fastrtps;
using exec_graph_toolbox::fail;

std::string ros_topic_name(std::string_view qualified) {
  if (qualified.starts_with('/')) qualified.remove_prefix(1);
  return fmt::format("rt/{}", qualified);
}
std::string ros_request_topic_name(std::string_view qualified) {
  if (qualified.starts_with('/')) qualified.remove_prefix(1);
  return fmt::format("rq/{}Request", qualified);
}
std::string ros_reply_topic_name(std::string_view qualified) {
  if (qualified.starts_with('/')) qualified.remove_prefix(1);
  return fmt::format("rr/{}Reply", qualified);
}
std::string ros_message_type_name(std::string_view package, std::string_view type) {
  return fmt::format("{}::msg::dds_::{}_", package, type);
}
std::string ros_request_type_name(std::string_view package, std::string_view service) {
  return fmt::format("{}::srv::dds_::{}_Request_", package, service);
}
std::string ros_response_type_name(std::string_view package, std::string_view service) {
  return fmt::format("{}::srv::dds_::{}_Response_", package, service);
}

Bytes participant_entities_info(const Guid& participant, const std::vector<NodeEntities>& nodes) {
  CdrWriter out;
  auto write_gid = [&out](const Guid& gid) {
    for (std::uint8_t b : gid) out.write(b);
  };
  auto write_gids = [&](const std::vector<Guid>& gids) {
    out.write(static_cast<std::uint32_t>(gids.size()));
    for (const Guid& gid : gids) write_gid(gid);
  };
  write_gid(participant);
  out.write(static_cast<std::uint32_t>(nodes.size()));
  for (const NodeEntities& node : nodes) {
    out.write_string(node.node_namespace);
    out.write_string(node.node_name);
    write_gids(node.readers);
    write_gids(node.writers);
  }
  return std::move(out).take();
}

namespace {

constexpr const char* kLogTarget = "exec_graph_connector::ros2::dds";

Guid to_guid(const frtps::rtps::GUID_t& guid) {
  Guid out;
  std::copy(guid.guidPrefix.value, guid.guidPrefix.value + 12, out.begin());
  std::copy(guid.entityId.value, guid.entityId.value + 4, out.begin() + 12);
  return out;
}

// The payload bytes as they go on the wire, representation header included: borrowed from
// the caller when written, owned when read.
struct RawSample {
  std::span<const std::uint8_t> out;
  Bytes bytes;
};

// Type support for any message: the payload is already CDR, so it is copied as it is.
class RawType final : public fdds::TopicDataType {
 public:
  explicit RawType(const std::string& name) {
    setName(name.c_str());
    // The initial buffer; larger samples grow it.
    m_typeSize = 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void* data, frtps::rtps::SerializedPayload_t* payload) override {
    const std::span<const std::uint8_t> bytes = static_cast<RawSample*>(data)->out;
    if (bytes.size() < kCdrHeaderSize || bytes.size() > payload->max_size) return false;
    std::memcpy(payload->data, bytes.data(), bytes.size());
    payload->length = static_cast<std::uint32_t>(bytes.size());
    payload->encapsulation = bytes[1] == 0x00 ? CDR_BE : CDR_LE;
    return true;
  }
  bool deserialize(frtps::rtps::SerializedPayload_t* payload, void* data) override {
    auto* sample = static_cast<RawSample*>(data);
    sample->bytes.assign(payload->data, payload->data + payload->length);
    return true;
  }
  std::function<std::uint32_t()> getSerializedSizeProvider(void* data) override {
    const auto size = static_cast<std::uint32_t>(static_cast<RawSample*>(data)->out.size());
    return [size] { return size; };
  }
  void* createData() override { return new RawSample(); }
  void deleteData(void* data) override { delete static_cast<RawSample*>(data); }
  bool getKey(void*, frtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

frtps::Duration_t to_fast(const DdsDuration& d) {
  if (d == kDdsDurationInfinite) return frtps::c_TimeInfinite;
  frtps::Duration_t out;
  out.seconds = d.seconds;
  out.fraction(d.fraction);
  return out;
}

SampleIdentity from_fast(const frtps::rtps::SampleIdentity& id) {
  SampleIdentity out;
  std::copy(id.writer_guid().guidPrefix.value, id.writer_guid().guidPrefix.value + 12,
            out.writer_guid.begin());
  std::copy(id.writer_guid().entityId.value, id.writer_guid().entityId.value + 4,
            out.writer_guid.begin() + 12);
  out.sequence = static_cast<std::int64_t>(id.sequence_number().to64long());
  return out;
}

frtps::rtps::SampleIdentity to_fast(const SampleIdentity& id) {
  frtps::rtps::SampleIdentity out;
  std::copy(id.writer_guid.begin(), id.writer_guid.begin() + 12,
            out.writer_guid().guidPrefix.value);
  std::copy(id.writer_guid.begin() + 12, id.writer_guid.end(), out.writer_guid().entityId.value);
  const auto seq = static_cast<std::uint64_t>(id.sequence);
  out.sequence_number() = frtps::rtps::SequenceNumber_t(static_cast<std::int32_t>(seq >> 32),
                                                        static_cast<std::uint32_t>(seq));
  return out;
}

// The policies both endpoint kinds have.
template <class EndpointQos>
void apply_common(const DdsQosPolicies& p, EndpointQos& q) {
  if (p.durability) {
    static constexpr fdds::DurabilityQosPolicyKind kinds[] = {
        fdds::VOLATILE_DURABILITY_QOS, fdds::TRANSIENT_LOCAL_DURABILITY_QOS,
        fdds::TRANSIENT_DURABILITY_QOS, fdds::PERSISTENT_DURABILITY_QOS};
    q.durability().kind = kinds[static_cast<int>(*p.durability)];
  }
  if (p.deadline) q.deadline().period = to_fast(*p.deadline);
  if (p.latency_budget) q.latency_budget().duration = to_fast(*p.latency_budget);
  if (p.ownership) {
    q.ownership().kind = std::holds_alternative<qos::Ownership::Exclusive>(p.ownership->value)
                             ? fdds::EXCLUSIVE_OWNERSHIP_QOS
                             : fdds::SHARED_OWNERSHIP_QOS;
  }
  if (p.liveliness) {
    static constexpr fdds::LivelinessQosPolicyKind kinds[] = {
        fdds::AUTOMATIC_LIVELINESS_QOS, fdds::MANUAL_BY_PARTICIPANT_LIVELINESS_QOS,
        fdds::MANUAL_BY_TOPIC_LIVELINESS_QOS};
    q.liveliness().kind = kinds[static_cast<int>(p.liveliness->kind)];
    q.liveliness().lease_duration = to_fast(p.liveliness->lease_duration);
  }
  if (p.reliability) {
    q.reliability().kind = p.reliability->reliable ? fdds::RELIABLE_RELIABILITY_QOS
                                                   : fdds::BEST_EFFORT_RELIABILITY_QOS;
    if (p.reliability->reliable) {
      q.reliability().max_blocking_time = to_fast(p.reliability->max_blocking_time);
    }
  }
  if (p.destination_order) {
    q.destination_order().kind = *p.destination_order == qos::DestinationOrder::BySourceTimeStamp
                                     ? fdds::BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS
                                     : fdds::BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS;
  }
  if (p.history) {
    if (const auto* last = std::get_if<qos::History::KeepLast>(&p.history->value)) {
      q.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
      q.history().depth = last->depth;
    } else {
      q.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    }
  }
  if (p.resource_limits) {
    q.resource_limits().max_samples = p.resource_limits->max_samples;
    q.resource_limits().max_instances = p.resource_limits->max_instances;
    q.resource_limits().max_samples_per_instance = p.resource_limits->max_samples_per_instance;
  }
  if (p.lifespan) q.lifespan().duration = to_fast(*p.lifespan);
  // Payloads vary in size: allocate them by what each sample needs.
  q.endpoint().history_memory_policy = frtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

template <class GroupQos>
void apply_presentation(const DdsQosPolicies& p, GroupQos& q) {
  if (!p.presentation) return;
  static constexpr fdds::PresentationQosPolicyAccessScopeKind scopes[] = {
      fdds::INSTANCE_PRESENTATION_QOS, fdds::TOPIC_PRESENTATION_QOS, fdds::GROUP_PRESENTATION_QOS};
  q.presentation().access_scope = scopes[static_cast<int>(p.presentation->access_scope)];
  q.presentation().coherent_access = p.presentation->coherent_access;
  q.presentation().ordered_access = p.presentation->ordered_access;
}

// Fast DDS 2.9 numbers a process's participants from a counter that only goes up, and a
// participant listens on ports that follow its number. Peers found by unicast (an address
// without a port) are looked for on the first few numbers' ports only, and a number whose
// port would pass 65535 ends the process. So each participant takes the lowest number that
// none of ours holds. The stack builds the GUID prefix from the number; a number taken again
// gets a prefix of its own, so that no peer takes the new participant for the one before.
class ParticipantIds {
 public:
  static ParticipantIds& get() {
    // Never destroyed: a participant may outlive static destruction.
    static auto* ids = new ParticipantIds;
    return *ids;
  }

  // Creates the participant under the lowest free number whose ports fit; the number taken
  // goes to `taken`.
  Result<fdds::DomainParticipant*> create(fdds::DomainParticipantFactory& factory,
                                          std::uint32_t domain, fdds::DomainParticipantQos qos,
                                          std::int32_t& taken) {
    const frtps::rtps::PortParameters& ports = qos.wire_protocol().port;
    const std::uint64_t first_port = std::uint64_t{ports.portBase} +
                                     std::uint64_t{ports.domainIDGain} * domain +
                                     std::max(ports.offsetd1, ports.offsetd3);
    if (first_port > 65535 || ports.participantIDGain == 0) {
      return fail(fmt::format("DDS domain {} has no ports below 65536", domain));
    }
    const std::uint64_t limit = (65535 - first_port) / ports.participantIDGain + 1;
    const bool stack_prefix = qos.wire_protocol().prefix == frtps::rtps::c_GuidPrefix_Unknown;
    std::lock_guard lock(mu_);
    // A number may be held by a participant made without us; a few more are tried then.
    int tries = 0;
    for (std::uint32_t id = 0; id < limit && tries < 8; ++id) {
      if (id < slots_.size() && slots_[id].held) continue;
      if (id >= slots_.size()) slots_.resize(id + 1);
      Slot& slot = slots_[id];
      ++tries;
      qos.wire_protocol().participant_id = static_cast<std::int32_t>(id);
      const bool own_prefix = stack_prefix && slot.uses > 0 && process_prefix_;
      frtps::rtps::GuidPrefix_t& prefix = qos.wire_protocol().prefix;
      if (stack_prefix) prefix = frtps::rtps::c_GuidPrefix_Unknown;
      if (own_prefix) {
        std::copy(process_prefix_->begin(), process_prefix_->end(), prefix.value);
        const std::uint32_t unique = id | (std::uint32_t{slot.uses} << 16);
        for (int i = 0; i < 4; ++i) {
          prefix.value[8 + i] = static_cast<std::uint8_t>(unique >> (8 * i));
        }
      }
      fdds::DomainParticipant* participant =
          factory.create_participant(static_cast<fdds::DomainId_t>(domain), qos);
      if (participant == nullptr) continue;
      slot.held = true;
      ++slot.uses;
      if (stack_prefix && !own_prefix) {
        // Vendor, host and process, as the stack writes them for this process.
        const frtps::rtps::GuidPrefix_t& made = participant->guid().guidPrefix;
        process_prefix_.emplace();
        std::copy(made.value, made.value + 8, process_prefix_->begin());
      }
      taken = static_cast<std::int32_t>(id);
      return participant;
    }
    if (tries == 0) {
      return fail(fmt::format("no DDS participant number left on domain {}", domain));
    }
    return fail(fmt::format("failed to create DDS participant on domain {}", domain));
  }

  void release(std::int32_t id) {
    std::lock_guard lock(mu_);
    slots_.at(static_cast<std::size_t>(id)).held = false;
  }

 private:
  struct Slot {
    bool held = false;
    // Wraps after 65536 uses; a prefix that old is known to no peer any more.
    std::uint16_t uses = 0;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::optional<std::array<std::uint8_t, 8>> process_prefix_;
};

}  // namespace

// ---- participant ----

struct Participant::Impl {
  fdds::DomainParticipant* participant = nullptr;
  // The participant number taken from `ParticipantIds`; none where the profile sets one.
  std::optional<std::int32_t> id;
  std::mutex mu;
  // Topics are shared by the endpoints of one participant that name the same topic.
  struct SharedTopic {
    fdds::Topic* topic = nullptr;
    std::size_t users = 0;
  };
  std::map<std::string, SharedTopic> topics;
  std::map<std::string, fdds::TypeSupport> types;

  // The participant's ROS 2 node and its endpoints in creation order, announced once
  // `discovery_writer` is there. Endpoints made before the announcement are in it too.
  std::mutex graph_mu;
  NodeEntities node;
  fdds::Publisher* discovery_publisher = nullptr;
  fdds::DataWriter* discovery_writer = nullptr;

  void add_endpoint(bool reader, const Guid& guid) {
    std::lock_guard lock(graph_mu);
    (reader ? node.readers : node.writers).push_back(guid);
    announce_locked(true);
  }
  void remove_endpoint(bool reader, const Guid& guid) {
    std::lock_guard lock(graph_mu);
    std::vector<Guid>& list = reader ? node.readers : node.writers;
    list.erase(std::remove(list.begin(), list.end(), guid), list.end());
    announce_locked(true);
  }
  // With `graph_mu` held. A failed write is only logged: the next change writes it all again.
  void announce_locked(bool with_node) {
    if (discovery_writer == nullptr) return;
    std::vector<NodeEntities> nodes;
    if (with_node) nodes.push_back(node);
    const Bytes payload = participant_entities_info(to_guid(participant->guid()), nodes);
    RawSample sample{payload, {}};
    if (!discovery_writer->write(&sample)) {
      log_to(
          kLogTarget, spdlog::level::warn,
          fmt::format("failed to announce ROS2 node {}/{}", node.node_namespace, node.node_name));
    }
  }

  Result<fdds::Topic*> acquire_topic(const std::string& name, const std::string& type) {
    std::lock_guard lock(mu);
    if (auto found = topics.find(name); found != topics.end()) {
      if (found->second.topic->get_type_name() != type) {
        return fail(fmt::format("topic `{}` is already in use with type `{}`", name,
                                found->second.topic->get_type_name()));
      }
      ++found->second.users;
      return found->second.topic;
    }
    if (!types.contains(type)) {
      fdds::TypeSupport support(new RawType(type));
      if (support.register_type(participant) != ReturnCode_t::RETCODE_OK) {
        return fail(fmt::format("failed to register DDS type `{}`", type));
      }
      types.emplace(type, std::move(support));
    }
    fdds::Topic* topic = participant->create_topic(name, type, fdds::TOPIC_QOS_DEFAULT);
    if (topic == nullptr) return fail(fmt::format("failed to create DDS topic `{}`", name));
    topics.emplace(name, SharedTopic{topic, 1});
    return topic;
  }

  void release_topic(fdds::Topic* topic) {
    std::lock_guard lock(mu);
    auto found = topics.find(topic->get_name());
    if (found == topics.end() || --found->second.users > 0) return;
    participant->delete_topic(topic);
    topics.erase(found);
  }
};

Participant::Participant(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Participant::~Participant() {
  if (impl_->participant == nullptr) return;
  {
    // As ROS 2 does when a node is destroyed: the participant is announced without it.
    std::lock_guard lock(impl_->graph_mu);
    impl_->announce_locked(false);
  }
  impl_->participant->delete_contained_entities();
  const ReturnCode_t deleted =
      fdds::DomainParticipantFactory::get_instance()->delete_participant(impl_->participant);
  // A participant the stack keeps keeps its number too.
  if (impl_->id && deleted == ReturnCode_t::RETCODE_OK) ParticipantIds::get().release(*impl_->id);
}

Result<std::shared_ptr<Participant>> Participant::create(std::uint32_t domain,
                                                         std::string_view node_name) {
  auto* factory = fdds::DomainParticipantFactory::get_instance();
  // The default profile, so that a profiles file named by the environment applies; the
  // factory reads that file only when asked to.
  factory->load_profiles();
  fdds::DomainParticipantQos qos = factory->get_default_participant_qos();
  qos.name(std::string(node_name));
  auto impl = std::make_unique<Impl>();
  if (qos.wire_protocol().participant_id >= 0) {
    // A number the profile sets is the user's to keep apart.
    impl->participant = factory->create_participant(static_cast<fdds::DomainId_t>(domain), qos);
    if (impl->participant == nullptr) {
      return fail(fmt::format("failed to create DDS participant on domain {}", domain));
    }
  } else {
    std::int32_t id = 0;
    Result<fdds::DomainParticipant*> made =
        ParticipantIds::get().create(*factory, domain, std::move(qos), id);
    if (!made) return std::unexpected(std::move(made.error()));
    impl->participant = *made;
    impl->id = id;
  }
  return std::shared_ptr<Participant>(new Participant(std::move(impl)));
}

Guid Participant::guid() const { return to_guid(impl_->participant->guid()); }

Result<void> Participant::announce_ros_node(std::string_view node_namespace,
                                            std::string_view node_name) {
  {
    std::lock_guard lock(impl_->graph_mu);
    if (impl_->discovery_publisher != nullptr) return fail("the ROS2 node is already announced");
  }
  Result<fdds::Topic*> topic = impl_->acquire_topic(kRosDiscoveryTopic, kRosDiscoveryType);
  if (!topic) return std::unexpected(std::move(topic.error()));
  fdds::Publisher* publisher = impl_->participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  if (publisher == nullptr) {
    impl_->release_topic(*topic);
    return fail("failed to create DDS publisher");
  }
  fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 1;
  qos.endpoint().history_memory_policy = frtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  fdds::DataWriter* writer = publisher->create_datawriter(*topic, qos);
  if (writer == nullptr) {
    impl_->participant->delete_publisher(publisher);
    impl_->release_topic(*topic);
    return fail(fmt::format("failed to create DDS writer on topic `{}`", kRosDiscoveryTopic));
  }
  // The topic stays acquired for the participant's life; its deletion frees it.
  std::lock_guard lock(impl_->graph_mu);
  impl_->node.node_namespace = std::string(node_namespace);
  impl_->node.node_name = std::string(node_name);
  impl_->discovery_publisher = publisher;
  impl_->discovery_writer = writer;
  impl_->announce_locked(true);
  return {};
}

// ---- writer ----

struct Writer::Impl {
  std::shared_ptr<Participant> participant;
  fdds::Topic* topic = nullptr;
  fdds::Publisher* publisher = nullptr;
  fdds::DataWriter* writer = nullptr;
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Writer::~Writer() {
  Participant::Impl& p = impl_->participant->impl();
  if (impl_->writer != nullptr) {
    p.remove_endpoint(false, to_guid(impl_->writer->guid()));
    impl_->publisher->delete_datawriter(impl_->writer);
  }
  if (impl_->publisher != nullptr) p.participant->delete_publisher(impl_->publisher);
  if (impl_->topic != nullptr) p.release_topic(impl_->topic);
}

Result<std::shared_ptr<Writer>> Writer::create(std::shared_ptr<Participant> participant,
                                               std::string_view topic_name, std::string_view type,
                                               const std::optional<DdsQosPolicies>& qos) {
  auto impl = std::make_unique<Impl>();
  impl->participant = participant;
  std::shared_ptr<Writer> writer(new Writer(std::move(impl)));
  Writer::Impl& w = *writer->impl_;
  Participant::Impl& p = participant->impl();
  Result<fdds::Topic*> topic = p.acquire_topic(std::string(topic_name), std::string(type));
  if (!topic) return std::unexpected(std::move(topic.error()));
  w.topic = *topic;
  fdds::PublisherQos group = fdds::PUBLISHER_QOS_DEFAULT;
  if (qos) apply_presentation(*qos, group);
  w.publisher = p.participant->create_publisher(group);
  if (w.publisher == nullptr) return fail("failed to create DDS publisher");
  fdds::DataWriterQos endpoint = w.publisher->get_default_datawriter_qos();
  if (qos) {
    apply_common(*qos, endpoint);
    if (qos->ownership) {
      if (const auto* exclusive = std::get_if<qos::Ownership::Exclusive>(&qos->ownership->value)) {
        endpoint.ownership_strength().value = static_cast<std::uint32_t>(exclusive->strength);
      }
    }
  } else {
    endpoint.endpoint().history_memory_policy = frtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  }
  w.writer = w.publisher->create_datawriter(w.topic, endpoint);
  if (w.writer == nullptr) {
    return fail(fmt::format("failed to create DDS writer on topic `{}`", topic_name));
  }
  p.add_endpoint(false, to_guid(w.writer->guid()));
  return writer;
}

Result<SampleIdentity> Writer::write(std::span<const std::uint8_t> payload,
                                     const std::optional<SampleIdentity>& related) {
  RawSample sample{payload, {}};
  frtps::rtps::WriteParams params;
  if (related) params.related_sample_identity(to_fast(*related));
  if (!impl_->writer->write(&sample, params)) return fail("DDS write failed");
  return from_fast(params.sample_identity());
}

Guid Writer::guid() const { return to_guid(impl_->writer->guid()); }

std::size_t Writer::matched_readers() const {
  fdds::PublicationMatchedStatus status;
  impl_->writer->get_publication_matched_status(status);
  return static_cast<std::size_t>(status.current_count);
}

// ---- reader ----

namespace {

// Wakes the task that waits for the reader's next sample.
class WakeOnData final : public fdds::DataReaderListener {
 public:
  void on_data_available(fdds::DataReader*) override {
    std::lock_guard lock(mu);
    if (waker) waker->wake_by_ref();
    if (on_data) on_data();
  }
  std::mutex mu;
  std::optional<async::Waker> waker;
  std::function<void()> on_data;
};

}  // namespace

struct Reader::Impl {
  std::shared_ptr<Participant> participant;
  fdds::Topic* topic = nullptr;
  fdds::Subscriber* subscriber = nullptr;
  fdds::DataReader* reader = nullptr;
  WakeOnData listener;
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Reader::~Reader() {
  Participant::Impl& p = impl_->participant->impl();
  if (impl_->reader != nullptr) {
    impl_->reader->set_listener(nullptr);
    p.remove_endpoint(true, to_guid(impl_->reader->guid()));
    impl_->subscriber->delete_datareader(impl_->reader);
  }
  if (impl_->subscriber != nullptr) p.participant->delete_subscriber(impl_->subscriber);
  if (impl_->topic != nullptr) p.release_topic(impl_->topic);
}

Result<std::shared_ptr<Reader>> Reader::create(std::shared_ptr<Participant> participant,
                                               std::string_view topic_name, std::string_view type,
                                               const std::optional<DdsQosPolicies>& qos,
                                               std::function<void()> on_data) {
  auto impl = std::make_unique<Impl>();
  impl->participant = participant;
  impl->listener.on_data = std::move(on_data);
  std::shared_ptr<Reader> reader(new Reader(std::move(impl)));
  Reader::Impl& r = *reader->impl_;
  Participant::Impl& p = participant->impl();
  Result<fdds::Topic*> topic = p.acquire_topic(std::string(topic_name), std::string(type));
  if (!topic) return std::unexpected(std::move(topic.error()));
  r.topic = *topic;
  fdds::SubscriberQos group = fdds::SUBSCRIBER_QOS_DEFAULT;
  if (qos) apply_presentation(*qos, group);
  r.subscriber = p.participant->create_subscriber(group);
  if (r.subscriber == nullptr) return fail("failed to create DDS subscriber");
  fdds::DataReaderQos endpoint = r.subscriber->get_default_datareader_qos();
  if (qos) {
    apply_common(*qos, endpoint);
    if (qos->time_based_filter) {
      endpoint.time_based_filter().minimum_separation = to_fast(*qos->time_based_filter);
    }
  } else {
    endpoint.endpoint().history_memory_policy = frtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  }
  r.reader = r.subscriber->create_datareader(r.topic, endpoint, &r.listener,
                                             fdds::StatusMask::data_available());
  if (r.reader == nullptr) {
    return fail(fmt::format("failed to create DDS reader on topic `{}`", topic_name));
  }
  p.add_endpoint(true, to_guid(r.reader->guid()));
  return reader;
}

std::optional<ReceivedSample> Reader::try_take() {
  RawSample sample;
  fdds::SampleInfo info;
  while (impl_->reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
    if (!info.valid_data) continue;
    ReceivedSample out{std::move(sample.bytes), from_fast(info.sample_identity), std::nullopt};
    if (info.related_sample_identity != frtps::rtps::SampleIdentity::unknown()) {
      out.related = from_fast(info.related_sample_identity);
    }
    return out;
  }
  return std::nullopt;
}

async::Poll<ReceivedSample> Reader::poll_take(async::Context& cx) {
  {
    // Registered before looking, so a sample arriving after the look wakes the task.
    std::lock_guard lock(impl_->listener.mu);
    async::register_waker(impl_->listener.waker, cx);
  }
  if (std::optional<ReceivedSample> sample = try_take()) return std::move(*sample);
  return async::Pending;
}

Guid Reader::guid() const { return to_guid(impl_->reader->guid()); }

std::size_t Reader::matched_writers() const {
  fdds::SubscriptionMatchedStatus status;
  impl_->reader->get_subscription_matched_status(status);
  return static_cast<std::size_t>(status.current_count);
}

}  // namespace exec_graph_connector::ros2::dds
