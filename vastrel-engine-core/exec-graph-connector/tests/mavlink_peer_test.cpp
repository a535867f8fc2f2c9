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

#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_connector/registration.hpp"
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

}  // namespace
}  // namespace exec_graph_connector::mavlink
