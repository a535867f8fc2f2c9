#include "vehicles/drone/acceleration.hpp"

#include <atomic>

#include "framework/log.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace drone::acceleration {

using framework::Vec3;

namespace {

std::atomic<bool> warned{false};

}  // namespace

void update_accelerometer(framework::World& world, float dt) {
  auto* ctx = world.get_resource<physics::PhysicsContext>();
  const Vec3 g = ctx ? ctx->config.gravity : Vec3{};
  auto* vehicles = world.get_resource<drone::VehicleBodies>();
  // A URDF robot has no rigid body: its base link's motion is its reading, from its first step.
  if (const auto* robots = world.get_resource<urdf_loader::UrdfRobots>())
    for (const auto& [k, r] : robots->robots) {
      const framework::Entity e = physics::entity_of_key(k);
      if (world.alive(e) && !world.has<Acceleration>(e)) world.insert(e, Acceleration{});
    }
  auto* readings = world.find_store<Acceleration>();
  if (!readings) return;
  const framework::Tick tick = world.change_tick();
  // By entity index, with the reading marked changed as a query's write access would.
  readings->each_index([&](std::uint32_t i) {
    Acceleration* ap = readings->get(i);
    const auto e = world.entity_at(i);
    if (!e) return;
    readings->mark_changed(i, tick);
    auto b = vehicles ? vehicles->motion(*e) : std::nullopt;
    if (!b && ctx) b = physics::body_motion(*ctx, *e);
    std::optional<urdf_loader::BaseMotion> robot;
    if (!b) robot = urdf_loader::base_motion(world, *e);
    if (!b && !robot) {
      if (!warned.exchange(true))
        framework::logger("utils::acceleration")
            ->warn("failed to update acceleration for entity {}v{}", e->index, e->generation);
      return;
    }
    Acceleration& a = *ap;
    const Vec3 v = b ? b->velocity : robot->velocity;
    const Vec3 prev = a.velocity.value_or(v);
    a.velocity = v;
    a.angular_velocity = b ? b->angular_velocity : robot->angular_velocity;
    a.acceleration =
        Vec3{(v.x - prev.x) / dt - g.x, (v.y - prev.y) / dt - g.y, (v.z - prev.z) / dt - g.z};
  });
}

framework::Plugin acceleration_plugin() {
  return {
      "AccelerationPlugin", [](framework::App& app) {
        framework::register_reflected<Acceleration>(app.world(), false);
        app.add_systems(
            vastrel_sim::time::kPhysicsSchedule,
            framework::system("utils::acceleration::update_accelerometer", [](framework::Sys& s) {
              const auto* t = s.world().get_resource<vastrel_sim::time::PhysicsTime>();
              if (!t || t->delta_secs() <= 0) return;
              update_accelerometer(s.world(), t->delta_secs());
            }).in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics)));
      }};
}

}  // namespace drone::acceleration
