#include "centrifugo_protocol/centrifugo.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace centrifugo_protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "centrifugo_protocol";
constexpr std::array<std::string_view, 5> kCommandKeys = {"connect", "subscribe", "unsubscribe",
                                                          "publish", "rpc"};
// Commands of the protocol that are recognised but not served.
constexpr std::array<std::string_view, 7> kOtherKeys = {
    "presence", "presence_stats", "history", "ping", "send", "refresh", "sub_refresh"};

// Written through the default logger's sinks under this module's own name.
void log_line(spdlog::level::level_enum level, const std::string& text) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger logger(std::string(kTarget), base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.log(level, text);
}

// ---- a checked walk over JSON text ----
//
// Client text is walked before anything parses or copies it: the walk builds nothing and
// keeps its nesting on the heap, so no depth costs stack, and it tells how deep a value nests.

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t depth = 0;  // 0 for a scalar, 1 for [] or {}
};

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes at a time: whether a word holds a byte below `n` (at most 128), or equal to `c`.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
bool has_byte_below(std::uint64_t w, unsigned n) { return ((w - kOnes * n) & ~w & kHigh) != 0; }
bool has_byte(std::uint64_t w, char c) { return has_byte_below(w ^ (kOnes * std::uint8_t(c)), 1); }

// Whether eight bytes hold one that a string's walk must look at: a quote, a backslash or a
// control character.
bool has_special_byte(std::uint64_t w) {
  return has_byte(w, '"') || has_byte(w, '\\') || has_byte_below(w, 0x20);
}

bool walk_string(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size();) {
    // Plain text eight bytes a step: a frame's data URL is megabytes of it.
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (has_special_byte(w)) break;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    if (s[i] == 'u') {
      for (int k = 1; k <= 4; ++k) {
        if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
      }
      i += 5;
    } else if (std::string_view("\"\\/bfnrt").find(s[i]) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
  }
  return false;
}

bool walk_number(std::string_view s, std::size_t& i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return true;
}

bool walk_key(std::string_view s, std::size_t& i) {
  i = skip_space(s, i);
  if (!walk_string(s, i)) return false;
  i = skip_space(s, i);
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  return true;
}

// A long string value (a camera frame's data URL) of ASCII text without escapes: its quotes at
// [begin, end), and how many string values come before it.
struct LongString {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
};
constexpr std::size_t kLongString = 64 * 1024;

// Plain ASCII without escapes, eight bytes a step (control characters the walk refused).
bool plain_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHigh) || has_byte(word, '\\')) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\\') return false;
  return true;
}

// The JSON value that starts at `pos` (after white space), or nothing when there is none. With
// `long_strings`, the long string values that are plain ASCII are listed there.
std::optional<Span> walk_value(std::string_view s, std::size_t pos,
                               std::vector<LongString>* long_strings = nullptr) {
  std::vector<char> open;
  std::size_t strings = 0;
  Span out;
  std::size_t i = skip_space(s, pos);
  out.begin = i;
  for (;;) {
    i = skip_space(s, i);
    if (i >= s.size()) return std::nullopt;
    const char c = s[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      out.depth = std::max(out.depth, open.size());
      i = skip_space(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else if (c == '{') {
        if (!walk_key(s, i)) return std::nullopt;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      const std::size_t begin = i;
      if (!walk_string(s, i)) return std::nullopt;
      if (long_strings && i - begin >= kLongString &&
          plain_ascii(s.substr(begin + 1, i - begin - 2)))
        long_strings->push_back({begin, i, strings});
      ++strings;
    } else if (c == '-' || is_digit(c)) {
      if (!walk_number(s, i)) return std::nullopt;
    } else {
      bool matched = false;
      for (std::string_view word : {"true", "false", "null"}) {
        if (s.substr(i, word.size()) == word) {
          i += word.size();
          matched = true;
          break;
        }
      }
      if (!matched) return std::nullopt;
    }
    // After a value: close what ends here, or go on after a comma.
    bool next = false;
    while (!next) {
      if (open.empty()) {
        out.end = i;
        return out;
      }
      i = skip_space(s, i);
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ',') {
        ++i;
        if (open.back() == '{' && !walk_key(s, i)) return std::nullopt;
        next = true;
      } else if (s[i] == (open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else {
        return std::nullopt;
      }
    }
  }
}

// The whole text as one value with nothing but white space after it.
std::optional<Span> walk_text(std::string_view s, std::vector<LongString>* long_strings = nullptr) {
  auto span = walk_value(s, 0, long_strings);
  if (!span || skip_space(s, span->end) != s.size()) return std::nullopt;
  return span;
}

struct Member {
  std::string key;
  Span value;
};

// The members of a walked object, one level only; a key given twice fails.
Result<std::vector<Member>> object_members(std::string_view s, const Span& object) {
  std::vector<Member> out;
  std::size_t i = skip_space(s, object.begin + 1);
  if (s[i] == '}') return out;
  for (;;) {
    i = skip_space(s, i);
    const std::size_t key_begin = i;
    walk_string(s, i);
    Json key = Json::parse(s.substr(key_begin, i - key_begin), nullptr, false);
    if (!key.is_string()) return fail("invalid JSON record");
    i = skip_space(s, i) + 1;  // the colon
    auto value = walk_value(s, i);
    if (!value) return fail("invalid JSON record");
    for (const auto& member : out) {
      if (member.key == key.get_ref<const std::string&>()) {
        return fail(fmt::format("duplicate key `{}`", member.key));
      }
    }
    out.push_back({key.get<std::string>(), *value});
    i = skip_space(s, value->end);
    if (s[i] == '}') return out;
    ++i;  // the comma
  }
}

const Member* find_member(const std::vector<Member>& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

std::string_view span_text(std::string_view s, const Span& span) {
  return s.substr(span.begin, span.end - span.begin);
}

Result<std::string> member_string(std::string_view s, const std::vector<Member>& members,
                                  const char* key, bool required) {
  const Member* found = find_member(members, key);
  if (found == nullptr) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return std::string();
  }
  Json value = s[found->value.begin] == '"'
                   ? Json::parse(span_text(s, found->value), nullptr, false)
                   : Json();
  if (!value.is_string()) return fail(fmt::format("field `{}` is not a string", key));
  return value.get<std::string>();
}

// Data of a command: parsed when it nests within bounds, kept as written either way.
struct Data {
  Json value;
  std::string text;
  std::string error;
};
Result<Data> member_data(std::string_view s, const Member& member) {
  Data out;
  out.text = std::string(span_text(s, member.value));
  if (member.value.depth > kMaxDataDepth) {
    out.error = std::string(kRecursionLimit);
    return out;
  }
  out.value = Json::parse(out.text, nullptr, false);
  if (out.value.is_discarded()) return fail("invalid JSON record");
  return out;
}

// The reader takes its time over every character of a string; a string of megabytes that needs
// no decoding is lifted out instead: the reader sees "" in its place, and the text goes back in
// as that value is read (values come in the order of the text).
Json parse_lifting(std::string_view text, const std::vector<LongString>& lifted) {
  std::string skeleton;
  std::size_t at = 0;
  for (const LongString& l : lifted) {
    skeleton.append(text.substr(at, l.begin - at));
    skeleton += "\"\"";
    at = l.end;
  }
  skeleton.append(text.substr(at));
  std::size_t strings = 0;
  std::size_t next = 0;
  const Json::parser_callback_t put_back = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::value || !parsed.is_string()) return true;
    if (next < lifted.size() && lifted[next].ordinal == strings) {
      const LongString& l = lifted[next++];
      parsed = std::string(text.substr(l.begin + 1, l.end - l.begin - 2));
    }
    ++strings;
    return true;
  };
  return Json::parse(skeleton, put_back, false);
}

Result<Json> parse_record(std::string_view text) {
  std::vector<LongString> lifted;
  auto span = walk_text(text, &lifted);
  if (!span) return fail("invalid JSON record");
  if (span->depth > kMaxRecordDepth) return fail(std::string(kRecursionLimit));
  Json value = lifted.empty() ? Json::parse(text, nullptr, false) : parse_lifting(text, lifted);
  if (value.is_discarded()) return fail("invalid JSON record");
  if (!value.is_object()) return fail("record is not an object");
  return value;
}

Result<std::string> string_field(const Json& object, const char* key, bool required) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!found->is_string()) return fail(fmt::format("field `{}` is not a string", key));
  return found->get<std::string>();
}

Result<std::uint32_t> id_field(const Json& object) {
  auto found = object.find("id");
  if (found == object.end()) return std::uint32_t{0};
  if (!found->is_number_unsigned() ||
      found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("field `id` is not an unsigned 32-bit integer");
  }
  return found->get<std::uint32_t>();
}

}  // namespace

// ---- records ----

