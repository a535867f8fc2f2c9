// A one-shot channel between an engine completion callback (on an engine thread) and the
// simulator task that waits for the outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vastrel_engine/engine/error.hpp"

namespace vastrel_engine {

namespace detail {
template <class T>
struct CompletionState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EngineResult<T>> outcome;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end; sends at most once. Dropping it unsent closes the channel.
template <class T>
class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<detail::CompletionState<T>> state)
      : state_(std::move(state)) {}
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&&) = delete;
  CompletionSender(const CompletionSender&) = delete;
  ~CompletionSender() { close(); }

  // When the receiving end is gone the outcome is dropped with the last holder.
  void send(EngineResult<T> outcome) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_gone) return;
      state_->outcome.emplace(std::move(outcome));
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::CompletionState<T>> state_;
};

// The receiving end: an awaitable outcome. Poll it with try_take (never blocks) or block a
// worker task with wait. A channel closed without an outcome gives the cancelled text.
template <class T>
class Completion {
 public:
  Completion(std::shared_ptr<detail::CompletionState<T>> state, std::string cancelled_text)
      : state_(std::move(state)), cancelled_text_(std::move(cancelled_text)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  // An outcome that is already there; none while the operation is pending.
  std::optional<EngineResult<T>> try_take() {
    std::unique_lock lock(state_->mutex);
    return take_locked();
  }

  EngineResult<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->sender_gone; });
    return *take_locked();
  }

  std::optional<EngineResult<T>> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->sender_gone; });
    return take_locked();
  }

 private:
  std::optional<EngineResult<T>> take_locked() {
    if (state_->outcome) {
      std::optional<EngineResult<T>> out(std::move(*state_->outcome));
      state_->outcome.reset();
      return out;
    }
    if (!state_->sender_gone) return std::nullopt;
    // Closed without an outcome (or the outcome was taken already).
    return std::optional<EngineResult<T>>(
        std::unexpected(EngineError::from_message(cancelled_text_)));
  }

  std::shared_ptr<detail::CompletionState<T>> state_;
  std::string cancelled_text_;
};

template <class T>
std::pair<CompletionSender<T>, Completion<T>> make_completion(std::string cancelled_text) {
  auto state = std::make_shared<detail::CompletionState<T>>();
  return {CompletionSender<T>(state), Completion<T>(state, std::move(cancelled_text))};
}

}  // namespace vastrel_engine
