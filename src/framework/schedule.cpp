#include "framework/schedule.hpp"

#include <algorithm>
#include <queue>

#include "framework/float_modes.hpp"
#include "framework/time.hpp"

namespace framework {

Condition operator&&(Condition a, Condition b) {
  return {[a = std::move(a), b = std::move(b)](World& w) { return a(w) && b(w); }};
}
Condition operator||(Condition a, Condition b) {
  return {[a = std::move(a), b = std::move(b)](World& w) { return a(w) || b(w); }};
}
Condition operator!(Condition a) {
  return {[a = std::move(a)](World& w) { return !a(w); }};
}

Condition on_timer(std::chrono::nanoseconds period) {
  auto acc = std::make_shared<std::chrono::nanoseconds>(0);
  return {[acc, period](World& w) {
    const auto* t = w.get_resource<Time<Virtual>>();
    if (!t) return false;
    *acc += t->delta();
    if (*acc < period) return false;
    *acc = period.count() > 0 ? *acc % period : std::chrono::nanoseconds(0);
    return true;
  }};
}

void Schedule::add_system(SystemConfig config) {
  for (const auto& e : systems_)
    if (e.config.name == config.name)
      fatal(fmt::format("system {} added twice to schedule {}", config.name, label_));
  Entry e;
  e.state.name = config.name;
  e.config = std::move(config);
  systems_.push_back(std::move(e));
  dirty_ = true;
}

void Schedule::add_chain(std::vector<SystemConfig> configs) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (i > 0) configs[i].after.push_back(configs[i - 1].name);
    add_system(std::move(configs[i]));
  }
}

void Schedule::configure_set(const std::string& set, std::vector<std::string> before,
                             std::vector<std::string> after, std::vector<Condition> conditions) {
  auto it = std::find_if(sets_.begin(), sets_.end(), [&](auto& p) { return p.first == set; });
  if (it == sets_.end()) {
    sets_.push_back({set, {}});
    it = sets_.end() - 1;
  }
  for (auto& b : before) it->second.before.push_back(std::move(b));
  for (auto& a : after) it->second.after.push_back(std::move(a));
  for (auto& c : conditions) it->second.conditions.push_back(std::move(c));
  dirty_ = true;
}

void Schedule::add_set_condition(const std::string& set, Condition c) {
  configure_set(set, {}, {}, {std::move(c)});
}

void Schedule::chain_sets(const std::vector<std::string>& sets) {
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i == 0) {
      configure_set(sets[i], {}, {});
    } else {
      configure_set(sets[i], {}, {sets[i - 1]});
    }
  }
}

bool Schedule::has_system(std::string_view name) const {
  return std::any_of(systems_.begin(), systems_.end(),
                     [&](const Entry& e) { return e.config.name == name; });
}

std::vector<std::string> Schedule::order() {
  if (dirty_) build();
  std::vector<std::string> out;
  for (auto i : order_) out.push_back(systems_[i].config.name);
  return out;
}

// Kahn's algorithm; among ready systems the earliest added runs first.
void Schedule::build() {
  const std::size_t n = systems_.size();
  auto set_index = [&](const std::string& l) -> long {
    for (std::size_t i = 0; i < sets_.size(); ++i)
      if (sets_[i].first == l) return static_cast<long>(i);
    return -1;
  };
  // Sets named only by systems exist implicitly.
  for (auto& e : systems_)
    for (auto& s : e.config.sets)
      if (set_index(s) < 0) sets_.push_back({s, {}});
  std::vector<std::vector<std::size_t>> members(sets_.size());
  set_members_per_system_.assign(n, {});
  for (std::size_t i = 0; i < n; ++i)
    for (auto& s : systems_[i].config.sets) {
      const auto si = static_cast<std::size_t>(set_index(s));
      members[si].push_back(i);
      set_members_per_system_[i].push_back(si);
    }
  // A label names a system or a set; either way it stands for a list of systems.
  auto resolve = [&](const std::string& label) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
      if (systems_[i].config.name == label) out.push_back(i);
    if (const long si = set_index(label); si >= 0)
      for (auto m : members[static_cast<std::size_t>(si)]) out.push_back(m);
    return out;
  };
  std::vector<std::vector<std::size_t>> next(n);
  std::vector<std::size_t> indegree(n, 0);
  auto edge = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    next[from].push_back(to);
    ++indegree[to];
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& b : systems_[i].config.before)
      for (auto j : resolve(b)) edge(i, j);
    for (auto& a : systems_[i].config.after)
      for (auto j : resolve(a)) edge(j, i);
  }
  for (std::size_t si = 0; si < sets_.size(); ++si) {
    for (auto& b : sets_[si].second.before)
      for (auto j : resolve(b))
        for (auto i : members[si]) edge(i, j);
    for (auto& a : sets_[si].second.after)
      for (auto j : resolve(a))
        for (auto i : members[si]) edge(j, i);
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) ready.push(i);
  order_.clear();
  while (!ready.empty()) {
    const auto i = ready.top();
    ready.pop();
    order_.push_back(i);
    for (auto j : next[i])
      if (--indegree[j] == 0) ready.push(j);
  }
  if (order_.size() != n) {
    std::string stuck;
    for (std::size_t i = 0; i < n; ++i)
      if (indegree[i] > 0) stuck += " " + systems_[i].config.name;
    fatal(fmt::format("schedule {} has an ordering cycle among:{}", label_, stuck));
  }
  set_cache_.assign(sets_.size(), -1);
  dirty_ = false;
}

void Schedule::run(World& world) {
  // Simulated state must not depend on what changed the calling thread's modes.
  const DefaultFloatModes modes;
  if (dirty_) build();
  std::fill(set_cache_.begin(), set_cache_.end(), -1);
  for (const auto i : order_) {
    Entry& e = systems_[i];
    bool run = true;
    for (const auto si : set_members_per_system_[i]) {
      if (set_cache_[si] < 0) {
        bool ok = true;
        for (auto& c : sets_[si].second.conditions) ok = c(world) && ok;
        set_cache_[si] = ok ? 1 : 0;
      }
      if (set_cache_[si] == 0) run = false;
    }
    if (!run) continue;
    for (auto& c : e.config.conditions)
      if (!c(world)) {
        run = false;
        break;
      }
    if (!run) continue;
    run_system_body(world, e.state, e.config.fn);
  }
}

}  // namespace framework
