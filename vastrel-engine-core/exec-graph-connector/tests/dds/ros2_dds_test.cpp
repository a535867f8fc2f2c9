// The ROS 2 bridge on a real DDS bus: agents publish, subscribe and call services against
// a ROS 2 node of another vendor (Cyclone DDS, tests/dds/peer) and against plain DDS
// endpoints of the test. Everything stays on loopback, on a domain of this process's own.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/executor.hpp"
#include "exec_graph_connector/plugins/plugin_registry.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/ros2/dds.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/requester.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/values/value_types.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {
namespace {

namespace er = exec_graph_runner;
using namespace std::chrono_literals;
using er::Data;

// Before anything creates a participant: loopback only, and a domain of this process.
const bool kLoopbackOnly = [] {
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", VSR_FASTDDS_PROFILE, 1);
  setenv("CYCLONEDDS_URI",
         "<CycloneDDS><Domain id=\"any\"><General><Interfaces>"
         "<NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>",
         1);
  setenv("ROS_DOMAIN_ID", std::to_string(100 + getpid() % 100).c_str(), 1);
  return true;
}();

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A unique piece of topic names, so that nothing left over from another run matches.
std::string unique_tag() {
  return "vsr_" + std::to_string(getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

// The Cyclone DDS peer with its standard output read line by line.
class CyclonePeer {
 public:
  static std::expected<std::unique_ptr<CyclonePeer>, std::string> start(
      std::vector<std::string> args) {
    const std::string program = VSR_ROS2_PEER;
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
      return std::unexpected(
          "the Cyclone DDS peer was not built: install cyclonedds-dev and cyclonedds-tools "
          "(scripts/setup.sh) and configure again");
    }
    int out[2];
    if (pipe(out) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      args.insert(args.begin(), program);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    return std::unique_ptr<CyclonePeer>(new CyclonePeer(pid, out[0]));
  }
  ~CyclonePeer() {
    close(fd_);
    if (kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
  }
  std::optional<std::string> read_line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  CyclonePeer(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  std::string buffer_;
};

// Reads the peer's lines, calling `step` between them, until one is `expected` or twenty
// seconds have gone by; the last line read otherwise.
template <class Step>
std::string await_line(CyclonePeer& peer, const std::string& expected, Step step) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string last = "(no line)";
  while (std::chrono::steady_clock::now() < deadline) {
    step();
    while (std::optional<std::string> line = peer.read_line(50ms)) {
      last = std::move(*line);
      if (last == expected) return last;
    }
  }
  return last;
}

#define START_PEER(var, ...)                              \
  auto var##_started = CyclonePeer::start({__VA_ARGS__}); \
  ASSERT_TRUE(var##_started) << var##_started.error();    \
  std::unique_ptr<CyclonePeer> var = std::move(*var##_started)

Duration ms(std::uint64_t millis) {
  return {millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
}

std::string qos_json(bool reliable);
std::string echo_graph(const std::string& in, const std::string& out, const std::string& type,
                       std::optional<std::string> qos);

// ---- the message types the peer knows, registered as imported ROS 2 types are ----

class Ros2Dds : public ::testing::Test {
 protected:
  Ros2Dds() : runtime_(async::Runtime::multi_thread(2)), tag_(unique_tag()) {
    auto made = new_connector_registry();
    EXPECT_TRUE(made);
    registry_ = *made;
    auto guard = registry_.write();
    er::Registry& r = guard->get();
    auto field = [&](std::string_view name, std::string_view type) {
      auto id = r.get_type_id(type);
      EXPECT_TRUE(id) << type;
      return er::StructField(name, *id);
    };
    auto define = [&](std::string_view name, std::vector<er::StructField> fields,
                      std::string ros_type) {
      auto id = r.register_struct_type(std::nullopt, name, "", std::move(fields),
                                       er::DataTypeCategory::Custom);
      EXPECT_TRUE(id) << (id ? "" : id.error().message);
      r.insert_impl(er::concrete(*id), er::Ros2TypeImpl{std::move(ros_type)});
      return er::concrete(*id);
    };
    const auto vector3 =
        define("TVector3", {field("x", "f64"), field("y", "f64"), field("z", "f64")},
               "geometry_msgs/msg/Vector3");
    twist_ =
        define("TTwist", {er::StructField("linear", vector3), er::StructField("angular", vector3)},
               "geometry_msgs/msg/Twist");
    const auto stamp =
        define("TStamp", {field("sec", "i32"), field("nanosec", "u32")}, "vsr_test/msg/Stamp");
    auto stamps = std::get<exec_graph_toolbox::PinConcrete>(stamp);
    stamps.container = exec_graph_toolbox::PinContainer::Array;
    sample_ = define(
        "TSample",
        {field("flag", "boolean"), field("byte_value", "u8"), field("small", "i8"),
         field("u16_value", "u16"), field("i16_value", "i16"), field("u32_value", "u32"),
         field("i32_value", "i32"), field("u64_value", "u64"), field("i64_value", "i64"),
         field("f32_value", "f32"), field("f64_value", "f64"), field("text", "string"),
         field("bounded", "string"), field("values", "array<f64>"), field("names", "array<string>"),
         er::StructField("stamp", stamp), er::StructField("stamps", stamps)},
        "vsr_test/msg/Sample");
    define("AddTwoRequest", {field("a", "i64"), field("b", "i64")}, "vsr_test/srv/AddTwo_Request");
    define("AddTwoResponse", {field("sum", "i64")}, "vsr_test/srv/AddTwo_Response");
    string_ = *r.get_type_id("string");
  }

  static void add_fields(er::DynamicStruct&) {}
  template <class... Rest>
  static void add_fields(er::DynamicStruct& out, std::string name, Data value, Rest&&... rest) {
    out.fields.emplace_back(std::move(name), std::move(value));
    add_fields(out, std::forward<Rest>(rest)...);
  }
  template <class... Args>
  static Data record(Args&&... args) {
    er::DynamicStruct out;
    add_fields(out, std::forward<Args>(args)...);
    return Data::make(std::move(out));
  }
  static Data vec3(double x, double y, double z) {
    return record("x", Data::make(x), "y", Data::make(y), "z", Data::make(z));
  }

  // The values of the peer's sample `i` of each kind.
  static Data peer_twist(int i) {
    return record("linear", vec3(i, 2.5, -3.0), "angular", vec3(0, 0, 0.125 * i));
  }
  static Data peer_pose(int i) {
    return record("position", vec3(i, -1.5, 2.25), "orientation",
                  record("x", Data::make(0.0), "y", Data::make(0.0), "z", Data::make(0.5), "w",
                         Data::make(0.75 + i)));
  }
  static Data peer_string(int i) { return Data::make(std::string("hello ") + std::to_string(i)); }
  static Data peer_sample(int i) {
    er::DynamicList stamps;
    stamps.elements.push_back(
        record("sec", Data::make(std::int32_t{1}), "nanosec", Data::make(std::uint32_t{2})));
    stamps.elements.push_back(
        record("sec", Data::make(std::int32_t{3}), "nanosec", Data::make(std::uint32_t{4})));
    return record(
        "flag", Data::make(true), "byte_value", Data::make(std::uint8_t{200}), "small",
        Data::make(std::int8_t{-5}), "u16_value", Data::make(std::uint16_t{0xBEEF}), "i16_value",
        Data::make(std::int16_t{-300}), "u32_value", Data::make(std::uint32_t{0xDEADBEEF}),
        "i32_value", Data::make(std::int32_t{-70000}), "u64_value",
        Data::make(std::uint64_t{0x0123456789ABCDEF}), "i64_value",
        Data::make(std::int64_t{-5000000000}), "f32_value", Data::make(1.25f), "f64_value",
        Data::make(-0.5 - i), "text", Data::make(std::string("h\xC3\xA9llo")), "bounded",
        Data::make(std::string("eight ch")), "values",
        Data::make(std::vector<double>{1.5, 2.5, static_cast<double>(i)}), "names",
        Data::make(std::vector<std::string>{"a", "bc", ""}), "stamp",
        record("sec", Data::make(std::int32_t{7}), "nanosec", Data::make(std::uint32_t{9})),
        "stamps", Data::make(std::move(stamps)));
  }

  Bytes encode(const Data& value) {
    Result<Bytes> bytes = serialize_payload(RosDataSerialize{registry_, value.clone()});
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? *bytes : Bytes{};
  }

  std::unique_ptr<Agent> create_agent(const std::string& document, std::int64_t id = 7) {
    ProjectInfo project;
    project.main_graph_id = "ros2";
    auto graph = exec_graph_toolbox::load_graph_json(document);
    EXPECT_TRUE(graph) << graph.error().message;
    if (!graph) return nullptr;
    project.graphs.emplace("ros2", std::move(*graph));
    connector_ = std::make_shared<Connector>(runtime_.handle(), std::move(project),
                                             std::make_unique<LocalBackend>());
    auto made =
        runtime_.block_on(Agent::create(connector_, id, std::nullopt, registry_, std::nullopt));
    EXPECT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    return made && *made ? std::move(**made) : nullptr;
  }

  // Ticks the agent in simulated steps of 100 ms until `done` holds or ten seconds of real
  // time have gone by. Tick errors fail the test unless `errors` collects them.
  template <class Done>
  bool tick_until(Agent& agent, Done done, std::vector<std::string>* errors = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ticked = agent.execute_tick(ms(sim_ms_), ms(100));
      if (!ticked && errors != nullptr) {
        errors->push_back(ticked.error().message);
      } else {
        EXPECT_TRUE(ticked) << ticked.error().message;
      }
      sim_ms_ += 100;
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the test's readers ask for: reliable, and what was written before they were
  // matched still reaches them.
  static DdsQosPolicies server_qos() {
    DdsQosPolicies qos;
    qos.reliability = DdsReliability{true, kDdsDurationInfinite};
    qos.durability = qos::Durability::TransientLocal;
    qos.history = qos::History{qos::History::KeepAll{}};
    return qos;
  }

  std::shared_ptr<dds::Participant> test_participant() {
    if (!participant_) {
      auto made = dds::Participant::create(*ros2_domain_id(), "/test/ros2_dds_test");
      EXPECT_TRUE(made) << made.error().message;
      participant_ = *made;
    }
    return participant_;
  }

  struct StringEcho {
    std::unique_ptr<Agent> agent;
    std::shared_ptr<dds::Writer> writer;
    std::shared_ptr<dds::Reader> echo;
  };
  // An agent that publishes each string from `in` again on `out`, both reliable, with the
  // test's writer on `in` and reader on `out`, once the writer has matched the agent's
  // subscriber; none (and the test failed) otherwise.
  std::optional<StringEcho> string_echo(const std::string& in, const std::string& out) {
    StringEcho made{create_agent(echo_graph(in, out, "string", qos_json(true))), {}, {}};
    if (!made.agent) return std::nullopt;
    auto writer = dds::Writer::create(test_participant(), dds::ros_topic_name(in),
                                      "std_msgs::msg::dds_::String_", server_qos());
    auto echo = dds::Reader::create(test_participant(), dds::ros_topic_name(out),
                                    "std_msgs::msg::dds_::String_", server_qos());
    EXPECT_TRUE(writer && echo);
    if (!writer || !echo) return std::nullopt;
    made.writer = std::move(*writer);
    made.echo = std::move(*echo);
    if (!tick_until(*made.agent, [&] { return made.writer->matched_readers() == 1; })) {
      ADD_FAILURE() << "the agent's node and the test's never found each other";
      return std::nullopt;
    }
    return made;
  }

  async::Runtime runtime_;
  std::string tag_;
  er::SharedRegistry registry_;
  SharedConnector connector_;
  std::shared_ptr<dds::Participant> participant_;
  er::PinDataType twist_, sample_, string_;
  std::uint64_t sim_ms_ = 0;
};

// ---- graph documents ----

std::string qos_json(bool reliable) {
  return reliable
             ? R"({"reliability":{"type":"reliable","max_blocking_time":1.0},"history":{"type":"keep_all"}})"
             : R"({"reliability":{"type":"best_effort"},"history":{"type":"keep_all"}})";
}

// A subscriber whose messages are published again on another topic, legacy nodes with
// `qos` or the /2 nodes without.
std::string echo_graph(const std::string& in, const std::string& out, const std::string& type,
                       std::optional<std::string> qos) {
  std::string sub, pub;
  if (qos) {
    sub = R"({"NodeAdd":{"id":"sub","type":"ros2/topic/subscribe","position":[0,0],
 "inputs":[{"id":"t","label":"Topic","valueType":"string","value":")" +
          in + R"("},
           {"id":"q","label":"QoS","valueType":"ros2_qos","value":)" +
          *qos + R"(}],)";
    pub = R"({"NodeAdd":{"id":"pub","type":"ros2/topic/publish","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"t","label":"Topic","valueType":"string","value":")" +
          out + R"("},
           {"id":"q","label":"QoS","valueType":"ros2_qos","value":)" +
          *qos + R"(},)";
  } else {
    sub = R"({"NodeAdd":{"id":"sub","type":"ros2/topic/subscribe/2","position":[0,0],
 "inputs":[{"id":"t","label":"Topic","valueType":"ros2_topic","value":")" +
          in + R"("}],)";
    pub = R"({"NodeAdd":{"id":"pub","type":"ros2/topic/publish/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"t","label":"Topic","valueType":"ros2_topic","value":")" +
          out + R"("},)";
  }
  sub += R"(
 "outputs":[{"id":"f","label":"flow","valueType":"flow"},
            {"id":"m","label":"Message","valueType":")" +
         type + R"("}]}})";
  pub += R"(
           {"id":"m","label":"Message","valueType":")" +
         type + R"("}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}})";
  return R"({"vastrelVersion":"0.6.0","operations":[)" + sub + "," + pub + R"(,
{"ConnectionAdd":{"source":"sub","sourceHandle":"f","target":"pub","targetHandle":"f"}},
{"ConnectionAdd":{"source":"sub","sourceHandle":"m","target":"pub","targetHandle":"m"}}]})";
}

