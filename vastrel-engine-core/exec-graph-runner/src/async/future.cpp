#include "exec_graph_runner/async/future.hpp"

#include <chrono>
#include <string>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::async {

namespace {

RawWaker noop_clone(const void*);
void noop(const void*) {}
constexpr RawWakerVTable kNoopVTable{&noop_clone, &noop, &noop, &noop};
RawWaker noop_clone(const void*) { return RawWaker{nullptr, &kNoopVTable}; }

}  // namespace

Waker::Waker() noexcept : raw_{nullptr, &kNoopVTable} {}

Waker Waker::from_raw(RawWaker raw) noexcept { return Waker(raw); }

Waker::Waker(const Waker& other) : raw_(other.raw_.vtable->clone(other.raw_.data)) {}

Waker::Waker(Waker&& other) noexcept : raw_(other.raw_) {
  other.raw_ = RawWaker{nullptr, &kNoopVTable};
}

Waker& Waker::operator=(const Waker& other) {
  if (this != &other) {
    RawWaker copy = other.raw_.vtable->clone(other.raw_.data);
    raw_.vtable->drop(raw_.data);
    raw_ = copy;
  }
  return *this;
}

Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    raw_.vtable->drop(raw_.data);
    raw_ = other.raw_;
    other.raw_ = RawWaker{nullptr, &kNoopVTable};
  }
  return *this;
}

Waker::~Waker() { raw_.vtable->drop(raw_.data); }

void Waker::wake() && {
  RawWaker raw = raw_;
  raw_ = RawWaker{nullptr, &kNoopVTable};
  raw.vtable->wake(raw.data);
}

void Waker::wake_by_ref() const { raw_.vtable->wake_by_ref(raw_.data); }

bool Waker::will_wake(const Waker& other) const noexcept {
  return raw_.data == other.raw_.data && raw_.vtable == other.raw_.vtable;
}

RawWaker Waker::into_raw() && noexcept {
  RawWaker raw = raw_;
  raw_ = RawWaker{nullptr, &kNoopVTable};
  return raw;
}

Waker noop_waker() noexcept { return Waker(); }

// ArcWake: the data pointer is the object itself.

namespace {
const ArcWake* as_arc(const void* data) { return static_cast<const ArcWake*>(data); }
}  // namespace

const RawWakerVTable ArcWake::vtable_{
    [](const void* data) -> RawWaker {
      as_arc(data)->add_ref();
      return RawWaker{data, &ArcWake::vtable_};
    },
    [](const void* data) {
      as_arc(data)->on_wake();
      as_arc(data)->release();
    },
    [](const void* data) { as_arc(data)->on_wake(); },
    [](const void* data) { as_arc(data)->release(); },
};

void ArcWake::add_ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

void ArcWake::release() const noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Waker ArcWake::make_waker() const noexcept {
  add_ref();
  return Waker::from_raw(borrowed_raw());
}

RawWaker ArcWake::borrowed_raw() const noexcept {
  return RawWaker{static_cast<const void*>(this), &vtable_};
}

Poll<Unit> YieldNow::poll(Context& cx) {
  if (yielded_) return Unit{};
  yielded_ = true;
  cx.waker().wake_by_ref();
  return Pending;
}

namespace detail {

void polled_after_completion(const char* what) {
  exec_graph_toolbox::invariant_failed(std::string(what) + " polled after completion");
}

std::uint32_t fast_random() noexcept {
  thread_local std::uint32_t state = [] {
    auto seed =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&seed));
    return seed | 1u;
  }();
  // xorshift32
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace detail

}  // namespace exec_graph_runner::async
