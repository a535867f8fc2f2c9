#pragma once
// What a vehicle agent's node reaches: its vehicle and the world pointer of the current tick.

#include <optional>

#include "framework/entity.hpp"
#include "utils/world_ptr.hpp"
#include "vastrel/agent/agent.hpp"
#include "vastrel/graph/nodes.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::agent::nodes {

struct AgentVehicle {
  framework::Entity vehicle;
  utils::world_ptr::WorldPtr world;
};

// Reads `AgentEntity`, then `WorldResource`, each guard released at once.
inline vastrel_engine::EngineResult<AgentVehicle> agent_vehicle(
    vastrel_engine::RunContextView& run) {
  using vastrel_engine::EngineError;
  const auto resources = run.resource_set();
  framework::Entity vehicle;
  {
    auto entity = resources.read<AgentEntity>();
    if (!entity) return std::unexpected(std::move(entity.error()));
    if (!entity->has_value())
      return std::unexpected(EngineError::from_message("AgentEntity not found"));
    vehicle = (**entity)->entity;
  }
  std::optional<utils::world_ptr::WorldPtr> ptr;
  {
    auto world = resources.read<graph::WorldResource>();
    if (!world) return std::unexpected(std::move(world.error()));
    if (world->has_value()) ptr = (**world)->get();
  }
  if (!ptr) return std::unexpected(EngineError::from_message("WorldResource not found"));
  return AgentVehicle{vehicle, *ptr};
}

}  // namespace vastrel::agent::nodes
