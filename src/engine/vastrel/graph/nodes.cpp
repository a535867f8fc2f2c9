#include "engine/vastrel/graph/nodes.hpp"

#include "engine/vastrel/common/types.hpp"
#include "framework/world.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/geo.hpp"

namespace vastrel::graph {

namespace ve = vastrel_engine;
using utils::EnuOffset;
using utils::GeoPoint;
using utils::MapCenter;
using ve::Data;
using ve::EngineError;
using ve::EngineResult;
using ve::NodeTypeDescription;
using ve::RunContextView;

constinit thread_local WorldResource::Current WorldResource::current_{};

namespace {

EngineResult<void> fail(std::string text) {
  return std::unexpected(EngineError::from_message(std::move(text)));
}

ve::FfiDataType need_type(const NodeTypeDescription& node, std::string_view name) {
  auto id = node.type_id(name);
  if (!id) ve::fatal(fmt::format("data type `{}` missing from the registry", name));
  return *id;
}

struct Pin {
  std::string_view type, name, help;
};

// Describes a node: label, description, inputs, outputs, in that order.
ve::Describe describe(std::string label, std::string help, std::vector<Pin> inputs,
                      std::vector<Pin> outputs) {
  return [=](NodeTypeDescription& node) -> EngineResult<void> {
    node.set_label(label);
    node.set_description(help);
    for (const Pin& p : inputs) node.add_input(need_type(node, p.type), p.name, p.help);
    for (const Pin& p : outputs) node.add_output(need_type(node, p.type), p.name, p.help);
    return {};
  };
}

// A node without state: every instance runs `run`.
ve::Builder stateless(EngineResult<void> (*run)(RunContextView&)) {
  return [run](ve::BuildContextView&) -> EngineResult<ve::Runner> { return ve::Runner(run); };
}

// The map centre, copied under the world pointer's shared lock.
EngineResult<MapCenter> map_center(RunContextView& run) {
  auto world = run.resource_set().read<WorldResource>();
  if (!world) return std::unexpected(std::move(world.error()));
  if (!world->has_value())
    return std::unexpected(EngineError::from_message("WorldResource not found"));
  const auto ptr = (**world)->get();
  world->reset();
  if (!ptr) return std::unexpected(EngineError::from_message("WorldResource not found"));
  auto guard = ptr->read();
  const MapCenter* center = guard.world().get_resource<MapCenter>();
  if (!center) return std::unexpected(EngineError::from_message("MapCenter not found"));
  return *center;
}

EngineResult<void> ltp_to_gps(RunContextView& run) {
  auto world = run.resource_set().read<WorldResource>();
  if (!world) return std::unexpected(std::move(world.error()));
  if (!world->has_value()) return fail("WorldResource not found");
  world->reset();
  const auto enu = run.input(0).get_vec3();
  if (!enu) return fail("input is not a vec3");
  auto center = map_center(run);
  if (!center) return std::unexpected(std::move(center.error()));
  const GeoPoint gps = center->enu_to_gps(enu->x, enu->y, enu->z);
  return run.set_output(0, Data::from_vec3({gps.lat, gps.lon, center->alt + enu->z}));
}

EngineResult<void> gps_to_ltp(RunContextView& run) {
  auto world = run.resource_set().read<WorldResource>();
  if (!world) return std::unexpected(std::move(world.error()));
  if (!world->has_value()) return fail("WorldResource not found");
  world->reset();
  const auto gps = run.input(0).get_vec3();
  if (!gps) return fail("Input 0 is not a vec3");
  auto center = map_center(run);
  if (!center) return std::unexpected(std::move(center.error()));
  const EnuOffset enu = center->gps_to_enu(gps->x, gps->y, gps->z);
  // The up component is the plain altitude difference, so both conversions invert exactly.
  return run.set_output(0, Data::from_vec3({enu.east, enu.north, gps->z - center->alt}));
}

EngineResult<void> pass_through(RunContextView& run) {
  if (run.inputs_len() < 1 || run.outputs_len() < 1) ve::fatal("map node without its pins");
  const VSR_DataRef in = run.input(0).raw();
  const VSR_Data borrowed{const_cast<void*>(in.value), in.type_table};
  return run.set_output(0, Data(VSR_Data_clone(&borrowed)));
}

void must(EngineResult<void> r) {
  if (!r) ve::fatal(r.error().display());
}

// ---- Spawn nodes -------------------------------------------------------------------------

struct SpawnSeeds {
  std::shared_ptr<ve::OpaqueDataSeed> agent, entity;
};

std::shared_ptr<ve::OpaqueDataSeed> seed_of(const ve::Registry& registry, std::string_view name) {
  auto type = registry.type_id(name);
  auto seed = type ? registry.data_seed(*type) : std::nullopt;
  if (!seed) ve::fatal(fmt::format("data type `{}` missing from the registry", name));
  return std::make_shared<ve::OpaqueDataSeed>(std::move(*seed));
}

ve::Builder spawn_builder(std::uint8_t kind) {
  return [kind](ve::BuildContextView& context) -> EngineResult<ve::Runner> {
    const ve::Registry registry = context.registry();
    SpawnSeeds seeds{seed_of(registry, "agent"), seed_of(registry, "entity")};
    return ve::Runner([kind, seeds](RunContextView& run) -> EngineResult<void> {
      // Flow pins are not in the value slots: "Position" is input 0.
      const auto position = run.input(0).get_vec3();
      const auto rotation = run.input(1).get_rotor3();
      const auto robot = run.input(2).get_integer();
      if (!position || !rotation || !robot) return fail("missing input");
      if (*robot < 0 || *robot > 0xFFFF'FFFFll) return fail("invalid robot id");
      const auto robot_id = static_cast<std::uint32_t>(*robot);
      const auto* handle = run.input(3).get_opaque<types::SimGraphHandle>(*seeds.agent);
      if (!handle) return fail("missing input");
      const std::optional<std::string> graph = handle->graph;

      auto world_res = run.resource_set().write<WorldResource>();
      if (!world_res || !world_res->has_value()) return fail("resource not found");
      const auto ptr = (**world_res)->get();
      world_res->reset();
      if (!ptr) return fail("resource not found");
      auto guard = ptr->lock();
      framework::World& world = guard.world();
      const auto* spawners = world.get_resource<VehicleSpawners>();
      const auto& spawn = spawners ? (kind == 0 ? spawners->drone : spawners->tank) : nullptr;
      if (!spawn) return fail("vehicles are not available");
      framework::Commands commands(&world);
      const framework::Entity entity = spawn(commands, robot_id);
      commands.insert(
          entity,
          framework::Transform{spawn_translation(*position), spawn_rotation(*rotation), {1, 1, 1}});
      if (graph) commands.insert(entity, InitializeGraph{*graph, robot_id, kind});
      world.apply(commands);
      // Flow pins are not in the value slots: "Entity" is output 0.
      return run.set_output(
          0, Data::from_opaque(types::SimEntity::from_entity(entity), *seeds.entity));
    });
  };
}

std::vector<Pin> spawn_inputs() {
  return {{"flow", "flow", ""},
          {"vec3", "Position", "Position to spawn at"},
          {"rotor3", "Rotation", "Rotation to spawn at"},
          {"integer", "RobotId", ""},
          {"agent", "Graph", ""}};
}

}  // namespace

framework::Vec3 spawn_translation(const ve::Vector3& enu) {
  const auto e = static_cast<float>(enu.x), n = static_cast<float>(enu.y),
             u = static_cast<float>(enu.z);
  return {-n, u, -e};
}

framework::Quat spawn_rotation(const ve::Rotor3& r) {
  // The engine's zx is the binding's -xz.
  return {static_cast<float>(-r.xz), static_cast<float>(-r.xy), static_cast<float>(r.yz),
          static_cast<float>(r.s)};
}

EngineResult<void> register_map_nodes(const ve::Registry& registry) {
  const std::string_view gps = "GPS coordinates", ltp = "Local Tangent Plane coordinates";
  if (auto r = registry.register_node(
          {"map/gps_to_ltp",
           describe("GPS to LTP", "Convert GPS coordinates to LTP coordinates.",
                    {{"vec3", "GPS", gps}}, {{"vec3", "LTP", ltp}}),
           stateless(gps_to_ltp)});
      !r)
    return r;
  if (auto r = registry.register_node(
          {"map/ltp_to_gps",
           describe("LTP to GPS", "Convert LTP coordinates to GPS coordinates.",
                    {{"vec3", "LTP", ltp}}, {{"vec3", "GPS", gps}}),
           stateless(ltp_to_gps)});
      !r)
    return r;
  struct Select {
    std::string_view id, label, help, type, output;
  };
  for (const Select& s :
       {Select{"map/position", "Map Position", "Select position on the map.", "vec3", "position"},
        Select{"map/trajectory", "Map Trajectory", "Select trajectory on the map.", "array<vec3>",
               "trajectory"},
        Select{"map/area", "Map Area", "Select area on the map.", "array<vec3>", "area"}}) {
    if (auto r = registry.register_node({std::string(s.id),
                                         describe(std::string(s.label), std::string(s.help),
                                                  {{s.type, "_", ""}}, {{s.type, s.output, ""}}),
                                         stateless(pass_through)});
        !r)
      return r;
  }
  return {};
}

void register_simulator_nodes(const ve::Registry& registry) {
  must(register_map_nodes(registry));
  if (auto r = types::register_entity_type(registry); !r) ve::fatal(r.error().display());
  if (auto r = types::register_agent_type(registry); !r) ve::fatal(r.error().display());
  const std::vector<Pin> outputs{{"flow", "flow", ""}, {"entity", "Entity", ""}};
  must(registry.register_node(
      {"world/entity/spawn_drone",
       describe("Spawn Drone", "Spawn a new Crazyflie drone in the world", spawn_inputs(), outputs),
       spawn_builder(0)}));
  must(registry.register_node(
      {"world/entity/spawn_tank",
       describe("Spawn Tank", "Spawn a new ground vehicle in the world", spawn_inputs(), outputs),
       spawn_builder(1)}));
}

}  // namespace vastrel::graph
