#pragma once
// Vehicle agents: each vehicle spawned with an agent graph gets its own engine agent, built on
// the task pool and ticked once per physics step with the simulated time.

#include <cstdint>
#include <memory>
#include <optional>

#include "framework/framework.hpp"
#include "vastrel_engine/engine.hpp"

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
};

// Component of a vehicle with an agent; the record is empty only while it is being ticked.
struct AgentGraph {
  std::optional<AgentRecord> record;
  std::uint32_t robot_id = 0;
};

}  // namespace vastrel::agent
