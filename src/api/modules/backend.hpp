#pragma once
// The module layer: every API operation is written once and handed, by name and kind, to a
// backend that makes of it what its front end calls (a function in a namespace table of the
// script state, a WebSocket method and channel). A module's `init` is a template over the
// backend and registers its operations in a fixed order, stopping at the first failure.
//
// A backend B offers, each returning Registration:
//   register_text_function(name, TextFunction)
//   register_function<P, R>(name, WorldFunction<P, R>)
//   register_watched_value<R>(name, WatchedValue<R>)
//   register_object_function<P, R>(name, ObjectFunction<P, R>)
//   register_watched_object_value<R>(name, WatchedObjectValue<R>)
//   register_async_object_function<P, R>(name, AsyncObjectFunction<P, R>)
//   register_async_function<P, R>(name, AsyncFunction<P, R>)
// It decodes P with the record readers (from_json_data / from_script_value), runs the
// operation on the main thread with the world held exclusively, encodes R (to_json_text /
// to_script_value; std::monostate is null / nil) and hands an operation's error text to the
// caller unchanged. A parameter of std::monostate takes no argument.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "framework/world.hpp"
#include "platform/records/object_id.hpp"
#include "platform/records/record.hpp"

namespace api::modules {

// The operations take and give the API's records.
using namespace ::records;

// An operation's failure: a text delivered to the caller unchanged.
template <class R>
using OpResult = std::expected<R, std::string>;

// A registration that failed names why; the caller stops its sequence there.
using Registration = std::expected<void, std::string>;

// What a backend answers for every call of an asynchronous method it cannot await.
inline constexpr std::string_view kAsyncNotSupported =
    "async functions not supported in this backend";

// A result that arrives later: completed once (on any thread) and taken once by whoever waits.
template <class R>
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}
  void complete(OpResult<R> result) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) {
      state_->value.emplace(std::move(result));
      state_->done = true;
    }
  }
  // The result once it is there; nothing before, and nothing after it was taken.
  std::optional<OpResult<R>> poll() const {
    std::lock_guard lock(state_->mutex);
    std::optional<OpResult<R>> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  // How a caller that cannot come back in a later frame (a script's chunk holds the main thread)
  // has the result completed now, on its own thread.
  using Finisher = std::function<void(framework::World&, const Pending&)>;
  void set_finisher(Finisher finisher) const { state_->finisher = std::move(finisher); }
  void finish(framework::World& world) const {
    if (state_->finisher) std::exchange(state_->finisher, nullptr)(world, *this);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<OpResult<R>> value;
    bool done = false;
    Finisher finisher;  // main thread only
  };
  std::shared_ptr<State> state_;
};

// Operation shapes, one per kind.
using TextFunction = void (*)(std::string_view message);
template <class P, class R>
using WorldFunction = OpResult<R> (*)(framework::World& world, P params);
template <class R>
using WatchedValue = OpResult<R> (*)(framework::World& world);
template <class P, class R>
using ObjectFunction = OpResult<R> (*)(framework::World& world, ObjectId object, P params);
template <class R>
using WatchedObjectValue = OpResult<R> (*)(framework::World& world, ObjectId object);
template <class P, class R>
using AsyncFunction = OpResult<Pending<R>> (*)(framework::World& world, P params);
template <class P, class R>
using AsyncObjectFunction = OpResult<Pending<R>> (*)(framework::World& world, ObjectId object,
                                                     P params);

// The parameter of a call, decoded by the record readers. An operation without one
// (std::monostate) takes only null / nil: "invalid type: integer `1`, expected unit".
template <class P>
std::expected<P, std::string> read_json_param(std::string_view data) {
  if constexpr (std::same_as<P, std::monostate>) {
    auto v = from_json_data<Json>(data);
    if (!v) return std::unexpected(v.error());
    if (!v->is_null()) return std::unexpected(tb::json_invalid_type(*v, "unit").message);
    return P{};
  } else {
    return from_json_data<P>(data);
  }
}
template <class P>
std::expected<P, std::string> read_script_param(const ScriptValue& value) {
  if constexpr (std::same_as<P, std::monostate>) {
    if (!value.is_nil_or_null()) return std::unexpected(script_invalid_type(value, "unit").message);
    return P{};
  } else {
    return from_script_value<P>(value);
  }
}

// Method name over WebSocket: namespace, '.', name ("map.find_nearest").
std::string method_name(std::string_view ns, std::string_view name);
// Object methods are routed by the object: "object_12v1.position".
std::string object_method_name(ObjectId object, std::string_view name);

}  // namespace api::modules
