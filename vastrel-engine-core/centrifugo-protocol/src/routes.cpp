// Route patterns and their captures, connection ids, the texts of the reply limits, and which
// origins are this machine's.
#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <random>

#include "centrifugo_protocol/centrifugo.hpp"

namespace centrifugo_protocol {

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
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

}  // namespace centrifugo_protocol
