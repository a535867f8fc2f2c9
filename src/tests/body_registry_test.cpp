// The physics context's registry knows every collision object of the world by its entity: placed
// colliders, vehicle bodies and a URDF robot's links join it as they join the world and leave
// it as they leave. The bounds of an object found through it match those of a walk over the
// whole physics world, among many objects, and a despawned object is gone from it. The context
// owns every body, and a vehicle's leaves with whichever of its owners goes first.
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "api/modules/object.hpp"
#include "framework/commands.hpp"
#include "physics_app.hpp"
#include "platform/objects/loading.hpp"
#include "platform/physics/physics.hpp"
#include "platform/physics/shape_bounds.hpp"
#include "platform/states/states.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

using framework::Entity;
using framework::Transform;
using vastrel_sim::SpawnedObject;

namespace {

std::uint64_t key(Entity e) { return (std::uint64_t{e.generation} << 32) | e.index; }

struct Sim {
  framework::App app;
  Sim() {
    test::add_physics(app);
    app.add_plugin(drone::vehicle_bodies_plugin());
    app.add_plugin(drone::urdf::urdf_robot_plugin());
    world().resource<urdf_loader::UrdfLoaderSettings>().asset_root =
        std::filesystem::path(VSR_TEST_DIR) / "fixtures";
  }
  framework::World& world() { return app.world(); }
  physics::PhysicsContext& physics() { return world().resource<physics::PhysicsContext>(); }
  void frame() {
    app.update();
    world().run_schedule(vastrel_sim::time::kPhysicsSchedule);
  }
  // Every collision object of the physics world by the entity it answers to, in the world's
  // order: what the registry must hold.
  std::map<std::uint64_t, std::vector<const btCollisionObject*>> scan() {
    std::map<std::uint64_t, std::vector<const btCollisionObject*>> out;
    const auto& objects = physics().dynamics_world().getCollisionObjectArray();
    for (int i = 0; i < objects.size(); ++i)
      if (const auto e = physics::entity_of(*objects[i])) out[key(*e)].push_back(objects[i]);
    return out;
  }
  // The registry holds exactly the world's objects, each under its entity; in the same order
  // unless the world moved some when others left it.
  void expect_registry_is_world(const char* when, bool ordered = true) {
    const auto all = scan();
    const auto& registry = physics().registry();
    std::size_t count = 0;
    for (auto [k, objects] : all) {
      const Entity e{static_cast<std::uint32_t>(k & 0xffffffffu),
                     static_cast<std::uint32_t>(k >> 32)};
      const auto found = registry.of(e);
      std::vector<const btCollisionObject*> registered(found.begin(), found.end());
      if (!ordered) {
        std::sort(registered.begin(), registered.end());
        std::sort(objects.begin(), objects.end());
      }
      EXPECT_EQ(registered, objects) << when << ": entity " << e.index;
      count += objects.size();
    }
    EXPECT_EQ(registry.objects(), count) << when;
    EXPECT_EQ(registry.entities(), all.size()) << when;
  }
  // The box of an entity's and its descendants' objects from the whole world's walk, in ENU.
  records::BoundingBox scanned_box(Entity object) {
    btVector3 lo(SIMD_INFINITY, SIMD_INFINITY, SIMD_INFINITY);
    btVector3 hi(-SIMD_INFINITY, -SIMD_INFINITY, -SIMD_INFINITY);
    const auto all = scan();
    std::vector<Entity> todo{object};
    while (!todo.empty()) {
      const Entity e = todo.back();
      todo.pop_back();
      if (const auto it = all.find(key(e)); it != all.end())
        for (const auto* o : it->second) {
          physics::grow_by_shape(*o->getCollisionShape(), o->getWorldTransform(), lo, hi);
        }
      for (Entity c : world().children(e)) todo.push_back(c);
    }
    const auto a = records::enu_from_world({lo.x(), lo.y(), lo.z()});
    const auto b = records::enu_from_world({hi.x(), hi.y(), hi.z()});
    return {{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
            {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}};
  }
};

void expect_same(const records::EnuVec3& a, const records::EnuVec3& b, const std::string& what) {
  EXPECT_EQ(a.x, b.x) << what;
  EXPECT_EQ(a.y, b.y) << what;
  EXPECT_EQ(a.z, b.z) << what;
}

records::ColliderDefinition ball(float r, records::EnuVec3 at) {
  records::ColliderDefinition d;
  d.shape.shape = records::ShapeBall{r};
  d.position = at;
  return d;
}

TEST(BodyRegistry, KnowsEveryBodyByItsEntityAndForgetsDespawnedOnes) {
  Sim w;
  auto& world = w.world();
  world.spawn_with(Transform{}, physics::Collider{physics::HalfSpace{}, 1.0f, 1.0f},
                   SpawnedObject::Terrain);
  // Many placed objects, each a parent with one or two fixed colliders below it.
  std::vector<Entity> placed;
  for (int i = 0; i < 300; ++i) {
    const float x = static_cast<float>(i % 20) * 3, z = static_cast<float>(i / 20) * 3;
    const Entity p = world.spawn_with(Transform::from_xyz(x, 1, z), SpawnedObject::Obstacle);
    for (int c = 0; c <= i % 2; ++c) {
      const float h = 0.25f + 0.01f * static_cast<float>(i % 7);
      const Entity child = world.spawn_with(Transform::from_xyz(0, static_cast<float>(c), 0),
                                            physics::Collider{physics::Cuboid{{h, h, 2 * h}}});
      world.set_parent(child, p);
    }
    placed.push_back(p);
  }
  // A vehicle whose body carries three colliders.
  framework::Commands cmd(&world);
  auto ec = cmd.spawn();
  drone::spawn_crazyflie_drone(ec, 3);
  ec.insert(Transform::from_xyz(-20, 5, 0));
  world.apply(cmd);
  const Entity vehicle = ec.id();
  for (const records::EnuVec3 at : {records::EnuVec3{0, 0, 0}, {1, 0, 0}, {0, 2, 0}})
    ASSERT_TRUE(drone::add_collider(world, vehicle, ball(0.2f, at)));
  // A URDF robot: its links' colliders belong to the robot's entity.
  const Entity robot =
      world.spawn_with(Transform::from_xyz(20, 0.07f, 0),
                       drone::urdf::UrdfRobotLoading{"urdf/diff_drive.urdf", "urdf/meshes"});
  for (int i = 0; i < 4; ++i) w.frame();
  ASSERT_GE(w.physics().registry().of(robot).size(), 2u);
  EXPECT_EQ(w.physics().registry().of(vehicle).size(), 1u);
  w.expect_registry_is_world("spawned");

  std::vector<Entity> objects = placed;
  objects.push_back(vehicle);
  objects.push_back(robot);
  for (const Entity e : objects) {
    const auto box = api::modules::object::compute_aabb(world, e, {});
    ASSERT_TRUE(box) << e.index << ": " << box.error();
    const auto want = w.scanned_box(e);
    expect_same(box->min, want.min, "min of " + std::to_string(e.index));
    expect_same(box->max, want.max, "max of " + std::to_string(e.index));
    ASSERT_TRUE(api::modules::object::compute_bounding_sphere(world, e, {}));
  }

  // Gone objects leave the registry when their bodies leave the world.
  const std::vector<Entity> gone{placed[7], placed[150], vehicle, robot};
  std::vector<std::vector<Entity>> gone_colliders;
  for (const Entity e : gone) {
    std::vector<Entity> below{e};
    for (Entity c : world.children(e)) below.push_back(c);
    gone_colliders.push_back(below);
    world.despawn_recursive(e);
  }
  w.frame();
  w.expect_registry_is_world("despawned");
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (const Entity e : gone_colliders[i]) EXPECT_TRUE(w.physics().registry().of(e).empty());
    const auto box = api::modules::object::compute_aabb(world, gone[i], {});
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error(), "entity not found");
  }
  EXPECT_TRUE(api::modules::object::compute_aabb(world, placed[8], {}));

