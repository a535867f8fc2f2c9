// The MAVLink bridge below the agent: the fixture dialect's messages through the codec,
// datagrams cut into frames, sender identities and framing, the per-agent socket table,
// and the receive and forward tasks on the asynchronous runtime over loopback UDP.

#include <gtest/gtest.h>

#include <set>

#include "exec_graph_connector/nodes/agent_id.hpp"
#include "mavlink_test_support.hpp"

namespace exec_graph_connector::mavlink {
namespace {

using namespace test_support;

TEST(MavlinkFixtureDialect, DerivedCrcExtrasAreThePublishedOnes) {
  for (const fixture::Message& m : fixture::messages()) {
    if (m.published_crc_extra < 0) continue;
    EXPECT_EQ(fixture::crc_extra(m), m.published_crc_extra) << m.name;
  }
  // SYS_STATUS: widths descending, extensions last in declaration order.
  EXPECT_EQ(fixture::wire_order(fixture::message("SYS_STATUS")),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 6, 13, 14, 15}));
}

// Every fixture message through encode, MAVLink 2 framing, the wire, frame reading and
// decode: the same values come back, trailing zeros cut on the wire and restored.
TEST(MavlinkFixtureDialect, EveryMessageRoundTripsThroughTheWire) {
  std::map<std::string, fixture::Registered> messages;
  SharedRegistry registry = fixture_registry(&messages);
  auto guard = registry.read();
  SenderIdentity identity{std::make_shared<std::atomic<std::uint8_t>>(0), 7, 190};
  for (const fixture::Message& m : fixture::messages()) {
    SCOPED_TRACE(m.name);
    const fixture::Registered& registered = messages.at(m.name);
    er::Data value = fixture::value_from_json(m, sample(m.name));
    auto payload = encode_reflected_message(registered.def, value, guard->get());
    ASSERT_TRUE(payload) << payload.error().message;
    auto frame = build_mavlink_frame(*payload, identity);
    ASSERT_TRUE(frame) << frame.error().message;
    Bytes wire;
    write_mavlink_frame(*frame, wire);
    EXPECT_NE(wire.back() | wire[wire.size() - 2], 0);  // a checksum was written
    auto read = read_mavlink_frame(wire);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->header.message_id, m.id);
    EXPECT_EQ(mavlink_frame_checksum(*read, registered.def.crc_extra), read->checksum);
    auto decoded =
        decode_reflected_message(registered.def, MavlinkFrameOrPayload{*read}, guard->get());
    ASSERT_TRUE(decoded.has_value());
    Json expected = sample(m.name);
    if (m.name == "PARAM_VALUE") expected["param_id"] = "SYSID_THISMAV_16";  // exactly 16
    EXPECT_EQ(fixture::value_to_json(m, decoded->ref()), fixture::value_to_json(m, value.ref()));
  }
  // STATUSTEXT's tail (extensions 0, text padding) is cut from the wire.
  auto text = encode_reflected_message(
      messages.at("STATUSTEXT").def,
      fixture::value_from_json(fixture::message("STATUSTEXT"), sample("STATUSTEXT")), guard->get());
  EXPECT_EQ(std::get<MavlinkPayloadWithCrc>(text->value).payload.length, 1 + 22u);
}

// ---- datagrams ----

// ---- datagrams ----

