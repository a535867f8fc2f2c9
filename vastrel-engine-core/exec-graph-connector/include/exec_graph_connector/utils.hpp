#pragma once
// The paused gate: holds an agent listener while the debugger keeps the agent paused.
//
// A gate polls its operation only while the paused flag reads false, leaves it untouched
// while the flag reads true, and ends with nothing once the flag's sender is gone. Otherwise
// it yields the operation's own output unchanged.

#include <optional>
#include <utility>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/watch.hpp"

namespace exec_graph_connector {

namespace async = exec_graph_runner::async;

template <async::Future F>
class PausedGate {
 public:
  using Output = std::optional<async::OutputOf<F>>;

  PausedGate(async::watch::Receiver<bool> paused, F operation)
      : paused_(std::move(paused)), operation_(std::move(operation)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (!operation_) async::detail::polled_after_completion("paused gate");
    for (;;) {
      if (read_flag_) {
        held_ = paused_->borrow_and_update();
        read_flag_ = false;
      }
      if (held_) {
        auto changed = paused_->poll_changed(cx);
        if (!changed) return async::Pending;
        if (!*changed) return finish(std::nullopt);
        read_flag_ = true;
        continue;
      }
      // Neither the operation nor the flag is favoured.
      const bool operation_first = (async::detail::fast_random() & 1U) != 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == operation_first) {
          if (auto out = operation_->poll(cx)) return finish(Output(std::move(*out)));
        } else {
          auto changed = paused_->poll_changed(cx);
          if (changed && !*changed) return finish(std::nullopt);
          if (changed) {
            read_flag_ = true;
            break;
          }
        }
      }
      if (!read_flag_) return async::Pending;
    }
  }

 private:
  Output finish(Output out) {
    operation_.reset();
    paused_.reset();
    return out;
  }

  std::optional<async::watch::Receiver<bool>> paused_;
  std::optional<F> operation_;
  bool read_flag_ = true;
  bool held_ = false;
};

template <async::Future F>
PausedGate<F> paused_gate(async::watch::Receiver<bool> paused, F operation) {
  return PausedGate<F>(std::move(paused), std::move(operation));
}

}  // namespace exec_graph_connector
