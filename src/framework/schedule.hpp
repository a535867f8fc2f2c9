#pragma once
// Schedules: ordered collections of systems. Systems and system sets carry before/after
// constraints and run conditions; the single-threaded executor runs them in a deterministic
// topological order in which ties keep insertion order.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/system.hpp"
#include "framework/type_key.hpp"

namespace framework {

// The per-frame schedules, in the order the main schedule runs them.
inline constexpr std::string_view kPreStartup = "PreStartup";
inline constexpr std::string_view kStartup = "Startup";
inline constexpr std::string_view kPostStartup = "PostStartup";
inline constexpr std::string_view kFirst = "First";
inline constexpr std::string_view kPreUpdate = "PreUpdate";
inline constexpr std::string_view kStateTransition = "StateTransition";
inline constexpr std::string_view kUpdate = "Update";
inline constexpr std::string_view kPostUpdate = "PostUpdate";
inline constexpr std::string_view kLast = "Last";

// Label of a value of an enumeration used as a system set ("SimulationSet::0").
template <class E>
std::string set_label(E value) {
  return std::string(type_name<E>()) + "::" + std::to_string(static_cast<long long>(value));
}

// A run condition: evaluated on the world before the system (or once per run for a set).
struct Condition {
  std::function<bool(World&)> fn;
  bool operator()(World& w) const { return fn(w); }
};
Condition operator&&(Condition a, Condition b);
Condition operator||(Condition a, Condition b);
Condition operator!(Condition a);

template <class T>
Condition resource_exists() {
  return {[](World& w) { return w.contains_resource<T>(); }};
}
template <class T, class P>
Condition resource_matches(P pred) {
  return {[pred = std::move(pred)](World& w) {
    const T* r = w.get_resource<T>();
    return r && pred(*r);
  }};
}
// True once every `period` of virtual time (repeating).
Condition on_timer(std::chrono::nanoseconds period);

struct SystemConfig {
  std::string name;
  SystemFn fn;
  std::vector<std::string> sets;
  std::vector<std::string> before;  // system names or set labels
  std::vector<std::string> after;
  std::vector<Condition> conditions;
  bool exclusive = false;

  SystemConfig&& in_set(std::string set) && {
    sets.push_back(std::move(set));
    return std::move(*this);
  }
  SystemConfig&& before_label(std::string l) && {
    before.push_back(std::move(l));
    return std::move(*this);
  }
  SystemConfig&& after_label(std::string l) && {
    after.push_back(std::move(l));
    return std::move(*this);
  }
  SystemConfig&& run_if(Condition c) && {
    conditions.push_back(std::move(c));
    return std::move(*this);
  }
  // Takes the whole world; commands of earlier systems are applied before it runs.
  SystemConfig&& as_exclusive() && {
    exclusive = true;
    return std::move(*this);
  }
};

inline SystemConfig system(std::string name, SystemFn fn) {
  return SystemConfig{std::move(name), std::move(fn), {}, {}, {}, {}, false};
}

class Schedule {
 public:
  explicit Schedule(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  void add_system(SystemConfig config);
  // Adds the systems so that each runs after the one before it.
  void add_chain(std::vector<SystemConfig> configs);
  void configure_set(const std::string& set, std::vector<std::string> before,
                     std::vector<std::string> after, std::vector<Condition> conditions = {});
  void add_set_condition(const std::string& set, Condition c);
  // Orders the sets one after another.
  void chain_sets(const std::vector<std::string>& sets);

  void run(World& world);
  std::size_t system_count() const { return systems_.size(); }
  // System names in execution order (for inspection and tests).
  std::vector<std::string> order();
  bool has_system(std::string_view name) const;

 private:
  struct Entry {
    SystemConfig config;
    SystemState state;
  };
  struct SetConfig {
    std::vector<std::string> before, after;
    std::vector<Condition> conditions;
  };
  void build();

  std::string label_;
  std::vector<Entry> systems_;
  std::vector<std::pair<std::string, SetConfig>> sets_;
  std::vector<std::size_t> order_;
  std::vector<std::vector<std::size_t>> set_members_per_system_;  // set indices
  std::vector<signed char> set_cache_;
  bool dirty_ = true;
};

}  // namespace framework