TEST(MavlinkDatagrams, SplitIntoFramesNeverPastTheEnd) {
  const Bytes v2 = wire_of(heartbeat_frame(1));
  const Bytes v1 = wire_of(heartbeat_frame(2, MavlinkVersion::V1));
  struct Case {
    std::string what;
    Bytes datagram;
    std::size_t frames;
    bool error;
  };
  const Case cases[] = {
      {"three MAVLink 2 frames", concat({v2, v2, v2}), 3, false},
      {"three MAVLink 1 frames", concat({v1, v1, v1}), 3, false},
      {"mixed versions", concat({v1, v2}), 2, false},
      {"whole frame then half a frame", concat({v2, Bytes(v2.begin(), v2.begin() + 10)}), 1, true},
      {"header cut short", Bytes(v2.begin(), v2.begin() + 5), 0, true},
      {"garbage after a frame", concat({v2, Bytes{0x00, 0x01}}), 1, true},
      {"empty", {}, 0, false},
      {"one start byte", Bytes{0xFD}, 0, true},
  };
  for (const Case& c : cases) {
    DatagramFrames split = split_mavlink_datagram(c.datagram);
    EXPECT_EQ(split.frames.size(), c.frames) << c.what;
    EXPECT_EQ(split.error.has_value(), c.error) << c.what;
  }
  DatagramFrames ordered =
      split_mavlink_datagram(concat({wire_of(heartbeat_frame(5)), wire_of(heartbeat_frame(6))}));
  ASSERT_EQ(ordered.frames.size(), 2u);
  EXPECT_EQ(ordered.frames[0].header.sequence, 5);
  EXPECT_EQ(ordered.frames[1].header.sequence, 6);
}

// ---- identities and framing ----

TEST(MavlinkSenders, SequencesPerRemoteTextExpireAndAreBounded) {
  RemoteSenders senders(SenderIdentity{std::make_shared<std::atomic<std::uint8_t>>(0), 3, 190});
  const auto t0 = std::chrono::steady_clock::now();
  const MavlinkFrameOrPayload heartbeat = mavlink_heartbeat_payload();
  auto next = [&](std::string_view remote, std::chrono::steady_clock::time_point now) {
    return build_mavlink_frame(heartbeat, senders.identity_for(remote, now))->header.sequence;
  };
  std::vector<std::uint8_t> numbers;
  for (int i = 0; i < 300; ++i) numbers.push_back(next("127.0.0.1:14550", t0 + 1s));
  EXPECT_EQ(numbers[0], 0);
  EXPECT_EQ(numbers[255], 255);
  EXPECT_EQ(numbers[256], 0);
  EXPECT_EQ(numbers[299], 43);
  // Another text for the same peer counts on its own.
  EXPECT_EQ(next("localhost:14550", t0 + 1s), 0);
  // Up to 30 seconds after its creation the identity holds; after that it starts again.
  EXPECT_EQ(next("127.0.0.1:14550", t0 + 31s), 44);
  EXPECT_EQ(next("127.0.0.1:14550", t0 + 32s), 0);
  EXPECT_EQ(next("127.0.0.1:14550", t0 + 33s), 1);

  // 64 identities are kept; the 65th drops the one created longest ago.
  RemoteSenders many(SenderIdentity{std::make_shared<std::atomic<std::uint8_t>>(0), 3, 190});
  for (int i = 0; i < 65; ++i) {
    const std::string remote = "127.0.0.1:" + std::to_string(1000 + i);
    EXPECT_EQ(build_mavlink_frame(heartbeat, many.identity_for(remote, t0))->header.sequence, 0);
  }
  EXPECT_EQ(build_mavlink_frame(heartbeat, many.identity_for("127.0.0.1:1064", t0))->header.sequence,
            1);
  EXPECT_EQ(build_mavlink_frame(heartbeat, many.identity_for("127.0.0.1:1000", t0))->header.sequence,
            0);
}

