#pragma once
// What the MAVLink bridge's tests share: a registry with the fixture dialect, sample field
// values, frames for the wire, a stand-in peer socket, and a harness that runs sockets and
// receiving nodes' tasks on an asynchronous runtime without an agent.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_graph_connector/mavlink/nodes.hpp"
#include "exec_graph_connector/mavlink/udp.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "mavlink_fixture_dialect.hpp"

namespace exec_graph_connector::mavlink::test_support {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::Json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using exec_graph_runner::connector::MavlinkHeader;

inline SharedRegistry fixture_registry(
    std::map<std::string, fixture::Registered>* messages = nullptr) {
  auto registry = er::catalogue::default_shared_registry();
  EXPECT_TRUE(registry.has_value());
  register_mavlink_types_and_nodes(*registry);
  auto guard = registry->write();
  auto registered = fixture::register_messages(guard->get());
  if (messages != nullptr) *messages = std::move(registered);
  return *registry;
}

// Field values touching every width's extremes; char arrays shorter and exactly as long as
// their field.
inline Json sample(std::string_view name) {
  static const std::map<std::string, Json, std::less<>> kSamples = {
      {"HEARTBEAT", Json::parse(R"({"type":2,"autopilot":3,"base_mode":81,
        "custom_mode":4294967295,"system_status":4,"mavlink_version":3})")},
      {"SYS_STATUS", Json::parse(R"({"onboard_control_sensors_present":1,
        "onboard_control_sensors_enabled":2,"onboard_control_sensors_health":4294967295,
        "load":500,"voltage_battery":12600,"current_battery":-32768,"battery_remaining":-128,
        "drop_rate_comm":0,"errors_comm":65535,"errors_count1":1,"errors_count2":2,
        "errors_count3":3,"errors_count4":4,"onboard_control_sensors_present_extended":7,
        "onboard_control_sensors_enabled_extended":0,
        "onboard_control_sensors_health_extended":0})")},
      {"PARAM_VALUE", Json::parse(R"({"param_id":"SYSID_THISMAV_16",
        "param_value":-1.5,"param_type":9,"param_count":700,"param_index":65535})")},
      {"GPS_RAW_INT", Json::parse(R"({"time_usec":"18446744073709551615","fix_type":3,
        "lat":-2147483648,"lon":2147483647,"alt":123456,"eph":1,"epv":2,"vel":3,"cog":35999,
        "satellites_visible":12,"alt_ellipsoid":-5,"h_acc":6,"v_acc":7,"vel_acc":8,
        "hdg_acc":9,"yaw":36000})")},
      {"GPS_STATUS", Json::parse(R"({"satellites_visible":2,
        "satellite_prn":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,255],
        "satellite_used":[1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],
        "satellite_elevation":[90,45,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],
        "satellite_azimuth":[0,128,255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],
        "satellite_snr":[40,41,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})")},
      {"ATTITUDE", Json::parse(R"({"time_boot_ms":1000,"roll":0.5,"pitch":-0.25,
        "yaw":3.140625,"rollspeed":0,"pitchspeed":1e-3,"yawspeed":-1e30})")},
      {"HIL_ACTUATOR_CONTROLS", Json::parse(R"({"time_usec":"1234567890123",
        "controls":[1,-1,0.5,0,0,0,0,0,0,0,0,0,0,0,0,0.25],"mode":129,"flags":"1"})")},
      {"TIMESYNC", Json::parse(R"({"tc1":"-9223372036854775808","ts1":"9223372036854775807",
        "target_system":1,"target_component":1})")},
      {"STATUSTEXT", Json::parse(R"({"severity":6,"text":"Hello from the fixture","id":0,
        "chunk_seq":0})")},
      {"FIXTURE_WIDE", Json::parse(R"({"value":-2.718281828459045,"small":[-128,0,127],
        "medium":[-32768,32767],"big":"9007199254740993","tag":"abcd","later":1e-300})")},
  };
  return kSamples.find(name)->second;
}

inline Bytes wire_of(const MavlinkFrame& frame) {
  Bytes out;
  write_mavlink_frame(frame, out);
  return out;
}

inline MavlinkFrame heartbeat_frame(std::uint8_t sequence,
                                    MavlinkVersion version = MavlinkVersion::V2) {
  MavlinkFrame frame;
  frame.header.version = version;
  frame.header.payload_length = 9;
  frame.header.sequence = sequence;
  frame.header.system_id = 1;
  frame.header.component_id = 1;
  frame.header.message_id = 0;
  frame.payload = make_mavlink_payload(0, Bytes{0, 0, 0, 0, 6, 8, 0, 4, 3}, version);
  frame.checksum = mavlink_frame_checksum(frame, 50);
  return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class MavlinkUdp : public ::testing::Test {
 protected:
  MavlinkUdp()
      : registry_(fixture_registry(&messages_)),
        runtime_(async::Runtime::multi_thread(2)),
        events_(async::mpsc::channel<NodeEvent>(1024)) {}

  ~MavlinkUdp() override {
    for (auto& task : tasks_) task.abort();
    runtime_.shutdown();
  }

  TaskSink task_sink() {
    return [this](async::BoxFuture<Result<void>> task) -> Result<void> {
      tasks_.push_back(runtime_.spawn(std::move(task)));
      return {};
    };
  }

  // Delivers events to the test, first waiting for `gate` when one is given.
  NodeEventSink event_sink(std::shared_ptr<std::atomic<bool>> gate = nullptr) {
    auto tx = events_.first;
    return [tx, gate](NodeEvent event) -> async::BoxFuture<Result<void>> {
      return deliver(tx, gate, std::move(event));
    };
  }
  static async::Async<Result<void>> deliver(async::mpsc::Sender<NodeEvent> tx,
                                            std::shared_ptr<std::atomic<bool>> gate,
                                            NodeEvent event) {
    while (gate && !gate->load()) {
      async::Sleep pause = async::sleep(2ms);
      co_await pause;
    }
    auto sending = tx.send(std::move(event));
    auto sent = co_await sending;
    if (!sent) co_return tb::fail("channel closed");
    co_return Result<void>{};
  }

  std::optional<NodeEvent> next_event(std::chrono::milliseconds wait = 3000ms) {
    auto got = runtime_.block_on(async::timeout(wait, events_.second.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  UdpSocketEntry socket(std::string_view local) {
    auto entry = udp_socket_for(resources_, local, task_sink());
    EXPECT_TRUE(entry) << entry.error().message;
    return *entry;
  }

  void start_forward(const UdpSocketEntry& entry, er::NodeKey node, std::string remote,
                     std::optional<std::string> message, NodeEventSink sink) {
    auto fan_out = entry.receiver_channel.lock();
    ASSERT_TRUE(fan_out);
    std::optional<MavlinkMessageDef> def;
    if (message) def = messages_.at(*message).def;
    tasks_.push_back(runtime_.spawn(
        mavlink_recv_forward(RecvForward{node, std::move(remote), std::move(def), registry_},
                             fan_out->subscribe(), std::move(sink))));
  }

  std::map<std::string, fixture::Registered> messages_;  // filled by the registry's set-up
  SharedRegistry registry_;
  er::ResourceSet resources_;
  async::Runtime runtime_;
  std::pair<async::mpsc::Sender<NodeEvent>, async::mpsc::Receiver<NodeEvent>> events_;
  std::vector<async::JoinHandle<Result<void>>> tasks_;
  boost::asio::io_context io_;
};

// A plain socket standing in for a peer.
struct Peer {
  explicit Peer(boost::asio::io_context& io)
      : socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  void send(const Bytes& datagram, std::uint16_t port) {
    socket.send_to(
        boost::asio::buffer(datagram),
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // One datagram, or nothing within `wait`.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = 3000ms) {
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Bytes buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      boost::asio::ip::udp::endpoint from;
      std::size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (!ec) return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  }
  boost::asio::ip::udp::socket socket;
};

inline const std::vector<er::Data>& outputs_of(const NodeEvent& event) {
  return std::get<std::vector<er::Data>>(event.content);
}

}  // namespace exec_graph_connector::mavlink::test_support