// ---- tests ----

TEST_F(Ros2Dds, MessagesEncodeAsTheOtherVendorEncodesThem) {
  struct Case {
    std::string kind;
    er::PinDataType type;
    Data value;
  };
  std::vector<Case> cases;
  cases.push_back({"string", string_, peer_string(0)});
  cases.push_back({"twist", twist_, peer_twist(0)});
  cases.push_back({"sample", sample_, peer_sample(0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    START_PEER(peer, "encode", c.kind);
    std::optional<std::string> line = peer->read_line(20s);
    ASSERT_TRUE(line) << "the peer encoded nothing";
    const Bytes theirs = unhex(*line);
    const Bytes ours = encode(c.value);
    ASSERT_GE(theirs.size(), kCdrHeaderSize);
    // Little-endian plain CDR; the options bytes may carry the writer's padding note.
    EXPECT_EQ(theirs[0], 0x00);
    EXPECT_EQ(theirs[1], 0x01);
    EXPECT_EQ(Bytes(theirs.begin() + 4, theirs.end()), Bytes(ours.begin() + 4, ours.end()));
    Result<Data> read = deserialize_payload(RosDataSeed{registry_, c.type}, theirs);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->debug_text(), c.value.debug_text());
  }
}

TEST_F(Ros2Dds, AgentReceivesThePeersMessagesAndPublishesThemBackByteForByte) {
  const std::string in = "/" + tag_ + "/twist_in";
  const std::string out = "/" + tag_ + "/twist_out";
  std::unique_ptr<Agent> agent = create_agent(echo_graph(in, out, "TTwist", qos_json(true)));
  ASSERT_TRUE(agent);
  START_PEER(reader, "sub", "twist", "rt" + out, "3");
  ASSERT_EQ(reader->read_line(20s), "ready");
  START_PEER(writer, "pub", "twist", "rt" + in, "3");

  // Three messages, three runs of the graph, in publication order.
  std::vector<std::string> echoed;
  ASSERT_TRUE(tick_until(*agent,
                         [&] {
                           while (auto line = reader->read_line(0ms)) echoed.push_back(*line);
                           return echoed.size() >= 3;
                         }))
      << "echoed " << echoed.size() << " of 3";
  ASSERT_EQ(echoed.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(echoed[i], hex(encode(peer_twist(i)))) << i;
  EXPECT_EQ(writer->read_line(10s), "published 3");
}

// A message type imported from a type package (loaded as a plug-in) on the bus: the peer's
// poses reach the agent's subscriber and come back from its publisher as the peer encodes
// them.
TEST_F(Ros2Dds, ImportedTypesTravelBetweenTheAgentAndThePeer) {
  auto package = exec_graph_connector::plugins::load_type_package_plugin(
      (std::filesystem::path(VSR_TEST_DIR) / "type_packages/ros2").string());
  ASSERT_TRUE(package) << package.error().message;
  ASSERT_TRUE((*package)->load(registry_));
  const std::string in = "/" + tag_ + "/pose_in";
  const std::string out = "/" + tag_ + "/pose_out";
  std::unique_ptr<Agent> agent =
      create_agent(echo_graph(in, out, "ros2/geometry_msgs/Pose", qos_json(true)));
  ASSERT_TRUE(agent);
  START_PEER(encoder, "encode", "pose");
  std::optional<std::string> theirs = encoder->read_line(20s);
  ASSERT_TRUE(theirs) << "the peer encoded nothing";
  START_PEER(reader, "sub", "pose", "rt" + out, "3");
  ASSERT_EQ(reader->read_line(20s), "ready");
  START_PEER(writer, "pub", "pose", "rt" + in, "3");

  std::vector<std::string> echoed;
  ASSERT_TRUE(tick_until(*agent,
                         [&] {
                           while (auto line = reader->read_line(0ms)) echoed.push_back(*line);
                           return echoed.size() >= 3;
                         }))
      << "echoed " << echoed.size() << " of 3";
  ASSERT_EQ(echoed.size(), 3u);
  // Past the encapsulation header, whose options bytes may differ between writers.
  ASSERT_GE(theirs->size(), 2 * kCdrHeaderSize);
  EXPECT_EQ(echoed[0].substr(2 * kCdrHeaderSize), theirs->substr(2 * kCdrHeaderSize));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(echoed[i], hex(encode(peer_pose(i)))) << i;
  EXPECT_EQ(writer->read_line(10s), "published 3");
}

TEST_F(Ros2Dds, NewNodesCarryEveryFieldBothWays) {
  const std::string in = "/" + tag_ + "/sample_in";
  const std::string out = "/" + tag_ + "/sample_out";
  std::unique_ptr<Agent> agent = create_agent(echo_graph(in, out, "TSample", std::nullopt));
  ASSERT_TRUE(agent);
  START_PEER(reader, "sub", "sample", "rt" + out, "1");
  ASSERT_EQ(reader->read_line(20s), "ready");
  // The new nodes keep the DDS defaults, where a subscriber takes samples best effort:
  // the peer repeats its sample until the echo comes back.
  START_PEER(writer, "pub", "sample", "rt" + in, "1", "repeat");
  std::optional<std::string> echoed;
  ASSERT_TRUE(tick_until(*agent, [&] { return (echoed = reader->read_line(0ms)).has_value(); }));
  EXPECT_EQ(*echoed, hex(encode(peer_sample(0))));
}

// ---- real interface packages: fixed-size arrays, sequences, nested headers ----

struct CommonKind {
  std::string kind;
  std::string type;
};
const std::vector<CommonKind> kCommonKinds = {{"imu", "ros2/sensor_msgs/Imu"},
                                              {"odometry", "ros2/nav_msgs/Odometry"},
                                              {"camera_info", "ros2/sensor_msgs/CameraInfo"}};

class Ros2CommonInterfaces : public Ros2Dds {
 protected:
  void SetUp() override {
    auto package = exec_graph_connector::plugins::load_type_package_plugin(
        (std::filesystem::path(VSR_TEST_DIR) / "../type_packages/ros2_common_interfaces").string());
    ASSERT_TRUE(package) << package.error().message;
    ASSERT_TRUE((*package)->load(registry_));
  }
  er::PinDataType type_of(const std::string& name) {
    auto guard = registry_.read();
    auto id = guard->get().get_type_id(name);
    EXPECT_TRUE(id) << name;
    return id ? *id : er::PinDataType{};
  }
  std::string describe(const std::string& kind, int i) {
    auto peer = CyclonePeer::start({"describe", kind, std::to_string(i)});
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return "";
    return (*peer)->read_line(10s).value_or("");
  }
};

// The peer's samples read into the imported types and written back byte for byte: fixed
// arrays go without a count, sequences with one.
TEST_F(Ros2CommonInterfaces, MessagesReadAndWriteAsTheOtherVendorEncodesThem) {
  for (const CommonKind& c : kCommonKinds) {
    SCOPED_TRACE(c.kind);
    START_PEER(peer, "encode", c.kind);
    std::optional<std::string> line = peer->read_line(20s);
    ASSERT_TRUE(line) << "the peer encoded nothing";
    const Bytes theirs = unhex(*line);
    const er::PinDataType type = type_of(c.type);
    Result<Data> read = deserialize_payload(RosDataSeed{registry_, type}, theirs);
    ASSERT_TRUE(read) << read.error().message;
    Result<Bytes> ours = serialize_payload(RosDataSerialize{registry_, read->clone(), type});
    ASSERT_TRUE(ours) << ours.error().message;
    ASSERT_GE(theirs.size(), kCdrHeaderSize);
    // The writer may pad the end to four bytes and say so in the options' low bits.
    const std::size_t padding = theirs[3] & 3;
    ASSERT_GE(theirs.size(), kCdrHeaderSize + padding);
    EXPECT_EQ(Bytes(ours->begin() + 4, ours->end()),
              Bytes(theirs.begin() + 4, theirs.end() - static_cast<std::ptrdiff_t>(padding)));
  }
  // A few fields by value, through the JSON form of the imported type.
  START_PEER(peer, "encode", "imu");
  const Bytes theirs = unhex(peer->read_line(20s).value_or(""));
  Result<Data> imu =
      deserialize_payload(RosDataSeed{registry_, type_of("ros2/sensor_msgs/Imu")}, theirs);
  ASSERT_TRUE(imu) << imu.error().message;
  auto guard = registry_.read();
  auto json = guard->get().serialize_value(type_of("ros2/sensor_msgs/Imu"), *imu);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["orientation_covariance"].dump(), "[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0]");
  EXPECT_EQ((*json)["header"].dump(),
            R"({"stamp":{"sec":1700000000,"nanosec":123456789},"frame_id":"imu_link"})");
  EXPECT_EQ((*json)["linear_acceleration"]["y"], 9.80665);
}

// Through an agent: the peer's messages come in, go out again, and the peer decodes every
// field of what came back as it sent it.
TEST_F(Ros2CommonInterfaces, AgentEchoesEveryFieldToThePeer) {
  for (const CommonKind& c : kCommonKinds) {
    SCOPED_TRACE(c.kind);
    const std::string in = "/" + tag_ + "/" + c.kind + "_in";
    const std::string out = "/" + tag_ + "/" + c.kind + "_out";
    std::unique_ptr<Agent> agent = create_agent(echo_graph(in, out, c.type, qos_json(true)));
    ASSERT_TRUE(agent);
    START_PEER(reader, "show", c.kind, "rt" + out, "2");
    ASSERT_EQ(reader->read_line(20s), "ready");
    START_PEER(writer, "pub", c.kind, "rt" + in, "2");
    std::vector<std::string> shown;
    ASSERT_TRUE(tick_until(*agent,
                           [&] {
                             while (auto line = reader->read_line(0ms)) shown.push_back(*line);
                             return shown.size() >= 2;
                           }))
        << "echoed " << shown.size() << " of 2";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(shown[i], describe(c.kind, i)) << i;
    EXPECT_EQ(writer->read_line(10s), "published 2");
  }
}

// A fixed array of another length is refused, naming the field; so is a longer sequence
// than its bound.
TEST_F(Ros2CommonInterfaces, FixedArrayOfTheWrongLengthIsAnErrorNamingTheField) {
  START_PEER(peer, "encode", "imu");
  const Bytes theirs = unhex(peer->read_line(20s).value_or(""));
  const er::PinDataType imu_type = type_of("ros2/sensor_msgs/Imu");
  Result<Data> imu = deserialize_payload(RosDataSeed{registry_, imu_type}, theirs);
  ASSERT_TRUE(imu) << imu.error().message;
  auto* fields = imu->downcast_mut_if_unique<er::DynamicStruct>();
  ASSERT_NE(fields, nullptr);
  for (auto& [name, value] : fields->fields) {
    if (name == "angular_velocity_covariance") value = Data::make(std::vector<double>{1, 2, 3});
  }
  Result<Bytes> written = serialize_payload(RosDataSerialize{registry_, imu->clone(), imu_type});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "field `angular_velocity_covariance` is a fixed array of 9 elements, got 3");
  // Cut short where a fixed array is read: an error, not a shorter array.
  const Bytes cut(theirs.begin(), theirs.begin() + 80);
  EXPECT_FALSE(deserialize_payload(RosDataSeed{registry_, imu_type}, cut));
}

