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
      // Each client address's lines count against a log budget of their own, however many
      // connections it opens one after another.
      const api::modules::log::SourceScope source("client " + peer_address(call.peer));
      f(*text);
    }
    respond(std::string("null"));
  });
}

std::string peer_address(std::string_view peer) {
  const auto colon = peer.rfind(':');
  std::string_view address = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

namespace {

// Bytes the text takes inside a JSON string.
std::size_t json_escaped_size(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  if (c >= 0x20) return 1;
  return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
}

}  // namespace

std::string cut_error_message(std::string message, std::size_t limit) {
  std::size_t escaped = 0;
  for (const unsigned char c : message) escaped += json_escaped_size(c);
  if (escaped <= limit) return message;
  // The note, the reply's record around the message and room for a few digits.
  constexpr std::size_t kRoom = 1024;
  const std::size_t keep_escaped = limit > kRoom ? limit - kRoom : 0;
  std::size_t keep = 0;
  for (std::size_t used = 0; keep < message.size(); ++keep) {
    const std::size_t next = used + json_escaped_size(static_cast<unsigned char>(message[keep]));
    if (next > keep_escaped) break;
    used = next;
  }
  // Not within a character of several bytes.
  while (keep > 0 && keep < message.size() &&
         (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  const std::size_t total = message.size();
  message.resize(keep);
  message += fmt::format("... (error message of {} bytes cut to its first {}: over the {} MiB "
                         "message limit)",
                         total, keep, limit >> 20);
  return message;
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
      // Errors are held to the message limit of results: a script can raise any text.
      cp::CallError error = json_safe(std::move(reply.error()));
      error.message = cut_error_message(std::move(error.message), cp::kMaxReplyBytes);
      respond(std::unexpected(std::move(error)));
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
