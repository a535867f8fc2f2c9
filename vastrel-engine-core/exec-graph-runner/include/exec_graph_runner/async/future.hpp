#pragma once
// Poll-based futures and wakers: the base of the engine's asynchronous runtime.
//
// A future is any move-constructible type with `using Output = ...;` and
// `Poll<Output> poll(Context&)`. Polling either completes (a value) or returns pending, in
// which case the future has arranged for `cx.waker()` to be woken when it can progress.
// Every future of this layer may be moved between polls; none may be polled again after it
// completed (a broken invariant unless a type says otherwise).

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace exec_graph_runner::async {

// The output of futures that produce nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// A completed value, or nothing while pending.
template <class T>
using Poll = std::optional<T>;
inline constexpr std::nullopt_t Pending = std::nullopt;

// ---------------------------------------------------------------------------------------
// Wakers

struct RawWakerVTable;

// Two machine words: the data pointer and its table of operations. Kept C-compatible so
// the C interface can hand the very same bytes to hosts.
struct RawWaker {
  const void* data;
  const RawWakerVTable* vtable;
};

struct RawWakerVTable {
  RawWaker (*clone)(const void* data);    // a new owned waker for the same task
  void (*wake)(const void* data);         // wake and release this one
  void (*wake_by_ref)(const void* data);  // wake, keep this one
  void (*drop)(const void* data);         // release this one
};

// Owning handle on a RawWaker. Copy clones, destruction drops. Default-constructed and
// moved-from wakers do nothing when woken. Safe to use from any thread.
class Waker {
 public:
  Waker() noexcept;
  // Takes ownership of `raw`.
  static Waker from_raw(RawWaker raw) noexcept;

  Waker(const Waker& other);
  Waker(Waker&& other) noexcept;
  Waker& operator=(const Waker& other);
  Waker& operator=(Waker&& other) noexcept;
  ~Waker();

  void wake() &&;
  void wake_by_ref() const;
  // True when both wake the same task, so a stored clone need not be replaced.
  bool will_wake(const Waker& other) const noexcept;

  const RawWaker& raw() const noexcept { return raw_; }
  // Gives up ownership without dropping.
  RawWaker into_raw() && noexcept;

 private:
  explicit Waker(RawWaker raw) noexcept : raw_(raw) {}
  RawWaker raw_;
};
static_assert(sizeof(Waker) == 2 * sizeof(void*));
static_assert(std::is_standard_layout_v<Waker>);

// A waker that does nothing; every call returns a handle on the same static table.
Waker noop_waker() noexcept;

// Base for reference-counted wake targets. The count starts at one, owned by whoever
// created the object with `new`; `make_waker()` hands out further owned references.
class ArcWake {
 public:
  ArcWake(const ArcWake&) = delete;
  ArcWake& operator=(const ArcWake&) = delete;

  void add_ref() const noexcept;
  void release() const noexcept;
  // A new owned waker on this target.
  Waker make_waker() const noexcept;
  // A waker on this target that does not own a reference; valid while the caller holds
  // one. Used by pollers that already keep the target alive.
  RawWaker borrowed_raw() const noexcept;

 protected:
  ArcWake() = default;
  virtual ~ArcWake() = default;
  virtual void on_wake() const = 0;

 private:
  mutable std::atomic<std::size_t> refs_{1};
  static const RawWakerVTable vtable_;
};

// Wraps a borrowed RawWaker as a Waker for the duration of a scope without dropping it.
class BorrowedWaker {
 public:
  explicit BorrowedWaker(RawWaker raw) noexcept : waker_(Waker::from_raw(raw)) {}
  BorrowedWaker(const BorrowedWaker&) = delete;
  BorrowedWaker& operator=(const BorrowedWaker&) = delete;
  ~BorrowedWaker() { (void)std::move(waker_).into_raw(); }
  const Waker& get() const noexcept { return waker_; }

 private:
  Waker waker_;
};

// What a poll receives: the waker of the task being polled.
class Context {
 public:
  explicit Context(const Waker& waker) noexcept : waker_(&waker) {}
  const Waker& waker() const noexcept { return *waker_; }

 private:
  const Waker* waker_;
};

// Stores a clone of `cx`'s waker into `slot` unless it already wakes the same task.
inline void register_waker(std::optional<Waker>& slot, const Context& cx) {
  if (!slot || !slot->will_wake(cx.waker())) slot = cx.waker();
}

// ---------------------------------------------------------------------------------------
// Futures

template <class F>
concept Future = std::move_constructible<F> && requires(F& f, Context& cx) {
  typename F::Output;
  { f.poll(cx) } -> std::same_as<Poll<typename F::Output>>;
};

template <Future F>
using OutputOf = typename F::Output;

// Polls `future` exactly once with `waker` (a no-op waker by default): how hosts and
// synchronous callers advance a future without a runtime.
template <Future F>
Poll<OutputOf<F>> poll_once(F& future, const Waker& waker = noop_waker()) {
  Context cx(waker);
  return future.poll(cx);
}

// An exclusively owned, type-erased future.
template <class T>
class BoxFuture {
 public:
  using Output = T;

  BoxFuture() = default;
  template <Future F>
  requires(!std::same_as<std::remove_cvref_t<F>, BoxFuture> &&
           std::same_as<OutputOf<std::remove_cvref_t<F>>, T>)
      BoxFuture(F&& future)  // NOLINT: implicit on purpose, boxing is the only conversion
      : impl_(std::make_unique<Impl<std::remove_cvref_t<F>>>(std::forward<F>(future))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  Poll<T> poll(Context& cx) { return impl_->poll(cx); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Poll<T> poll(Context& cx) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : future(std::move(f)) {}
    Poll<T> poll(Context& cx) override { return future.poll(cx); }
    F future;
  };
  std::unique_ptr<Base> impl_;
};

// A future from a callable `Poll<T>(Context&)`.
template <class Fn>
class PollFn {
 public:
  using Output = typename std::invoke_result_t<Fn&, Context&>::value_type;
  explicit PollFn(Fn fn) : fn_(std::move(fn)) {}
  Poll<Output> poll(Context& cx) { return fn_(cx); }

 private:
  Fn fn_;
};
template <class Fn>
PollFn<Fn> poll_fn(Fn fn) {
  return PollFn<Fn>(std::move(fn));
}

// A future that completes at its first poll with `value`.
template <class T>
class Ready {
 public:
  using Output = T;
  explicit Ready(T value) : value_(std::move(value)) {}
  Poll<T> poll(Context&);

 private:
  std::optional<T> value_;
};
template <class T>
Ready<std::decay_t<T>> ready(T&& value) {
  return Ready<std::decay_t<T>>(std::forward<T>(value));
}

// Pending once (waking itself at once), then complete: lets other tasks run.
class YieldNow {
 public:
  using Output = Unit;
  Poll<Unit> poll(Context& cx);

 private:
  bool yielded_ = false;
};
inline YieldNow yield_now() { return {}; }

// Polls a future that lives elsewhere, leaving it in place when this one is dropped.
template <Future F>
class FutureRef {
 public:
  using Output = OutputOf<F>;
  explicit FutureRef(F& future) noexcept : future_(&future) {}
  Poll<Output> poll(Context& cx) { return future_->poll(cx); }

 private:
  F* future_;
};
template <Future F>
FutureRef<F> by_ref(F& future) noexcept {
  return FutureRef<F>(future);
}

// ---------------------------------------------------------------------------------------
// Select: the first of several futures to complete.

namespace detail {
[[noreturn]] void polled_after_completion(const char* what);
// A small per-thread pseudo-random number; fairness only, not security.
std::uint32_t fast_random() noexcept;
}  // namespace detail

// Completes with the output of the first future that completes, as a variant whose index
// is that future's position (types may repeat). The others are left unfinished and are
// dropped with the select; wrap a future in `by_ref` to keep it. `Biased` polls in argument
// order; otherwise each poll starts at a random position so no branch is favoured.
template <bool Biased, Future... Fs>
class Select {
  static_assert(sizeof...(Fs) >= 1);

 public:
  using Output = std::variant<OutputOf<Fs>...>;
  explicit Select(Fs... futures) : futures_(std::move(futures)...) {}

  Poll<Output> poll(Context& cx) {
    constexpr std::size_t n = sizeof...(Fs);
    std::size_t start = Biased ? 0 : detail::fast_random() % n;
    for (std::size_t i = 0; i < n; ++i) {
      if (auto out = poll_at((start + i) % n, cx, std::index_sequence_for<Fs...>{})) return out;
    }
    return Pending;
  }

 private:
  template <std::size_t I>
  Poll<Output> poll_one(Context& cx) {
    if (auto out = std::get<I>(futures_).poll(cx))
      return Output(std::in_place_index<I>, std::move(*out));
    return Pending;
  }
  template <std::size_t... Is>
  Poll<Output> poll_at(std::size_t index, Context& cx, std::index_sequence<Is...>) {
    Poll<Output> out;
    ((Is == index ? (void)(out = poll_one<Is>(cx)) : void()), ...);
    return out;
  }

  std::tuple<Fs...> futures_;
};

template <Future... Fs>
Select<false, Fs...> select(Fs... futures) {
  return Select<false, Fs...>(std::move(futures)...);
}
template <Future... Fs>
Select<true, Fs...> select_biased(Fs... futures) {
  return Select<true, Fs...>(std::move(futures)...);
}

// ---------------------------------------------------------------------------------------

template <class T>
Poll<T> Ready<T>::poll(Context&) {
  if (!value_) detail::polled_after_completion("ready future");
  Poll<T> out(std::move(*value_));
  value_.reset();
  return out;
}

}  // namespace exec_graph_runner::async
