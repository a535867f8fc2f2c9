// The city generator: time to Done for the default settings in per-frame slices, and the worst
// overrun of a slice past its budget; also a larger city with trees.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "world/worldgen/citygen/network.hpp"

namespace {

using worldgen::citygen::CurrentGeneratorConfig;
using worldgen::citygen::NetworkGenerator;
using Clock = std::chrono::steady_clock;

void run_to_done(benchmark::State& state, CurrentGeneratorConfig config, std::uint64_t budget_ns) {
  double worst_overrun_ms = 0;
  std::size_t slices = 0, buildings = 0, segments = 0;
  for (auto _ : state) {
    NetworkGenerator g(config);
    while (!g.done()) {
      const auto t0 = Clock::now();
      g.generate_city_network(budget_ns);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      worst_overrun_ms = std::max(worst_overrun_ms, ms - budget_ns / 1e6);
      ++slices;
    }
    buildings = g.buildings().size() + g.trees().size();
    segments = g.segments().size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["worst_overrun_ms"] = worst_overrun_ms;
  state.counters["slices"] =
      benchmark::Counter(static_cast<double>(slices), benchmark::Counter::kAvgIterations);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["objects"] = static_cast<double>(buildings);
}

void BM_DefaultCityFrameSlices(benchmark::State& state) {
  run_to_done(state, {}, worldgen::citygen::kFrameBudgetNs);
}
BENCHMARK(BM_DefaultCityFrameSlices)->Unit(benchmark::kMillisecond);

// Small slices show how far a slice can run past its deadline.
void BM_DefaultCityShortSlices(benchmark::State& state) { run_to_done(state, {}, 1'000'000); }
BENCHMARK(BM_DefaultCityShortSlices)->Unit(benchmark::kMillisecond);

void BM_LargeCityWithTrees(benchmark::State& state) {
  CurrentGeneratorConfig c;
  c.segments = 1000;
  c.generate_trees = true;
  run_to_done(state, c, worldgen::citygen::kFrameBudgetNs);
}
BENCHMARK(BM_LargeCityWithTrees)->Unit(benchmark::kMillisecond);

}  // namespace
