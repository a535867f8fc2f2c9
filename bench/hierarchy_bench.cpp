// Transform and visibility propagation over a fleet of quadrotors laid out as the simulator
// spawns them: per drone 13 entities, the drone with its scene root below it, the body and four
// rotor nodes each with a mesh copy below it, and a collider node without visibility. Before each
// frame the drones move and their rotors turn, as physics and the rotor update write them.

#include <benchmark/benchmark.h>

#include <vector>

#include "framework/hierarchy.hpp"

namespace {

using framework::Entity;
using framework::Transform;
using framework::Visibility;

struct Fleet {
  framework::World world;
  std::vector<Entity> drones, rotors;

  explicit Fleet(int n) {
    auto& w = world;
    const auto node = [&](Entity parent, Transform t) {
      const Entity e = w.spawn_with(t, Visibility::Inherited);
      w.set_parent(e, parent);
      return e;
    };
    for (int i = 0; i < n; ++i) {
      const Entity drone = w.spawn_with(Transform::from_xyz(1.5f * static_cast<float>(i % 32), 1,
                                                            1.5f * static_cast<float>(i / 32)),
                                        Visibility::Inherited);
      const Entity scene = node(drone, Transform{});
      node(node(scene, Transform{}), Transform{});
      for (int r = 0; r < 4; ++r) {
        const Entity rotor =
            node(scene, Transform::from_xyz(r < 2 ? -0.03f : 0.03f, 0.01f, r % 2 ? -0.03f : 0.03f));
        node(rotor, Transform{});
        rotors.push_back(rotor);
      }
      w.set_parent(w.spawn_with(Transform{}), drone);
      drones.push_back(drone);
    }
    // Measured frames find every entity's results there already, as in a running world.
    framework::propagate_transforms(w);
    framework::propagate_visibility(w);
  }

  // The writes of one step: every drone moved a little, every rotor turned.
  void step(float t) {
    world.increment_change_tick();
    for (const Entity d : drones) world.get_mut<Transform>(d)->translation.y = 1 + 1e-3f * t;
    for (const Entity r : rotors)
      world.get_mut<Transform>(r)->rotation = framework::Quat::from_axis_angle({0, 1, 0}, t);
  }
};

// Out of line, so that an instruction count can be taken of the measured frames alone
// (valgrind --tool=callgrind --toggle-collect='*measured_frame*').
[[gnu::noinline]] void measured_frame(void (*propagate)(framework::World&), framework::World& w) {
  propagate(w);
}

void BM_Propagate(benchmark::State& state, void (*propagate)(framework::World&)) {
  Fleet f(static_cast<int>(state.range(0)));
  float t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.step(t += 0.1f);
    state.ResumeTiming();
    measured_frame(propagate, f.world);
  }
  state.counters["entities"] = static_cast<double>(f.world.entity_count());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Propagate, transforms, framework::propagate_transforms)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Propagate, visibility, framework::propagate_visibility)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
