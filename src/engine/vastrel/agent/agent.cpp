#include "engine/vastrel/agent/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/vastrel/agent/macros.hpp"
#include "engine/vastrel/agent/nodes/controls.hpp"
#include "engine/vastrel/agent/nodes/proximity.hpp"
#include "engine/vastrel/agent/nodes/sensors.hpp"
#include "engine/vastrel/common/plugin_registry.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/agent_cameras.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "framework/log.hpp"
#include "platform/error/error.hpp"
#include "platform/records/object_id.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/world_ptr.hpp"
#include "vehicles/drone/limits.hpp"

namespace vastrel::agent {

namespace ve = vastrel_engine;
using framework::Sys;
using framework::World;

namespace {

auto log() { return framework::logger("vastrel_sim::vastrel::graph"); }

types::Vec3f enu(framework::Vec3 v) {
  const framework::Vec3 r = nodes::to_flu(v);
  return {r.x, r.y, r.z};
}

}  // namespace

std::optional<types::SimSensors> sim_sensors(const framework::Transform& transform,
                                             const drone::acceleration::Acceleration& acceleration,
                                             float max_force) {
  if (!acceleration.velocity || !acceleration.angular_velocity || !acceleration.acceleration)
    return std::nullopt;
  // Yaw, pitch and roll of the rotation carried into the local frame.
  const nodes::Bivec att = nodes::imu_reading(transform.rotation);
  return types::SimSensors{max_force,
                           enu(transform.translation),
                           {att.yz, att.zx, att.xy},
                           enu(*acceleration.velocity),
                           enu(*acceleration.angular_velocity),
                           enu(*acceleration.acceleration)};
}

bool AgentGraph::sensors_due(framework::Duration elapsed) const {
  if (!record) framework::fatal("agent already used elsewhere");
  return !record->last_sensors || elapsed < *record->last_sensors ||
         elapsed - *record->last_sensors >= std::chrono::milliseconds(100);
}

bool AgentGraph::send_sensors(framework::Duration elapsed, const framework::Transform& transform,
                              const drone::acceleration::Acceleration& acceleration,
                              float max_force) {
  if (!sensors_due(elapsed)) return false;
  const auto value = sim_sensors(transform, acceleration, max_force);
  if (!value) return false;
  record->last_sensors = elapsed;
  // The engine reads the value during the send and keeps no reference to it afterwards, so
  // the kept box can take the next record.
  types::SimSensors* kept =
      record->sensors_value
          ? record->sensors_value->ref().get_opaque<types::SimSensors>(*record->sensors_seed)
          : nullptr;
  if (kept)
    *kept = *value;
  else
    record->sensors_value = ve::Data::from_opaque(*value, *record->sensors_seed);
  // A failed send only loses this record; the next one goes out 100 ms later.
  (void)record->agent.send_telemetry(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed), record->sensors_type,
      *record->sensors_value);
  return true;
}

std::string agent_label(std::uint32_t robot_id, framework::Entity vehicle,
                        const std::string& graph) {
  return fmt::format("vehicle {} (object {}, graph `{}`)", robot_id,
                     records::serialize_object_id(vehicle), graph);
}

void AgentGraph::send_error(framework::Duration at, const std::string& text) {
  ve::set_engine_error(text);
  const ve::EngineError error = ve::last_engine_error();
  if (!record) framework::fatal("agent already used elsewhere");
  (void)record->agent.send_error(std::chrono::duration_cast<std::chrono::microseconds>(at), error);
}

std::string format_event_value(const std::string& text, double value) {
  return fmt::format("{}: {:.2f}", text, value);
}

void take_agent(AgentGraph& agent, framework::Duration at, const std::string& text) {
  agent.send_error(at, text);
}

void register_agent_nodes(const ve::Registry& registry, std::uint8_t kind) {
  if (auto r = graph::register_map_nodes(registry); !r) ve::fatal(r.error().display());
  // Kind 0 drives the quadrotor, 1 the ground vehicle, anything else both.
  if (kind != 1)
    if (auto r = nodes::register_control_nodes(registry); !r) ve::fatal(r.error().display());
  if (kind != 0)
    if (auto r = nodes::register_tank_controller(registry); !r) ve::fatal(r.error().display());
  if (auto r = nodes::register_sensor_nodes(registry); !r) ve::fatal(r.error().display());
  if (auto r = nodes::register_proximity_node(registry); !r) ve::fatal(r.error().display());
  if (auto r = types::register_image_type(registry); !r) ve::fatal(r.error().display());
  if (auto r = nodes::register_camera_node(registry); !r) ve::fatal(r.error().display());
  for (const std::string& macro : macro_documents())
    if (auto r = registry.register_macro(macro); !r) ve::fatal(r.error().display());
}

