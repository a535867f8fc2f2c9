// The map queries and the bounds operations in a world of placed objects, laid out as `map.spawn`
// leaves them (an object entity with a scene node below it carrying a convex collider in the
// obstacle group), from 100 to 10,000 objects: the figures show how a query's cost grows with
// the world.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "api/modules/map/query.hpp"
#include "api/modules/object.hpp"
#include "app/lib.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace {

using namespace vastrel_sim;
namespace query = api::modules::map::query;

struct PlacedWorld {
  framework::App app;
  std::vector<framework::Entity> objects;
  float side = 0;  // metres along each side of the square they fill

  explicit PlacedWorld(int n) {
    SimulatorArgs args;
    args.headless = true;
    build_simulator(app, args);
    auto& w = app.world();
    // Past start-up first: entering the unloaded map state clears spawned objects.
    for (int i = 0; i < 3; ++i) app.update();
    auto box = physics::convex_hull({{-2, 0, -2}, {2, 0, -2}, {-2, 0, 2}, {2, 0, 2},
                                     {-2, 6, -2}, {2, 6, -2}, {-2, 6, 2}, {2, 6, 2}});
    const int per_row = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    side = static_cast<float>(per_row) * 10.0f;
    for (int i = 0; i < n; ++i) {
      const auto object = w.spawn_with(
          framework::Transform::from_xyz(static_cast<float>(i % per_row) * 10.0f, 0,
                                         static_cast<float>(i / per_row) * 10.0f),
          framework::Visibility::Inherited, SpawnedObject::Obstacle);
      const auto node = w.spawn_with(framework::Transform{}, physics::Collider{*box},
                                     physics::CollisionGroups{4, physics::CollisionGroups::kAll});
      w.set_parent(node, object);
      objects.push_back(object);
    }
    app.update();
    // One step puts the colliders into the broad phase's tree at their poses.
    w.resource<physics::PhysicsContext>().sync_world_to_physics(w);
    w.run_schedule(time::kPhysicsSchedule);
  }
  framework::World& world() { return app.world(); }
  // An ENU point in the middle of the placed square, at 3 m.
  records::EnuVec3 middle() const { return {-side / 2, -side / 2, 3}; }
};

PlacedWorld& world_of(int n) {
  static std::map<int, std::unique_ptr<PlacedWorld>> worlds;
  auto& w = worlds[n];
  if (!w) w = std::make_unique<PlacedWorld>(n);
  return *w;
}

std::optional<std::vector<SpawnedObject>> obstacles() {
  return std::vector<SpawnedObject>{SpawnedObject::Obstacle};
}

void BM_FindNearest(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  records::FindNearestParams p;
  p.point = pw.middle();
  p.groups = obstacles();
  for (auto _ : state) {
    auto r = query::find_nearest(pw.world(), p);
    if (!r || !*r) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SphereIntersection(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  records::SphereIntersectionParams p;
  p.center = pw.middle();
  p.radius = 8;
  p.groups = obstacles();
  for (auto _ : state) {
    auto r = query::intersection_with_sphere(pw.world(), p);
    if (!r || r->empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(r);
  }
}

void BM_RayIntersection(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  records::RaycastParams p;
  p.ray_origin = {0, 0, 3};
  p.ray_dir = {-1, -1, 0};  // along the diagonal of the square: one object in ten metres
  p.groups = obstacles();
  p.limit = 1;
  for (auto _ : state) {
    auto r = query::intersection_with_ray(pw.world(), p);
    if (!r || r->empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(r);
  }
}

void BM_FindInAabb(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  records::AabbIntersectionParams p;
  p.center = pw.middle();
  p.half_extents = {10, 10, 10};
  p.groups = obstacles();
  for (auto _ : state) {
    auto r = query::find_in_aabb(pw.world(), p);
    if (!r || r->empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(r);
  }
}

void BM_FindAll(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  records::FindAllParams p;
  p.groups = obstacles();
  for (auto _ : state) {
    auto r = query::find_all(pw.world(), p);
    if (!r || r->size() != pw.objects.size()) state.SkipWithError("not every object found");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ComputeAabb(benchmark::State& state) {
  auto& pw = world_of(static_cast<int>(state.range(0)));
  const auto object = pw.objects[pw.objects.size() / 2];
  for (auto _ : state) {
    auto r = api::modules::object::compute_aabb(pw.world(), object, {});
    if (!r) state.SkipWithError("no box");
    benchmark::DoNotOptimize(r);
  }
}

#define WORLD_SIZES ->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FindNearest) WORLD_SIZES;
BENCHMARK(BM_SphereIntersection) WORLD_SIZES;
BENCHMARK(BM_RayIntersection) WORLD_SIZES;
BENCHMARK(BM_FindInAabb) WORLD_SIZES;
BENCHMARK(BM_FindAll) WORLD_SIZES;
BENCHMARK(BM_ComputeAabb) WORLD_SIZES;

}  // namespace
