#include "platform/utils/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the text of `bytes` at `o`, which has base64_size(bytes.size()) characters.
void write_base64(char* o, std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + base64_size(bytes.size()));
  write_base64(out.data() + start, bytes);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("Invalid input length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad)
        return std::unexpected(
            fmt::format("Invalid symbol {}, offset {}.", int(std::uint8_t(c)), i + k));
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
    // Bits left over under the padding must be zero (canonical form).
    if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15)))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         int(std::uint8_t(text[i + 3 - pad])), i + 3 - pad));
  }
  return out;
}

void append_data_url(std::string& out, std::string_view mime, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + data_url_size(mime, bytes.size()));
  char* o = out.data() + start;
  o = std::copy_n("data:", 5, o);
  o = std::copy_n(mime.data(), mime.size(), o);
  o = std::copy_n(";base64,", 8, o);
  write_base64(o, bytes);
}

}  // namespace utils