TEST(MavlinkSenders, SystemIdsAndFraming) {
  EXPECT_EQ(mavlink_system_id(std::nullopt), 255);
  EXPECT_EQ(mavlink_system_id(0), 255);
  EXPECT_EQ(mavlink_system_id(256), 255);
  EXPECT_EQ(mavlink_system_id(257), 1);
  EXPECT_EQ(mavlink_system_id(42), 42);

  SenderIdentity identity{std::make_shared<std::atomic<std::uint8_t>>(7), 42, 190};
  auto framed = build_mavlink_frame(mavlink_heartbeat_payload(), identity);
  ASSERT_TRUE(framed);
  EXPECT_EQ(wire_of(*framed),
            concat({Bytes{0xFD, 9, 0, 0, 7, 42, 190, 0, 0, 0, 0, 0, 0, 0, 6, 8, 0, 4, 3},
                    Bytes{static_cast<std::uint8_t>(framed->checksum),
                          static_cast<std::uint8_t>(framed->checksum >> 8)}}));
  EXPECT_EQ(mavlink_frame_checksum(*framed, 50), framed->checksum);
  EXPECT_EQ(identity.sequence->load(), 8);

  // A frame goes out as it is, and no counter moves.
  const MavlinkFrame own = heartbeat_frame(99, MavlinkVersion::V1);
  EXPECT_EQ(*build_mavlink_frame(MavlinkFrameOrPayload{own}, identity), own);
  EXPECT_EQ(identity.sequence->load(), 8);
  // A payload is always framed as MAVLink 2, whatever its version says.
  MavlinkPayloadWithCrc v1{make_mavlink_payload(0x123456, Bytes{1, 0, 0}, MavlinkVersion::V1), 9};
  auto from_v1 = build_mavlink_frame(MavlinkFrameOrPayload{v1}, identity);
  EXPECT_EQ(from_v1->header.version, MavlinkVersion::V2);
  EXPECT_EQ(from_v1->header.message_id, 0x123456u);
  EXPECT_EQ(from_v1->header.payload_length, 3);

  // What JSON can claim but a frame cannot carry.
  MavlinkPayloadWithCrc wide_id{MavlinkPayload{0x1000000, {1}, 1, MavlinkVersion::V2}, 0};
  EXPECT_EQ(build_mavlink_frame(MavlinkFrameOrPayload{wide_id}, identity).error().message,
            "message id out of range");
  MavlinkPayloadWithCrc large{MavlinkPayload{1, Bytes(300, 1), 300, MavlinkVersion::V2}, 0};
  EXPECT_EQ(build_mavlink_frame(MavlinkFrameOrPayload{large}, identity).error().message,
            "payload too large");
}

// ---- sockets and tasks on the runtime ----

