#pragma once
// Vehicle agents: each vehicle spawned with an agent graph gets its own engine agent, built on
// the task pool and ticked once per physics step with the simulated time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/vastrel/agent/nodes/agent_vehicle.hpp"
#include "engine/vastrel/agent/nodes/camera.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "framework/framework.hpp"
#include "vastrel_engine/engine.hpp"
#include "vehicles/drone/acceleration.hpp"

namespace vastrel::graph {
struct ExecGraphConnector;
}

namespace vastrel::agent {

// One vehicle's agent. It holds the runtime too, so that the runtime outlives the agent
// whatever is dropped first (members go in reverse order: agent before runtime).
struct AgentRecord {
  std::shared_ptr<vastrel_engine::AsyncRuntime> runtime;
  vastrel_engine::Agent agent;
  vastrel_engine::FfiDataType sensors_type = 0;
  std::shared_ptr<vastrel_engine::OpaqueDataSeed> sensors_seed;
  std::optional<framework::Duration> last_sensors;
  // The sensor record's value, made by the first send and refilled by later ones, which send a
  // counted copy of it: a send then allocates nothing.
  std::optional<vastrel_engine::Data> sensors_value;
  // The camera nodes' registrations, until the vehicle's cameras are made from them.
  std::vector<nodes::CameraRegistration> cameras;
  // The graph state's world slot once the first tick has put it there.
  std::optional<graph::WorldResource> world_slot;
  // The vehicle its nodes drive (the `AgentEntity` of its resources).
  framework::Entity vehicle;
};

// How the log and the error list name a vehicle's agent: "vehicle 2 (object 31v1, graph `scout`)".
std::string agent_label(std::uint32_t robot_id, framework::Entity vehicle, const std::string& graph);

// Component of a vehicle with an agent; the record is empty only while it is being ticked (it
// lives apart from the component, so a tick takes it out and puts it back by its pointer).
struct AgentGraph {
  std::unique_ptr<AgentRecord> record;
  std::uint32_t robot_id = 0;

  // False while the last sensor record went out less than 100 ms of simulated time ago (a
  // clock that went back, as on a reset under a kept agent, makes one due).
  bool sensors_due(framework::Duration elapsed) const;
  // Sends the vehicle's sensor record as telemetry unless one went out less than 100 ms of
  // simulated time ago or the accelerometer has not measured yet; true when one was sent.
  bool send_sensors(framework::Duration elapsed, const framework::Transform& transform,
                    const drone::acceleration::Acceleration& acceleration, float max_force);
  // Reports `text` to the hub as the agent's error at simulated time `at`; a failed delivery is
  // dropped.
  void send_error(framework::Duration at, const std::string& text);
};

// The vehicle's record of sensor values in the local east-north-up frame; none until the
// accelerometer has measured all three of its vectors.
std::optional<types::SimSensors> sim_sensors(const framework::Transform& transform,
                                             const drone::acceleration::Acceleration& acceleration,
                                             float max_force);

// `text`, ": " and `value` with two decimals.
std::string format_event_value(const std::string& text, double value);

// Hands `text` to the vehicle's agent as an engine error at simulated time `at`.
void take_agent(AgentGraph& agent, framework::Duration at, const std::string& text);

}  // namespace vastrel::agent

namespace vastrel::agent {

// The vehicle agents' node set for a vehicle kind (0 drone, 1 ground vehicle, 2 both): the
// map nodes, the kind's control nodes, the sensor and proximity nodes, the "image" type and
// the macro node types.
void register_agent_nodes(const vastrel_engine::Registry& registry, std::uint8_t kind);

// Builds one vehicle's agent on the connection: its own registry with the agent set and
// "sim_sensors", the plug-ins, the agent running `graph`, and its vehicle in the resources.
std::expected<AgentRecord, std::shared_ptr<vastrel_engine::EngineError>> build_agent(
    const graph::ExecGraphConnector& connection,
    std::optional<vastrel_engine::PluginRegistry> plugins, const std::string& graph,
    framework::Entity vehicle, std::uint32_t robot_id, std::uint8_t kind);

// Systems of the ExecEngine set (order in vastrel/graph/runner.hpp).
void initialize_agent_graphs(framework::Sys& sys);
void run_agent_graphs(framework::Sys& sys);

}  // namespace vastrel::agent