std::string encode_command(const Command& command) {
  Json out = Json::object();
  out["id"] = command.id;
  std::visit(
      [&](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        Json body = Json::object();
        if constexpr (std::is_same_v<T, ConnectRequest>) {
          if (!request.token.empty()) body["token"] = request.token;
          if (!request.name.empty()) body["name"] = request.name;
          if (!request.version.empty()) body["version"] = request.version;
          out["connect"] = std::move(body);
        } else if constexpr (std::is_same_v<T, SubscribeRequest>) {
          body["channel"] = request.channel;
          out["subscribe"] = std::move(body);
        } else if constexpr (std::is_same_v<T, UnsubscribeRequest>) {
          body["channel"] = request.channel;
          out["unsubscribe"] = std::move(body);
        } else if constexpr (std::is_same_v<T, PublishRequest>) {
          body["channel"] = request.channel;
          body["data"] = request.data;
          out["publish"] = std::move(body);
        } else if constexpr (std::is_same_v<T, RpcRequest>) {
          body["method"] = request.method;
          body["data"] = request.data;
          out["rpc"] = std::move(body);
        } else {
          out[request.kind] = std::move(body);
        }
      },
      command.request);
  return out.dump();
}

Result<std::optional<Command>> decode_command(std::string_view text) {
  auto record = walk_text(text);
  if (!record) return fail("invalid JSON record");
  if (text[record->begin] != '{') return fail("record is not an object");
  auto members = object_members(text, *record);
  if (!members) return std::unexpected(std::move(members.error()));
  if (members->empty()) return std::optional<Command>();
  std::uint32_t id = 0;
  if (const Member* found = find_member(*members, "id")) {
    Json value = found->value.depth == 0
                     ? Json::parse(span_text(text, found->value), nullptr, false)
                     : Json();
    Json holder = Json::object();
    holder["id"] = std::move(value);
    Result<std::uint32_t> read = id_field(holder);
    if (!read) return std::unexpected(std::move(read.error()));
    id = *read;
  }
  for (std::string_view other : kOtherKeys) {
    if (find_member(*members, other) != nullptr) {
      return std::optional<Command>(Command{id, OtherRequest{std::string(other)}});
    }
  }
  if (id == 0) return fail("command without `id`");
  const Member* body = nullptr;
  std::string_view key;
  for (std::string_view candidate : kCommandKeys) {
    const Member* found = find_member(*members, candidate);
    if (found == nullptr) continue;
    if (body != nullptr) return fail("command with more than one method");
    body = found;
    key = candidate;
  }
  if (body == nullptr) return fail("unknown command");
  if (text[body->value.begin] != '{') return fail(fmt::format("`{}` is not an object", key));
  auto fields = object_members(text, body->value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Command command{id, {}};
  if (key == "connect") {
    auto token = member_string(text, *fields, "token", false);
    auto name = member_string(text, *fields, "name", false);
    auto version = member_string(text, *fields, "version", false);
    if (!token || !name || !version) return fail("invalid connect command");
    command.request = ConnectRequest{*token, *name, *version};
  } else if (key == "subscribe" || key == "unsubscribe") {
    auto channel = member_string(text, *fields, "channel", true);
    if (!channel) return std::unexpected(std::move(channel.error()));
    if (key == "subscribe") {
      command.request = SubscribeRequest{*channel};
    } else {
      command.request = UnsubscribeRequest{*channel};
    }
  } else if (key == "publish") {
    auto channel = member_string(text, *fields, "channel", true);
    if (!channel) return std::unexpected(std::move(channel.error()));
    const Member* found = find_member(*fields, "data");
    if (found == nullptr) return fail("missing field `data`");
    auto data = member_data(text, *found);
    if (!data) return std::unexpected(std::move(data.error()));
    command.request = PublishRequest{*channel, std::move(data->value), std::move(data->text),
                                     std::move(data->error)};
  } else {
    auto method = member_string(text, *fields, "method", false);
    if (!method) return std::unexpected(std::move(method.error()));
    RpcRequest request{*method, Json(), false, {}, {}};
    if (const Member* found = find_member(*fields, "data")) {
      auto data = member_data(text, *found);
      if (!data) return std::unexpected(std::move(data.error()));
      request.data = std::move(data->value);
      request.has_data = true;
      request.data_text = std::move(data->text);
      request.data_error = std::move(data->error);
    }
    command.request = std::move(request);
  }
  return std::optional<Command>(std::move(command));
}

std::string encode_server_message(const ServerMessage& message) {
  Json out = Json::object();
  if (const auto* reply = std::get_if<Reply>(&message)) {
    out["id"] = reply->id;
    if (reply->error) {
      out["error"] = Json{{"code", reply->error->code}, {"message", reply->error->message}};
    } else {
      out[reply->kind] = reply->result;
    }
  } else if (const auto* pub = std::get_if<Publication>(&message)) {
    Json inner = Json::object();
    inner["data"] = pub->data;
    Json push = Json::object();
    push["channel"] = pub->channel;
    push["pub"] = std::move(inner);
    out["push"] = std::move(push);
  } else if (const auto* gone = std::get_if<DisconnectPush>(&message)) {
    out["push"] = Json{{"disconnect", Json{{"code", gone->code}, {"reason", gone->reason}}}};
  } else if (const auto* ended = std::get_if<UnsubscribePush>(&message)) {
    Json push = Json::object();
    push["channel"] = ended->channel;
    push["unsubscribe"] = Json{{"code", ended->code}, {"reason", ended->reason}};
    out["push"] = std::move(push);
  }
  return out.dump();
}

Result<ServerMessage> decode_server_message(std::string_view text) {
  Result<Json> parsed = parse_record(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Json& record = *parsed;  // its parts are moved out, a frame's megabytes among them
  if (record.empty()) return ServerMessage(Ping{});
  if (auto push = record.find("push"); push != record.end()) {
    if (!push->is_object()) return fail("`push` is not an object");
    if (auto pub = push->find("pub"); pub != push->end()) {
      auto channel = string_field(*push, "channel", true);
      if (!channel) return std::unexpected(std::move(channel.error()));
      if (!pub->is_object()) return fail("`pub` is not an object");
      auto data = pub->find("data");
      return ServerMessage(Publication{*channel, data == pub->end() ? Json() : std::move(*data)});
    }
    if (auto ended = push->find("unsubscribe"); ended != push->end() && ended->is_object()) {
      UnsubscribePush out;
      if (auto channel = string_field(*push, "channel", false)) out.channel = *channel;
      if (auto code = ended->find("code"); code != ended->end() && code->is_number_unsigned()) {
        out.code = code->get<std::uint32_t>();
      }
      if (auto reason = string_field(*ended, "reason", false)) out.reason = *reason;
      return ServerMessage(std::move(out));
    }
    if (auto gone = push->find("disconnect"); gone != push->end() && gone->is_object()) {
      DisconnectPush out;
      if (auto code = gone->find("code"); code != gone->end() && code->is_number_unsigned()) {
        out.code = code->get<std::uint32_t>();
      }
      if (auto reason = string_field(*gone, "reason", false)) out.reason = *reason;
      return ServerMessage(std::move(out));
    }
    return fail("unknown push");
  }
  Result<std::uint32_t> id = id_field(record);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id == 0) return fail("reply without `id`");
  Reply reply;
  reply.id = *id;
  if (auto error = record.find("error"); error != record.end()) {
    ReplyError out;
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end() && code->is_number_unsigned()) {
        out.code = code->get<std::uint32_t>();
      }
      if (auto message = string_field(*error, "message", false)) out.message = *message;
    }
    reply.error = std::move(out);
    return ServerMessage(std::move(reply));
  }
  for (auto& item : record.items()) {
    if (item.key() == "id") continue;
    reply.kind = item.key();
    reply.result = std::move(item.value());
    break;
  }
  return ServerMessage(std::move(reply));
}

std::vector<std::string_view> split_records(std::string_view message) {
  std::vector<std::string_view> out;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return out;
}

// ---- WebSocket streams, plain or TLS, behind one face ----

namespace {

class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual asio::awaitable<std::string> read() = 0;
  // One text message made of the buffers in order.
  virtual asio::awaitable<void> write(const std::vector<asio::const_buffer>& parts) = 0;
  // Abrupt close of the socket; pending operations end with an error.
  virtual void close() = 0;
  // Sends a close frame with the code and reason.
  virtual asio::awaitable<void> close_with(websocket::close_reason reason) = 0;
};

template <class Stream>
class WsStreamOf final : public WsStream {
 public:
  template <class... Args>
  explicit WsStreamOf(Args&&... args) : ws(std::forward<Args>(args)...) {}
  asio::awaitable<std::string> read() override {
    // One buffer for the stream's life: a small message costs no allocation of its own.
    buffer.clear();
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& parts) override {
    ws.text(true);
    co_await ws.async_write(parts, asio::use_awaitable);
  }
  asio::awaitable<void> close_with(websocket::close_reason reason) override {
    co_await ws.async_close(reason, asio::use_awaitable);
  }
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  websocket::stream<Stream> ws;

