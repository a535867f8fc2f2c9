#include "engine/vastrel/plugin.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/agent_cameras.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "engine/vastrel/graph/status.hpp"
#include "framework/log.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/events.hpp"

namespace vastrel::graph {

namespace ve = vastrel_engine;
using framework::Sys;
using framework::World;
using vastrel_sim::AppState;

namespace {

auto log() { return framework::logger("vastrel_sim::vastrel::graph"); }

}  // namespace

void send_sim_status(Sys& sys) {
  World& world = sys.world();
  auto& tracker = world.resource<SimStatusTracker>();
  const auto& real = world.resource<framework::Time<framework::Real>>().context();
  const framework::Instant now =
      real.last_update.value_or(world.resource<framework::WallClock>().now());
  if (tracker.last_sent &&
      (now < *tracker.last_sent || now - *tracker.last_sent < std::chrono::seconds(5)))
    return;
  types::SimStatus status;
  sys.query<const agent::AgentGraph>().each(
      [&](framework::Entity, const agent::AgentGraph&) { ++status.agents; });
  const auto& mode = world.resource<vastrel_sim::time::PhysicsTime>().context().mode;
  if (mode.kind == vastrel_sim::time::PhysicsTimeMode::Kind::Running)
    status.speed = std::isinf(mode.speed) ? -1.0f : mode.speed;
  const auto& graph = world.resource<ExecGraph>();
  const auto elapsed = world.resource<vastrel_sim::time::PhysicsTime>().elapsed();
  // A failed send is retried at the next interval.
  (void)graph.agent.send_telemetry(elapsed, graph.status_type,
                                   ve::Data::from_opaque(status, *graph.status_seed));
  tracker.last_sent = now;
}

framework::Plugin vastrel_plugin() {
  return {
      "VastrelPlugin", [](framework::App& app) {
        const ve::EngineVersion actual{ve::engine_version()};
        const ve::EngineVersion expected{ve::expected_engine_version};
        if (actual.value == expected.value)
          log()->info("Vastrel SDK version: {}", actual.to_string());
        else
          log()->warn("Vastrel SDK version mismatch: expected {}, actual {}", expected.to_string(),
                      actual.to_string());
        // A vehicle with an agent reports its fatal event to the agent as its error.
        app.world().init_resource<drone::events::FatalEventHooks>().take_agent =
            [](World& w, framework::Entity vehicle, const std::string& message) {
              auto* agent = w.get_mut<agent::AgentGraph>(vehicle);
              if (!agent) return false;
              const auto* clock = w.get_resource<vastrel_sim::time::PhysicsTime>();
              agent::take_agent(*agent, clock ? clock->elapsed() : framework::Duration{0}, message);
              return true;
            };
        using framework::system;
        app.add_systems(framework::on_enter(AppState::Error), system("unload_graph", unload_graph));
        app.add_systems(framework::on_enter(AppState::Restart), system("load_graph", load_graph));
        app.add_systems(framework::kUpdate,
                        system("finish_load_graph", finish_load_graph)
                            .run_if(framework::in_state(AppState::Loading) &&
                                    framework::resource_exists<ExecGraphLoader>()));
        app.add_systems(framework::on_enter(vastrel_sim::MapState::Loaded),
                        system("init_exec_graph_runner", init_exec_graph_runner).as_exclusive());
        const std::string engine_set = framework::set_label(vastrel_sim::SimulationSet::ExecEngine);
        const auto has_graph = framework::resource_exists<ExecGraph>();
        app.add_chain(vastrel_sim::time::kPhysicsSchedule,
                      {system("continue_exec_graph_runner", continue_exec_graph_runner)
                           .as_exclusive()
                           .in_set(engine_set)
                           .run_if(has_graph),
                       system("run_agent_graphs", agent::run_agent_graphs)
                           .as_exclusive()
                           .in_set(engine_set)
                           .run_if(has_graph),
                       system("initialize_agent_graphs", agent::initialize_agent_graphs)
                           .in_set(engine_set)
                           .run_if(has_graph)});
        app.add_chain(framework::kUpdate,
                      {system("send_sim_status", send_sim_status).run_if(has_graph),
                       system("check_sim_commands", check_sim_commands).run_if(has_graph)});
        app.add_plugin(agent_camera_plugin());
        app.world().insert_resource(SimStatusTracker{});
        app.add_observer<vastrel_sim::time::PhysicsTimeChange>(
            "reset_sim_status_tracker", [](Sys& s, const vastrel_sim::time::PhysicsTimeChange&) {
              if (auto* t = s.get_resource<SimStatusTracker>()) t->last_sent.reset();
            });
      }};
}

}  // namespace vastrel::graph