TEST_F(MavlinkUdp, SocketsAreSharedPerLocalTextAndFailuresStoreNothing) {
  UdpSocketEntry a = socket("127.0.0.1:0");
  UdpSocketEntry b = socket("127.0.0.1:0");
  EXPECT_EQ(a.socket, b.socket);
  EXPECT_EQ(a.senders, b.senders);
  EXPECT_EQ(tasks_.size(), 1u);  // one receive task per socket
  // Without an agent identifier, frames carry system id 255.
  EXPECT_EQ(a.senders->template_identity().system_id, 255);
  EXPECT_EQ(a.senders->template_identity().component_id, 190);

  // The same address under another text is another bind, refused while the first holds.
  const std::string taken = "127.0.0.1:" + std::to_string(a.socket->local_port());
  auto busy = udp_socket_for(resources_, taken, task_sink());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("in use"), std::string::npos) << busy.error().message;
  auto refused = udp_socket_for(resources_, "127.0.0.1:00", [](async::BoxFuture<Result<void>>) {
    return Result<void>(tb::fail("tasks are not available for this state"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tasks are not available for this state");
  // Nothing was kept for the failed texts: a later build binds afresh.
  EXPECT_TRUE(udp_socket_for(resources_, "127.0.0.1:00", task_sink()));
  EXPECT_EQ(udp_socket_for(resources_, "nonsense", task_sink()).error().message,
            "invalid socket address");

  // An agent identifier gives the system id, per new socket.
  er::ResourceSet agent;
  agent.insert_typed(nodes::NetworkAgentId::kResourceKey, nodes::NetworkAgentId{257});
  auto with_id = udp_socket_for(agent, "127.0.0.1:0", task_sink());
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->senders->template_identity().system_id, 1);
}

TEST_F(MavlinkUdp, ReceivingNodesGetEveryFrameOfTheirMessageFromTheirSender) {
  UdpSocketEntry entry = socket("127.0.0.1:0");
  const std::uint16_t port = entry.socket->local_port();
  Peer peer(io_), other(io_);
  const er::NodeKey typed{1, 1}, frames{2, 1}, filtered{3, 1};
  start_forward(entry, typed, "any", "HEARTBEAT", event_sink());
  start_forward(entry, frames, "any", std::nullopt, event_sink());
  start_forward(entry, filtered, other.address(), "HEARTBEAT", event_sink());

  auto attitude = [&] {
    auto guard = registry_.read();
    return wire_of(*build_mavlink_frame(
        *encode_reflected_message(
            messages_.at("ATTITUDE").def,
            fixture::value_from_json(fixture::message("ATTITUDE"), sample("ATTITUDE")),
            guard->get()),
        SenderIdentity{std::make_shared<std::atomic<std::uint8_t>>(0), 1, 1}));
  }();
  MavlinkFrame misfit = heartbeat_frame(9);
  misfit.checksum ^= 0x5555;
  // One datagram: a heartbeat, an attitude, a heartbeat with a bad checksum, a second
  // heartbeat in MAVLink 1, then half a frame.
  const Bytes v2 = wire_of(heartbeat_frame(3));
  peer.send(concat({v2, attitude, wire_of(misfit), wire_of(heartbeat_frame(4, MavlinkVersion::V1)),
                    Bytes(v2.begin(), v2.begin() + 12)}),
            port);

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> sequences;
  for (int i = 0; i < 6; ++i) {
    std::optional<NodeEvent> event = next_event();
    ASSERT_TRUE(event) << "event " << i;
    const auto& out = outputs_of(*event);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(*out[0].downcast_ref<std::string>(), peer.address());
    const auto* header = out[1].downcast_ref<MavlinkHeader>();
    ASSERT_NE(header, nullptr);
    sequences[{event->node.index, header->message_id}].push_back(header->sequence);
    if (event->node == typed) {
      EXPECT_EQ(*out[2].ref().field("system_status").downcast_ref<std::uint8_t>(), 4);
    } else {
      EXPECT_NE(out[2].downcast_ref<MavlinkFrameOrPayload>(), nullptr);
    }
  }
  // The typed node: both good heartbeats (either version), not the bad checksum; the frame
  // node: all four whole frames; the filtered node: nothing from this sender.
  EXPECT_EQ((sequences[{1, 0}]), (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ((sequences[{2, 0}]), (std::vector<std::uint8_t>{3, 9, 4}));
  EXPECT_EQ((sequences[{2, 30}]), (std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(next_event(200ms)) << "the cut frame is dropped, not reported";

  // From the accepted sender the filtered node fires too.
  other.send(v2, port);
  std::set<std::uint32_t> fired;
  for (int i = 0; i < 3; ++i) {
    std::optional<NodeEvent> event = next_event();
    ASSERT_TRUE(event);
    fired.insert(event->node.index);
  }
  EXPECT_EQ(fired, (std::set<std::uint32_t>{1, 2, 3}));
}

// More frames than the fan-out channel holds while a node's graph is busy: the node loses
// the oldest ones, a warning tells how many, and it forwards what follows.
TEST_F(MavlinkUdp, ABurstBeyondTheQueueIsLostAndForwardingGoesOn) {
  UdpSocketEntry entry = socket("127.0.0.1:0");
  const std::uint16_t port = entry.socket->local_port();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto counted = std::make_shared<std::atomic<int>>(0);
  start_forward(entry, er::NodeKey{1, 1}, "any", std::nullopt, event_sink(gate));
  // A second node that keeps up, to know when the whole burst has passed the socket.
  start_forward(entry, er::NodeKey{2, 1}, "any", std::nullopt,
                [counted](NodeEvent) -> async::BoxFuture<Result<void>> {
                  counted->fetch_add(1);
                  return async::ready(Result<void>{});
                });
  Peer peer(io_);
  int sequence = 0;
  // Three datagrams of 70 frames, each let through before the next, so the node that keeps
  // up never lags.
  for (int datagram = 1; datagram <= 3; ++datagram) {
    Bytes many;
    for (int i = 0; i < 70; ++i) {
      const Bytes one = wire_of(heartbeat_frame(static_cast<std::uint8_t>(sequence++)));
      many.insert(many.end(), one.begin(), one.end());
    }
    ASSERT_LE(many.size(), kUdpDatagramSize);
    peer.send(many, port);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (counted->load() < 70 * datagram && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(counted->load(), 70 * datagram);
  }
  gate->store(true);

  std::vector<std::uint8_t> seen;
  while (std::optional<NodeEvent> event = next_event(300ms)) {
    seen.push_back(outputs_of(*event)[1].downcast_ref<MavlinkHeader>()->sequence);
  }
  // The newest 128, after the frame the node was holding when the burst came (unless the
  // burst overtook that one too).
  ASSERT_GE(seen.size(), kUdpFanOutCapacity);
  ASSERT_LE(seen.size(), kUdpFanOutCapacity + 1);
  if (seen.size() == kUdpFanOutCapacity + 1) {
    EXPECT_EQ(seen.front(), 0);
  }
  for (std::size_t i = 0; i < kUdpFanOutCapacity; ++i) {
    EXPECT_EQ(seen[seen.size() - kUdpFanOutCapacity + i], 210 - kUdpFanOutCapacity + i);
  }

  peer.send(wire_of(heartbeat_frame(77)), port);
  std::optional<NodeEvent> after = next_event();
  ASSERT_TRUE(after);
  EXPECT_EQ(outputs_of(*after)[1].downcast_ref<MavlinkHeader>()->sequence, 77);
}

TEST_F(MavlinkUdp, SendingNumbersFramesPerRemoteAndRefusesBadInputs) {
  UdpSocketEntry entry = socket("127.0.0.1:0");
  Peer peer(io_);
  const er::Data remote = er::Data::make<std::string>(peer.address());
  const fixture::Registered& heartbeat = messages_.at("HEARTBEAT");
  const er::Data message =
      fixture::value_from_json(fixture::message("HEARTBEAT"), sample("HEARTBEAT"));
  // Two nodes of one agent (a message sender and a frame sender) share the counter.
  ASSERT_TRUE(send_mavlink_value(entry, remote, message, &heartbeat.def, registry_));
  ASSERT_TRUE(send_mavlink_value(entry, remote,
                                 er::Data::make<MavlinkFrameOrPayload>(mavlink_heartbeat_payload()),
                                 nullptr, registry_));
  // A frame is sent as it is.
  ASSERT_TRUE(send_mavlink_value(
      entry, remote,
      er::Data::make<MavlinkFrameOrPayload>(MavlinkFrameOrPayload{heartbeat_frame(99)}), nullptr,
      registry_));
  const std::uint8_t expected_sequence[] = {0, 1, 99};
  for (std::uint8_t sequence : expected_sequence) {
    std::optional<Bytes> datagram = peer.receive();
    ASSERT_TRUE(datagram);
    auto frame = read_mavlink_frame(*datagram);
    ASSERT_TRUE(frame);
    EXPECT_EQ(mavlink_frame_size(*frame), datagram->size());
    EXPECT_EQ(frame->header.sequence, sequence);
    EXPECT_EQ(mavlink_frame_checksum(*frame, 50), frame->checksum);
    if (sequence != 99) {
      EXPECT_EQ(frame->header.system_id, 255);
      EXPECT_EQ(frame->header.component_id, 190);
    }
  }

  struct Case {
    std::string what;
    er::Data remote;
    er::Data value;
    const MavlinkMessageDef* def;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"remote not a string", er::Data::make<double>(1), message.clone(),
                   &heartbeat.def, "invalid input type"});
  cases.push_back({"frame pin given a message", remote.clone(), message.clone(), nullptr,
                   "invalid input type"});
  cases.push_back({"message pin given a number", remote.clone(), er::Data::make<std::uint8_t>(1),
                   &heartbeat.def, "expected struct"});
  cases.push_back({"remote without port", er::Data::make<std::string>("127.0.0.1"), message.clone(),
                   &heartbeat.def, "invalid socket address"});
  for (const Case& c : cases) {
    auto sent = send_mavlink_value(entry, c.remote, c.value, c.def, registry_);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().message, c.error) << c.what;
  }
}

}  // namespace
}  // namespace exec_graph_connector::mavlink