 private:
  static constexpr std::size_t kKeptBufferBytes = 64 << 10;
  beast::flat_buffer buffer;
};

using PlainWs = WsStreamOf<beast::tcp_stream>;
using TlsWs = WsStreamOf<beast::ssl_stream<beast::tcp_stream>>;

// One record waiting to be written: its parts go out in order as they are, so a large body
// (a camera frame's reply) is never copied into an envelope.
struct OutRecord {
  std::string head;
  std::string body;
  std::string_view tail;  // static text
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

// Parts of a batch smaller than this are copied together, so many small records still go out
// as one buffer; larger ones are written where they lie.
constexpr std::size_t kGatherBytes = 64 << 10;
// The writer keeps room for this many records of a batch between messages.
constexpr std::size_t kKeptRecords = 1024;

// One open connection and its writer.
struct Link {
  explicit Link(asio::io_context& io) : signal(io), watchdog(io) {}
  std::unique_ptr<WsStream> stream;
  std::deque<OutRecord> outbox;
  asio::steady_timer signal;
  asio::steady_timer watchdog;
  bool closed = false;
  bool by_request = false;  // closed by the owner, not lost
  // Set by `close_with`: the writer sends the queued records, then a close frame.
  std::optional<websocket::close_reason> closing;
  // Called on the I/O thread whenever the outbox has been written out.
  std::function<void()> on_drained;
  // A write is under way: the peer has not taken the last batch yet.
  bool writing = false;
  std::size_t outbox_bytes = 0;
  // A peer that leaves this much unread loses the connection.
  std::size_t max_outbox_bytes = std::numeric_limits<std::size_t>::max();
  // Records are batched into one message up to this size (a larger record goes alone).
  std::size_t max_batch_bytes = std::numeric_limits<std::size_t>::max();

  void send(std::string text) { send(OutRecord{std::move(text), {}, {}}); }
  void send(OutRecord record) {
    if (closed) return;
    outbox_bytes += record.size();
    outbox.push_back(std::move(record));
    signal.cancel();
    if (outbox_bytes > max_outbox_bytes) close();
  }
  // Ends the connection with a WebSocket close frame after what is queued.
  void close_with(std::uint16_t code, std::string reason) {
    if (closed || closing) return;
    closing = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    signal.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    signal.cancel();
    watchdog.cancel();
    if (stream) stream->close();
  }
  // Closes the link unless re-armed or cancelled within `after`.
  void arm_watchdog(std::chrono::milliseconds after, const std::shared_ptr<Link>& self) {
    watchdog.expires_after(after);
    watchdog.async_wait([weak = std::weak_ptr<Link>(self)](beast::error_code ec) {
      if (ec) return;
      if (auto link = weak.lock()) link->close();
    });
  }
};

// The server's pings (empty objects) for as long as the link is open.
asio::awaitable<void> ping_loop(std::shared_ptr<Link> link, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!link->closed) {
    timer.expires_after(interval);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    link->send("{}");
  }
}

// The buffers of one message of `batch`, its records one per line: small parts are copied
// into `joined` in runs, one buffer a run, and a lone record of one part is written as it lies.
void gather(const std::vector<OutRecord>& batch, std::string& joined,
            std::vector<asio::const_buffer>& parts) {
  const bool whole = batch.size() == 1 && batch.front().size() == batch.front().head.size();
  const auto small = [whole](std::string_view part) {
    return !whole && part.size() < kGatherBytes;
  };
  std::size_t joined_bytes = batch.size() - 1;
  std::size_t large = 0;
  for (const OutRecord& record : batch) {
    for (std::string_view part :
         {std::string_view(record.head), std::string_view(record.body), record.tail}) {
      if (small(part)) {
        joined_bytes += part.size();
      } else if (!part.empty()) {
        ++large;
      }
    }
  }
  // Reserved whole first: buffers point into it while it is filled.
  joined.reserve(joined_bytes);
  parts.reserve(2 * large + 1);
  bool in_run = false;
  const auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!small(part)) {
      parts.emplace_back(part.data(), part.size());
      in_run = false;
      return;
    }
    const char* at = joined.data() + joined.size();
    joined.append(part);
    if (in_run) {
      parts.back() = asio::const_buffer(parts.back().data(), parts.back().size() + part.size());
    } else {
      parts.emplace_back(at, part.size());
      in_run = true;
    }
  };
  for (const OutRecord& record : batch) {
    if (&record != &batch.front()) add("\n");
    add(record.head);
    add(record.body);
    add(record.tail);
  }
}

// Writes what is queued, the records queued meanwhile batched into one message, one per line.
asio::awaitable<void> write_loop(std::shared_ptr<Link> link) {
  // Kept from message to message, so a steady stream of small records allocates nothing here.
  std::vector<OutRecord> batch;
  std::string joined;
  std::vector<asio::const_buffer> parts;
  while (!link->closed) {
    if (link->outbox.empty()) {
      if (link->on_drained) link->on_drained();
      if (link->closing) {
        try {
          co_await link->stream->close_with(*link->closing);
        } catch (const std::exception&) {
        }
        link->close();
        break;
      }
      if (!link->outbox.empty()) continue;
      beast::error_code ec;
      link->signal.expires_at(asio::steady_timer::time_point::max());
      co_await link->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::size_t batch_bytes = 0;
    do {
      batch_bytes += (batch.empty() ? 0 : 1) + link->outbox.front().size();
      link->outbox_bytes -= link->outbox.front().size();
      batch.push_back(std::move(link->outbox.front()));
      link->outbox.pop_front();
    } while (!link->outbox.empty() &&
             batch_bytes + 1 + link->outbox.front().size() <= link->max_batch_bytes);
    gather(batch, joined, parts);
    link->writing = true;
    try {
      co_await link->stream->write(parts);
    } catch (const std::exception&) {
      link->close();
    }
    link->writing = false;
    // A written frame's memory goes now, not with the next message.
    batch.clear();
    parts.clear();
    joined.clear();
    if (joined.capacity() > kGatherBytes) joined.shrink_to_fit();
    if (batch.capacity() > kKeptRecords) {
      batch.shrink_to_fit();
      parts.shrink_to_fit();
    }
  }
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
    out.port = "443";
  } else {
    return fail("unsupported URL scheme, expected ws:// or wss://");
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid host in URL");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty()) return fail("invalid host in URL");
  return out;
}

std::string error_text(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

// Opens, binds and listens; the bound endpoint, or the system's text with the acceptor closed.
Result<tcp::endpoint> listen_on(tcp::acceptor& acceptor, const std::string& address,
                                std::uint16_t port) {
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint();
  } catch (const std::exception& error) {
    beast::error_code ec;
    acceptor.close(ec);
    return fail(error_text(error));
  }
}

// How long an I/O thread keeps polling after its last piece of work before it sleeps. A reply,
// or a lock-step client's next commit, usually comes within tens of microseconds, and waking a
// sleeping thread (an idle virtual CPU above all) costs as much as the whole round trip.
constexpr std::chrono::microseconds kPollBeforeSleep{200};

// Whether this thread may run on more than one CPU: on a single one, polling only keeps the
// thread it waits for off the CPU.
bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// Runs the I/O context until it stops, polling for a while after each piece of work.
void run_io(asio::io_context& io) {
  if (!several_cpus()) {
    io.run();
    return;
  }
  auto idle_since = std::chrono::steady_clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      idle_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idle_since < kPollBeforeSleep) {
      std::this_thread::yield();  // a thread that shares this CPU goes first
    } else if (io.run_one() > 0) {
      idle_since = std::chrono::steady_clock::now();
    }
  }
}

// Runs `last` on the I/O thread, stops it there and waits for it. Sockets close at once; the
// coroutines still holding them go with the I/O context.
template <class Work>
void stop_io_thread(asio::io_context& io, Work& work, std::thread& thread,
                    std::function<void()> last) {
  if (!thread.joinable()) return;
  asio::post(io, [&io, last = std::move(last)] {
    last();
    io.stop();
  });
  work.reset();
  thread.join();
}

}  // namespace

// ---- client ----

// How long a dropped client gives its last records to go out.
constexpr std::chrono::milliseconds kDrainBound{2000};

struct Client::Impl {
  Impl(ParsedUrl url_in, ClientConfig config_in)
      : url(std::move(url_in)), config(std::move(config_in)), backoff(io), drain_deadline(io) {}

  asio::io_context io;  // first: destroyed last, with the coroutine frames it still holds
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  ParsedUrl url;
  std::optional<Error> url_error;
  ClientConfig config;
  std::atomic<bool> connected{false};

  std::mutex handlers_mu;
  std::map<std::string, std::shared_ptr<PublicationHandler>> handlers;

