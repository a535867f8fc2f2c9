#pragma once
// C++20 coroutines as poll-based futures.
//
//   Async<int> add_later(mpsc::Receiver<int>& rx) {
//     auto a = co_await rx.recv();
//     co_await sleep(std::chrono::milliseconds(5));
//     co_return a.value_or(0) + 1;
//   }
//
// An `Async<T>` is itself a future (Output = T, or Unit for void) and may `co_await` any
// future. It starts at its first poll. Dropping it while suspended destroys the coroutine
// frame, running the destructors of every live local: that is how cancellation reaches
// coroutine code. Pass what the body needs as parameters (they live in the frame); lambda
// captures do not outlive the lambda object.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "exec_graph_runner/async/future.hpp"

namespace exec_graph_runner::async {

template <class T = void>
class Async;

namespace detail {

// The future a suspended coroutine waits on, polled by the coroutine's own poll.
struct AwaitedChild {
  void* awaiter = nullptr;
  bool (*poll)(void* awaiter, Context& cx) = nullptr;
};

struct PromiseBase {
  Context* cx = nullptr;
  AwaitedChild child;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

// Awaits a future held by value (moved in) or by reference (F is an lvalue reference).
template <class F>
class FutureAwaiter {
  using Fut = std::remove_reference_t<F>;
  using Out = OutputOf<Fut>;

 public:
  FutureAwaiter(F&& future, PromiseBase& promise)
      : future_(std::forward<F>(future)), promise_(&promise) {}

  bool await_ready() {
    out_ = future_.poll(*promise_->cx);
    return out_.has_value();
  }
  void await_suspend(std::coroutine_handle<>) noexcept {
    promise_->child = AwaitedChild{this, &FutureAwaiter::poll_child};
  }
  Out await_resume() { return std::move(*out_); }

 private:
  static bool poll_child(void* self, Context& cx) {
    auto* awaiter = static_cast<FutureAwaiter*>(self);
    awaiter->out_ = awaiter->future_.poll(cx);
    return awaiter->out_.has_value();
  }

  F future_;
  PromiseBase* promise_;
  std::optional<Out> out_;
};

template <class F>
class UnitAwaiter : public FutureAwaiter<F> {
 public:
  using FutureAwaiter<F>::FutureAwaiter;
  void await_resume() {}
};

}  // namespace detail

template <class T>
class Async {
 public:
  using Output = std::conditional_t<std::is_void_v<T>, Unit, T>;

  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct ReturnValue : detail::PromiseBase {
    std::optional<Output> result;
    template <class U>
    void return_value(U&& value) {
      result.emplace(std::forward<U>(value));
    }
  };
  struct ReturnVoid : detail::PromiseBase {
    std::optional<Output> result;
    void return_void() { result.emplace(); }
  };

  struct promise_type : std::conditional_t<std::is_void_v<T>, ReturnVoid, ReturnValue> {
    Async get_return_object() { return Async(Handle::from_promise(*this)); }

    // `co_await` takes any future; an awaited Async<void> yields nothing.
    template <class F>
    requires Future<std::remove_cvref_t<F>>
    auto await_transform(F&& future) {
      using Fut = std::remove_cvref_t<F>;
      using Held = std::conditional_t<std::is_lvalue_reference_v<F>, Fut&, Fut>;
      if constexpr (std::is_same_v<Fut, Async<void>>) {
        return detail::UnitAwaiter<Held>(std::forward<F>(future), *this);
      } else {
        return detail::FutureAwaiter<Held>(std::forward<F>(future), *this);
      }
    }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  // Resumes the body until it completes or waits on a future that is not ready.
  // An exception escaping the body is rethrown here (the runtime reports it as a panic).
  Poll<Output> poll(Context& cx) {
    if (!handle_ || handle_.done()) detail::polled_after_completion("coroutine");
    auto& promise = handle_.promise();
    if (promise.child.poll) {
      if (!promise.child.poll(promise.child.awaiter, cx)) return Pending;
      promise.child = {};
    }
    promise.cx = &cx;
    handle_.resume();
    promise.cx = nullptr;
    if (promise.exception) {
      std::exception_ptr exception = std::exchange(promise.exception, nullptr);
      handle_.destroy();
      handle_ = nullptr;
      std::rethrow_exception(exception);
    }
    if (!handle_.done()) return Pending;
    Poll<Output> out(std::move(*promise.result));
    handle_.destroy();
    handle_ = nullptr;
    return out;
  }

 private:
  explicit Async(Handle handle) : handle_(handle) {}
  Handle handle_;
};

}  // namespace exec_graph_runner::async
