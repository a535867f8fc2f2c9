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

// Asks for the cache line at `at`. Written as an instruction of its own: the optimiser takes a
// loop of nothing but prefetch built-ins for one without effect and drops it.
inline void prefetch_line(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(at));
#else
  __builtin_prefetch(at);
#endif
}

// Asks for the lines of the `bytes` at `at`, at most `max_lines` of them.
inline void prefetch_bytes(const void* at, std::size_t bytes, std::size_t max_lines) {
  const auto* first = reinterpret_cast<const char*>(
      reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63});
  const auto* end = static_cast<const char*>(at) + bytes;
  for (std::size_t l = 0; l < max_lines && first + 64 * l < end; ++l) prefetch_line(first + 64 * l);
}

// Runs of lines, each one word: its first line as a signed offset in lines from the list's own
// address (a run further than 2 GiB away is left out) and its line count less one in the low
// six bits. Small and cheap to fill, as each run fills it anew.
template <std::size_t Capacity>
class WarmLines {
 public:
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kMaxRun = 64;

  WarmLines() = default;
  // Runs are kept relative to the list's address: a copy or a move starts empty.
  WarmLines(const WarmLines&) {}
  WarmLines& operator=(const WarmLines&) {
    count_ = 0;
    return *this;
  }

  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }

  // The lines of the `bytes` at `at`, at most `max_lines` (up to 64) of them; nothing once full.
  [[gnu::always_inline]] void add(const void* at, std::size_t bytes, std::size_t max_lines = 8) {
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    std::size_t lines = ((begin + bytes + kLine - 1) / kLine) - begin / kLine;
    if (lines > max_lines) lines = max_lines;
    add_lines(begin / kLine, lines, at != nullptr && bytes != 0);
  }
  template <class T>
  [[gnu::always_inline]] void add_items(const T* first, std::size_t count,
                                        std::size_t max_lines = 8) {
    add(first, count * sizeof(T), max_lines);
  }
  // Calls `f` with the address of each line in the list.
  template <class F>
  void each_line(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uintptr_t first = first_line(i);
      for (std::size_t l = 0; l < line_count(i); ++l) {
        f(reinterpret_cast<const void*>((first + l) * kLine));
      }
    }
  }
  void prefetch() const {
    const std::uintptr_t base = base_line();
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uint32_t run = runs_[i];
      const auto* at = reinterpret_cast<const char*>(
          (base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(
                      static_cast<std::int32_t>(run) >> 6))) *
          kLine);
      const std::size_t lines = (run & (kMaxRun - 1)) + 1;
      prefetch_line(at);
      for (std::size_t l = 1; l < lines; ++l) prefetch_line(at + l * kLine);
    }
  }
  // The list's own lines.
  void prefetch_self() const {
    const auto* at = reinterpret_cast<const char*>(this);
    for (std::size_t l = 0; l < sizeof(*this); l += kLine) prefetch_line(at + l);
  }

 private:
  static constexpr std::intptr_t kReach = std::intptr_t{1} << 25;

  std::uintptr_t base_line() const { return reinterpret_cast<std::uintptr_t>(this) / kLine; }
  std::uintptr_t first_line(std::size_t i) const {
    const auto offset = static_cast<std::int32_t>(runs_[i]) >> 6;
    return base_line() + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(offset));
  }
  std::size_t line_count(std::size_t i) const { return (runs_[i] & (kMaxRun - 1)) + 1; }

  [[gnu::always_inline]] void add_lines(std::uintptr_t first, std::size_t lines, bool any) {
    const auto offset = static_cast<std::intptr_t>(first - base_line());
    if (!any || lines == 0 || count_ == Capacity || offset < -kReach || offset >= kReach) return;
    if (lines > kMaxRun) lines = kMaxRun;
    runs_[count_++] = (static_cast<std::uint32_t>(offset) << 6) |
                      static_cast<std::uint32_t>(lines - 1);
  }

  std::uint32_t count_ = 0;
  std::array<std::uint32_t, Capacity> runs_{};
};

}  // namespace exec_graph_runner