  // Touched on the I/O thread only.
  asio::steady_timer backoff;
  // Bounds how long a dropped client waits for its last records to go out.
  asio::steady_timer drain_deadline;
  std::function<void()> on_stopped;  // run when the connection loop has ended
  bool drop_reported = false;        // a publication was dropped since the link went down
  bool wanted = false;
  bool running = false;
  std::set<std::string> subscriptions;
  std::vector<std::function<void(Result<void>)>> waiters;
  std::map<std::uint32_t, std::function<void(Result<Json>)>> pending_rpcs;
  std::uint32_t next_id = 1;
  std::shared_ptr<Link> link;
  bool link_ready = false;  // the connect reply arrived
  std::mt19937_64 jitter{std::random_device{}()};

  std::uint32_t take_id() {
    std::uint32_t id = next_id++;
    if (next_id == 0) next_id = 1;
    return id;
  }

  void answer_waiters(const Result<void>& outcome) {
    auto taken = std::move(waiters);
    waiters.clear();
    for (auto& waiter : taken) {
      if (waiter) waiter(outcome);
    }
  }

  void fail_rpcs(const std::string& text) {
    auto taken = std::move(pending_rpcs);
    pending_rpcs.clear();
    for (auto& [id, sender] : taken) sender(fail(text));
  }

  void send_subscribe(const std::string& channel) {
    if (link && link_ready) link->send(encode_command({take_id(), SubscribeRequest{channel}}));
  }

  void start() {
    if (running) return;
    running = true;
    asio::co_spawn(io, run_loop(), asio::detached);
  }

  // What was published before the request still goes out: a ready link sends its queued
  // records, then a close frame, and a peer that does not answer within the time-out loses
  // it. A link still connecting closes at once.
  void stop_link() {
    wanted = false;
    backoff.cancel();
    // Asked to go: no longer connected, even while the queue drains.
    connected = false;
    if (link) {
      link->by_request = true;
      if (link_ready && !link->closed) {
        link->close_with(static_cast<std::uint16_t>(websocket::close_code::normal), "");
        link->arm_watchdog(config.timeout, link);
      } else {
        link->close();
      }
    }
    answer_waiters(fail("disconnected"));
  }

  asio::awaitable<void> run_loop() {
    std::chrono::milliseconds delay = config.min_reconnect_delay;
    while (wanted) {
      const bool was_ready = co_await run_connection();
      if (was_ready) delay = config.min_reconnect_delay;
      if (!wanted) break;
      const auto spread = static_cast<std::uint64_t>(delay.count() / 2 + 1);
      const auto wait = delay / 2 + std::chrono::milliseconds(jitter() % spread);
      backoff.expires_after(wait);
      beast::error_code ec;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min(delay * 2, config.max_reconnect_delay);
    }
    running = false;
    if (on_stopped) std::exchange(on_stopped, nullptr)();
  }

  // One connection from dial to loss; true when the connect reply had arrived.
  asio::awaitable<bool> run_connection() {
    auto current = std::make_shared<Link>(io);
    link = current;
    link_ready = false;
    std::string failure;
    try {
      tcp::resolver resolver(io);
      auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
      if (current->closed) throw std::runtime_error("connection closed");
      current->arm_watchdog(config.timeout, current);
      if (url.tls) {
        asio::ssl::context ssl(asio::ssl::context::tls_client);
        ssl.set_default_verify_paths();
        ssl.set_verify_mode(asio::ssl::verify_peer);
        auto stream = std::make_unique<TlsWs>(io, ssl);
        auto* raw = stream.get();
        current->stream = std::move(stream);
        co_await beast::get_lowest_layer(raw->ws).async_connect(endpoints, asio::use_awaitable);
        beast::get_lowest_layer(raw->ws).socket().set_option(tcp::no_delay(true));
        if (!SSL_set_tlsext_host_name(raw->ws.next_layer().native_handle(), url.host.c_str())) {
          throw std::runtime_error("cannot set the TLS server name");
        }
        raw->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await raw->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::use_awaitable);
        co_await raw->ws.async_handshake(url.host, url.target, asio::use_awaitable);
      } else {
        auto stream = std::make_unique<PlainWs>(io);
        auto* raw = stream.get();
        current->stream = std::move(stream);
        co_await beast::get_lowest_layer(raw->ws).async_connect(endpoints, asio::use_awaitable);
        beast::get_lowest_layer(raw->ws).socket().set_option(tcp::no_delay(true));
        co_await raw->ws.async_handshake(url.host, url.target, asio::use_awaitable);
      }
      if (current->closed) throw std::runtime_error("connection closed");
      asio::co_spawn(io, write_loop(current), asio::detached);
      const std::uint32_t connect_id = take_id();
      current->send(
          encode_command({connect_id, ConnectRequest{config.token, config.name, config.version}}));
      for (;;) {
        std::string message = co_await current->stream->read();
        for (std::string_view record : split_records(message)) {
          handle_record(record, connect_id, current);
        }
        if (current->closed) break;
      }
    } catch (const std::exception& error) {
      failure = current->closed && !current->by_request && !link_ready ? "connection timed out"
                                                                       : error_text(error);
    }
    current->close();
    const bool was_ready = link_ready;
    if (link == current) link.reset();
    link_ready = false;
    connected = false;
    if (was_ready) log_line(spdlog::level::info, "live link closed");
    if (failure.empty()) failure = "connection closed";
    if (!current->by_request) answer_waiters(fail(failure));
    fail_rpcs("connection closed");
    co_return was_ready;
  }

  void handle_record(std::string_view record, std::uint32_t connect_id,
                     const std::shared_ptr<Link>& current) {
    Result<ServerMessage> message = decode_server_message(record);
    if (!message) {
      log_line(spdlog::level::warn, "invalid message from server: " + message.error().message);
      return;
    }
    if (std::holds_alternative<Ping>(*message)) {
      current->send("{}");
      rearm_ping(current);
      return;
    }
    if (auto* pub = std::get_if<Publication>(&*message)) {
      std::shared_ptr<PublicationHandler> handler;
      {
        std::lock_guard lock(handlers_mu);
        auto found = handlers.find(pub->channel);
        if (found != handlers.end()) handler = found->second;
      }
      if (handler && *handler) (*handler)(pub->data);
      return;
    }
    if (auto* gone = std::get_if<DisconnectPush>(&*message)) {
      log_line(spdlog::level::warn,
               fmt::format("server disconnected the live link: {} {}", gone->code, gone->reason));
      current->close();
      return;
    }
    auto& reply = std::get<Reply>(*message);
    if (reply.id == connect_id && !link_ready) {
      if (reply.error) {
        answer_waiters(
            fail(fmt::format("connect refused: {} {}", reply.error->code, reply.error->message)));
        current->close();
        return;
      }
      link_ready = true;
      connected = true;
      drop_reported = false;
      current->watchdog.cancel();
      ping_interval = std::chrono::milliseconds(0);
      if (auto ping = reply.result.find("ping");
          ping != reply.result.end() && ping->is_number_unsigned()) {
        ping_interval = std::chrono::seconds(ping->get<std::uint32_t>());
      }
      rearm_ping(current);
      for (const std::string& channel : subscriptions) send_subscribe(channel);
      answer_waiters({});
      return;
    }
    if (auto found = pending_rpcs.find(reply.id); found != pending_rpcs.end()) {
      auto sender = std::move(found->second);
      pending_rpcs.erase(found);
      if (reply.error) {
        sender(fail(reply.error->message));
      } else {
        auto data = reply.result.find("data");
        sender(data == reply.result.end() ? Json() : *data);
      }
      return;
    }
    if (reply.error) {
      log_line(spdlog::level::warn, fmt::format("{} refused: {} {}", reply.kind, reply.error->code,
                                                reply.error->message));
    }
  }

  void rearm_ping(const std::shared_ptr<Link>& current) {
    if (ping_interval.count() > 0) {
      current->arm_watchdog(ping_interval + config.max_server_ping_delay, current);
    }
  }

  std::chrono::milliseconds ping_interval{0};
};

std::shared_ptr<Client> Client::create(std::string url, ClientConfig config) {
  std::shared_ptr<Client> client(new Client());
  Result<ParsedUrl> parsed = parse_ws_url(url);
  client->impl_ = std::make_shared<Impl>(parsed ? *parsed : ParsedUrl{}, std::move(config));
  if (!parsed) client->impl_->url_error = parsed.error();
  client->impl_->work.emplace(client->impl_->io.get_executor());
  client->impl_->thread = std::thread([impl = client->impl_] { run_io(impl->io); });
  return client;
}

Client::~Client() {
  Impl* impl = impl_.get();
  // A ready link first sends what was published before (a client dropped right after its
  // last publications must not lose them), for at most a short while. Pending work (a slow
  // name resolution, say) is dropped with the I/O context.
  asio::post(impl->io, [impl] {
    const bool draining = impl->link && impl->link_ready && !impl->link->closed;
    impl->stop_link();
    impl->fail_rpcs("client dropped");
    if (!draining || !impl->running) {
      impl->io.stop();
      return;
    }
    impl->on_stopped = [impl] { impl->io.stop(); };
    impl->drain_deadline.expires_after(
        std::min<std::chrono::milliseconds>(impl->config.timeout, kDrainBound));
    impl->drain_deadline.async_wait([impl](beast::error_code ec) {
      if (!ec) impl->io.stop();
    });
  });
  impl->work.reset();
  if (impl->thread.get_id() == std::this_thread::get_id()) {
    impl->thread.detach();  // dropped from its own handler: the thread keeps the state alive
    return;
  }
  impl->thread.join();
}