TEST_F(Ros2Dds, QosThatDoesNotMatchDeliversNothing) {
  const std::string in = "/" + tag_ + "/qos_in";
  const std::string out = "/" + tag_ + "/qos_out";
  // The agent's subscriber asks for reliable delivery.
  std::unique_ptr<Agent> agent = create_agent(echo_graph(in, out, "string", qos_json(true)));
  ASSERT_TRUE(agent);
  auto echo = dds::Reader::create(test_participant(), dds::ros_topic_name(out),
                                  "std_msgs::msg::dds_::String_", server_qos());
  ASSERT_TRUE(echo) << echo.error().message;
  DdsQosPolicies best_effort;
  best_effort.reliability = DdsReliability{false, {}};
  auto weak = dds::Writer::create(test_participant(), dds::ros_topic_name(in),
                                  "std_msgs::msg::dds_::String_", best_effort);
  ASSERT_TRUE(weak) << weak.error().message;
  DdsQosPolicies reliable;
  reliable.reliability = DdsReliability{true, kDdsDurationInfinite};
  reliable.history = qos::History{qos::History::KeepAll{}};
  auto strong = dds::Writer::create(test_participant(), dds::ros_topic_name(in),
                                    "std_msgs::msg::dds_::String_", reliable);
  ASSERT_TRUE(strong) << strong.error().message;

  // The reliable writer matches the subscriber; the best-effort one never does.
  ASSERT_TRUE(tick_until(*agent, [&] { return (*strong)->matched_readers() == 1; }));
  ASSERT_TRUE((*weak)->write(encode(Data::make(std::string("unmatched")))));
  ASSERT_TRUE((*strong)->write(encode(Data::make(std::string("matched")))));
  std::optional<dds::ReceivedSample> got;
  ASSERT_TRUE(tick_until(*agent, [&] { return (got = (*echo)->try_take()).has_value(); }));
  EXPECT_EQ(got->payload, encode(Data::make(std::string("matched"))));
  EXPECT_EQ((*weak)->matched_readers(), 0u);
  // Nothing else comes through.
  tick_until(*agent, [&] { return sim_ms_ % 1000 == 0; });
  EXPECT_FALSE((*echo)->try_take());
}

