// The MAVLink bridge against an independent implementation: node-mavlink (npm, run with
// node) sends frames over loopback UDP that our receive path decodes, and parses the frames
// our send path emits (checksums with each message's CRC extra, sequence numbers, ids,
// values). The peer is installed by scripts/setup.sh; without it these tests fail.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_connector/plugins/plugin_registry.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "mavlink_test_support.hpp"
#include "node_peer_support.hpp"

#ifndef VSR_MAVLINK_PEER_DIR
#error "VSR_MAVLINK_PEER_DIR names the folder of the node-mavlink peer"
#endif

namespace exec_graph_connector::mavlink {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

// `node peer.js <args>` with its standard output read line by line.
class NodePeer {
 public:
  // Fails with what is missing and how to get it.
  static std::expected<std::unique_ptr<NodePeer>, std::string> start(
      const std::vector<std::string>& args) {
    const fs::path dir = VSR_MAVLINK_PEER_DIR;
    std::optional<fs::path> node = node_peer::find_on_path("node");
    if (!node) return std::unexpected("node is not installed: run scripts/setup.sh");
    if (!fs::exists(dir / "node_modules" / "node-mavlink" / "package.json")) {
      return std::unexpected("node-mavlink is not installed in " + dir.string() +
                             ": run scripts/setup.sh (npm ci there)");
    }
    int out[2];
    if (pipe(out) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      node_peer::exec_node(*node, dir / "peer.js", args);
    }
    close(out[1]);
    return std::unique_ptr<NodePeer>(new NodePeer(pid, out[0]));
  }

  ~NodePeer() {
    close(fd_);
    if (kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
  }

  // The next line, or nothing at the end of output or after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 10000ms) {
    return node_peer::read_line(fd_, buffer_, wait);
  }

  // Every line until the output ends.
  std::vector<Json> read_all() {
    std::vector<Json> out;
    while (std::optional<std::string> line = read_line()) out.push_back(Json::parse(*line));
    return out;
  }