void Client::connect(std::function<void(Result<void>)> done) {
  asio::post(impl_->io, [impl = impl_.get(), sender = std::move(done)]() mutable {
    if (impl->url_error) {
      if (sender) sender(fail(impl->url_error->message));
      return;
    }
    if (impl->link_ready) {
      if (sender) sender({});
      return;
    }
    impl->waiters.push_back(std::move(sender));
    impl->wanted = true;
    impl->backoff.cancel();
    impl->start();
  });
}

void Client::disconnect() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_link(); });
}

bool Client::is_connected() const { return impl_->connected.load(); }

std::shared_ptr<Subscription> Client::new_subscription(const std::string& channel) {
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), channel));
}

void Client::publish(const std::string& channel, std::string data) {
  Json value = Json::parse(data, nullptr, false);
  if (value.is_discarded()) {
    log_line(spdlog::level::warn, "publication dropped: data is not JSON");
    return;
  }
  asio::post(impl_->io, [impl = impl_.get(), channel, value = std::move(value)]() mutable {
    if (!impl->link || !impl->link_ready) {
      // Said once per outage at warning level, then at debug level (telemetry keeps coming).
      const bool first = !std::exchange(impl->drop_reported, true);
      log_line(first ? spdlog::level::warn : spdlog::level::debug,
               "publication on " + channel + " dropped: live link down");
      return;
    }
    impl->link->send(encode_command({impl->take_id(), PublishRequest{channel, std::move(value)}}));
  });
}

void Client::rpc(std::string method, Json data, std::function<void(Result<Json>)> done) {
  asio::post(impl_->io, [impl = impl_.get(), method = std::move(method), data = std::move(data),
                         sender = std::move(done)]() mutable {
    if (!impl->link || !impl->link_ready) {
      sender(fail("not connected"));
      return;
    }
    const std::uint32_t id = impl->take_id();
    impl->pending_rpcs.emplace(id, std::move(sender));
    impl->link->send(encode_command({id, RpcRequest{std::move(method), std::move(data)}}));
  });
}

void Subscription::subscribe() {
  auto client = client_.lock();
  if (!client) return;
  asio::post(client->impl_->io, [impl = client->impl_.get(), channel = channel_] {
    if (impl->subscriptions.insert(channel).second) impl->send_subscribe(channel);
  });
}

void Subscription::unsubscribe() {
  auto client = client_.lock();
  if (!client) return;
  asio::post(client->impl_->io, [impl = client->impl_.get(), channel = channel_] {
    if (impl->subscriptions.erase(channel) == 0) return;
    if (impl->link && impl->link_ready) {
      impl->link->send(encode_command({impl->take_id(), UnsubscribeRequest{channel}}));
    }
  });
}

void Subscription::set_on_publication(PublicationHandler handler) {
  auto client = client_.lock();
  if (!client) return;
  std::lock_guard lock(client->impl_->handlers_mu);
  client->impl_->handlers[channel_] = std::make_shared<PublicationHandler>(std::move(handler));
}

// ---- server ----

namespace {

struct Session {
  Session(asio::io_context& io, std::uint64_t id_in)
      : link(std::make_shared<Link>(io)), id(id_in) {}
  std::shared_ptr<Link> link;
  std::uint64_t id;
  bool connected = false;
  std::set<std::string> channels;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerConfig config_in) : config(std::move(config_in)), acceptor(io) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  ServerConfig config;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool stopped = false;

  // I/O thread only.
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t next_session = 1;

  // Counts for other threads.
  mutable std::mutex counts_mu;
  std::size_t connected = 0;
  std::map<std::string, std::size_t> subscriber_counts;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || !acceptor.is_open()) co_return;
        continue;
      }
      // Without it a reply of tens of kB waits for the peer's delayed acknowledgement (40 ms).
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  void push_to(const std::string& channel, const Json& data) {
    const std::string text = encode_server_message(Publication{channel, data});
    for (auto& [id, session] : sessions) {
      if (session->connected && session->channels.contains(channel)) session->link->send(text);
    }
  }

  void forget(const std::shared_ptr<Session>& session) {
    sessions.erase(session->id);
    std::lock_guard lock(counts_mu);
    if (session->connected) --connected;
    for (const std::string& channel : session->channels) --subscriber_counts[channel];
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto session = std::make_shared<Session>(io, next_session++);
    sessions.emplace(session->id, session);
    auto stream = std::make_unique<PlainWs>(std::move(socket));
    PlainWs* raw = stream.get();
    session->link->stream = std::move(stream);
    if (stopped) session->link->close();
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      beast::get_lowest_layer(raw->ws).expires_after(std::chrono::seconds(30));
      co_await http::async_read(beast::get_lowest_layer(raw->ws), buffer, request,
                                asio::use_awaitable);
      beast::get_lowest_layer(raw->ws).expires_never();
      if (!websocket::is_upgrade(request) || request.target() != config.path) {
        HttpAnswer answer{404, "not found", "text/plain"};
        if (config.http && !websocket::is_upgrade(request)) {
          answer = config.http(std::string_view(request.method_string()),
                               std::string_view(request.target()));
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                   request.version()};
        response.set(http::field::content_type, answer.content_type);
        response.body() = std::move(answer.body);
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(beast::get_lowest_layer(raw->ws), response, asio::use_awaitable);
        throw std::runtime_error("plain HTTP request answered");
      }
      co_await raw->ws.async_accept(request, asio::use_awaitable);
      asio::co_spawn(io, write_loop(session->link), asio::detached);
      for (;;) {
        std::string message = co_await raw->read();
        for (std::string_view record : split_records(message)) handle(session, record);
        if (session->link->closed) break;
      }
    } catch (const std::exception&) {
    }
    session->link->close();
    forget(session);
  }

  void reply(const std::shared_ptr<Session>& session, std::uint32_t id, std::string kind,
             Json result) {
    session->link->send(encode_server_message(Reply{id, std::move(kind), std::move(result), {}}));
  }
  void reply_error(const std::shared_ptr<Session>& session, std::uint32_t id, std::uint32_t code,
                   std::string message) {
    session->link->send(
        encode_server_message(Reply{id, "", Json::object(), ReplyError{code, std::move(message)}}));
  }

  void handle(const std::shared_ptr<Session>& session, std::string_view record) {
    Result<std::optional<Command>> decoded = decode_command(record);
    if (!decoded) {
      session->link->send(encode_server_message(DisconnectPush{3501, "bad request"}));
      session->link->close();
      return;
    }
    if (!*decoded) return;  // pong
    Command& command = **decoded;
    const std::uint32_t id = command.id;
    if (auto* connect = std::get_if<ConnectRequest>(&command.request)) {
      if (session->connected) return reply_error(session, id, kErrorBadRequest, "bad request");
      if (config.authenticate && !config.authenticate(connect->token)) {
        return reply_error(session, id, kErrorUnauthorized, "unauthorized");
      }
      session->connected = true;
      {
        std::lock_guard lock(counts_mu);
        ++connected;
      }
      const auto ping_seconds = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(config.ping_interval).count());
      Json result = Json::object();
      result["client"] = random_uuid();
      result["version"] = "0.11.1";
      result["ping"] = ping_seconds;
      result["pong"] = true;
      reply(session, id, "connect", std::move(result));
      asio::co_spawn(io, ping_loop(session->link, config.ping_interval), asio::detached);
      return;
    }
    if (!session->connected) return reply_error(session, id, kErrorUnauthorized, "unauthorized");
    if (auto* subscribe = std::get_if<SubscribeRequest>(&command.request)) {
      if (!session->channels.insert(subscribe->channel).second) {
        return reply_error(session, id, 105, "already subscribed");
      }
      {
        std::lock_guard lock(counts_mu);
        ++subscriber_counts[subscribe->channel];
      }
      return reply(session, id, "subscribe", Json::object());
    }
    if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&command.request)) {
      if (session->channels.erase(unsubscribe->channel) != 0) {
        std::lock_guard lock(counts_mu);
        --subscriber_counts[unsubscribe->channel];
      }
      return reply(session, id, "unsubscribe", Json::object());
    }
    if (auto* publish = std::get_if<PublishRequest>(&command.request)) {
      if (!publish->data_error.empty()) {
        return reply_error(session, id, kErrorBadRequest, publish->data_error);
      }
      reply(session, id, "publish", Json::object());
      Publication publication{publish->channel, std::move(publish->data)};
      if (config.on_publish) config.on_publish(publication);
      push_to(publication.channel, publication.data);
      return;
    }
    if (std::holds_alternative<OtherRequest>(command.request)) {
      if (id != 0) reply_error(session, id, kErrorNotAvailable, "not available");
      return;
    }
    auto& rpc = std::get<RpcRequest>(command.request);
    if (!config.rpc) return reply_error(session, id, kErrorMethodNotFound, "method not found");
    if (!rpc.data_error.empty()) return reply_error(session, id, kErrorBadRequest, rpc.data_error);
    Result<Json> answer = config.rpc(rpc.method, rpc.data);
    if (!answer) return reply_error(session, id, kErrorInternal, answer.error().message);
    Json result = Json::object();
    result["data"] = std::move(*answer);
    reply(session, id, "rpc", std::move(result));
  }

  void close_all() {
    for (auto& [id, session] : sessions) session->link->close();
  }
};

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_shared<Impl>(std::move(config));
  Impl& impl = *server->impl_;
  auto bound = listen_on(impl.acceptor, impl.config.address, impl.config.port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  impl.port = bound->port();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.work.emplace(impl.io.get_executor());
  impl.thread = std::thread([shared = server->impl_] { shared->io.run(); });
  return server;
}

