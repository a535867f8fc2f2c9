#pragma once
// Asking for cache lines ahead. A host that ticks many agents finds each one's state out of the
// cache, and a tick would reach its parts one after another (its state, the state's stacks,
// the values they hold), waiting on each in turn; asked for together, they come in at once.
//
// `WarmLines` keeps the lines a piece of work read last time where they cannot be found again
// without reading through what may have gone since (the variables' store after its claim
// ended). Only addresses are kept and they are only ever prefetched, never read: a list that
// went stale (a store replaced, a table that grew) costs a useless fetch, nothing else.

#include <array>
#include <cstddef>
#include <cstdint>

namespace exec_graph_runner {

// Asks for the cache line at `at`, into the second-level cache: a tick asks for some forty
// lines at once, more than the first level can have on the way. Written as an instruction of
// its own: g++ takes a loop of nothing but prefetch built-ins for one without effect and
// drops it.
inline void prefetch_line(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht1 (%0)" : : "r"(at));
#else
  __builtin_prefetch(at, 0, 2);
#endif
}

// Runs of lines, each one word: its first line's address with its line count less one in the
// low six bits. Cheap to fill, as each run fills it anew.
template <std::size_t Capacity>
class WarmLines {
 public:
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kMaxRun = 64;

  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }

  // The lines of the `bytes` at `at`, at most `max_lines` (up to 64) of them; nothing once full.
  void add(const void* at, std::size_t bytes, std::size_t max_lines = 8) {
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    std::size_t lines = ((begin + bytes + kLine - 1) / kLine) - begin / kLine;
    if (lines > max_lines) lines = max_lines;
    if (lines > kMaxRun) lines = kMaxRun;
    if (at == nullptr || bytes == 0 || lines == 0 || count_ == Capacity) return;
    runs_[count_++] = (begin & ~std::uintptr_t{kLine - 1}) | (lines - 1);
  }
  template <class T>
  void add_items(const T* first, std::size_t count, std::size_t max_lines = 8) {
    add(first, count * sizeof(T), max_lines);
  }

  // Calls `f` with the address of each line in the list.
  template <class F>
  void each_line(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uintptr_t first = runs_[i] & ~std::uintptr_t{kLine - 1};
      for (std::size_t l = 0; l <= (runs_[i] & (kLine - 1)); ++l) {
        f(reinterpret_cast<const void*>(first + l * kLine));
      }
    }
  }
  // The runs of `other`, as many as fit.
  template <std::size_t N>
  void add_runs(const WarmLines<N>& other) {
    for (std::size_t i = 0; i < other.size() && count_ < Capacity; ++i)
      runs_[count_++] = other.run_word(i);
  }
  // The run words themselves, as `add` made them.
  std::uintptr_t run_word(std::size_t i) const { return runs_[i]; }
  void prefetch() const {
    each_line([](const void* line) { prefetch_line(line); });
  }

 private:
  std::size_t count_ = 0;
  std::array<std::uintptr_t, Capacity> runs_{};
};

}  // namespace exec_graph_runner
