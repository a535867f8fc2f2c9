// Records of the protocol: commands and server messages, encoded and decoded. Client text is
// walked and checked before anything parses it.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "centrifugo_protocol/centrifugo.hpp"

namespace centrifugo_protocol {

namespace {

constexpr std::array<std::string_view, 5> kCommandKeys = {"connect", "subscribe", "unsubscribe",
                                                          "publish", "rpc"};
// Commands of the protocol that are recognised but not served.
constexpr std::array<std::string_view, 7> kOtherKeys = {
    "presence", "presence_stats", "history", "ping", "send", "refresh", "sub_refresh"};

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

}  // namespace centrifugo_protocol