Server::~Server() { stop(); }

void Server::stop() {
  Impl* impl = impl_.get();
  stop_io_thread(impl->io, impl->work, impl->thread, [impl] {
    impl->stopped = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->close_all();
  });
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::publish(const std::string& channel, Json data) {
  asio::post(impl_->io, [impl = impl_.get(), channel, data = std::move(data)] {
    impl->push_to(channel, data);
  });
}

void Server::disconnect_all() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
}

std::size_t Server::connected_clients() const {
  std::lock_guard lock(impl_->counts_mu);
  return impl_->connected;
}

std::size_t Server::subscribers(const std::string& channel) const {
  std::lock_guard lock(impl_->counts_mu);
  auto found = impl_->subscriber_counts.find(channel);
  return found == impl_->subscriber_counts.end() ? 0 : found->second;
}

// ---- routed server ----

std::string route_shape(std::string_view pattern) {
  std::string out;
  while (!pattern.empty()) {
    const std::size_t open = pattern.find('{');
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out += pattern;
      break;
    }
    out += pattern.substr(0, open);
    out += "{}";
    pattern.remove_prefix(close + 1);
  }
  return out;
}

bool match_route(std::string_view pattern, std::string_view name, RouteParams& params) {
  const std::size_t open = pattern.find('{');
  const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
  if (close == std::string_view::npos) return pattern == name;
  if (name.substr(0, open) != pattern.substr(0, open)) return false;
  const std::string_view key = pattern.substr(open + 1, close - open - 1);
  const std::string_view rest = pattern.substr(close + 1);
  name.remove_prefix(open);
  // The capture is the shortest non-empty text without a slash after which the rest matches.
  for (std::size_t length = 1; length <= name.size(); ++length) {
    if (name[length - 1] == '/') return false;
    RouteParams inner;
    if (match_route(rest, name.substr(length), inner)) {
      params = std::move(inner);
      params.emplace(std::string(key), std::string(name.substr(0, length)));
      return true;
    }
  }
  return false;
}

std::string random_uuid() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

namespace {
std::string bytes_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}
}  // namespace

std::string reply_too_large(std::size_t bytes, std::size_t limit) {
  return fmt::format("reply of {} bytes exceeds the message limit of {}", bytes, bytes_text(limit));
}

std::string reply_over_unread(std::size_t bytes, std::size_t limit) {
  return fmt::format(
      "reply of {} bytes would exceed the limit of {} of replies waiting to be read on this "
      "connection: read the replies already sent before asking for more",
      bytes, bytes_text(limit));
}

bool is_loopback_origin(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

namespace {

struct RoutedSession;

}  // namespace

struct Feed::State {
  std::weak_ptr<RoutedSession> session;
  // The server's I/O context, reached only while the server (`owner`) lives.
  std::weak_ptr<void> owner;
  asio::io_context* io = nullptr;
  std::string channel;
  mutable std::mutex mu;
  bool ended = false;
  // I/O thread only.
  std::function<void(std::string)> on_client_publication;
  std::function<void()> on_end;
  bool client_stream_dropped = false;
  // Publications larger than this are not sent; `warn` tells why.
  std::size_t max_reply_bytes = std::numeric_limits<std::size_t>::max();
  std::function<void(const std::string&)> warn;
  bool warned_too_large = false;  // told once per subscription, not once per publication
};

namespace {

struct RoutedSubscription {
  std::shared_ptr<Feed::State> state;
  bool accepted = false;
  bool close_pending = false;
  std::vector<std::string> buffered;
};

struct RoutedSession {
  RoutedSession(asio::io_context& io, std::string peer_in, std::string address_in,
                std::uint64_t serial_in)
      : link(std::make_shared<Link>(io)),
        peer(std::move(peer_in)),
        address(std::move(address_in)),
        serial(serial_in),
        resume(io) {}
  std::shared_ptr<Link> link;
  std::string peer;
  // The peer's IP address, without the port; `serial` orders connections by arrival.
  std::string address;
  std::uint64_t serial = 0;
  // Its upgrade request came whole and was answered.
  bool upgraded = false;
  bool connected = false;
  std::map<std::string, RoutedSubscription, std::less<>> subscriptions;
  // Waiting for the peer to take what was written.
  std::vector<std::function<void()>> writable_waiters;
  std::size_t in_flight = 0;
  asio::steady_timer resume;
  // A malformed command came: nothing more is read, and the connection closes once the
  // commands before it have their replies.
  bool closing_soon = false;
};

// The data is moved in, not copied: a reply can be a whole camera frame.
OutRecord rpc_reply_record(std::uint32_t id, std::string data) {
  return {fmt::format(R"({{"id":{},"rpc":{{"data":)", id), std::move(data), "}}"};
}

// The size of rpc_reply_record without writing it.
std::size_t rpc_reply_bytes(std::uint32_t id, std::size_t data) {
  return fmt::formatted_size(R"({{"id":{},"rpc":{{"data":}}}})", id) + data;
}

OutRecord publication_record(const std::string& channel, std::string data) {
  return {fmt::format(R"({{"push":{{"channel":{},"pub":{{"data":)", Json(channel).dump()),
          std::move(data), "}}}"};
}

// Marks the feed ended; the end handler runs once, on the I/O thread.
void end_feed(const std::shared_ptr<Feed::State>& state) {
  {
    std::lock_guard lock(state->mu);
    state->ended = true;
  }
  if (auto on_end = std::exchange(state->on_end, nullptr)) on_end();
  state->on_client_publication = nullptr;
}

// Runs `f` on the server's I/O thread unless the server is gone.
template <class F>
void post_to_server(const std::shared_ptr<Feed::State>& state, F&& f) {
  if (auto owner = state->owner.lock()) asio::post(*state->io, std::forward<F>(f));
}

}  // namespace

bool Feed::publish(std::string json) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return false;
  }
  post_to_server(state_, [state = state_, json = std::move(json)]() mutable {
    auto session = state->session.lock();
    if (!session) return;
    auto found = session->subscriptions.find(state->channel);
    if (found == session->subscriptions.end() || found->second.state != state) return;
    if (json.size() > state->max_reply_bytes) {
      if (state->warn && !std::exchange(state->warned_too_large, true)) {
        state->warn(fmt::format("publication on channel \"{}\" not sent: {}", state->channel,
                                reply_too_large(json.size(), state->max_reply_bytes)));
      }
      return;
    }
    if (!found->second.accepted) {
      found->second.buffered.push_back(std::move(json));
      return;
    }
    session->link->send(publication_record(state->channel, std::move(json)));
  });
  return true;
}

void Feed::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return;
  }
  post_to_server(state_, [state = state_] {
    auto session = state->session.lock();
    if (session) {
      auto found = session->subscriptions.find(state->channel);
      if (found != session->subscriptions.end() && found->second.state == state) {
        if (!found->second.accepted) {
          found->second.close_pending = true;
          return;
        }
        session->subscriptions.erase(found);
        session->link->send(encode_server_message(
            UnsubscribePush{state->channel, kUnsubscribeChannelClosed, "channel closed"}));
      }
    }
    end_feed(state);
  });
}

void Feed::on_client_publication(std::function<void(std::string)> handler) {
  post_to_server(state_, [state = state_, handler = std::move(handler)]() mutable {
    if (!state->ended) state->on_client_publication = std::move(handler);
  });
}

void Feed::on_end(std::function<void()> handler) {
  post_to_server(state_, [state = state_, handler = std::move(handler)]() mutable {
    bool ended;
    {
      std::lock_guard lock(state->mu);
      ended = state->ended;
    }
    if (ended) {
      handler();
    } else {
      state->on_end = std::move(handler);
    }
  });
}

void Feed::drop_client_stream() {
  post_to_server(state_, [state = state_] {
    state->client_stream_dropped = true;
    state->on_client_publication = nullptr;
  });
}

