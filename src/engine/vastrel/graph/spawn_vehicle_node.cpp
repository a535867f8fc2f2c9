#include "engine/vastrel/graph/spawn_vehicle_node.hpp"

#include "engine/vastrel/graph/nodes.hpp"
#include "world/demo_track/demo_track.hpp"

namespace demo_track {

namespace ve = vastrel_engine;
using ve::EngineError;
using ve::EngineResult;

namespace {

std::unexpected<EngineError> error(std::string text) {
  return std::unexpected(EngineError::from_message(std::move(text)));
}

EngineResult<void> spawn_vehicle_node_type(ve::NodeTypeDescription& node) {
  node.set_label("Spawn Vehicle");
  node.set_description("Spawn a new dummy vehicle in the world");
  const auto flow = node.type_id("flow");
  const auto real = node.type_id("float");
  if (!flow || !real) return error(!flow ? "`flow` type missing" : "`float` type missing");
  node.add_input(*flow, "flow", "");
  node.add_output(*flow, "flow", "");
  node.add_input(*real, "offset", "Track offset (in seconds).");
  return {};
}

EngineResult<void> spawn_vehicle_node_run(ve::RunContextView& run) {
  const auto offset = run.input(0).get_float();
  if (!offset) return error("missing input");
  std::optional<utils::world_ptr::WorldPtr> ptr;
  {
    auto world = run.resource_set().read<vastrel::graph::WorldResource>();
    if (world && world->has_value()) ptr = (**world)->get();
  }
  if (!ptr) return error("resource not found");
  auto guard = ptr->write();
  spawn_dummy_vehicle(guard.world(), *offset);
  return {};
}

}  // namespace

EngineResult<void> register_spawn_vehicle_node(const ve::Registry& registry) {
  return registry.register_node({"world/entity/spawn_car", spawn_vehicle_node_type,
                                 [](ve::BuildContextView&) -> EngineResult<ve::Runner> {
                                   return ve::Runner(spawn_vehicle_node_run);
                                 }});
}

}  // namespace demo_track