 private:
  NodePeer(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  std::string buffer_;
};

const fixture::Message* fixture_message(std::uint32_t id) {
  for (const fixture::Message& m : fixture::messages()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Every field the peer reports equals ours (the peer lists them in wire order).
void expect_same_fields(const Json& peer, const Json& ours, const std::string& what) {
  ASSERT_TRUE(peer.is_object()) << what;
  EXPECT_EQ(peer.size(), ours.size()) << what;
  for (const auto& [name, value] : peer.items()) {
    ASSERT_TRUE(ours.contains(name)) << what << ": " << name;
    EXPECT_EQ(value, ours.at(name)) << what << ": " << name;
  }
}

using MavlinkPeer = MavlinkUdp;

TEST_F(MavlinkPeer, FramesFromNodeMavlinkDecode) {
  UdpSocketEntry entry = socket("127.0.0.1:0");
  // One typed receiving node per fixture message (node index = position + 1), and one
  // frame node (index 100).
  const auto& all = fixture::messages();
  for (std::size_t i = 0; i < all.size(); ++i) {
    start_forward(entry, er::NodeKey{static_cast<std::uint32_t>(i + 1), 1}, "any", all[i].name,
                  event_sink());
  }
  start_forward(entry, er::NodeKey{100, 1}, "any", std::nullopt, event_sink());

  auto peer = NodePeer::start({"send", std::to_string(entry.socket->local_port())});
  ASSERT_TRUE(peer) << peer.error();
  const std::vector<Json> sent = (*peer)->read_all();
  ASSERT_GE(sent.size(), 17u) << "the peer reported too few frames";

  // Each frame fires its message's node and the frame node.
  std::map<std::uint8_t, NodeEvent> typed, frames;
  while (typed.size() < sent.size() || frames.size() < sent.size()) {
    std::optional<NodeEvent> event = next_event(5000ms);
    ASSERT_TRUE(event) << "typed " << typed.size() << ", frames " << frames.size() << " of "
                       << sent.size();
    const std::uint8_t sequence = outputs_of(*event)[1].downcast_ref<MavlinkHeader>()->sequence;
    auto& into = event->node.index == 100 ? frames : typed;
    EXPECT_TRUE(into.emplace(sequence, std::move(*event)).second) << "twice: " << int(sequence);
  }
  for (const Json& line : sent) {
    const std::uint8_t sequence = line.at("seq").get<std::uint8_t>();
    const std::uint32_t id = line.at("msgid").get<std::uint32_t>();
    const std::string what = "frame " + std::to_string(sequence) + " message " + std::to_string(id);
    const fixture::Message* message = fixture_message(id);
    ASSERT_NE(message, nullptr) << what;
    ASSERT_TRUE(typed.contains(sequence)) << what;
    const auto& out = outputs_of(typed.at(sequence));
    const auto* header = out[1].downcast_ref<MavlinkHeader>();
    EXPECT_EQ(header->message_id, id) << what;
    EXPECT_EQ(header->system_id, line.at("sysid").get<int>()) << what;
    EXPECT_EQ(header->component_id, line.at("compid").get<int>()) << what;
    EXPECT_EQ(typed.at(sequence).node.index, static_cast<std::uint32_t>(message - all.data()) + 1)
        << what;
    expect_same_fields(line.at("fields"), fixture::value_to_json(*message, out[2].ref()), what);

    const auto* frame = outputs_of(frames.at(sequence))[2].downcast_ref<MavlinkFrameOrPayload>();
    ASSERT_NE(frame, nullptr) << what;
    const auto& raw = std::get<MavlinkFrame>(frame->value);
    EXPECT_EQ(raw.header.version, line.at("version") == 1 ? MavlinkVersion::V1 : MavlinkVersion::V2)
        << what;
    EXPECT_EQ(raw.signature.has_value(), line.at("signed").get<bool>()) << what;
  }
}

TEST_F(MavlinkPeer, NodeMavlinkParsesOurFrames) {
  er::ResourceSet agent;
  agent.insert_typed(nodes::NetworkAgentId::kResourceKey, nodes::NetworkAgentId{0x1234});
  auto entry = udp_socket_for(agent, "127.0.0.1:0", task_sink());
  ASSERT_TRUE(entry) << entry.error().message;

  const auto& all = fixture::messages();
  const std::size_t expected = all.size() + 2;
  auto peer = NodePeer::start({"recv", std::to_string(expected)});
  ASSERT_TRUE(peer) << peer.error();
  std::optional<std::string> hello = (*peer)->read_line();
  ASSERT_TRUE(hello) << "the peer did not start";
  const er::Data remote = er::Data::make<std::string>(
      "127.0.0.1:" + std::to_string(Json::parse(*hello).at("port").get<int>()));

  // Every fixture message from a sending node, the heartbeat node's payload through a frame
  // sender (same counter), then a frame of its own passed through unchanged.
  for (const fixture::Message& m : all) {
    auto sent = send_mavlink_value(*entry, remote, fixture::value_from_json(m, sample(m.name)),
                                   &messages_.at(m.name).def, registry_);
    ASSERT_TRUE(sent) << m.name << ": " << sent.error().message;
  }
  ASSERT_TRUE(send_mavlink_value(*entry, remote,
                                 er::Data::make<MavlinkFrameOrPayload>(mavlink_heartbeat_payload()),
                                 nullptr, registry_));
  MavlinkFrame own = heartbeat_frame(200, MavlinkVersion::V1);
  ASSERT_TRUE(send_mavlink_value(*entry, remote,
                                 er::Data::make<MavlinkFrameOrPayload>(MavlinkFrameOrPayload{own}),
                                 nullptr, registry_));

  const std::vector<Json> parsed = (*peer)->read_all();
  for (const Json& line : parsed) ASSERT_FALSE(line.contains("crc_error")) << line.dump();
  ASSERT_EQ(parsed.size(), expected);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Json& line = parsed[i];
    EXPECT_EQ(line.at("msgid"), all[i].id) << all[i].name;
    EXPECT_EQ(line.at("seq"), i) << all[i].name;
    EXPECT_EQ(line.at("sysid"), 0x34) << all[i].name;
    EXPECT_EQ(line.at("compid"), 190) << all[i].name;
    EXPECT_EQ(line.at("version"), 2) << all[i].name;
    expect_same_fields(
        line.at("fields"),
        fixture::value_to_json(all[i], fixture::value_from_json(all[i], sample(all[i].name)).ref()),
        all[i].name);
  }
  const Json& beat = parsed[all.size()];
  EXPECT_EQ(beat.at("msgid"), 0);
  EXPECT_EQ(beat.at("seq"), all.size());
  EXPECT_EQ(beat.at("fields").at("type"), 6);
  EXPECT_EQ(beat.at("fields").at("autopilot"), 8);
  EXPECT_EQ(beat.at("fields").at("system_status"), 4);
  EXPECT_EQ(beat.at("fields").at("mavlink_version"), 3);
  const Json& passed = parsed[all.size() + 1];
  EXPECT_EQ(passed.at("seq"), 200);
  EXPECT_EQ(passed.at("sysid"), 1);
  EXPECT_EQ(passed.at("version"), 1);
}

// Messages of a dialect imported from a type package, sent by the bridge, as node-mavlink
// (with the standard dialects) reads them: the ground-station heartbeat decoded into the
// imported enum values and sent again, and messages whose fields are plain numbers.
TEST_F(MavlinkPeer, NodeMavlinkParsesMessagesOfAnImportedDialect) {
  auto imported = new_connector_registry();
  ASSERT_TRUE(imported);
  auto package =
      external_types::load_type_package(fs::path(VSR_TEST_DIR) / "type_packages/mavlink");
  ASSERT_TRUE(package) << package.error().message;
  ASSERT_TRUE((*package)->initialize(*imported));
  auto def_of = [&](const std::string& name) {
    auto guard = imported->read();
    auto type = guard->get().get_type_id("mavlink/messages/" + name);
    const MavlinkMessageDef* def = type ? mavlink_message_def(guard->get(), *type) : nullptr;
    if (def == nullptr) std::abort();
    return *def;
  };
  const MavlinkMessageDef heartbeat = def_of("HEARTBEAT");
  ASSERT_TRUE((*heartbeat.fields)[0].is_enum);
  er::Data beat = [&] {
    auto guard = imported->read();
    return std::move(
        *decode_reflected_message(heartbeat, mavlink_heartbeat_payload(), guard->get()));
  }();

  auto entry = udp_socket_for(er::ResourceSet{}, "127.0.0.1:0", task_sink());
  ASSERT_TRUE(entry) << entry.error().message;
  const std::vector<std::string> plain = {"ATTITUDE", "PARAM_VALUE", "SYS_STATUS", "FIXTURE_WIDE"};
  auto peer = NodePeer::start({"recv", std::to_string(plain.size() + 1)});
  ASSERT_TRUE(peer) << peer.error();
  std::optional<std::string> hello = (*peer)->read_line();
  ASSERT_TRUE(hello) << "the peer did not start";
  const er::Data remote = er::Data::make<std::string>(
      "127.0.0.1:" + std::to_string(Json::parse(*hello).at("port").get<int>()));

  auto sent = send_mavlink_value(*entry, remote, beat, &heartbeat, *imported);
  ASSERT_TRUE(sent) << sent.error().message;
  for (const std::string& name : plain) {
    const MavlinkMessageDef def = def_of(name);
    sent = send_mavlink_value(*entry, remote,
                              fixture::value_from_json(fixture::message(name), sample(name)), &def,
                              *imported);
    ASSERT_TRUE(sent) << name << ": " << sent.error().message;
  }

  const std::vector<Json> parsed = (*peer)->read_all();
  for (const Json& line : parsed) ASSERT_FALSE(line.contains("crc_error")) << line.dump();
  ASSERT_EQ(parsed.size(), plain.size() + 1);
  EXPECT_EQ(parsed[0].at("msgid"), 0);
  EXPECT_EQ(parsed[0].at("fields").at("type"), 6);
  EXPECT_EQ(parsed[0].at("fields").at("autopilot"), 8);
  EXPECT_EQ(parsed[0].at("fields").at("system_status"), 4);
  EXPECT_EQ(parsed[0].at("fields").at("mavlink_version"), 3);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const fixture::Message& m = fixture::message(plain[i]);
    EXPECT_EQ(parsed[i + 1].at("msgid"), m.id) << m.name;
    expect_same_fields(parsed[i + 1].at("fields"),
                       fixture::value_to_json(m, fixture::value_from_json(m, sample(m.name)).ref()),
                       m.name);
  }
}

// A graph inside an agent whose node types come from the imported dialect: a message of a
// type only the package defines arrives at the agent's receiving node and its sending node
// passes it on to node-mavlink, which reads every field.
TEST_F(MavlinkPeer, AgentGraphSendsAnImportedMessageToNodeMavlink) {
  auto imported = new_connector_registry();
  ASSERT_TRUE(imported);
  auto package = plugins::load_type_package_plugin(
      (fs::path(VSR_TEST_DIR) / "type_packages/mavlink").string());
  ASSERT_TRUE(package) << package.error().message;
  ASSERT_TRUE((*package)->load(*imported));

  auto peer = NodePeer::start({"recv", "1"});
  ASSERT_TRUE(peer) << peer.error();
  std::optional<std::string> hello = (*peer)->read_line();
  ASSERT_TRUE(hello) << "the peer did not start";
  const std::string peer_address =
      "127.0.0.1:" + std::to_string(Json::parse(*hello).at("port").get<int>());

  // recv (FIXTURE_WIDE, any sender) -> send to the peer; both on the agent's one socket.
  std::string document = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"recv","type":"mavlink/udp/recv","position":[0,0],
 "inputs":[{"id":"local","label":"Local","valueType":"string","value":"127.0.0.1:0"},
           {"id":"remote","label":"Remote","valueType":"string","value":"any"}],
 "outputs":[{"id":"f","label":"flow","valueType":"flow"},
            {"id":"from","label":"Remote","valueType":"string"},
            {"id":"hdr","label":"Header","valueType":"mavlink_header"},
            {"id":"msg","label":"Message","valueType":"mavlink/messages/FIXTURE_WIDE"}]}},
{"NodeAdd":{"id":"send","type":"mavlink/udp/send","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"local","label":"Local","valueType":"string","value":"127.0.0.1:0"},
           {"id":"remote","label":"Remote","valueType":"string","value":"PEER"},
           {"id":"msg","label":"Message","valueType":"mavlink/messages/FIXTURE_WIDE"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"recv","sourceHandle":"f","target":"send","targetHandle":"f"}},
{"ConnectionAdd":{"source":"recv","sourceHandle":"msg","target":"send","targetHandle":"msg"}}]})";
  document.replace(document.find("PEER"), 4, peer_address);
  ProjectInfo project;
  project.main_graph_id = "imported";
  auto graph = exec_graph_toolbox::load_graph_json(document);
  ASSERT_TRUE(graph) << graph.error().message;
  project.graphs.emplace("imported", std::move(*graph));
  auto connector = std::make_shared<Connector>(runtime_.handle(), std::move(project),
                                               std::make_unique<LocalBackend>());
  auto made =
      runtime_.block_on(Agent::create(connector, 0x2a05, std::nullopt, *imported, std::nullopt));
  ASSERT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
  std::unique_ptr<Agent> agent = std::move(**made);

  std::uint16_t agent_port = 0;
  {
    auto state = agent->state();
    ASSERT_TRUE(state);
    auto sockets = (*state)->state->resource<UdpSockets>();
    ASSERT_TRUE(sockets);
    std::lock_guard lock((*sockets)->table->mu);
    agent_port = (*sockets)->table->entries.at("127.0.0.1:0").socket->local_port();
  }

  const fixture::Message& wide = fixture::message("FIXTURE_WIDE");
  const er::Data value = fixture::value_from_json(wide, sample("FIXTURE_WIDE"));
  Bytes frame;
  {
    auto guard = imported->read();
    auto type = guard->get().get_type_id("mavlink/messages/FIXTURE_WIDE");
    ASSERT_TRUE(type);
    const MavlinkMessageDef* def = mavlink_message_def(guard->get(), *type);
    ASSERT_NE(def, nullptr);
    auto payload = encode_reflected_message(*def, value, guard->get());
    ASSERT_TRUE(payload) << payload.error().message;
    frame = wire_of(*build_mavlink_frame(
        *payload, SenderIdentity{std::make_shared<std::atomic<std::uint8_t>>(0), 9, 9}));
  }
  boost::asio::io_context io;
  Peer sender(io);
  sender.send(frame, agent_port);

  std::optional<std::string> line;
  for (std::uint64_t t = 0; !line && t < 100 * 100; t += 100) {
    auto ticked =
        agent->execute_tick(Duration{t / 1000, static_cast<std::uint32_t>(t % 1000) * 1'000'000},
                            Duration{0, 100'000'000});
    ASSERT_TRUE(ticked) << ticked.error().message;
    line = (*peer)->read_line(50ms);
  }
  ASSERT_TRUE(line) << "node-mavlink received nothing from the agent";
  const Json parsed = Json::parse(*line);
  ASSERT_FALSE(parsed.contains("crc_error")) << parsed.dump();
  EXPECT_EQ(parsed.at("msgid"), 42000);
  EXPECT_EQ(parsed.at("sysid"), 0x05);  // low byte of the agent identifier
  expect_same_fields(parsed.at("fields"), fixture::value_to_json(wide, value.ref()),
                     "FIXTURE_WIDE");
  agent.reset();
}

}  // namespace
}  // namespace exec_graph_connector::mavlink