void Feed::run_on_server(std::function<void()> f) { post_to_server(state_, std::move(f)); }

void Feed::when_writable(std::function<void()> f) {
  post_to_server(state_, [state = state_, f = std::move(f)]() mutable {
    auto session = state->session.lock();
    if (!session || session->link->closed) return;
    if (!session->link->writing) return f();
    session->writable_waiters.push_back(std::move(f));
  });
}

bool Feed::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

struct RoutedServer::Impl : std::enable_shared_from_this<RoutedServer::Impl> {
  Impl() : acceptor(io), backoff(io) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  RoutedServerConfig config;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::string local;
  std::uint16_t port = 0;
  bool stopped = false;
  std::size_t refusing = 0;  // connections beyond the limit being answered 503
  std::uint64_t accepted = 0;
  // A flood of connections costs a line a second: the first of a second is logged, the rest
  // counted and their number logged when the second is over.
  struct CountedNotice {
    explicit CountedNotice(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool armed = false;
    std::size_t count = 0;
  };
  CountedNotice refused{io};
  CountedNotice evicted{io};
  RouteTable<RpcHandler> methods;
  RouteTable<ChannelHandler> channels;

  // I/O thread only.
  std::set<std::shared_ptr<RoutedSession>> sessions;

  void log(LogLevel level, const std::string& text) {
    if (config.log) config.log(level, text);
  }
  void event(ConnectionEvent kind, const std::string& peer, const std::string& detail = {}) {
    if (config.on_connection) config.on_connection(kind, peer, detail);
  }

  asio::awaitable<void> accept_loop() {
    auto delay = std::chrono::milliseconds(50);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like pass; retry after a growing pause.
        log(LogLevel::Warn, "accept failed: " + ec.message());
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
        continue;
      }
      delay = std::chrono::milliseconds(50);
      const tcp::endpoint remote = socket.remote_endpoint(ec);
      std::string peer = endpoint_text(remote);
      std::string address = ec ? peer : remote.address().to_string();
      if (sessions.size() >= config.max_connections && !make_room()) {
        note(refused, "connection limit reached, refused: " + peer,
             "connection limit reached: {} more connections refused in the last second");
        if (refusing < config.max_refusing) {
          ++refusing;
          asio::co_spawn(io, refuse_busy(std::move(socket)), asio::detached);
        } else {
          socket.close(ec);
        }
        continue;
      }
      // Replies and publications are small and latency-bound (lock-step round trips).
      socket.set_option(tcp::no_delay(true), ec);
      auto session =
          std::make_shared<RoutedSession>(io, std::move(peer), std::move(address), ++accepted);
      session->link->max_outbox_bytes = config.max_outbox_bytes;
      session->link->max_batch_bytes = config.max_reply_bytes;
      session->link->on_drained = [weak = std::weak_ptr<RoutedSession>(session)] {
        auto s = weak.lock();
        if (!s) return;
        auto waiters = std::move(s->writable_waiters);
        s->writable_waiters.clear();
        for (auto& waiter : waiters) waiter();
      };
      sessions.insert(session);
      event(ConnectionEvent::Accepted, session->peer);
      asio::co_spawn(io, serve(session, std::move(socket)), asio::detached);
    }
  }

  // Logs `first` now when no second of notices is running; otherwise counts it, and the count
  // comes out through `summary` when the second ends.
  void note(CountedNotice& notice, const std::string& first, const char* summary) {
    if (notice.armed) {
      ++notice.count;
      return;
    }
    log(LogLevel::Warn, first);
    arm(notice, summary);
  }
  void arm(CountedNotice& notice, const char* summary) {
    notice.armed = true;
    notice.timer.expires_after(std::chrono::seconds(1));
    notice.timer.async_wait([this, &notice, summary](beast::error_code ec) {
      if (ec || stopped) return;
      if (notice.count == 0) {
        notice.armed = false;
        return;
      }
      log(LogLevel::Warn, fmt::format(fmt::runtime(summary), notice.count));
      notice.count = 0;
      arm(notice, summary);
    });
  }

  // With every slot taken: closes the oldest unfinished upgrade of the address holding the
  // most unfinished ones, when that is more than its share; whether a slot came free. An
  // upgraded connection keeps its slot until it connects or its connect time runs out.
  bool make_room() {
    std::map<std::string_view, std::size_t> unfinished;
    for (const auto& s : sessions) {
      if (!s->upgraded) ++unfinished[s->address];
    }
    std::string_view crowded;
    std::size_t most = 0;
    for (const auto& [address, n] : unfinished) {
      if (n > most) {
        most = n;
        crowded = address;
      }
    }
    if (most <= config.max_unfinished_per_address) return false;
    std::shared_ptr<RoutedSession> oldest;
    for (const auto& s : sessions) {
      if (!s->upgraded && s->address == crowded && (!oldest || s->serial < oldest->serial))
        oldest = s;
    }
    note(evicted,
         fmt::format("connection limit reached: closed an unfinished connection of {} ({} "
                     "unfinished) to make room",
                     oldest->address, most),
         "connection limit reached: {} more unfinished connections closed in the last second "
         "to make room");
    // Its slot is free now; its task ends once the closed socket fails its read.
    sessions.erase(oldest);
    oldest->link->close();
    return true;
  }

  // Tells a client beyond the connection limit so in HTTP, instead of resetting it.
  asio::awaitable<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      stream.expires_after(
          std::min<std::chrono::milliseconds>(config.connect_timeout, std::chrono::seconds(2)));
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      http::response<http::string_body> response{http::status::service_unavailable,
                                                 request.version()};
      response.set(http::field::content_type, "text/plain");
      response.set(http::field::retry_after, "1");
      response.body() = "too many connections";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
    }
    --refusing;
  }

  static std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
  }

  // Reads the upgrade request; refuses other hosts' web pages; completes the handshake.
  asio::awaitable<std::optional<std::string>> handshake(PlainWs& raw) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto& lowest = beast::get_lowest_layer(raw.ws);
    lowest.expires_after(std::min(config.upgrade_timeout, config.connect_timeout));
    co_await http::async_read(lowest, buffer, request, asio::use_awaitable);
    lowest.expires_never();
    if (config.loopback_origins_only) {
      auto origin = request.find(http::field::origin);
      const std::string_view value(origin == request.end() ? "" : origin->value().data(),
                                   origin == request.end() ? 0 : origin->value().size());
      if (origin != request.end() && !is_loopback_origin(value)) {
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "origin not allowed";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(lowest, response, asio::use_awaitable);
        co_return "origin not allowed: " + std::string(value);
      }
    }
    raw.ws.read_message_max(config.max_message_bytes);
    // A message leaves as one frame: split into the default 4 KiB fragments, a camera frame's
    // reply of megabytes took thousands of writes.
    raw.ws.auto_fragment(false);
    raw.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await raw.ws.async_accept(request, asio::use_awaitable);
    co_return std::nullopt;
  }

  asio::awaitable<void> serve(std::shared_ptr<RoutedSession> session, tcp::socket socket) {
    auto stream = std::make_unique<PlainWs>(std::move(socket));
    PlainWs* raw = stream.get();
    session->link->stream = std::move(stream);
    bool handshaken = false;
    // Upgraded or not, a connection that does not connect in time gives its slot back.
    session->link->arm_watchdog(config.connect_timeout, session->link);
    try {
      std::optional<std::string> refused = co_await handshake(*raw);
      if (refused) throw std::runtime_error(*refused);
      handshaken = true;
      session->upgraded = true;
      asio::co_spawn(io, write_loop(session->link), asio::detached);
      while (!session->link->closed && !session->link->closing && !session->closing_soon) {
        while (session->in_flight >= config.max_in_flight && !session->link->closed) {
          beast::error_code ec;
          session->resume.expires_at(asio::steady_timer::time_point::max());
          co_await session->resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string message = co_await raw->read();
        for (std::string_view record : split_records(message)) {
          if (session->link->closing || session->closing_soon) break;
          handle(session, record);
        }
      }
      if (session->closing_soon) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        asio::steady_timer pause(io);
        while (session->in_flight > 0 && !session->link->closed &&
               std::chrono::steady_clock::now() < until) {
          beast::error_code ec;
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        session->link->close_with(static_cast<std::uint16_t>(kDisconnectBadRequest), "bad request");
      }
    } catch (const std::exception& error) {
      if (!handshaken) event(ConnectionEvent::HandshakeFailed, session->peer, error_text(error));
    }
    if (!session->link->closing) session->link->close();
    session->link->on_drained = nullptr;
    session->writable_waiters.clear();
    for (auto& [channel, subscription] : session->subscriptions) end_feed(subscription.state);
    session->subscriptions.clear();
    sessions.erase(session);
    if (handshaken) event(ConnectionEvent::Closed, session->peer);
  }

  void reply(const std::shared_ptr<RoutedSession>& session, std::uint32_t id, std::string kind,
             Json result = Json::object()) {
    session->link->send(encode_server_message(Reply{id, std::move(kind), std::move(result), {}}));
  }
  void reply_error(const std::shared_ptr<RoutedSession>& session, std::uint32_t id,
                   std::uint32_t code, std::string message) {
    session->link->send(
        encode_server_message(Reply{id, "", Json::object(), ReplyError{code, std::move(message)}}));
  }
  void bad_request(const std::shared_ptr<RoutedSession>& session) { session->closing_soon = true; }
  void call_done(const std::shared_ptr<RoutedSession>& session) {
    if (session->in_flight-- >= config.max_in_flight) session->resume.cancel();
  }

  void handle(const std::shared_ptr<RoutedSession>& session, std::string_view record) {
    Result<std::optional<Command>> decoded = decode_command(record);
    if (!decoded) {
      log(LogLevel::Debug, "invalid command: " + decoded.error().message);
      return bad_request(session);
    }
    if (!*decoded) return;  // pong
    Command& command = **decoded;
    const std::uint32_t id = command.id;
    if (auto* connect = std::get_if<ConnectRequest>(&command.request)) {
      if (session->connected) return bad_request(session);
      session->connected = true;
      session->link->watchdog.cancel();
      log(LogLevel::Debug, fmt::format("client connected: name \"{}\", version \"{}\"",
                                       connect->name, connect->version));
      Json result = Json::object();
      result["client"] = random_uuid();
      result["version"] = "";
      result["ping"] = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(config.ping_interval).count());
      result["pong"] = true;
      reply(session, id, "connect", std::move(result));
      asio::co_spawn(io, ping_loop(session->link, config.ping_interval), asio::detached);
      return;
    }
    if (!session->connected) {
      log(LogLevel::Debug, "expected connect request, got: " + std::string(record));
      return bad_request(session);
    }
    if (std::holds_alternative<OtherRequest>(command.request)) {
      if (id != 0) reply_error(session, id, kErrorNotAvailable, "not available");
      return;
    }
    if (auto* subscribe = std::get_if<SubscribeRequest>(&command.request)) {
      return handle_subscribe(session, id, std::move(subscribe->channel));
    }
    if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&command.request)) {
      auto found = session->subscriptions.find(unsubscribe->channel);
      if (found != session->subscriptions.end()) {
        auto state = found->second.state;
        session->subscriptions.erase(found);
        end_feed(state);
      }
      return reply(session, id, "unsubscribe");
    }
    if (auto* publish = std::get_if<PublishRequest>(&command.request)) {
      auto found = session->subscriptions.find(publish->channel);
      if (found == session->subscriptions.end() || !found->second.accepted) {
        return reply_error(session, id, kErrorPermissionDenied, "not subscribed");
      }
      auto& state = *found->second.state;
      if (state.client_stream_dropped || !state.on_client_publication) {
        return reply_error(session, id, kErrorInternal, "channel closed");
      }
      if (!publish->data_error.empty()) {
        return reply_error(session, id, kErrorBadRequest, publish->data_error);
      }
      reply(session, id, "publish");
      state.on_client_publication(std::move(publish->data_text));
      return;
    }
    auto& rpc = std::get<RpcRequest>(command.request);
    auto route = methods.match(rpc.method);
    if (!route) return reply_error(session, id, kErrorMethodNotFound, "method not found");
    if (!rpc.data_error.empty()) return reply_error(session, id, kErrorBadRequest, rpc.data_error);
    ++session->in_flight;
    // The data as the client wrote it: the API's readers refuse repeated keys themselves.
    RpcCall call{rpc.method, rpc.has_data ? std::move(rpc.data_text) : std::string(),
                 std::move(route->second), session->peer};
    std::weak_ptr<RoutedSession> weak = session;
    std::weak_ptr<Impl> owner = weak_from_this();
    (*route->first)(std::move(call), [owner, weak, id](std::expected<std::string, CallError> out) {
      auto alive = owner.lock();
      if (!alive) return;
      Impl* self = alive.get();
      asio::post(self->io, [self, weak, id, out = std::move(out)]() mutable {
        auto session = weak.lock();
        if (!session) return;
        self->call_done(session);
        if (!out) return self->reply_error(session, id, out.error().code, out.error().message);
        // Too large to send: the client learns why, and keeps its connection.
        const std::size_t bytes = rpc_reply_bytes(id, out->size());
        if (bytes > self->config.max_reply_bytes) {
          return self->reply_error(session, id, kErrorLimitExceeded,
                                   reply_too_large(bytes, self->config.max_reply_bytes));
        }
        if (session->link->outbox_bytes + bytes > self->config.max_outbox_bytes) {
          return self->reply_error(session, id, kErrorLimitExceeded,
                                   reply_over_unread(bytes, self->config.max_outbox_bytes));
        }
        session->link->send(rpc_reply_record(id, std::move(*out)));
      });
    });
  }

  void handle_subscribe(const std::shared_ptr<RoutedSession>& session, std::uint32_t id,
                        std::string channel) {
    if (session->subscriptions.contains(channel)) {
      return reply_error(session, id, kErrorAlreadySubscribed, "already subscribed");
    }
    if (session->subscriptions.size() >= config.max_subscriptions) {
      log(LogLevel::Warn, "subscription limit exceeded");
      return reply_error(session, id, kErrorLimitExceeded, "limit exceeded");
    }
    auto route = channels.match(channel);
    if (!route) return reply_error(session, id, kErrorUnknownChannel, "unknown channel");
    auto state = std::make_shared<Feed::State>();
    state->session = session;
    state->io = &io;
    state->owner = weak_from_this();
    state->channel = channel;
    state->max_reply_bytes = config.max_reply_bytes;
    state->warn = [this](const std::string& text) { log(LogLevel::Warn, text); };
    session->subscriptions.emplace(channel, RoutedSubscription{state, false, false, {}});
    ++session->in_flight;
    std::weak_ptr<RoutedSession> weak = session;
    std::weak_ptr<Impl> owner = weak_from_this();
    SubscribeCall call{channel, std::move(route->second), std::make_shared<Feed>(state)};
    (*route->first)(std::move(call), [owner, weak, id, state](std::expected<void, CallError> out) {
      auto alive = owner.lock();
      if (!alive) return;
      Impl* self = alive.get();
      asio::post(self->io, [self, weak, id, state, out = std::move(out)] {
        auto session = weak.lock();
        if (!session) return end_feed(state);
        self->call_done(session);
        auto found = session->subscriptions.find(state->channel);
        const bool current = found != session->subscriptions.end() && found->second.state == state;
        if (!out) {
          if (current) session->subscriptions.erase(found);
          end_feed(state);
          return self->reply_error(session, id, out.error().code, out.error().message);
        }
        self->reply(session, id, "subscribe");
        if (!current) return end_feed(state);
        for (std::string& data : found->second.buffered) {
          session->link->send(publication_record(state->channel, std::move(data)));
        }
        found->second.buffered.clear();
        found->second.accepted = true;
        if (found->second.close_pending) {
          session->subscriptions.erase(found);
          session->link->send(encode_server_message(
              UnsubscribePush{state->channel, kUnsubscribeChannelClosed, "channel closed"}));
          end_feed(state);
        }
      });
    });
  }
};

