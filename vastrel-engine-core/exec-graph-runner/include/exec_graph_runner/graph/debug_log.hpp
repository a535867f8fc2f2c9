#pragma once
// Debug messages about nodes and the graph resources that hold them: the `DebugLog` queue
// and the `GlobalVariables` store, one of each per graph resource set, shared by every
// state of the graph.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/node_arena.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_runner/values/warm_lines.hpp"

namespace exec_graph_runner {

namespace debug_content {
struct Text {
  std::string text;
  std::uint8_t level = 0;  // 0 ordinary, 1 error
  bool operator==(const Text&) const = default;
};
struct Values {
  std::vector<double> points;
  bool operator==(const Values&) const = default;
};
}  // namespace debug_content
using DebugContent = std::variant<debug_content::Text, debug_content::Values>;

struct DebugMessage {
  NodeKey node;
  DebugContent content;
  bool operator==(const DebugMessage&) const = default;
};

// First in, first out, unbounded.
struct DebugLog {
  // 3f0c5a2e-7b41-4d8e-9a6c-1e2f4b7d8c90
  static constexpr ResourceKey kResourceKey{0x3f, 0x0c, 0x5a, 0x2e, 0x7b, 0x41, 0x4d, 0x8e,
                                            0x9a, 0x6c, 0x1e, 0x2f, 0x4b, 0x7d, 0x8c, 0x90};
  std::deque<DebugMessage> messages;

  void push(NodeKey node, DebugContent content) {
    messages.push_back(DebugMessage{node, std::move(content)});
  }
  std::optional<DebugMessage> take_next();
  std::vector<DebugMessage> drain();
  std::size_t size() const { return messages.size(); }
};

// A variable name with its hash worked out once (the variable nodes' names are fixed when
// the graph is built).
struct HashedName {
  std::string_view name;
  std::size_t hash;
  explicit HashedName(std::string_view n) : name(n), hash(std::hash<std::string_view>{}(n)) {}
  HashedName(std::string_view n, std::size_t h) : name(n), hash(h) {}
  friend bool operator==(const HashedName& a, const std::string& b) { return a.name == b; }
};
struct VariableNameHash {
  using is_transparent = void;
  std::size_t operator()(const std::string& name) const {
    return std::hash<std::string_view>{}(name);
  }
  std::size_t operator()(const HashedName& name) const { return name.hash; }
};

// Global graph variables by name.
struct GlobalVariables {
  // 8d2b6e41-53c7-4a19-b0e8-6f7a2c9d1e35
  static constexpr ResourceKey kResourceKey{0x8d, 0x2b, 0x6e, 0x41, 0x53, 0xc7, 0x4a, 0x19,
                                            0xb0, 0xe8, 0x6f, 0x7a, 0x2c, 0x9d, 0x1e, 0x35};
  using Map = std::unordered_map<std::string, Data, VariableNameHash, std::equal_to<>,
                                 NodeArenaAllocator<std::pair<const std::string, Data>>>;

  GlobalVariables() : arena_(std::make_unique<NodeArena>()), variables(map_in(arena_.get())) {}
  // The moved store's nodes stay in its arena, which goes with them; the store moved from
  // starts over on the heap, never sharing the arena.
  GlobalVariables(GlobalVariables&& other) noexcept;
  GlobalVariables& operator=(GlobalVariables&& other) noexcept;

 private:
  // Holds the nodes (and bucket arrays) of `variables`, so a store's values sit together; on
  // the heap, so a moved store keeps its allocator's target. Declared first: it outlives them.
  std::unique_ptr<NodeArena> arena_;
  static Map map_in(NodeArena* arena) {
    return Map(0, VariableNameHash{}, std::equal_to<>{},
               NodeArenaAllocator<std::pair<const std::string, Data>>(arena));
  }

 public:
  // Entries are never erased: the variable nodes keep pointers to them (`find_for`).
  Map variables;

  // The variable `name` as the variable node `node_id` (a process-wide unique id, never 0)
  // reaches it, or null when there is none yet. The node's last answer is remembered, so a
  // node in a loop finds its variable without hashing the name into the table.
  Data* find_for(std::uint64_t node_id, const HashedName& name) {
    CachedVariable& cached = cache_.slot(node_id);
    if (cached.node_id == node_id) return cached.value;
    return look_up_for(node_id, name);
  }
  // The same, reading the name only when the node has no remembered answer: a node's
  // remembered answer then costs no read of the name.
  Data* find_for(std::uint64_t node_id, const std::string& name, std::size_t hash) {
    CachedVariable& cached = cache_.slot(node_id);
    if (cached.node_id == node_id) return cached.value;
    return look_up_for(node_id, HashedName(name, hash));
  }
  // The lines a run's look-ups read: the store with its answers by node, and the first
  // values. Read only while the store is claimed.
  template <std::size_t N>
  void note_lines(WarmLines<N>& lines) const {
    lines.add(this, sizeof(*this), 10);
    cache_.note_lines(lines);
    if (arena_ != nullptr) arena_->note_first(lines);
  }

 private:
  struct CachedVariable {
    std::uint64_t node_id = 0;
    Data* value = nullptr;
  };
  [[gnu::noinline]] Data* look_up_for(std::uint64_t node_id, const HashedName& name);
  // Answers by node id, placed by the id's low bits (the nodes of one graph get ids in a
  // row). It starts small and in place; a graph with many variable nodes grows it (up to
  // `kMaxSlots`) so that they do not keep pushing each other out. It points into this
  // object's own table: a moved store starts over, and so does the store it was moved from.
  class Cache {
   public:
    Cache() { table_ = small_.data(); }
    Cache(Cache&& other) noexcept {
      table_ = small_.data();
      other.reset();
    }
    Cache& operator=(Cache&& other) noexcept {
      reset();
      other.reset();
      return *this;
    }
    CachedVariable& slot(std::uint64_t node_id) { return table_[node_id & mask_]; }
    // The grown table (the small one lies in the store, noted with it).
    template <std::size_t N>
    void note_lines(WarmLines<N>& lines) const {
      if (table_ != small_.data()) lines.add_items(grown_.data(), grown_.size(), 8);
    }
    void remember(std::uint64_t node_id, Data* value);

   private:
    static constexpr std::size_t kSmallSlots = 32;
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 16;
    void reset() {
      small_ = {};
      grown_ = {};
      table_ = small_.data();
      mask_ = kSmallSlots - 1;
      filled_ = 0;
    }
    void grow(std::size_t slots);
    // The slots in use: `small_` until the first growth (reset on a move). First, so that a
    // look-up reads them on the line of the first slots.
    CachedVariable* table_ = nullptr;
    std::size_t mask_ = kSmallSlots - 1;
    std::size_t filled_ = 0;
    alignas(64) std::array<CachedVariable, kSmallSlots> small_{};
    std::vector<CachedVariable> grown_;
  };
  Cache cache_;
};

// A new id for a variable node's `GlobalVariables::find_for` (never 0).
std::uint64_t next_variable_node_id();

// The C interface's take: the front message; a values message is dropped and answers none,
// as an empty queue does. A graph that never logged gets no log from this.
struct TakenText {
  std::uint64_t node = 0;  // key in 64-bit form
  std::string text;
};
std::optional<TakenText> take_next_text_message(const ResourceSet& resources);

}  // namespace exec_graph_runner