namespace {

// What every agent of one vehicle kind and plug-in set allows: one registry with the agent
// node set, "sim_sensors" and the plug-ins, built by the first such agent and shared by all
// later ones (a registry per agent made agent start-up slow and large).
struct AgentTypes {
  ve::Registry registry;
  ve::FfiDataType sensors_type = 0;
  std::shared_ptr<ve::OpaqueDataSeed> sensors_seed;
  std::optional<ve::PluginRegistry> plugins;  // held so its handle is not reused as a key
  // The plug-in generation read before the plug-ins were loaded: a source added since then
  // makes the next agent of the kind build the types again.
  std::uint64_t plugin_generation = 0;
};

std::expected<AgentTypes, std::shared_ptr<ve::EngineError>> make_agent_types(
    const graph::ExecGraphConnector& connection, const std::optional<ve::PluginRegistry>& plugins,
    std::uint8_t kind) {
  auto registry = ve::Registry::init();
  register_agent_nodes(registry, kind);
  const auto sensors_type = types::register_sim_sensors_type(registry);
  if (!sensors_type) ve::fatal("sim_sensors: " + sensors_type.error().display());
  if (plugins) {
    if (auto r = plugins->load_all(registry, *connection.runtime).wait(); !r)
      return std::unexpected(graph::shared_error(std::move(r.error())));
  }
  auto seed = registry.data_seed(*sensors_type);
  if (!seed) ve::fatal("sim_sensors has no data seed");
  return AgentTypes{std::move(registry), *sensors_type,
                    std::make_shared<ve::OpaqueDataSeed>(std::move(*seed)), plugins, 0};
}

// Agents are built on several task threads at once; the first of a kind builds its types
// while the others wait for them.
std::expected<AgentTypes, std::shared_ptr<ve::EngineError>> agent_types(
    const graph::ExecGraphConnector& connection, const std::optional<ve::PluginRegistry>& plugins,
    std::uint8_t kind) {
  static std::mutex mu;
  // Never destroyed: registries and plug-ins must not be released during exit.
  static auto& built = *new std::map<std::pair<std::uint8_t, const void*>, AgentTypes>();
  // Types replaced after a plug-in was added stay alive: agents built from them may still run
  // their plug-ins' nodes.
  static auto& retired = *new std::vector<AgentTypes>();
  const void* plugin_key = plugins ? static_cast<const void*>(*plugins->raw()) : nullptr;
  std::lock_guard lock(mu);
  // Read before the load, so a source added during it is not taken for loaded.
  const std::uint64_t generation = vastrel_sim::engine_link::plugin_generation();
  const auto found = built.find({kind, plugin_key});
  if (found != built.end() && (!plugins || found->second.plugin_generation == generation))
    return found->second;
  auto made = make_agent_types(connection, plugins, kind);
  // A failed plug-in load is not kept: the next agent tries again.
  if (!made) return made;
  made->plugin_generation = generation;
  if (found != built.end()) {
    retired.push_back(std::move(found->second));
    found->second = *made;
  } else {
    built.emplace(std::pair{kind, plugin_key}, *made);
  }
  return made;
}

}  // namespace

