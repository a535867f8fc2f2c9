#include "vehicles/drone/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "framework/log.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/number_text.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace drone::events {

using framework::Entity;
using framework::World;

namespace {

// Where disable_drone has read up to.
struct FatalEventCursor {
  std::uint64_t next = 0;
};

framework::Events<FatalEvent>& queue(World& world) {
  return world.init_resource<framework::Events<FatalEvent>>();
}

// The vehicle above a collider: the first ancestor (never the collider itself) with limits.
std::optional<Entity> vehicle_of(World& world, Entity collider) {
  for (auto e = world.parent(collider); e; e = world.parent(*e))
    if (world.has<DroneProperties>(*e)) return *e;
  return std::nullopt;
}

FatalEventHooks hooks_of(const World& world) {
  const auto* hooks = world.get_resource<FatalEventHooks>();
  return hooks ? *hooks : FatalEventHooks{};
}

float length(framework::Vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

}  // namespace

std::string fatal_message(const std::string& label, FatalEventKind kind, float value) {
  const std::string v = number_text(value);
  switch (kind) {
    case FatalEventKind::Collision:
      return "drone id=" + label + " disabled, reason: crash, force=" + v;
    case FatalEventKind::OverspeedLin:
      return "drone id=" + label + " disabled, reason: overspeed, linvel=" + v;
    case FatalEventKind::OverspeedAng:
      return "drone id=" + label + " disabled, reason: overspeed, angvel=" + v;
  }
  return {};
}

std::string fatal_notice(const std::string& label, FatalEventKind kind, float value) {
  const std::string head = "drone id=" + label + " disabled, reason: ";
  switch (kind) {
    case FatalEventKind::Collision:
      return head + fmt::format("crash, force={:.2f} N", value);
    case FatalEventKind::OverspeedLin:
      return head + fmt::format("overspeed, linvel={:.2f} m/s", value);
    case FatalEventKind::OverspeedAng:
      return head + fmt::format("overspeed, angvel={:.2f} rad/s", value);
  }
  return {};
}

namespace {

// Each vehicle body's linear velocity after the last step, by entity index. An entry counts only
// when written by the last walk: entries are stamped rather than the table cleared, so a step
// writes its vehicles' entries alone instead of the whole table, which spans every entity.
struct VelocitiesAfterStep {
  struct Entry {
    std::uint32_t generation = 0;
    std::uint64_t walk = 0;
    Vec3 velocity{0, 0, 0};
  };
  std::vector<Entry> by_index;
  std::uint64_t walk = 0;
};

// The force that changed a touching vehicle's velocity over the step, gravity taken out. The
// solver's reported impulses miss part of the step that stops a vehicle against a wall (restitution
// and penetration recovery), so a head-on impact would never reach the crash limit.
float stopping_force(World& world, Entity vehicle, float dt) {
  auto* bodies = world.get_resource<VehicleBodies>();
  const auto* velocities = world.get_resource<VelocitiesAfterStep>();
  const auto* ctx = world.get_resource<physics::PhysicsContext>();
  const auto b = bodies ? bodies->motion(vehicle) : std::nullopt;
  if (!b || !velocities || !ctx || !(dt > 0) || vehicle.index >= velocities->by_index.size())
    return 0;
  const auto& before = velocities->by_index[vehicle.index];
  if (before.walk != velocities->walk || before.generation != vehicle.generation ||
      b->inverse_mass <= 0)
    return 0;
  const Vec3 g = ctx->config.gravity;
  const Vec3& v = b->velocity;
  const Vec3 dv{(v.x - before.velocity.x) - g.x * dt, (v.y - before.velocity.y) - g.y * dt,
                (v.z - before.velocity.z) - g.z * dt};
  return length(dv) / b->inverse_mass / dt;
}

void remember_velocities(World& world) {
  auto& velocities = world.init_resource<VelocitiesAfterStep>();
  auto* bodies = world.get_resource<VehicleBodies>();
  const auto* limits = world.find_store<DroneProperties>();
  const std::uint64_t walk = ++velocities.walk;
  if (!bodies || !limits) return;
  if (velocities.by_index.size() < limits->index_bound())
    velocities.by_index.resize(limits->index_bound());
  limits->each_index([&](std::uint32_t i) {
    const auto e = world.entity_at(i);
    const auto b = e ? bodies->motion(*e) : std::nullopt;
    if (!b) return;
    velocities.by_index[i] = {e->generation, walk, b->velocity};
  });
}

}  // namespace

void handle_contact_events(World& world, const std::vector<ContactForce>& contacts, float dt) {
  // Each touching vehicle's largest force of the step, its stopping force counted once whatever
  // the number of its contact pairs. The pairs come in the solver's order, so limits are checked
  // only afterwards, vehicle by vehicle in spawn order: one event each, the same in every run.
  thread_local std::vector<std::pair<Entity, float>> touched;
  touched.clear();
  for (const ContactForce& c : contacts) {
    for (Entity collider : {c.first, c.second}) {
      if (!world.alive(collider)) continue;
      const auto vehicle = vehicle_of(world, collider);
      if (!vehicle) continue;
      const auto it = std::find_if(touched.begin(), touched.end(),
                                   [&](const auto& t) { return t.first == *vehicle; });
      if (it == touched.end())
        touched.emplace_back(*vehicle,
                             std::max(c.total_force, stopping_force(world, *vehicle, dt)));
      else
        it->second = std::max(it->second, c.total_force);
    }
  }
  std::sort(touched.begin(), touched.end(), [&](const auto& a, const auto& b) {
    return world.spawn_order(a.first) < world.spawn_order(b.first);
  });
  for (const auto& [vehicle, force] : touched) {
    if (auto* reached = world.get_mut<MaxForceReached>(vehicle)) {
      if (std::isnan(reached->value) || force > reached->value) reached->value = force;
    }
    const auto& p = *world.get<DroneProperties>(vehicle);
    if (p.max_force && force >= *p.max_force)
      queue(world).send({vehicle, force, FatalEventKind::Collision});
  }
  remember_velocities(world);
}

void handle_overspeed_events(World& world) {
  auto& q = queue(world);
  const auto* readings = world.find_store<drone::acceleration::Acceleration>();
  const auto* limits = world.find_store<DroneProperties>();
  if (!readings || !limits) return;
  // By entity index, as a query over both would visit them.
  limits->each_index([&](std::uint32_t i) {
    const DroneProperties* pp = limits->get(i);
    const auto* ap = readings->get(i);
    if (!ap) return;
    const auto e = world.entity_at(i);
    if (!e) return;
    const auto& a = *ap;
    const auto& p = *pp;
    if (p.max_linvel) {
      const float v = a.velocity ? length(*a.velocity) : 0.0f;
      if (v > *p.max_linvel) q.send({*e, v, FatalEventKind::OverspeedLin});
    }
    if (p.max_angvel) {
      const float w = a.angular_velocity ? length(*a.angular_velocity) : 0.0f;
      if (w > *p.max_angvel) q.send({*e, w, FatalEventKind::OverspeedAng});
    }
  });
}

void disable_drone(World& world) {
  auto& q = queue(world);
  auto& cursor = world.init_resource<FatalEventCursor>();
  std::vector<Entity> remove;
  q.read(cursor.next, [&](const FatalEvent& ev) {
    if (!world.alive(ev.entity) || !world.has<DroneProperties>(ev.entity)) return;
    const auto* index = world.get<camera::VehicleIndex>(ev.entity);
    const std::string label = index ? std::to_string(index->value) : "unknown";
    const std::string message = fatal_message(label, ev.kind, ev.value);
    const FatalEventHooks hooks = hooks_of(world);
    if (!hooks.take_agent || !hooks.take_agent(world, ev.entity, message))
      framework::logger("vastrel_sim::drone::events")->error("{}", message);
    if (hooks.notify) hooks.notify(world, fatal_notice(label, ev.kind, ev.value));
    remove.push_back(ev.entity);
  });
  for (Entity e : remove)
    if (world.alive(e)) world.despawn_recursive(e);
}

framework::Plugin drone_events_plugin() {
  return {"DroneEventsPlugin", [](framework::App& app) {
            auto& types = app.world().init_resource<framework::TypeRegistry>();
            types.add({"vastrel_sim::drone::events::MaxForceReached",
                       "MaxForceReached",
                       framework::TypeInfo::Kind::Struct,
                       {"0"},
                       "The largest contact force a vehicle has met.",
                       false});
            types.add({"vastrel_sim::drone::events::FatalEvent",
                       "FatalEvent",
                       framework::TypeInfo::Kind::Struct,
                       {"entity", "value", "kind"},
                       "A vehicle broke one of its limits.",
                       false});
            types.add({"vastrel_sim::drone::events::FatalEventKind",
                       "FatalEventKind",
                       framework::TypeInfo::Kind::Enum,
                       {"Collision", "OverspeedLin", "OverspeedAng"},
                       "",
                       false});
            if (!app.world().contains_resource<framework::Events<FatalEvent>>())
              app.add_event<FatalEvent>();
            const auto set = framework::set_label(vastrel_sim::SimulationSet::AfterPhysics);
            app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                            framework::system(
                                "drone::events::handle_contact_events",
                                [](framework::Sys& s) {
                                  auto* bodies = s.world().get_resource<VehicleBodies>();
                                  const auto* t =
                                      s.world().get_resource<vastrel_sim::time::PhysicsTime>();
                                  if (!bodies || !t || t->delta_secs() <= 0) return;
                                  handle_contact_events(
                                      s.world(), bodies->contact_forces(s.world(), t->delta_secs()),
                                      t->delta_secs());
                                })
                                .in_set(set)
                                .before_label("drone::events::disable_drone"));
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("drone::events::handle_overspeed_events",
                                  [](framework::Sys& s) { handle_overspeed_events(s.world()); })
                    .in_set(set)
                    .before_label("drone::events::disable_drone"));
            app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                            framework::system("drone::events::disable_drone",
                                              [](framework::Sys& s) { disable_drone(s.world()); })
                                .in_set(set)
                                .as_exclusive());
          }};
}

}  // namespace drone::events