// on_timer -> service client /2 (request made from a, b) -> break the response -> publish
// the sum on a topic.
std::string service_graph(const std::string& service, const std::string& sum_topic) {
  return R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],
 "inputs":[{"id":"hz","label":"Hz","valueType":"float","value":0.001}],
 "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"make","type":"struct/AddTwoRequest/make","position":[0,0],
 "inputs":[{"id":"a","label":"a","valueType":"i64","value":2},
           {"id":"b","label":"b","valueType":"i64","value":40}],
 "outputs":[{"id":"r","label":"Result","valueType":"AddTwoRequest"}]}},
{"NodeAdd":{"id":"call","type":"ros2/service/client/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"s","label":"Service","valueType":"ros2_service","value":")" +
         service + R"("},
           {"id":"req","label":"Request","valueType":"AddTwoRequest"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"},
            {"id":"res","label":"Response","valueType":"AddTwoResponse"}]}},
{"NodeAdd":{"id":"break","type":"struct/AddTwoResponse/break","position":[0,0],
 "inputs":[{"id":"v","label":"Value","valueType":"AddTwoResponse"}],
 "outputs":[{"id":"sum","label":"sum","valueType":"i64"}]}},
{"NodeAdd":{"id":"pub","type":"ros2/topic/publish/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"t","label":"Topic","valueType":"ros2_topic","value":")" +
         sum_topic + R"("},
           {"id":"m","label":"Message","valueType":"i64"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"timer","sourceHandle":"exec","target":"call","targetHandle":"f"}},
{"ConnectionAdd":{"source":"make","sourceHandle":"r","target":"call","targetHandle":"req"}},
{"ConnectionAdd":{"source":"call","sourceHandle":"n","target":"pub","targetHandle":"f"}},
{"ConnectionAdd":{"source":"call","sourceHandle":"res","target":"break","targetHandle":"v"}},
{"ConnectionAdd":{"source":"break","sourceHandle":"sum","target":"pub","targetHandle":"m"}}]})";
}

