#pragma once
// Included once per benchmark executable: a global allocator that counts C++ heap allocations,
// and the timed loop of a step that reports them per step.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Counts C++ heap allocations (Bullet allocates through malloc and is not counted).
[[gnu::noinline]] static void* counted_alloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Times `step` for the benchmark's iterations; "allocs_per_step" is the heap allocations of
// the timed steps over their number.
template <class Step>
void measure_steps(benchmark::State& state, Step&& step) {
  const auto allocs_before = g_allocs.load();
  std::uint64_t steps = 0;
  for (auto _ : state) {
    step();
    ++steps;
  }
  state.counters["allocs_per_step"] =
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(steps);
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}

}  // namespace
