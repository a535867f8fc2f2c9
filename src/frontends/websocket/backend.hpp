#pragma once
// The WebSocket backend of the API modules: each operation becomes a remote procedure of the
// routed server ("<namespace>.<name>", object operations "object_{id}.<name>"), and each
// watched value also a channel of the same name. A call reads its data (107 and the reader's
// message when it cannot), then its object identifier (107 "invalid entity id"), queues the
// operation to the main thread and answers its JSON (null for none) or its error (100).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/modules/backend.hpp"
#include "centrifugo_protocol/centrifugo.hpp"
#include "frontends/websocket/bridge.hpp"
#include "frontends/websocket/subscriptions.hpp"

namespace websocket {

// The front end reads and writes the API's records.
using namespace ::records;

namespace cp = centrifugo_protocol;

inline constexpr std::uint32_t kErrorInternal = cp::kErrorInternal;
inline constexpr std::uint32_t kErrorBadRequest = cp::kErrorBadRequest;
inline constexpr std::string_view kInvalidEntityId = "invalid entity id";
// A camera frame that does not come within this time is answered with an error.
inline constexpr std::chrono::seconds kImageTimeout{10};
inline constexpr std::string_view kImageTimedOut = "no camera frame within 10 s";

using Reply = std::expected<std::string, cp::CallError>;

// The text, or the error's message, with bytes that are not UTF-8 replaced (JSON carries text only).
std::string json_safe(std::string text);
cp::CallError json_safe(cp::CallError error);

// The address of a peer's "address:port" text ("127.0.0.1", "::1").
std::string peer_address(std::string_view peer);

// The error message as it is when its JSON text fits `limit` bytes; otherwise its beginning,
// cut so that the reply fits, followed by a note of the cut and the limit.
std::string cut_error_message(std::string message, std::size_t limit);

inline cp::CallError bad_request(std::string message) {
  return cp::CallError{kErrorBadRequest, std::move(message)};
}

template <class R>
Reply reply_of(api::modules::OpResult<R>&& result) {
  if (!result) return std::unexpected(cp::CallError{kErrorInternal, std::move(result.error())});
  if constexpr (std::is_same_v<R, std::monostate>) {
    return std::string("null");
  } else {
    return to_json_text(*result);
  }
}

// Replies that are ASCII however they were made (a frame's data URL: a media type and base64),
// so their megabytes skip the UTF-8 check.
template <class R>
inline constexpr bool kAsciiReply = std::is_same_v<R, ImageFrame>;

// The object named by the route's "id"; "invalid entity id" when absent or unreadable.
std::expected<ObjectId, cp::CallError> route_object(const cp::RouteParams& params);

class WebsocketBackend {
 public:
  WebsocketBackend(cp::RoutedServer& server, std::shared_ptr<MainThreadBridge> bridge,
                   std::string ns)
      : server_(server), bridge_(std::move(bridge)), ns_(std::move(ns)) {}

  api::modules::Registration register_text_function(std::string_view name, api::modules::TextFunction f);

  template <class P, class R>
  api::modules::Registration register_function(std::string_view name, api::modules::WorldFunction<P, R> f) {
    return command<P, R>(plain_route(name), [f](const cp::RouteParams&) {
      return Bound<R(P)>([f](framework::World& w, P p) { return f(w, std::move(p)); });
    });
  }

  template <class R>
  api::modules::Registration register_watched_value(std::string_view name, api::modules::WatchedValue<R> f) {
    return getter<R>(plain_route(name), [f](const cp::RouteParams&) {
      return Bound<R()>([f](framework::World& w) { return f(w); });
    });
  }

  template <class P, class R>
  api::modules::Registration register_object_function(std::string_view name,
                                                 api::modules::ObjectFunction<P, R> f) {
    return command<P, R>(object_route(name), [f](const cp::RouteParams& params) -> Bound<R(P)> {
      auto id = route_object(params);
      if (!id) return std::unexpected(std::move(id.error()));
      return [f, id = *id](framework::World& w, P p) { return f(w, id, std::move(p)); };
    });
  }

  template <class R>
  api::modules::Registration register_watched_object_value(std::string_view name,
                                                      api::modules::WatchedObjectValue<R> f) {
    return getter<R>(object_route(name), [f](const cp::RouteParams& params) -> Bound<R()> {
      auto id = route_object(params);
      if (!id) return std::unexpected(std::move(id.error()));
      return [f, id = *id](framework::World& w) { return f(w, id); };
    });
  }

