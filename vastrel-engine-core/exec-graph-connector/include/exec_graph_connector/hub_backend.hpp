#pragma once
// The back end of a hub project: the live link (a Centrifugo protocol client) over which
// commands arrive for the agents and their telemetry, telemetry announcements and debug
// messages leave. Every channel ends with "#" and the project number.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec_graph_connector/centrifugo.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_runner/async/coro.hpp"

namespace exec_graph_connector {

// "http://" becomes "ws://", "https://" becomes "wss://", then "/connection/websocket".
std::string live_link_address(std::string_view hub_address);

class HubBackend final : public ConnectorBackend {
 public:
  // Connects the live link and waits for the first outcome; a failure is only logged
  // ("failed to connect to centrifuge") and the client keeps trying. (No default
  // arguments on coroutines: g++ 12 destroys such temporaries twice.)
  static exec_graph_runner::async::Async<std::unique_ptr<HubBackend>> connect(
      std::string hub_address, std::string token, std::uint64_t project_id,
      centrifugo::ClientConfig config);
  ~HubBackend() override;

  Result<void> register_command(std::int64_t agent_id, std::string name, SharedRegistry registry,
                                PinDataType payload_type,
                                std::unique_ptr<CommandHandler> handler) override;
  Result<void> register_telemetry(std::int64_t agent_id, ScalarDataTypeId type,
                                  std::string type_name) override;
  Result<void> send_telemetry(std::uint64_t timestamp_us, std::int64_t agent_id,
                              ScalarDataTypeId type, Json value) override;
  Result<void> send_debug_message(std::int64_t agent_id, std::uint64_t timestamp_us,
                                  std::string text, StackTrace source, bool error) override;
  Result<void> accept_agent_list(std::vector<std::int64_t>) override { return {}; }
  void disconnect() override;
  void reconnect() override;
  void agent_connected(std::int64_t) override {}
  void agent_disconnected(std::int64_t agent_id) override;
  void announce_telemetry_types(std::int64_t agent_id) override;

  std::uint64_t project_id() const { return project_id_; }
  // The agent's 12-character telemetry identifier, once it registered a type.
  std::optional<std::string> telemetry_id(std::int64_t agent_id) const;

  struct CommandTable;

 private:
  struct TelemetryType {
    std::string name;
    std::shared_ptr<const std::string> channel;
    std::uint64_t count = 0;
  };
  struct AgentTelemetry {
    std::string id;
    std::optional<std::chrono::steady_clock::time_point> last_info;
    std::map<ScalarDataTypeId, TelemetryType> types;
  };

  HubBackend(std::shared_ptr<centrifugo::Client> client, std::uint64_t project_id,
             std::uint64_t seed);
  std::string draw_telemetry_id();

  std::shared_ptr<centrifugo::Client> client_;
  std::shared_ptr<CommandTable> commands_;
  std::uint64_t project_id_;
  std::mutex rng_mu_;
  std::uint64_t rng_;
  mutable std::mutex records_mu_;
  std::unordered_map<std::int64_t, AgentTelemetry> agent_records_;
};

// Opens a hub project and builds its connector with a live link on `runtime`; only the
// opening can fail. Must run on `runtime`.
exec_graph_runner::async::Async<Result<SharedConnector>> connect_hub_project(
    HubReference reference, exec_graph_runner::async::Handle runtime);

// The text of one wyrand-drawn telemetry identifier from `state` (advanced).
std::string draw_telemetry_id(std::uint64_t& state);

}  // namespace exec_graph_connector