RoutedServer::RoutedServer() : impl_(std::make_shared<Impl>()) {}

RoutedServer::~RoutedServer() { stop(); }

Result<void> RoutedServer::add_method(std::string_view route, RpcHandler handler) {
  return impl_->methods.insert(route, std::move(handler));
}

Result<void> RoutedServer::add_channel(std::string_view route, ChannelHandler handler) {
  return impl_->channels.insert(route, std::move(handler));
}

std::vector<std::string> RoutedServer::method_routes() const { return impl_->methods.patterns(); }

std::vector<std::string> RoutedServer::channel_routes() const { return impl_->channels.patterns(); }

Result<void> RoutedServer::start(RoutedServerConfig config) {
  Impl& impl = *impl_;
  if (impl.thread.joinable()) return fail("server already started");
  impl.config = std::move(config);
  auto bound = listen_on(impl.acceptor, impl.config.address, impl.config.port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  impl.port = bound->port();
  impl.local = Impl::endpoint_text(*bound);
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.work.emplace(impl.io.get_executor());
  impl.thread = std::thread([shared = impl_] { run_io(shared->io); });
  return {};
}

std::string RoutedServer::local_address() const { return impl_->local; }

std::uint16_t RoutedServer::port() const { return impl_->port; }

void RoutedServer::stop() {
  Impl* impl = impl_.get();
  stop_io_thread(impl->io, impl->work, impl->thread, [impl] {
    impl->stopped = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
    impl->refused.timer.cancel();
    impl->evicted.timer.cancel();
    for (const auto& session : impl->sessions) {
      for (auto& [channel, subscription] : session->subscriptions) end_feed(subscription.state);
      session->subscriptions.clear();
      session->link->close();
    }
  });
}

}  // namespace centrifugo_protocol
