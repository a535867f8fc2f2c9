#pragma once
// Queries over components. Query<A, const B, Opt<C>> visits every entity holding A and B (C is
// optional), in entity index order, passing (Entity, A&, const B&, C*). Filters narrow it:
// with, without, added and changed (since the querying system last ran). Write access to a
// component (a non-const term) marks it changed for later readers.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "framework/world.hpp"

namespace framework {

template <class T>
struct Opt {};

namespace detail {

template <class T>
struct Term {
  using Component = std::remove_const_t<T>;
  static constexpr bool optional = false;
  static constexpr bool writes = !std::is_const_v<T>;
  using Ref = T&;
};
template <class T>
struct Term<Opt<T>> {
  using Component = std::remove_const_t<T>;
  static constexpr bool optional = true;
  static constexpr bool writes = !std::is_const_v<T>;
  using Ref = T*;
};

// A small fixed set of type keys, so building a query allocates nothing.
struct KeySet {
  std::array<TypeKey, 6> keys{};
  std::uint8_t count = 0;
  void add(TypeKey k) {
    if (count == keys.size()) fatal("too many filter terms in one query");
    keys[count++] = k;
  }
};

}  // namespace detail

template <class... Ts>
class Query {
 public:
  Query(World& world, Tick last_run, Tick this_run)
      : world_(&world), last_run_(last_run), this_run_(this_run) {}

  template <class C>
  Query& with() {
    with_.add(type_key<C>());
    return *this;
  }
  template <class C>
  Query& without() {
    without_.add(type_key<C>());
    return *this;
  }
  template <class C>
  Query& added() {
    added_.add(type_key<C>());
    return *this;
  }
  template <class C>
  Query& changed() {
    changed_.add(type_key<C>());
    return *this;
  }

  // f(Entity, terms...)
  template <class F>
  void each(F&& f) {
    StoreBase* driver = nullptr;
    if (!pick_driver(driver)) return;
    // Every term's and filter's store is found once for the walk, not once per entity.
    const Stores st = resolve();
    const std::uint32_t bound = driver ? driver->index_bound() : slot_bound();
    for (std::uint32_t i = 0; i < bound; ++i) {
      if (driver && !driver->contains(i)) continue;
      const auto e = world_->entity_at(i);
      if (!e || !matches(st, i)) continue;
      std::apply([&](auto*... s) { f(*e, fetch<Ts>(s, i)...); }, st.terms);
    }
  }
  // The terms of one entity, if it matches.
  std::optional<std::tuple<typename detail::Term<Ts>::Ref...>> get(Entity e) {
    if (!world_->alive(e)) return std::nullopt;
    const Stores st = resolve();
    if (!matches(st, e.index)) return std::nullopt;
    return std::apply(
        [&](auto*... s) {
          return std::tuple<typename detail::Term<Ts>::Ref...>(fetch<Ts>(s, e.index)...);
        },
        st.terms);
  }
  bool contains(Entity e) { return world_->alive(e) && matches(resolve(), e.index); }
  std::size_t count() {
    std::size_t n = 0;
    each([&](Entity, auto&&...) { ++n; });
    return n;
  }
  bool empty() { return count() == 0; }
  std::vector<Entity> entities() {
    std::vector<Entity> out;
    each([&](Entity e, auto&&...) { out.push_back(e); });
    return out;
  }
  // The one matching entity; nothing when there are none or several.
  std::optional<Entity> single() {
    std::optional<Entity> out;
    std::size_t n = 0;
    each([&](Entity e, auto&&...) {
      if (n++ == 0) out = e;
    });
    return n == 1 ? out : std::nullopt;
  }

 private:
  std::uint32_t slot_bound() const { return world_->slot_count(); }
  // The smallest required store drives the loop; a missing required store means no match.
  bool pick_driver(StoreBase*& driver) {
    bool ok = true;
    auto consider = [&](TypeKey k) {
      StoreBase* s = world_->store_by_key(k);
      if (!s) {
        ok = false;
        return;
      }
      if (!driver || s->size() < driver->size()) driver = s;
    };
    ((detail::Term<Ts>::optional ? void()
                                 : consider(type_key<typename detail::Term<Ts>::Component>())),
     ...);
    for (std::uint8_t i = 0; i < with_.count; ++i) consider(with_.keys[i]);
    for (std::uint8_t i = 0; i < added_.count; ++i) consider(added_.keys[i]);
    for (std::uint8_t i = 0; i < changed_.count; ++i) consider(changed_.keys[i]);
    return ok;
  }
  // The stores of the terms (null when a type has none yet) and of the filters.
  struct Stores {
    std::tuple<Store<typename detail::Term<Ts>::Component>*...> terms;
    std::array<const StoreBase*, 6> with{}, without{}, added{}, changed{};
  };
  Stores resolve() const {
    Stores st{{world_->find_store<typename detail::Term<Ts>::Component>()...}, {}, {}, {}, {}};
    const auto fill = [&](const detail::KeySet& keys, std::array<const StoreBase*, 6>& out) {
      for (std::uint8_t k = 0; k < keys.count; ++k) out[k] = world_->store_by_key(keys.keys[k]);
    };
    fill(with_, st.with);
    fill(without_, st.without);
    fill(added_, st.added);
    fill(changed_, st.changed);
    return st;
  }
  // A store missing at the start may be made by the visitor during the walk (stores are never
  // dropped), so a missing one is looked up again.
  const StoreBase* found(const StoreBase* s, TypeKey k) const {
    return s ? s : world_->store_by_key(k);
  }
  bool matches(const Stores& st, std::uint32_t i) const {
    const bool ok = std::apply(
        [&](const auto*... s) {
          return ((detail::Term<Ts>::optional ||
                   has(found(s, type_key<typename detail::Term<Ts>::Component>()), i)) &&
                  ...);
        },
        st.terms);
    if (!ok) return false;
    for (std::uint8_t k = 0; k < with_.count; ++k)
      if (!has(found(st.with[k], with_.keys[k]), i)) return false;
    for (std::uint8_t k = 0; k < without_.count; ++k)
      if (has(found(st.without[k], without_.keys[k]), i)) return false;
    for (std::uint8_t k = 0; k < added_.count; ++k) {
      const StoreBase* s = found(st.added[k], added_.keys[k]);
      if (!has(s, i) || s->added_tick(i) <= last_run_) return false;
    }
    for (std::uint8_t k = 0; k < changed_.count; ++k) {
      const StoreBase* s = found(st.changed[k], changed_.keys[k]);
      if (!has(s, i) || s->changed_tick(i) <= last_run_) return false;
    }
    return true;
  }
  static bool has(const StoreBase* s, std::uint32_t i) { return s && s->contains(i); }
  template <class T>
  typename detail::Term<T>::Ref fetch(Store<typename detail::Term<T>::Component>* s,
                                      std::uint32_t i) {
    using Term = detail::Term<T>;
    using C = typename Term::Component;
    if (!s) s = world_->find_store<C>();
    C* v = s ? s->get(i) : nullptr;
    if (v && Term::writes) s->mark_changed(i, this_run_);
    if constexpr (Term::optional) {
      return v;
    } else {
      return *v;
    }
  }

  World* world_;
  Tick last_run_;
  Tick this_run_;
  detail::KeySet with_, without_, added_, changed_;
};

}  // namespace framework