std::expected<AgentRecord, std::shared_ptr<ve::EngineError>> build_agent(
    const graph::ExecGraphConnector& connection, std::optional<ve::PluginRegistry> plugins,
    const std::string& graph, framework::Entity vehicle, std::uint32_t robot_id,
    std::uint8_t kind) {
  auto types = agent_types(connection, plugins, kind);
  if (!types) return std::unexpected(types.error());
  const ve::Registry& registry = types->registry;
  auto agent =
      ve::Agent::init(
          {.connector = connection.connector, .registry = registry, .id = robot_id, .graph = graph})
          .wait();
  if (!agent) return std::unexpected(graph::shared_error(std::move(agent.error())));
  // Its log lines name the vehicle as its errors here do; without the name they still name
  // the robot id and graph.
  (void)agent->set_log_name(agent_label(robot_id, vehicle, graph));
  // Without it the vehicle still runs, only without sensor telemetry.
  (void)agent->register_telemetry("sim_sensors");
  auto cameras = nodes::take_camera_registrations(agent->graph_state().resource_set());
  agent->graph_state().resource_set().insert(AgentEntity{vehicle});
  return AgentRecord{connection.runtime,  std::move(*agent), types->sensors_type,
                     types->sensors_seed, std::nullopt,       std::nullopt,
                     std::move(cameras),  std::nullopt,       vehicle};
}

void initialize_agent_graphs(Sys& sys) {
  World& world = sys.world();
  std::vector<std::pair<framework::Entity, graph::InitializeGraph>> requests;
  sys.query<const graph::InitializeGraph>().each(
      [&](framework::Entity e, const graph::InitializeGraph& init) {
        requests.push_back({e, init});
      });
  if (requests.empty()) return;
  auto* connection = world.get_resource<graph::ExecGraphConnector>();
  auto* plugins = world.get_resource<vastrel_sim::PluginRegistryResource>();
  if (!connection || !plugins) framework::fatal("the plug-in registry or the connector is missing");
  auto& next = world.resource<framework::NextState<vastrel_sim::AppState>>();
  if (next.unchanged()) next.set(vastrel_sim::AppState::Initializing);
  for (auto& [vehicle, init] : requests) {
    auto shared = std::make_shared<graph::ExecGraphConnector>(*connection);
    auto engine_plugins = vastrel_sim::engine_link::engine_plugins(plugins->registry);
    world.resource<vastrel_sim::InitTasks>().tasks.push_back(
        framework::Task<vastrel_sim::WorldUpdate>::spawn(
            graph::io_pool(world),
            [shared, engine_plugins, vehicle, init]() -> vastrel_sim::WorldUpdate {
              auto record =
                  std::make_shared<std::expected<AgentRecord, std::shared_ptr<ve::EngineError>>>(
                      build_agent(*shared, engine_plugins, init.graph, vehicle, init.robot_id,
                                  init.kind));
              return [record, vehicle, robot_id = init.robot_id, graph = init.graph](World& w) {
                if (!*record) {
                  // The vehicle stays, without its behaviour: the user must hear why, in the
                  // log and in `session.state`, whatever the fault (file, link, type or build).
                  const std::string text =
                      fmt::format("the agent of {} cannot be built: {}",
                                  agent_label(robot_id, vehicle, graph),
                                  graph::one_line_error_text(record->error()->message()));
                  if (const auto* reporter = w.get_resource<vastrel_sim::error::ErrorReporter>())
                    reporter->report_object("Agent Error", text);
                  else
                    log()->error("{}", text);
                  return;
                }
                // A vehicle gone meanwhile takes nothing: the agent goes with the record.
                if (!w.alive(vehicle)) return;
                auto cameras = std::move((*record)->cameras);
                w.insert(vehicle,
                         AgentGraph{std::make_unique<AgentRecord>(std::move(**record)), robot_id});
                graph::spawn_agent_cameras(w, vehicle, std::move(cameras));
              };
            }));
    sys.commands().remove<graph::InitializeGraph>(vehicle);
  }
}

namespace {

// The world slot that the vehicle agents' ticks share: pointed at the world once per walk
// rather than once per agent. With it the last walk's vehicles, by entity index and in spawn
// order: while the same vehicles live, their spawn order is the same and needs no sort.
struct VehicleAgentsWorld {
  graph::WorldResource slot;
  std::vector<framework::Entity> by_index;
  std::vector<framework::Entity> in_spawn_order;
};

}  // namespace