  // The main-thread part answers with a pending result, polled every frame until it comes
  // (or kImageTimeout passes).
  template <class P, class R>
  api::modules::Registration register_async_object_function(std::string_view name,
                                                       api::modules::AsyncObjectFunction<P, R> f) {
    return method(
        object_route(name), [bridge = bridge_, f](cp::RpcCall call, cp::RpcResponder respond) {
          auto params = api::modules::read_json_param<P>(call.data);
          if (!params) return respond(std::unexpected(bad_request(std::move(params.error()))));
          auto object = route_object(call.params);
          if (!object) return respond(std::unexpected(std::move(object.error())));
          bridge->push(
              [f, id = *object, p = std::move(*params), respond](framework::World& world) mutable {
                answer_later<R>(world, f(world, id, std::move(p)), respond,
                                std::chrono::steady_clock::now() + kImageTimeout);
              });
        },
        kAsciiReply<R>);
  }

  // As above for a plain method; its pending result is bound to come (a load that finishes or
  // fails, a robot that goes), so no timeout of its own.
  template <class P, class R>
  api::modules::Registration register_async_function(std::string_view name,
                                                     api::modules::AsyncFunction<P, R> f) {
    return method(
        plain_route(name), [bridge = bridge_, f](cp::RpcCall call, cp::RpcResponder respond) {
          auto params = api::modules::read_json_param<P>(call.data);
          if (!params) return respond(std::unexpected(bad_request(std::move(params.error()))));
          bridge->push([f, p = std::move(*params), respond](framework::World& world) mutable {
            answer_later<R>(world, f(world, std::move(p)), respond, std::nullopt);
          });
        });
  }

  // Answers once the pending result comes, polled every frame; past `deadline`, when there is
  // one, with kImageTimedOut.
  template <class R>
  static void answer_later(framework::World& world,
                           api::modules::OpResult<api::modules::Pending<R>> pending,
                           cp::RpcResponder respond,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!pending) return respond(std::unexpected(cp::CallError{kErrorInternal, pending.error()}));
    world.resource<PendingReplies>().polls.push_back(
        [result = std::move(*pending), respond, deadline](framework::World&) {
          if (auto done = result.poll()) {
            respond(reply_of<R>(std::move(*done)));
            return true;
          }
          if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
          respond(std::unexpected(cp::CallError{kErrorInternal, std::string(kImageTimedOut)}));
          return true;
        });
  }

  std::string plain_route(std::string_view name) const;
  static std::string object_route(std::string_view name);

  // The operation of one call with the route's parameters bound, or why they do not bind.
  template <class Sig>
  struct BoundOp;
  template <class R, class... A>
  struct BoundOp<R(A...)> {
    using type =
        std::expected<std::function<api::modules::OpResult<R>(framework::World&, A...)>, cp::CallError>;
  };
  template <class Sig>
  using Bound = typename BoundOp<Sig>::type;

  // A method that reads its parameter record, then binds the route, then runs on the main thread.
  template <class P, class R, class Bind>
  api::modules::Registration command(const std::string& route, Bind bind) {
    return method(route, [bridge = bridge_, bind](cp::RpcCall call, cp::RpcResponder respond) {
      auto params = api::modules::read_json_param<P>(call.data);
      if (!params) return respond(std::unexpected(bad_request(std::move(params.error()))));
      auto op = bind(call.params);
      if (!op) return respond(std::unexpected(std::move(op.error())));
      bridge->push([op = std::move(*op), p = std::move(*params), respond](
                       framework::World& w) mutable { respond(reply_of<R>(op(w, std::move(p)))); });
    });
  }

  // A value read once by its method and once per physics step by its channel of the same name.
  template <class R, class Bind>
  api::modules::Registration getter(const std::string& route, Bind bind) {
    auto r = method(route, [bridge = bridge_, bind](cp::RpcCall call, cp::RpcResponder respond) {
      auto none = api::modules::read_json_param<std::monostate>(call.data);
      if (!none) return respond(std::unexpected(bad_request(std::move(none.error()))));
      auto op = bind(call.params);
      if (!op) return respond(std::unexpected(std::move(op.error())));
      bridge->push(
          [op = std::move(*op), respond](framework::World& w) { respond(reply_of<R>(op(w))); });
    });
    if (!r) return r;
    return channel(
        route, [bridge = bridge_, bind](cp::SubscribeCall call, cp::SubscribeResponder respond) {
          call.feed->drop_client_stream();
          auto op = bind(call.params);
          if (!op) return respond(std::unexpected(std::move(op.error())));
          bridge->push([op = std::move(*op), feed = call.feed, respond](framework::World& w) {
            auto first = op(w);
            if (!first)
              return respond(std::unexpected(cp::CallError{kErrorInternal, first.error()}));
            add_publisher<R>(w, feed, std::move(*first), op);
            respond({});
          });
        });
  }
  // `ascii_replies`: the handler's answers (not its errors) are ASCII already (kAsciiReply).
  api::modules::Registration method(const std::string& route, cp::RpcHandler handler,
                                    bool ascii_replies = false);
  api::modules::Registration channel(const std::string& route, cp::ChannelHandler handler);

 private:
  cp::RoutedServer& server_;
  std::shared_ptr<MainThreadBridge> bridge_;
  std::string ns_;
};

}  // namespace websocket
