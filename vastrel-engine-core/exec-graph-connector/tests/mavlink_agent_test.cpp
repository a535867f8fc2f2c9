// The MAVLink nodes inside an agent ticked with simulated time: a heartbeat sent every
// simulated second through Mavlink Send Frame, and a Mavlink Recv node whose message is
// echoed back by Mavlink Send to whoever sent it, over loopback UDP.

#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "mavlink_test_support.hpp"

namespace exec_graph_connector::mavlink {
namespace {

using namespace test_support;

using agent_test_support::ms;

// on_timer (1 Hz) -> heartbeat -> send_frame to the peer; recv (ATTITUDE, any sender) ->
// send back to the sender. All UDP nodes share the agent's socket of "127.0.0.1:0".
std::string graph_document(const std::string& peer) {
  std::string text = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],
 "inputs":[{"id":"hz","label":"Hz","valueType":"float","value":1.0}],
 "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"beat","type":"mavlink/encode/heartbeat","position":[0,0],"inputs":[],
 "outputs":[{"id":"hb","label":"Heartbeat","valueType":"mavlink_frame"}]}},
{"NodeAdd":{"id":"send_beat","type":"mavlink/udp/send_frame","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"local","label":"Local","valueType":"string","value":"127.0.0.1:0"},
           {"id":"remote","label":"Remote","valueType":"string","value":"PEER"},
           {"id":"frame","label":"Frame","valueType":"mavlink_frame"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"NodeAdd":{"id":"recv","type":"mavlink/udp/recv","position":[0,0],
 "inputs":[{"id":"local","label":"Local","valueType":"string","value":"127.0.0.1:0"},
           {"id":"remote","label":"Remote","valueType":"string","value":"any"}],
 "outputs":[{"id":"f","label":"flow","valueType":"flow"},
            {"id":"from","label":"Remote","valueType":"string"},
            {"id":"hdr","label":"Header","valueType":"mavlink_header"},
            {"id":"msg","label":"Message","valueType":"mavlink/messages/ATTITUDE"}]}},
{"NodeAdd":{"id":"echo","type":"mavlink/udp/send","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"local","label":"Local","valueType":"string","value":"127.0.0.1:0"},
           {"id":"remote","label":"Remote","valueType":"string","value":"127.0.0.1:9"},
           {"id":"msg","label":"Message","valueType":"mavlink/messages/ATTITUDE"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"timer","sourceHandle":"exec","target":"send_beat","targetHandle":"f"}},
{"ConnectionAdd":{"source":"beat","sourceHandle":"hb","target":"send_beat","targetHandle":"frame"}},
{"ConnectionAdd":{"source":"recv","sourceHandle":"f","target":"echo","targetHandle":"f"}},
{"ConnectionAdd":{"source":"recv","sourceHandle":"from","target":"echo","targetHandle":"remote"}},
{"ConnectionAdd":{"source":"recv","sourceHandle":"msg","target":"echo","targetHandle":"msg"}}]})";
  text.replace(text.find("PEER"), 4, peer);
  return text;
}

class MavlinkAgent : public ::testing::Test {
 protected:
  MavlinkAgent() : runtime_(async::Runtime::multi_thread(2)), peer_(io_) {}

  std::unique_ptr<Agent> create(std::int64_t id) {
    auto registry = new_connector_registry();
    EXPECT_TRUE(registry);
    {
      auto guard = registry->write();
      messages_ = fixture::register_messages(guard->get());
    }
    ProjectInfo project;
    project.main_graph_id = "mavlink";
    auto graph = exec_graph_toolbox::load_graph_json(graph_document(peer_.address()));
    EXPECT_TRUE(graph) << graph.error().message;
    project.graphs.emplace("mavlink", std::move(*graph));
    connector_ = std::make_shared<Connector>(runtime_.handle(), std::move(project),
                                             std::make_unique<LocalBackend>());
    auto made =
        runtime_.block_on(Agent::create(connector_, id, std::nullopt, *registry, std::nullopt));
    EXPECT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    registry_ = *registry;
    return made && *made ? std::move(**made) : nullptr;
  }