void run_agent_graphs(Sys& sys) {
  World& world = sys.world();
  const auto& clock = world.resource<vastrel_sim::time::PhysicsTime>();
  const auto elapsed = clock.elapsed(), delta = clock.delta();
  // Kept from step to step, so warm steps allocate no list.
  thread_local std::vector<framework::Entity> vehicles;
  vehicles.clear();
  // One walk: the vehicles to tick, and the sensor records of those that measure them, all
  // sent before any agent ticks. It goes by entity index with both stores found once, as a
  // query of AgentGraph and optional MaxForceReached would, marking what it may write changed
  // at this run. A vehicle's state is looked up only when its record is due (about one step in
  // seven).
  auto* agents = world.find_store<AgentGraph>();
  if (!agents || agents->size() == 0) return;
  auto* reached_store = world.find_store<drone::events::MaxForceReached>();
  const framework::Tick this_run = sys.this_run();
  // Down the holders only: a vehicle has many child entities without an agent.
  agents->each_index([&](std::uint32_t i) {
    const auto e = world.entity_at(i);
    if (!e) return;
    AgentGraph* agent = agents->get_mut(i, this_run);
    vehicles.push_back(*e);
    auto* reached = reached_store ? reached_store->get_mut(i, this_run) : nullptr;
    if (!reached) return;
    if (!agent->sensors_due(elapsed)) return;
    const auto* transform = world.get<framework::Transform>(*e);
    const auto* acceleration = world.get<drone::acceleration::Acceleration>(*e);
    if (transform && acceleration &&
        agent->send_sensors(elapsed, *transform, *acceleration, reached->value))
      reached->value = 0;
  });
  if (vehicles.empty()) return;
  auto* kept = world.get_resource<VehicleAgentsWorld>();
  if (!kept) kept = &world.insert_resource(VehicleAgentsWorld{graph::WorldResource{}, {}, {}});
  // Agents tick in spawn order, so what they share (logs, world writes) comes in the same order
  // after a restart, which hands out other entity indices. Entities carry their generation, so
  // equal lists are the same live vehicles.
  if (vehicles != kept->by_index) {
    kept->by_index = vehicles;
    kept->in_spawn_order = vehicles;
    std::sort(kept->in_spawn_order.begin(), kept->in_spawn_order.end(),
              [&](framework::Entity a, framework::Entity b) {
                return world.spawn_order(a) < world.spawn_order(b);
              });
  }
  // Copies of their own: the ticks may add resources to the world.
  vehicles = kept->in_spawn_order;
  const graph::WorldResource shared = kept->slot;
  const utils::world_ptr::WorldPtr ptr(world);
  shared.set(ptr);
  // The store found above stays the component's (a world keeps its stores while it lives);
  // each access is a write marked at the world's tick, under the pointer's exclusive guard.
  auto component_of = [agents](World& w, framework::Entity vehicle) -> AgentGraph* {
    return w.alive(vehicle) ? agents->get_mut(vehicle.index, w.change_tick()) : nullptr;
  };
  // The agent `ahead` places after `at`, if its vehicle still lives (a tick may despawn one).
  auto agent_ahead = [&](World& w, std::size_t at, std::size_t ahead) -> const ve::Agent* {
    if (at + ahead >= vehicles.size()) return nullptr;
    const framework::Entity v = vehicles[at + ahead];
    const AgentGraph* component = w.alive(v) ? agents->get(v.index) : nullptr;
    return component && component->record ? &component->record->agent : nullptr;
  };
  for (std::size_t at = 0; at < vehicles.size(); ++at) {
    const framework::Entity vehicle = vehicles[at];
    std::unique_ptr<AgentRecord> record;
    {
      auto guard = ptr.lock();
      auto* component = component_of(guard.world(), vehicle);
      // Gone since the pass began: nothing to tick.
      if (!component) continue;
      if (!component->record) framework::fatal("agent already used elsewhere");
      record = std::move(component->record);
      // Each agent's memory is far from the last one's: while this one ticks, the next one's
      // tick and the one after's record are on their way.
      if (const ve::Agent* next = agent_ahead(guard.world(), at, 1)) next->prefetch_tick();
      if (const ve::Agent* after = agent_ahead(guard.world(), at, 2)) after->prefetch_record();
    }
    const nodes::AgentVehicle ticking{record->vehicle, &ptr};
    const nodes::TickingVehicle as_ticking(ticking);
      graph::tick_agent(record->agent, record->world_slot, ptr, elapsed, delta, &shared);
    auto guard = ptr.lock();
    if (auto* component = component_of(guard.world(), vehicle))
      component->record = std::move(record);
  }
  ptr.invalidate();
}

}  // namespace vastrel::agent