TEST_F(Ros2Dds, ServiceClientGetsTheReplyToItsOwnRequest) {
  const std::string service = "/" + tag_ + "/add_two";
  const std::string sum_topic = "/" + tag_ + "/sum";
  auto requests =
      dds::Reader::create(test_participant(), dds::ros_request_topic_name(service),
                          dds::ros_request_type_name("vsr_test", "AddTwo"), server_qos());
  ASSERT_TRUE(requests) << requests.error().message;
  auto replies =
      dds::Writer::create(test_participant(), dds::ros_reply_topic_name(service),
                          dds::ros_response_type_name("vsr_test", "AddTwo"), std::nullopt);
  ASSERT_TRUE(replies) << replies.error().message;
  auto sums = dds::Reader::create(test_participant(), dds::ros_topic_name(sum_topic),
                                  "std_msgs::msg::dds_::Int64_", server_qos());
  ASSERT_TRUE(sums) << sums.error().message;
  auto reply_reader_matched = [&] { return (*replies)->matched_readers() == 1; };

  std::unique_ptr<Agent> agent = create_agent(service_graph(service, sum_topic));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(tick_until(*agent, reply_reader_matched));
  std::optional<dds::ReceivedSample> request;
  ASSERT_TRUE(tick_until(*agent, [&] { return (request = (*requests)->try_take()).has_value(); }))
      << "no request arrived";
  Result<CdrReader> in = CdrReader::open(request->payload);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in->read<std::int64_t>(), 2);
  EXPECT_EQ(*in->read<std::int64_t>(), 40);

  // A reply to another request is passed over; then the real one. The client's reply reader
  // keeps the DDS defaults (best effort), so both are sent until the sum comes out.
  dds::SampleIdentity other = request->identity;
  other.sequence += 1000;
  std::optional<dds::ReceivedSample> sum;
  ASSERT_TRUE(tick_until(*agent, [&] {
    EXPECT_TRUE((*replies)->write(encode(record("sum", Data::make(std::int64_t{-1}))), other));
    EXPECT_TRUE(
        (*replies)->write(encode(record("sum", Data::make(std::int64_t{42}))), request->identity));
    return (sum = (*sums)->try_take()).has_value();
  }));
  EXPECT_EQ(sum->payload, encode(Data::make(std::int64_t{42})));
  EXPECT_FALSE((*sums)->try_take());
}

TEST_F(Ros2Dds, LegacyClientSendsItsFieldsAndReadsTheReplyFields) {
  const std::string service = "/" + tag_ + "/legacy";
  const std::string sum_topic = "/" + tag_ + "/legacy_sum";
  const std::string document = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],
 "inputs":[{"id":"hz","label":"Hz","valueType":"float","value":0.001}],
 "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"call","type":"ros2/service/client","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"s","label":"Service","valueType":"string","value":")" +
                               service + R"("},
           {"id":"q","label":"QoS","valueType":"ros2_qos","value":)" +
                               qos_json(true) + R"(},
           {"id":"a","label":"a","valueType":"i64","value":5},
           {"id":"b","label":"b","valueType":"string","value":"five"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"},
            {"id":"ok","label":"ok","valueType":"boolean"},
            {"id":"sum","label":"sum","valueType":"i64"}]}},
{"NodeAdd":{"id":"pub","type":"ros2/topic/publish/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"t","label":"Topic","valueType":"ros2_topic","value":")" +
                               sum_topic + R"("},
           {"id":"m","label":"Message","valueType":"i64"}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"timer","sourceHandle":"exec","target":"call","targetHandle":"f"}},
{"ConnectionAdd":{"source":"call","sourceHandle":"n","target":"pub","targetHandle":"f"}},
{"ConnectionAdd":{"source":"call","sourceHandle":"sum","target":"pub","targetHandle":"m"}}]})";
  // Whatever it calls, the legacy client names the service type vastrel/srv/service.
  auto requests = dds::Reader::create(test_participant(), dds::ros_request_topic_name(service),
                                      "vastrel::srv::dds_::service_Request_", server_qos());
  auto replies = dds::Writer::create(test_participant(), dds::ros_reply_topic_name(service),
                                     "vastrel::srv::dds_::service_Response_", server_qos());
  auto sums = dds::Reader::create(test_participant(), dds::ros_topic_name(sum_topic),
                                  "std_msgs::msg::dds_::Int64_", server_qos());
  ASSERT_TRUE(requests && replies && sums);
  std::unique_ptr<Agent> agent = create_agent(document);
  ASSERT_TRUE(agent);
  // Discovery matches the two directions apart: a reply written before the client's reply
  // reader is matched reaches nobody.
  ASSERT_TRUE(tick_until(*agent, [&] { return (*replies)->matched_readers() == 1; }));
  std::optional<dds::ReceivedSample> request;
  ASSERT_TRUE(tick_until(*agent, [&] { return (request = (*requests)->try_take()).has_value(); }))
      << "no request arrived";
  // The user-defined inputs in order, as the members of one structure.
  CdrWriter expected;
  expected.write(std::int64_t{5});
  expected.write_string("five");
  EXPECT_EQ(request->payload, expected.bytes());

  CdrWriter reply;
  reply.write_bool(true);
  reply.write(std::int64_t{10});
  ASSERT_TRUE((*replies)->write(reply.bytes(), request->identity));
  std::optional<dds::ReceivedSample> sum;
  ASSERT_TRUE(tick_until(*agent, [&] { return (sum = (*sums)->try_take()).has_value(); }));
  EXPECT_EQ(sum->payload, encode(Data::make(std::int64_t{10})));
}

