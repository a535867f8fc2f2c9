#pragma once
// The simulator's node set for the world graph (map nodes, the "entity" and "agent" types and
// the spawn nodes), the map nodes shared with the vehicle agents, and what node runs reach the
// world through.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/commands.hpp"
#include "framework/entity.hpp"
#include "framework/math.hpp"
#include "platform/utils/world_ptr.hpp"
#include "vastrel_engine/engine.hpp"
#include "vehicles/drone/spawners.hpp"

namespace vastrel::graph {

// The guarded world pointer of the current tick, in a graph state's resource set. The
// resource is inserted once and its pointer swapped at every tick, so a tick never takes the
// resource set's write lock. Copies share one slot.
class WorldResource {
  struct Slot {
    std::mutex mutex;
    std::optional<utils::world_ptr::WorldPtr> world;
  };
  struct Current {
    const Slot* slot = nullptr;
    const utils::world_ptr::WorldPtr* world = nullptr;
  };
  static constinit thread_local Current current_;

 public:
  explicit WorldResource(std::optional<utils::world_ptr::WorldPtr> world = std::nullopt)
      : slot_(std::make_shared<Slot>()) {
    slot_->world = std::move(world);
  }
  void set(std::optional<utils::world_ptr::WorldPtr> world) const {
    std::lock_guard lock(slot_->mutex);
    slot_->world = std::move(world);
  }
  // The pointer of this tick; none between ticks.
  std::optional<utils::world_ptr::WorldPtr> get() const {
    if (const auto* ticking = this->ticking()) return *ticking;
    std::lock_guard lock(slot_->mutex);
    return slot_->world;
  }
  // The pointer of the tick this thread runs on this slot (see Tick), without a lock or a
  // copy; null otherwise, and then get() has it.
  const utils::world_ptr::WorldPtr* ticking() const {
    return current_.slot == slot_.get() ? current_.world : nullptr;
  }
  bool same_slot(const WorldResource& other) const { return slot_ == other.slot_; }

  // While it lives, this thread runs a tick on `slot`, which the caller has pointed at
  // `world` and leaves so: the tick's nodes read `world` through ticking(). Nests.
  class Tick {
   public:
    Tick(const WorldResource& slot, const utils::world_ptr::WorldPtr& world)
        : previous_(current_) {
      current_ = {slot.slot_.get(), &world};
    }
    Tick(const Tick&) = delete;
    Tick& operator=(const Tick&) = delete;
    ~Tick() { current_ = previous_; }

   private:
    Current previous_;
  };

 private:
  std::shared_ptr<Slot> slot_;
};

// Starts an agent for the vehicle it is put on: the graph to run, the vehicle's robot
// identifier and its kind (0 drone, 1 ground vehicle), which picks the agent's node set.
struct InitializeGraph {
  std::string graph;
  std::uint32_t robot_id = 0;
  std::uint8_t kind = 0;
};

// The seam to the vehicles, inserted by the vehicle plug-in (see vehicles/drone/spawners.hpp).
using VehicleSpawners = drone::VehicleSpawners;

// Five node types: "map/gps_to_ltp", "map/ltp_to_gps", "map/position", "map/trajectory",
// "map/area".
vastrel_engine::EngineResult<void> register_map_nodes(const vastrel_engine::Registry& registry);

// The world graph's set: map nodes, "entity", "agent", "world/entity/spawn_drone",
// "world/entity/spawn_tank". Fresh registries only: a failure stops the program.
void register_simulator_nodes(const vastrel_engine::Registry& registry);

// The spawn nodes' conversions: ENU metres to the scene translation, and the rotor
// {s, xy, xz, yz} to the scene rotation, both in 32-bit floats.
framework::Vec3 spawn_translation(const vastrel_engine::Vector3& enu);
framework::Quat spawn_rotation(const vastrel_engine::Rotor3& rotor);

}  // namespace vastrel::graph
