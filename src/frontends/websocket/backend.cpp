#include "frontends/websocket/backend.hpp"

#include <fmt/format.h>

#include "api/modules/log.hpp"

namespace websocket {

std::expected<ObjectId, cp::CallError> route_object(const cp::RouteParams& params) {
  auto found = params.find("id");
  if (found == params.end()) return std::unexpected(bad_request(std::string(kInvalidEntityId)));
  auto id = parse_object_id(found->second);
  if (!id) return std::unexpected(bad_request(std::string(kInvalidEntityId)));
  return *id;
}

api::modules::Registration WebsocketBackend::register_text_function(std::string_view name,
                                                                    api::modules::TextFunction f) {
  // Logging needs no world: answered in the call's own task.
  return method(plain_route(name), [f](cp::RpcCall call, cp::RpcResponder respond) {
    auto text = from_json_data<std::string>(call.data);
    if (!text) return respond(std::unexpected(bad_request(std::move(text.error()))));
    {
      // Each connection's lines count against a log budget of its own.
      const api::modules::log::SourceScope source("client " + call.peer);
      f(*text);
    }
    respond(std::string("null"));
  });
}

std::string json_safe(std::string text) {
  if (is_valid_utf8(text)) return text;
  return to_valid_utf8(text);
}

cp::CallError json_safe(cp::CallError error) {
  error.message = json_safe(std::move(error.message));
  return error;
}

std::string WebsocketBackend::plain_route(std::string_view name) const {
  return fmt::format("{}.{}", ns_, name);
}

std::string WebsocketBackend::object_route(std::string_view name) {
  return fmt::format("object_{{id}}.{}", name);
}

// Every answer leaves as UTF-8, whatever bytes a script or a file put into it.
api::modules::Registration WebsocketBackend::method(const std::string& route,
                                                    cp::RpcHandler handler, bool ascii_replies) {
  auto safe = [handler = std::move(handler), ascii_replies](cp::RpcCall call,
                                                            cp::RpcResponder respond) {
    handler(std::move(call), [respond = std::move(respond), ascii_replies](Reply reply) {
      if (reply) return respond(ascii_replies ? std::move(*reply) : json_safe(std::move(*reply)));
      respond(std::unexpected(json_safe(std::move(reply.error()))));
    });
  };
  auto r = server_.add_method(route, std::move(safe));
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

api::modules::Registration WebsocketBackend::channel(const std::string& route,
                                                     cp::ChannelHandler handler) {
  auto safe = [handler = std::move(handler)](cp::SubscribeCall call,
                                             cp::SubscribeResponder respond) {
    handler(std::move(call), [respond = std::move(respond)](std::expected<void, cp::CallError> r) {
      if (r) return respond(r);
      respond(std::unexpected(json_safe(std::move(r.error()))));
    });
  };
  auto r = server_.add_channel(route, std::move(safe));
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

}  // namespace websocket