TEST_F(Ros2Dds, MalformedSamplesAreDroppedAndTheNextOneRuns) {
  const std::string in = "/" + tag_ + "/raw_in";
  const std::string out = "/" + tag_ + "/raw_out";
  std::optional<StringEcho> bus = string_echo(in, out);
  ASSERT_TRUE(bus);
  // A length past the end, a string without its zero, an unknown representation.
  const Bytes bad[] = {{0x00, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 'a', 0},
                       {0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b'},
                       {0x00, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0}};
  for (const Bytes& payload : bad) ASSERT_TRUE(bus->writer->write(payload));
  ASSERT_TRUE(bus->writer->write(encode(Data::make(std::string("good")))));
  // Each bad sample is a failure of the subscriber node; the agent reports a tick's first.
  std::vector<std::string> errors;
  std::optional<dds::ReceivedSample> got;
  ASSERT_TRUE(tick_until(
      *bus->agent, [&] { return (got = bus->echo->try_take()).has_value(); }, &errors));
  EXPECT_EQ(got->payload, encode(Data::make(std::string("good"))));
  tick_until(
      *bus->agent, [&] { return sim_ms_ % 500 == 0; }, &errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "CDR string length exceeds the data");
  EXPECT_FALSE(bus->echo->try_take());
}

TEST_F(Ros2Dds, OverlappingCallsEachGetTheirOwnReply) {
  const std::string service = "/" + tag_ + "/overlap";
  auto requests =
      dds::Reader::create(test_participant(), dds::ros_request_topic_name(service),
                          dds::ros_request_type_name("vsr_test", "AddTwo"), server_qos());
  auto replies =
      dds::Writer::create(test_participant(), dds::ros_reply_topic_name(service),
                          dds::ros_response_type_name("vsr_test", "AddTwo"), server_qos());
  ASSERT_TRUE(requests && replies);
  auto client = dds::Participant::create(*ros2_domain_id(), "/test/client");
  ASSERT_TRUE(client);
  auto requester = Requester::create(
      *client, dds::ros_request_topic_name(service),
      dds::ros_request_type_name("vsr_test", "AddTwo"), dds::ros_reply_topic_name(service),
      dds::ros_response_type_name("vsr_test", "AddTwo"), server_qos());
  ASSERT_TRUE(requester) << requester.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (((*replies)->matched_readers() == 0 || (*requester)->matched_servers() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }

  auto first = Requester::send(*requester, encode(Data::make(std::int64_t{1})));
  auto second = Requester::send(*requester, encode(Data::make(std::int64_t{2})));
  ASSERT_TRUE(first && second);
  std::vector<dds::ReceivedSample> got;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto request = (*requests)->try_take()) {
      got.push_back(std::move(*request));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  // Answered in reverse order, each reply echoing its request, after one for nobody.
  dds::SampleIdentity nobody = got[0].identity;
  nobody.sequence += 1000;
  ASSERT_TRUE((*replies)->write(encode(Data::make(std::int64_t{-1})), nobody));
  ASSERT_TRUE((*replies)->write(got[1].payload, got[1].identity));
  ASSERT_TRUE((*replies)->write(got[0].payload, got[0].identity));

  std::optional<Bytes> first_reply, second_reply;
  const async::Waker waker = async::noop_waker();
  async::Context cx(waker);
  while ((!first_reply || !second_reply) && std::chrono::steady_clock::now() < deadline) {
    if (!second_reply) second_reply = second->poll_reply(cx);
    if (!first_reply) first_reply = first->poll_reply(cx);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(first_reply && second_reply);
  EXPECT_EQ(*first_reply, encode(Data::make(std::int64_t{1})));
  EXPECT_EQ(*second_reply, encode(Data::make(std::int64_t{2})));
}

TEST_F(Ros2Dds, PendingCallHoldsUpNothingAndGoesWithTheAgent) {
  // Nobody serves this service; a subscriber of the same agent keeps working meanwhile.
  const std::string service = "/" + tag_ + "/nobody";
  const std::string in = "/" + tag_ + "/busy_in";
  const std::string out = "/" + tag_ + "/busy_out";
  std::string document = service_graph(service, "/" + tag_ + "/never");
  std::string echo = echo_graph(in, out, "string", std::nullopt);
  for (const std::string id : {"sub", "pub"}) {
    const std::string quoted = "\"" + id + "\"";
    for (std::size_t at = echo.find(quoted); at != std::string::npos;
         at = echo.find(quoted, at + 1)) {
      echo.replace(at, quoted.size(), "\"echo_" + id + "\"");
    }
  }
  // Both graphs in one: the echo graph's operations after the service graph's.
  document.erase(document.size() - 2);
  document += "," + echo.substr(echo.find('[') + 1);
  std::unique_ptr<Agent> agent = create_agent(document);
  ASSERT_TRUE(agent);
  auto requests =
      dds::Reader::create(test_participant(), dds::ros_request_topic_name(service),
                          dds::ros_request_type_name("vsr_test", "AddTwo"), server_qos());
  ASSERT_TRUE(requests);
  auto writer = dds::Writer::create(test_participant(), dds::ros_topic_name(in),
                                    "std_msgs::msg::dds_::String_", std::nullopt);
  auto echoed = dds::Reader::create(test_participant(), dds::ros_topic_name(out),
                                    "std_msgs::msg::dds_::String_", std::nullopt);
  ASSERT_TRUE(writer && echoed);
  ASSERT_TRUE(tick_until(*agent, [&] { return (*requests)->try_take().has_value(); }))
      << "the call never went out";
  ASSERT_TRUE(tick_until(*agent, [&] { return (*writer)->matched_readers() == 1; }));
  std::optional<dds::ReceivedSample> got;
  ASSERT_TRUE(tick_until(*agent, [&] {
    (void)(*writer)->write(encode(Data::make(std::string("still here"))));
    return (got = (*echoed)->try_take()).has_value();
  })) << "the agent stopped working while its call was pending";
  EXPECT_EQ(got->payload, encode(Data::make(std::string("still here"))));
  // The pending call goes with the agent.
  agent.reset();
  SUCCEED();
}

// What ROS 2 tools list: each agent's node is announced on ros_discovery_info with gids that
// are the GUIDs another vendor discovers for its readers and writers, and leaves the list
// when its agent goes.
TEST_F(Ros2Dds, AgentNodesAreAnnouncedWithTheirEndpoints) {
  START_PEER(graph, "graph", "60");
  ASSERT_EQ(graph->read_line(20s), "ready");
  std::vector<Agent*> running;
  auto tick = [&] {
    for (Agent* agent : running) {
      auto ticked = agent->execute_tick(ms(sim_ms_), ms(100));
      EXPECT_TRUE(ticked) << ticked.error().message;
    }
    sim_ms_ += 100;
  };
  const std::string process = fmt::format("p{}", getpid());

  const std::string in = "/" + tag_ + "/listed_in";
  const std::string out = "/" + tag_ + "/listed_out";
  std::unique_ptr<Agent> echo = create_agent(echo_graph(in, out, "string", qos_json(true)), 7);
  ASSERT_TRUE(echo);
  running.push_back(echo.get());
  const std::string echo_node =
      fmt::format("/n7/{} readers=[rt{}] writers=[rt{}]", process, in, out);
  std::string expected = "nodes " + echo_node;
  ASSERT_EQ(await_line(*graph, expected, tick), expected);

  // A service client's request writer and reply reader belong to its node too.
  const std::string service = "/" + tag_ + "/listed_service";
  const std::string sum = "/" + tag_ + "/listed_sum";
  std::unique_ptr<Agent> client = create_agent(service_graph(service, sum), 8);
  ASSERT_TRUE(client);
  running.push_back(client.get());
  const std::string client_node = fmt::format(
      "/n8/{} readers=[rr{}Reply] writers=[rq{}Request,rt{}]", process, service, service, sum);
  expected = "nodes " + echo_node + " | " + client_node;
  ASSERT_EQ(await_line(*graph, expected, tick), expected);

  running.erase(running.begin());
  echo.reset();
  expected = "nodes " + client_node;
  ASSERT_EQ(await_line(*graph, expected, tick), expected);
  running.clear();
  client.reset();
  expected = "nodes -";
  ASSERT_EQ(await_line(*graph, expected, tick), expected);
}

// A process makes and drops many nodes over its life: the nodes it makes later still find
// each other by unicast, however many came and went before them.
TEST_F(Ros2Dds, NodesMadeAfterManyOthersWentStillFindEachOther) {
  const std::string in = "/" + tag_ + "/later_in";
  const std::string out = "/" + tag_ + "/later_out";
  for (std::int64_t id = 20; id < 26; ++id) {
    std::unique_ptr<Agent> gone = create_agent(echo_graph(in, out, "string", qos_json(true)), id);
    ASSERT_TRUE(gone);
    auto ticked = gone->execute_tick(ms(sim_ms_), ms(100));
    ASSERT_TRUE(ticked) << ticked.error().message;
    (void)test_participant();
    participant_.reset();
  }
  std::optional<StringEcho> bus = string_echo(in, out);
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->writer->write(encode(Data::make(std::string("later")))));
  std::optional<dds::ReceivedSample> got;
  ASSERT_TRUE(tick_until(*bus->agent, [&] { return (got = bus->echo->try_take()).has_value(); }));
  EXPECT_EQ(got->payload, encode(Data::make(std::string("later"))));
}

// A participant made where an earlier one was is still another participant to its peers:
// no two participants of a process ever have the same GUID, and all of them say they are of
// this process.
TEST_F(Ros2Dds, ParticipantsNeverShareAGuid) {
  auto kept = dds::Participant::create(*ros2_domain_id(), "/test/kept");
  ASSERT_TRUE(kept) << kept.error().message;
  std::vector<dds::Guid> seen{(*kept)->guid()};
  for (int i = 0; i < 4; ++i) {
    auto made = dds::Participant::create(*ros2_domain_id(), "/test/again");
    ASSERT_TRUE(made) << made.error().message;
    seen.push_back((*made)->guid());
  }
  for (const dds::Guid& guid : seen) {
    EXPECT_TRUE(std::equal(guid.begin(), guid.begin() + 8, seen.front().begin()))
        << "vendor, host and process differ";
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// On the highest domain only a few participant numbers have ports below 65536; making and
// dropping nodes there again and again neither fails nor ends the process.
TEST_F(Ros2Dds, NodesComeAndGoOnTheHighestDomain) {
  for (int i = 0; i < 80; ++i) {
    auto made = dds::Participant::create(232, "/test/high");
    ASSERT_TRUE(made) << i << ": " << made.error().message;
  }
}

// ---- one ROS 2 node per agent executor, built the way the graph builder builds nodes ----

class Ros2NodePerAgent : public Ros2Dds {
 protected:
  static constexpr std::uint64_t kKey = 3;                      // slot 3, generation 0
  static constexpr std::uint64_t kOtherKey = (1ull << 32) | 4;  // slot 4, generation 1

  Ros2NodePerAgent() {
    er::ResourceSet resources;
    ExecutorTasks tasks;
    tasks.entries[kKey];
    tasks.entries[kOtherKey];
    resources.insert_typed(ExecutorTasks::kResourceKey, std::move(tasks));
    resources_ = resources;
  }

  Result<er::NodeInstance> build(std::uint64_t key, std::string_view id,
                                 std::vector<er::BuildInputPin> inputs) {
    er::GraphBuildContext context;
    context.registry_handle = registry_;
    context.resources = resources_;
    context.channel_key = key;
    context.name = "node";
    context.inputs = std::move(inputs);
    context.finish_setup();
    const er::NodeDef* def = [&] {
      auto guard = registry_.read();
      return guard->get().get_node_type(id);
    }();
    EXPECT_NE(def, nullptr) << id;
    return def->build(context);
  }

  Result<er::NodeInstance> publisher(std::uint64_t key, const std::string& topic,
                                     std::string_view message = "boolean") {
    auto guard = registry_.read();
    const er::PinDataType topic_type = *guard->get().get_type_id("ros2_topic");
    const er::PinDataType message_type = *guard->get().get_type_id(message);
    std::vector<er::BuildInputPin> inputs;
    inputs.push_back({"Topic", topic_type, Data::make(er::connector::RosTopic{topic})});
    inputs.push_back({"Message", message_type, Data{}});
    return build(key, "ros2/topic/publish/2", std::move(inputs));
  }

  std::map<std::uint64_t, Ros2NodeHandle> nodes() {
    std::map<std::uint64_t, Ros2NodeHandle> out;
    if (auto table = resources_.read_typed<Ros2Nodes>(Ros2Nodes::kResourceKey)) {
      for (const auto& [key, node] : (*table)->nodes) out.emplace(key, node);
    }
    return out;
  }
  std::size_t tasks(std::uint64_t key) {
    auto table = resources_.read_typed<ExecutorTasks>(ExecutorTasks::kResourceKey);
    return (*table)->entries.at(key).size();
  }

  er::ResourceSet resources_;
};

TEST_F(Ros2NodePerAgent, OneNodePerExecutorSharedByItsEndpoints) {
  const std::string topic = "/" + tag_ + "/flag";
  // Each publisher keeps its own writer as long as its node instance lives.
  std::vector<er::NodeInstance> built;
  for (int i = 0; i < 2; ++i) {
    auto made = publisher(kKey, topic);
    ASSERT_TRUE(made) << made.error().message;
    built.push_back(std::move(*made));
  }
  ASSERT_EQ(nodes().size(), 1u);
  EXPECT_EQ(tasks(kKey), 1u) << "one spin task for the executor's node";
  const Ros2NodeHandle first = nodes().begin()->second;
  // Without the agent's connector the namespace is "unknown"; the name is the process's.
  EXPECT_EQ(debug_ros2_node(*first), fmt::format("Ros2Node(\"/unknown/p{}\")", getpid()));

  // Another executor of the same graph state gets a node of its own, named alike.
  auto made = publisher(kOtherKey, topic);
  ASSERT_TRUE(made) << made.error().message;
  built.push_back(std::move(*made));
  auto all = nodes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(tasks(kOtherKey), 1u);
  const Ros2NodeHandle second = all.at(entry_node_key(kOtherKey));
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first->participant.get(), second->participant.get());
  EXPECT_EQ(first->fully_qualified_name(), second->fully_qualified_name());

  // A boolean message goes out as std_msgs/msg/Bool.
  auto reader = dds::Reader::create(test_participant(), dds::ros_topic_name(topic),
                                    "std_msgs::msg::dds_::Bool_", std::nullopt);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*reader)->matched_writers() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ((*reader)->matched_writers(), 3u);
}

// The node is announced again whenever it gains or loses an endpoint.
TEST_F(Ros2NodePerAgent, NodeIsAnnouncedAgainAsItsEndpointsComeAndGo) {
  START_PEER(graph, "graph", "60");
  ASSERT_EQ(graph->read_line(20s), "ready");
  const std::string node = fmt::format("/unknown/p{}", getpid());
  const std::string a = "/" + tag_ + "/first";
  const std::string b = "/" + tag_ + "/second";
  auto first = publisher(kKey, a);
  ASSERT_TRUE(first) << first.error().message;
  std::string expected = fmt::format("nodes {} readers=[] writers=[rt{}]", node, a);
  ASSERT_EQ(await_line(*graph, expected, [] {}), expected);
  auto second = publisher(kKey, b);
  ASSERT_TRUE(second) << second.error().message;
  expected = fmt::format("nodes {} readers=[] writers=[rt{},rt{}]", node, a, b);
  ASSERT_EQ(await_line(*graph, expected, [] {}), expected);
  first = std::unexpected(exec_graph_toolbox::Error{"dropped"});
  expected = fmt::format("nodes {} readers=[] writers=[rt{}]", node, b);
  ASSERT_EQ(await_line(*graph, expected, [] {}), expected);
}

TEST_F(Ros2NodePerAgent, NamesAreCheckedBeforeAnyEndpointIsMade) {
  struct Case {
    std::string topic;
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/with space", "boolean", "invalid ROS2 topic name `/with space`: "},
      {"/a//b", "boolean", "invalid ROS2 topic name `/a//b`: "},
      {"/{unknown}/x", "boolean", "invalid ROS2 topic name `/{unknown}/x`: unknown substitution"},
      {"/ok", "u128", "type u128 is not a ROS2 message"},
  };
  for (const Case& c : cases) {
    auto built = publisher(kKey, c.topic, c.message);
    ASSERT_FALSE(built) << c.topic;
    EXPECT_TRUE(built.error().message.starts_with(c.error)) << built.error().message;
  }
  // A type name that ROS 2 refuses never reaches the DDS stack.
  {
    auto guard = registry_.write();
    guard->get().insert_impl(*guard->get().get_type_id("u128"),
                             er::Ros2TypeImpl{"Bad-Pkg/msg/Wide"});
  }
  auto built = publisher(kKey, "/ok", "u128");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "invalid ROS2 type name `Bad-Pkg/msg/Wide`: package name must start with a "
            "lower-case letter");
}

TEST_F(Ros2NodePerAgent, NamesResolveAgainstTheNode) {
  Ros2Node node;
  node.namespace_name = "/agent_7";
  node.name = "p42";
  const std::pair<std::string, std::string> cases[] = {
      {"chatter", "/agent_7/chatter"},     {"/chatter", "/chatter"},
      {"~/status", "/agent_7/p42/status"}, {"{node}/x", "/agent_7/p42/x"},
      {"/{ns}/y", "/agent_7/y"},
  };
  for (const auto& [name, resolved] : cases) {
    auto got = resolve_ros2_name(node, name);
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    EXPECT_EQ(*got, resolved);
  }
}

TEST_F(Ros2NodePerAgent, DomainComesFromRosDomainId) {
  const std::string kept = std::getenv("ROS_DOMAIN_ID");
  for (const char* bad : {"abc", "233", "-1", "7x"}) {
    setenv("ROS_DOMAIN_ID", bad, 1);
    auto domain = ros2_domain_id();
    ASSERT_FALSE(domain) << bad;
    EXPECT_EQ(domain.error().message,
              fmt::format("invalid ROS_DOMAIN_ID `{}`: expected a number from 0 to 232", bad));
    // No node is made on a domain that does not exist.
    auto built = publisher(kKey, "/" + tag_ + "/x");
    ASSERT_FALSE(built);
    EXPECT_TRUE(nodes().empty());
  }
  setenv("ROS_DOMAIN_ID", kept.c_str(), 1);
  EXPECT_EQ(*ros2_domain_id(), static_cast<std::uint32_t>(std::stoi(kept)));
  unsetenv("ROS_DOMAIN_ID");
  EXPECT_EQ(*ros2_domain_id(), 0u);
  setenv("ROS_DOMAIN_ID", kept.c_str(), 1);
}

}  // namespace
}  // namespace exec_graph_connector::ros2
