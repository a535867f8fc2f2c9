#pragma once
// States: a current value and a next-value request per state type. The transition point applies
// a pending request once per frame: exit work of the old value, the change, enter work of the
// new one. A request for the value the state already has runs no work, unless it asks for that
// value again.

#include <optional>
#include <string>

#include "framework/events.hpp"
#include "framework/schedule.hpp"

namespace framework {

template <class S>
struct State {
  S current;
  const S& get() const { return current; }
};

template <class S>
struct NextState {
  std::optional<S> pending;
  // The pending value's exit and enter work run even when the state already has it.
  bool again = false;
  void set(S value) {
    pending = value;
    again = false;
  }
  // A request that is not lost when the state has the value already: a restart asked while
  // restarting is a restart of its own.
  void set_again(S value) {
    pending = value;
    again = true;
  }
  bool unchanged() const { return !pending.has_value(); }
};

template <class S>
struct StateTransitionEvent {
  std::optional<S> exited;
  std::optional<S> entered;
};

template <class S>
std::string on_enter(S value) {
  return "OnEnter(" + set_label(value) + ")";
}
template <class S>
std::string on_exit(S value) {
  return "OnExit(" + set_label(value) + ")";
}

template <class S>
Condition in_state(S value) {
  return {[value](World& w) {
    const auto* s = w.get_resource<State<S>>();
    return s && s->current == value;
  }};
}

template <class S>
void apply_state_transition(World& world) {
  auto* next = world.get_resource<NextState<S>>();
  auto* state = world.get_resource<State<S>>();
  if (!next || !state || !next->pending) return;
  const S to = *next->pending;
  const bool again = next->again;
  next->pending.reset();
  next->again = false;
  const S from = state->current;
  if (to == from && !again) return;
  world.try_run_schedule(on_exit(from));
  world.resource<State<S>>().current = to;
  world.send_event(StateTransitionEvent<S>{from, to});
  world.try_run_schedule(on_enter(to));
}

}  // namespace framework