  // A fresh physics world starts with an empty registry.
  w.physics().reset();
  EXPECT_EQ(w.physics().registry().objects(), 0u);
  EXPECT_EQ(w.physics().registry().entities(), 0u);
}

// Whatever goes first, the physics context, the vehicle bodies or the vehicle, the vehicle's
// body leaves the world and the vehicle bodies' look-ups together, and the rest stays.
TEST(BodyRegistry, VehicleBodiesLeaveWithWhicheverOwnerGoesFirst) {
  enum class Gone {
    Vehicle,
    Reset,
    BodiesReplaced,
    ContextReplaced,
    BodiesFirst,
    ContextFirst,
    BodiesWhileContextMoved
  };
  const auto objects_of = [](physics::PhysicsContext& ctx, Entity e) {
    std::size_t n = 0;
    const auto& objects = ctx.dynamics_world().getCollisionObjectArray();
    for (int i = 0; i < objects.size(); ++i)
      if (const auto o = physics::entity_of(*objects[i]); o && key(*o) == key(e)) ++n;
    return n;
  };
  for (const Gone gone : {Gone::Vehicle, Gone::Reset, Gone::BodiesReplaced, Gone::ContextReplaced,
                          Gone::BodiesFirst, Gone::ContextFirst, Gone::BodiesWhileContextMoved}) {
    SCOPED_TRACE(static_cast<int>(gone));
    Sim w;
    auto& world = w.world();
    world.spawn_with(Transform{}, physics::Collider{physics::HalfSpace{}, 1.0f, 1.0f},
                     SpawnedObject::Terrain);
    framework::Commands cmd(&world);
    auto ec = cmd.spawn();
    drone::spawn_spy_drone(ec, 1);
    ec.insert(Transform::from_xyz(0, 0.3f, 0));
    world.apply(cmd);
    const Entity vehicle = ec.id();
    ASSERT_TRUE(drone::add_collider(world, vehicle, ball(0.2f, {0, 0, 0})));
    records::WheelDefinition wheel;
    wheel.chassis_connection_cs = {0.2f, 0.2f, 0};
    wheel.direction_cs = {0, 0, -1};
    wheel.axle_cs = {0, 1, 0};
    wheel.suspension_rest_length = 0.1f;
    wheel.radius = 0.05f;
    ASSERT_TRUE(drone::add_wheel(world, vehicle, world.spawn(), wheel));
    const Entity robot =
        world.spawn_with(Transform::from_xyz(20, 0.07f, 0),
                         drone::urdf::UrdfRobotLoading{"urdf/diff_drive.urdf", "urdf/meshes"});
    for (int i = 0; i < 4; ++i) w.frame();
    ASSERT_EQ(objects_of(w.physics(), vehicle), 1u);
    ASSERT_GE(objects_of(w.physics(), robot), 2u);
    ASSERT_EQ(w.physics().body_count(), 1u);  // the ground

    // The vehicle's body has gone from wherever it was, and the others stay.
    const auto left_world = [&](physics::PhysicsContext& ctx, bool world_kept) {
      EXPECT_EQ(objects_of(ctx, vehicle), 0u);
      EXPECT_TRUE(ctx.registry().of(vehicle).empty());
      if (world_kept) {
        EXPECT_GE(objects_of(ctx, robot), 2u);
        EXPECT_EQ(ctx.body_count(), 1u);
      }
    };
    const auto left_bodies = [&] {
      auto& bodies = world.resource<drone::VehicleBodies>();
      EXPECT_EQ(bodies.size(), 0u);
      EXPECT_FALSE(bodies.has(vehicle));
      EXPECT_EQ(bodies.wheel_count(vehicle), 0u);
      EXPECT_FALSE(bodies.wheel_pose(vehicle, 0));
      EXPECT_FALSE(bodies.motion(vehicle));
    };
    switch (gone) {
      case Gone::Vehicle:
        world.despawn_recursive(vehicle);
        w.frame();
        left_world(w.physics(), true);
        left_bodies();
        w.expect_registry_is_world("vehicle despawned", false);
        break;
      case Gone::Reset:
      case Gone::ContextReplaced:
        if (gone == Gone::Reset)
          w.physics().reset();
        else
          world.insert_resource(physics::PhysicsContext{});
        left_bodies();
        EXPECT_EQ(w.physics().registry().objects(), 0u);
        EXPECT_EQ(w.physics().body_count(), 0u);
        // The next frames build the ground's body again in the fresh world.
        w.frame();
        w.frame();
        left_world(w.physics(), false);
        EXPECT_EQ(w.physics().body_count(), 1u);
        w.expect_registry_is_world("fresh world");
        break;
      case Gone::BodiesReplaced:
        world.insert_resource(drone::VehicleBodies{});
        left_world(w.physics(), true);
        w.expect_registry_is_world("vehicle bodies replaced", false);
        w.frame();
        w.frame();
        left_world(w.physics(), true);
        break;
      case Gone::BodiesFirst:
        world.remove_resource<drone::VehicleBodies>();
        left_world(w.physics(), true);
        w.expect_registry_is_world("vehicle bodies removed", false);
        world.remove_resource<physics::PhysicsContext>();
        break;
      case Gone::ContextFirst:
        world.remove_resource<physics::PhysicsContext>();
        left_bodies();
        world.remove_resource<drone::VehicleBodies>();
        break;
      case Gone::BodiesWhileContextMoved: {
        // The context lives on elsewhere: the vehicle bodies still find it to give theirs back.
        auto moved = world.remove_resource<physics::PhysicsContext>();
        ASSERT_TRUE(moved);
        EXPECT_EQ(objects_of(*moved, vehicle), 1u);
        world.remove_resource<drone::VehicleBodies>();
        left_world(*moved, true);
        break;
      }
    }
  }
}

}  // namespace
