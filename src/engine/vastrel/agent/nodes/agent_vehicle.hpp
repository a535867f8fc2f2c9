#pragma once
// What a vehicle agent's node reaches: its vehicle and the world pointer of the current tick.

#include <optional>

#include "engine/vastrel/graph/nodes.hpp"
#include "framework/entity.hpp"
#include "platform/utils/world_ptr.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::agent {

// The vehicle entity of an agent, in its resource set.
struct AgentEntity {
  framework::Entity entity;
};

}  // namespace vastrel::agent

namespace vastrel::agent::nodes {

struct AgentVehicle {
  framework::Entity vehicle;
  // The world pointer of this tick, valid for the node's run.
  const utils::world_ptr::WorldPtr* world;
};

// The vehicle of the agent this thread ticks, with the tick's world pointer, while the host
// loop ticks it: its nodes take them without a look-up and without reading their own memory,
// which a sweep over many agents finds out of the cache. Nests.
class TickingVehicle {
 public:
  explicit TickingVehicle(const AgentVehicle& vehicle) : previous_(current_) {
    current_ = &vehicle;
  }
  ~TickingVehicle() { current_ = previous_; }
  TickingVehicle(const TickingVehicle&) = delete;
  TickingVehicle& operator=(const TickingVehicle&) = delete;
  static const AgentVehicle* current() { return current_; }

 private:
  static inline constinit thread_local const AgentVehicle* current_ = nullptr;
  const AgentVehicle* previous_;
};

// What a node instance found in its agent's resource set: the vehicle is set once at the
// agent's start and the world resource is one slot whose pointer changes per tick, so both
// are kept after the first run that finds them and later runs need no look-up. Held in the
// node's run closure itself, so a run reads no heap block of its own for it.
struct AgentVehicleCache {
  std::optional<framework::Entity> vehicle;
  std::optional<graph::WorldResource> world;
};

// Reads `AgentEntity`, then `WorldResource`, each guard released at once (or takes them from
// `cache`), and gives the vehicle with the world pointer of this tick: the ticking thread's
// own, or else a copy from the slot kept in `held`.
inline vastrel_engine::EngineResult<AgentVehicle> find_agent_vehicle(
    vastrel_engine::RunContextView& run, AgentVehicleCache& cache,
    std::optional<utils::world_ptr::WorldPtr>& held) {
  using vastrel_engine::EngineError;
  if (!cache.vehicle || !cache.world) {
    const auto resources = run.resource_set();
    if (!cache.vehicle) {
      auto entity = resources.read<AgentEntity>();
      if (!entity) return std::unexpected(std::move(entity.error()));
      if (!entity->has_value())
        return std::unexpected(EngineError::from_message("AgentEntity not found"));
      cache.vehicle = (**entity)->entity;
    }
    auto world = resources.read<graph::WorldResource>();
    if (!world) return std::unexpected(std::move(world.error()));
    if (world->has_value()) cache.world = ***world;
  }
  if (cache.world) {
    if (const auto* ticking = cache.world->ticking()) return AgentVehicle{*cache.vehicle, ticking};
    held = cache.world->get();
  }
  if (!held) return std::unexpected(EngineError::from_message("WorldResource not found"));
  return AgentVehicle{*cache.vehicle, &*held};
}

// As find_agent_vehicle; a node of an agent the host loop ticks, or one that has found both
// before, takes them without a call.
[[gnu::always_inline]] inline vastrel_engine::EngineResult<AgentVehicle> agent_vehicle(
    vastrel_engine::RunContextView& run, AgentVehicleCache& cache,
    std::optional<utils::world_ptr::WorldPtr>& held) {
  if (const AgentVehicle* ticking = TickingVehicle::current()) return *ticking;
  if (cache.vehicle && cache.world)
    if (const auto* ticking = cache.world->ticking()) return AgentVehicle{*cache.vehicle, ticking};
  return find_agent_vehicle(run, cache, held);
}

}  // namespace vastrel::agent::nodes
