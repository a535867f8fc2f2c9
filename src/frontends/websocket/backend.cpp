#include "frontends/websocket/backend.hpp"

#include <fmt/format.h>

namespace api::websocket {

std::expected<ObjectId, cp::CallError> route_object(const cp::RouteParams& params) {
  auto found = params.find("id");
  if (found == params.end()) return std::unexpected(bad_request(std::string(kInvalidEntityId)));
  auto id = parse_object_id(found->second);
  if (!id) return std::unexpected(bad_request(std::string(kInvalidEntityId)));
  return *id;
}

modules::Registration WebsocketBackend::register_text_function(std::string_view name,
                                                               modules::TextFunction f) {
  // Logging needs no world: answered in the call's own task.
  return method(plain_route(name), [f](cp::RpcCall call, cp::RpcResponder respond) {
    auto text = from_json_data<std::string>(call.data);
    if (!text) return respond(std::unexpected(bad_request(std::move(text.error()))));
    f(*text);
    respond(std::string("null"));
  });
}

std::string WebsocketBackend::plain_route(std::string_view name) const {
  return fmt::format("{}.{}", ns_, name);
}

std::string WebsocketBackend::object_route(std::string_view name) {
  return fmt::format("object_{{id}}.{}", name);
}

modules::Registration WebsocketBackend::method(const std::string& route, cp::RpcHandler handler) {
  auto r = server_.add_method(route, std::move(handler));
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

modules::Registration WebsocketBackend::channel(const std::string& route,
                                                cp::ChannelHandler handler) {
  auto r = server_.add_channel(route, std::move(handler));
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

}  // namespace api::websocket
