#include "vehicles/drone/acceleration.hpp"

#include <btBulletDynamicsCommon.h>

#include <atomic>

#include "framework/log.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace utils::acceleration {

using framework::Vec3;

namespace {

std::atomic<bool> warned{false};

Vec3 vec(const btVector3& v) { return {v.x(), v.y(), v.z()}; }

const btRigidBody* body_of(framework::World& world, framework::Entity e) {
  if (auto* vb = world.get_resource<drone::VehicleBodies>())
    if (const btRigidBody* b = vb->body(e)) return b;
  auto* ctx = world.get_resource<physics::PhysicsContext>();
  return ctx ? ctx->body(e) : nullptr;
}

}  // namespace

void update_accelerometer(framework::World& world, float dt) {
  auto* ctx = world.get_resource<physics::PhysicsContext>();
  const Vec3 g = ctx ? ctx->config.gravity : Vec3{};
  framework::Query<Acceleration>(world, 0, world.change_tick())
      .each([&](framework::Entity e, Acceleration& a) {
        const btRigidBody* b = body_of(world, e);
        if (!b) {
          if (!warned.exchange(true))
            framework::logger("utils::acceleration")
                ->warn("failed to update acceleration for entity {}v{}", e.index, e.generation);
          return;
        }
        const Vec3 v = vec(b->getLinearVelocity());
        const Vec3 prev = a.velocity.value_or(v);
        a.velocity = v;
        a.angular_velocity = vec(b->getAngularVelocity());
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

}  // namespace utils::acceleration