  // The port the agent's nodes bound for "127.0.0.1:0".
  std::uint16_t agent_port(Agent& agent) {
    auto state = agent.state();
    EXPECT_TRUE(state);
    auto sockets = (*state)->state->resource<UdpSockets>();
    EXPECT_TRUE(sockets);
    std::lock_guard lock((*sockets)->table->mu);
    EXPECT_EQ((*sockets)->table->entries.size(), 1u);  // one socket for all four nodes
    return (*sockets)->table->entries.at("127.0.0.1:0").socket->local_port();
  }

  async::Runtime runtime_;
  boost::asio::io_context io_;
  Peer peer_;
  SharedConnector connector_;
  SharedRegistry registry_;
  std::map<std::string, fixture::Registered> messages_;
};

TEST_F(MavlinkAgent, HeartbeatEverySimulatedSecondAndRepliesToTheSender) {
  std::unique_ptr<Agent> agent = create(0x1107);
  ASSERT_TRUE(agent);
  const std::uint16_t port = agent_port(*agent);

  // 2.5 simulated seconds in ticks of 100 ms: the 1 Hz timer fires at 0, 1 and 2 s.
  for (std::uint64_t t = 0; t < 2500; t += 100) {
    auto ticked = agent->execute_tick(ms(t), ms(100));
    ASSERT_TRUE(ticked) << ticked.error().message;
  }
  std::vector<MavlinkFrame> beats;
  while (std::optional<Bytes> datagram = peer_.receive(beats.size() < 3 ? 3000ms : 300ms)) {
    auto frame = read_mavlink_frame(*datagram);
    ASSERT_TRUE(frame) << frame.error().message;
    beats.push_back(*frame);
  }
  ASSERT_EQ(beats.size(), 3u) << "one heartbeat per simulated second";
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].header.sequence, i);
    EXPECT_EQ(beats[i].header.system_id, 0x07);  // low byte of the agent identifier
    EXPECT_EQ(beats[i].header.component_id, 190);
    EXPECT_EQ(beats[i].header.message_id, 0u);
    EXPECT_EQ(beats[i].payload.payload, (Bytes{0, 0, 0, 0, 6, 8, 0, 4, 3}));
    EXPECT_EQ(mavlink_frame_checksum(beats[i], 50), beats[i].checksum);
  }
  // One more tick inside the same second sends nothing.
  ASSERT_TRUE(agent->execute_tick(ms(2500), ms(100)));
  EXPECT_FALSE(peer_.receive(300ms));

  // An ATTITUDE from the peer runs the graph from the receiving node; the echo goes back to
  // the sender's address, the same `Remote` text as the heartbeats', so it continues their
  // numbering.
  const fixture::Registered& attitude = messages_.at("ATTITUDE");
  const er::Data value = fixture::value_from_json(fixture::message("ATTITUDE"), sample("ATTITUDE"));
  Bytes sent;
  {
    auto guard = registry_.read();
    auto payload = encode_reflected_message(attitude.def, value, guard->get());
    ASSERT_TRUE(payload);
    sent = wire_of(*build_mavlink_frame(
        *payload, SenderIdentity{std::make_shared<std::atomic<std::uint8_t>>(40), 1, 1}));
  }
  peer_.send(sent, port);
  std::optional<Bytes> echo;
  for (std::uint64_t t = 2600; !echo && t < 2600 + 100 * 50; t += 100) {
    ASSERT_TRUE(agent->execute_tick(ms(t), ms(100)));
    echo = peer_.receive(20ms);
  }
  ASSERT_TRUE(echo) << "no echo";
  auto frame = read_mavlink_frame(*echo);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.message_id, 30u);
  EXPECT_EQ(frame->header.system_id, 0x07);
  EXPECT_EQ(frame->header.sequence, 3);
  EXPECT_EQ(mavlink_frame_checksum(*frame, attitude.def.crc_extra), frame->checksum);
  auto guard = registry_.read();
  auto decoded =
      decode_reflected_message(attitude.def, MavlinkFrameOrPayload{*frame}, guard->get());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(fixture::value_to_json(fixture::message("ATTITUDE"), decoded->ref()),
            fixture::value_to_json(fixture::message("ATTITUDE"), value.ref()));
}

}  // namespace
}  // namespace exec_graph_connector::mavlink
