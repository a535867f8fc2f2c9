#pragma once
// The connector of one project: the opened project, the runtime it was created on, the
// back end that talks to the hub (or, for a local project, accepts everything and does
// nothing), the set of registered agents, the in-process network channels over which agents
// message each other, and the user-action callbacks.
//
// Shared by the host's handle, every agent and node tasks. One lock guards the three
// tables, held only for the table operation; no back-end call runs under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_runner/async/broadcast.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_connector {

namespace async = exec_graph_runner::async;
using exec_graph_runner::Data;
using exec_graph_runner::Json;
using exec_graph_runner::PinDataType;
using exec_graph_runner::ScalarDataTypeId;
using exec_graph_runner::SharedRegistry;
using exec_graph_toolbox::Error;
using exec_graph_toolbox::StackTrace;

// A hub command's handler: called with the decoded payload; released (its host's free
// callback runs) when its owner drops it.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual Result<void> call(const Data& payload) = 0;
};

// What the connector asks of the hub (or of nothing, for a local project).
class ConnectorBackend {
 public:
  virtual ~ConnectorBackend() = default;
  virtual Result<void> register_command(std::int64_t agent_id, std::string name,
                                        SharedRegistry registry, PinDataType payload_type,
                                        std::unique_ptr<CommandHandler> handler) = 0;
  virtual Result<void> register_telemetry(std::int64_t agent_id, ScalarDataTypeId type,
                                          std::string type_name) = 0;
  virtual Result<void> send_telemetry(std::uint64_t timestamp_us, std::int64_t agent_id,
                                      ScalarDataTypeId type, Json value) = 0;
  // False for a back end that drops every telemetry value: an agent then does not serialise
  // the values it is handed.
  virtual bool sends_telemetry() const { return true; }
  virtual Result<void> send_debug_message(std::int64_t agent_id, std::uint64_t timestamp_us,
                                          std::string text, StackTrace source, bool error) = 0;
  virtual Result<void> accept_agent_list(std::vector<std::int64_t> agents) = 0;
  virtual void disconnect() = 0;
  virtual void reconnect() = 0;
  virtual void agent_connected(std::int64_t agent_id) = 0;
  virtual void agent_disconnected(std::int64_t agent_id) = 0;
  virtual void announce_telemetry_types(std::int64_t agent_id) = 0;
};

// The back end of a project without hub: accepts every operation and sends nothing.
class LocalBackend final : public ConnectorBackend {
 public:
  Result<void> register_command(std::int64_t, std::string, SharedRegistry, PinDataType,
                                std::unique_ptr<CommandHandler>) override {
    return {};
  }
  Result<void> register_telemetry(std::int64_t, ScalarDataTypeId, std::string) override {
    return {};
  }
  Result<void> send_telemetry(std::uint64_t, std::int64_t, ScalarDataTypeId, Json) override {
    return {};
  }
  bool sends_telemetry() const override { return false; }
  Result<void> send_debug_message(std::int64_t, std::uint64_t, std::string, StackTrace,
                                  bool) override {
    return {};
  }
  Result<void> accept_agent_list(std::vector<std::int64_t>) override { return {}; }
  void disconnect() override {}
  void reconnect() override {}
  void agent_connected(std::int64_t) override {}
  void agent_disconnected(std::int64_t) override {}
  void announce_telemetry_types(std::int64_t) override {}
};

// One agent-to-agent message as receivers see it; shared, never copied per receiver.
struct NetworkMessage {
  std::optional<std::int64_t> recipient;
  std::vector<Json> data;
  std::int64_t sender = 0;
};
using SharedNetworkMessage = std::shared_ptr<const NetworkMessage>;
inline constexpr std::size_t kNetworkChannelCapacity = 64;

class Connector {
 public:
  Connector(async::Handle runtime, ProjectInfo project, std::unique_ptr<ConnectorBackend> backend);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const async::Handle& runtime_handle() const { return runtime_; }
  const ProjectInfo& project() const { return project_; }
  ConnectorBackend& backend() const { return *backend_; }

  // True when the identifier was new.
  bool register_agent(std::int64_t agent_id);
  void unregister_agent(std::int64_t agent_id);
  bool has_agent(std::int64_t agent_id) const;
  void disconnect() { backend_->disconnect(); }
  void reconnect() { backend_->reconnect(); }
  // A receiver of the messages published on the channel from now on.
  async::broadcast::Receiver<SharedNetworkMessage> subscribe_channel(
      const nodes::ChannelId& channel, std::int64_t agent_id);
  // Delivers to the channel's current receivers; dropped when nobody ever subscribed.
  void publish(nodes::OutgoingNetworkMessage message, std::int64_t sender);
  void register_action(std::string name, std::function<void()> callback);
  // Marks a change on every registration of the action; false when it has none.
  bool signal_action(const std::string& name);
  Result<void> send_debug_message(std::int64_t agent_id, std::uint64_t timestamp_us,
                                  std::string text, StackTrace source, bool error) {
    return backend_->send_debug_message(agent_id, timestamp_us, std::move(text), std::move(source),
                                        error);
  }
  void announce_telemetry_types(std::int64_t agent_id) {
    backend_->announce_telemetry_types(agent_id);
  }

 private:
  async::Handle runtime_;
  ProjectInfo project_;
  std::unique_ptr<ConnectorBackend> backend_;
  mutable std::mutex mu_;
  std::set<std::int64_t> agents_;
  std::map<nodes::ChannelId, async::broadcast::Sender<SharedNetworkMessage>> channels_;
  std::map<std::string, std::vector<std::function<void()>>> actions_;
};

using SharedConnector = std::shared_ptr<Connector>;

// Opens the project the reference names and builds its connector on `runtime`; a failure
// is logged ("project failed to load: ...") and returned. Must be awaited on `runtime`.
async::BoxFuture<Result<SharedConnector>> connect(std::string reference, async::Handle runtime);

// Graph-state resource: the agent's connector and identifier.
struct ConnectorResource {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x23, 0x21, 0x15, 0xae, 0x19, 0x12,
                                                               0x4f, 0x00, 0x93, 0x3d, 0x19, 0x61,
                                                               0xf4, 0xfc, 0xfd, 0x57};
  SharedConnector connector;
  std::int64_t agent_id = 0;
  std::string graph_id;  // the agent's main graph, named when the agent is stopped
  // How the agent's log lines name it, given by the host that knows what it drives (for
  // example its vehicle); empty: by its identifier and graph.
  std::string log_name;
};

}  // namespace exec_graph_connector
