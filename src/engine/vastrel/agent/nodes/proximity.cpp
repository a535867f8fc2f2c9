#include "engine/vastrel/agent/nodes/proximity.hpp"

#include <array>
#include <limits>

#include "engine/vastrel/agent/nodes/agent_vehicle.hpp"
#include "engine/vastrel/agent/nodes/sensors.hpp"
#include "framework/fatal.hpp"
#include "platform/physics/physics.hpp"
#include "platform/records/object_id.hpp"
#include "platform/states/states.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace vastrel::agent::nodes {

namespace ve = vastrel_engine;
using framework::Entity;
using framework::Vec3;
using framework::World;
using ve::EngineError;
using ve::EngineResult;

namespace {

std::unexpected<EngineError> error(std::string text) {
  return std::unexpected(EngineError::from_message(std::move(text)));
}

constexpr float kInf = std::numeric_limits<float>::infinity();

const std::array<std::string, 4> kKindInputs{"Ground", "Obstacles", "Vehicles", "Goal"};

ve::Data text(std::string s) { return ve::Data::from_string(s); }

EngineResult<void> write_outputs(ve::RunContextView& run, const std::optional<Nearest>& hit,
                                 const std::string& name) {
  const std::uint32_t k = hit ? hit->kinds : 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec3 local = hit ? gps_local_reading(hit->point) : Vec3{nan, nan, nan};
  std::array<ve::Data, 7> out{
      ve::Data::from_boolean((k & 2) != 0),
      ve::Data::from_boolean((k & 4) != 0),
      ve::Data::from_boolean((k & 8) != 0),
      ve::Data::from_boolean((k & 16) != 0),
      ve::Data::from_float(hit ? static_cast<double>(hit->distance) : static_cast<double>(kInf)),
      ve::Data::from_vec3({local.x, local.y, local.z}),
      text(hit ? name : std::string()),
  };
  for (std::size_t i = 0; i < out.size(); ++i)
    if (auto r = run.set_output(i, std::move(out[i])); !r) return r;
  return {};
}

EngineResult<void> run_proximity(ve::RunContextView& run, std::uint32_t mask,
                                 AgentVehicleCache& cache) {
  std::optional<utils::world_ptr::WorldPtr> held;
  auto to = agent_vehicle(run, cache, held);
  if (!to) return std::unexpected(std::move(to.error()));
  auto guard = to->world->write();
  World& world = guard.world();
  // The agent is ticked only while its vehicle lives.
  if (!world.alive(to->vehicle)) framework::fatal("the agent's vehicle is gone");
  const auto* t = world.get<framework::Transform>(to->vehicle);
  if (!t) return error("Transform not found");
  auto* physics = world.get_resource<physics::PhysicsContext>();
  if (!physics) return error("the physics context is not available");
  const auto hit = nearest_collider(world, *physics, t->translation, mask, to->vehicle);
  return write_outputs(run, hit, hit ? proximity_name(world, hit->collider) : std::string());
}

}  // namespace

std::uint32_t proximity_mask(bool ground, bool obstacles, bool vehicles, bool goal) {
  return (ground ? 2u : 0u) | (obstacles ? 4u : 0u) | (vehicles ? 8u : 0u) | (goal ? 16u : 0u);
}

std::optional<Nearest> nearest_collider(World& world, physics::PhysicsContext& physics, Vec3 at,
                                        std::uint32_t mask, std::optional<Entity> own_vehicle) {
  auto* bodies = world.get_resource<drone::VehicleBodies>();
  const auto part_of = [&](Entity owner, int part) -> std::optional<Entity> {
    return bodies ? bodies->part_collider(owner, part) : std::nullopt;
  };
  const auto alive = [&](Entity e, bool part) {
    if (world.alive(e)) return true;
    // The context reports live colliders only.
    if (!part) framework::fatal("a collider of the physics world has no entity");
    return false;
  };
  const auto hit = physics::nearest_part(physics, at, mask, bodies ? own_vehicle : std::nullopt,
                                         kProximityCandidates, part_of, alive);
  if (!hit) return std::nullopt;
  return Nearest{hit->collider, hit->memberships, hit->point, hit->distance};
}

std::string proximity_name(const World& world, Entity collider) {
  Entity e = collider;
  while (!world.get<vastrel_sim::SpawnedObject>(e)) {
    const auto parent = world.parent(e);
    if (!parent || !world.alive(*parent)) return "";
    e = *parent;
  }
  const auto* name = world.get<framework::Name>(e);
  return fmt::format("{} ({})", name ? name->value : std::string("<unknown>"),
                     records::serialize_object_id(e));
}

EngineResult<void> register_proximity_node(const ve::Registry& registry) {
  return registry.register_node(
      {"robotics/sensors/proximity/4",
       [](ve::NodeTypeDescription& node) -> EngineResult<void> {
         node.set_label("Proximity");
         node.set_description("Retrieves properties of the nearest obstacle.");
         const auto flow = node.type_id("flow"), boolean = node.type_id("boolean"),
                    real = node.type_id("float"), vec3 = node.type_id("vec3"),
                    string = node.type_id("string");
         if (!flow || !boolean || !real || !vec3 || !string)
           ve::fatal("a core data type is missing from the registry");
         node.add_input(*flow, "flow", "");
         const std::array<std::string, 4> help{
             "Include ground in proximity check.", "Include obstacles in proximity check.",
             "Include vehicles in proximity check.", "Include goals in proximity check."};
         for (std::size_t i = 0; i < 4; ++i)
           if (auto r = node.add_input_schema({.kind = 4,
                                               .data_type = *boolean,
                                               .container = 0,
                                               .is_const = false,
                                               .count = 1},
                                              kKindInputs[i], help[i]);
               !r)
             return r;
         node.add_output(*flow, "", "");
         node.add_output(*boolean, "IsGround", "True if the obstacle is the ground.");
         node.add_output(*boolean, "IsObstacle", "True if the obstacle is an obstacle.");
         node.add_output(*boolean, "IsVehicle", "True if the obstacle is a vehicle.");
         node.add_output(*boolean, "IsGoal", "True if the obstacle is a goal.");
         node.add_output(*real, "Distance", "Distance to the obstacle in meters.");
         node.add_output(*vec3, "Point", "Position of the closest point on the obstacle.");
         node.add_output(*string, "Name", "Name of the obstacle.");
         return {};
       },
       [](ve::BuildContextView& build) -> EngineResult<ve::Runner> {
         // The kinds are fixed per node by the constants of its boolean pins, in pin order.
         const auto flow = build.registry().type_id("flow");
         std::array<bool, 4> on{};
         std::size_t next = 0;
         for (std::size_t i = 0; i < build.inputs_len() && next < on.size(); ++i) {
           if (flow && build.input_type(i) == *flow) continue;
           const auto value = build.input_constant(i).get_boolean();
           if (!value)
             return error(fmt::format("input `{}` needs a boolean constant", kKindInputs[next]));
           on[next++] = *value;
         }
         if (next < on.size())
           return error(fmt::format("input `{}` needs a boolean constant", kKindInputs[next]));
         const std::uint32_t mask = proximity_mask(on[0], on[1], on[2], on[3]);
         return ve::Runner([mask, cache = AgentVehicleCache{}](
                               ve::RunContextView& run) mutable -> EngineResult<void> {
           return run_proximity(run, mask, cache);
         });
       }});
}

}  // namespace vastrel::agent::nodes
