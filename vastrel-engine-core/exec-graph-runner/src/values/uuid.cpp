#include "exec_graph_runner/values/uuid.hpp"

#include <fmt/format.h>

namespace exec_graph_runner {

namespace {

Error parse_error(std::string reason) { return Error("UUID parsing failed: " + std::move(reason)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first character that is not a hex digit or hyphen, if any.
std::optional<std::size_t> first_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0 && text[i] != '-') return i;
  }
  return std::nullopt;
}

Error invalid_character(std::string_view text, std::size_t index, std::size_t offset) {
  // The character may be a multi-byte UTF-8 sequence; show its bytes whole.
  std::size_t len = 1;
  auto lead = static_cast<unsigned char>(text[index]);
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  std::string_view ch = text.substr(index, len);
  return parse_error(
      fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                  "[0-9a-fA-F-], found `{}` at {}",
                  ch, index + offset + 1));
}

Result<Uuid> parse_simple(std::string_view text, std::size_t offset) {
  Uuid out;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return std::unexpected(invalid_character(text, i, offset));
    out.bytes[i / 2] = static_cast<std::uint8_t>(out.bytes[i / 2] | (v << ((i % 2 == 0) ? 4 : 0)));
  }
  return out;
}

Result<Uuid> parse_hyphenated(std::string_view text, std::size_t offset) {
  if (auto bad = first_invalid(text)) return std::unexpected(invalid_character(text, *bad, offset));
  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : text) groups += c == '-' ? 1 : 0;
  if (groups != 5) {
    return std::unexpected(
        parse_error(fmt::format("invalid group count: expected 5, found {}", groups)));
  }
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t len = end - start;
    if (len != kGroupLengths[g]) {
      return std::unexpected(parse_error(fmt::format(
          "invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g], len)));
    }
    digits.append(text.substr(start, len));
    start = end + 1;
  }
  return parse_simple(digits, offset);
}

}  // namespace

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::hyphenated() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool wrapped = false;
  if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    wrapped = true;
  } else if (text.starts_with("{")) {
    if (text.size() < 2 || !text.ends_with("}")) {
      return std::unexpected(invalid_character(text, text.size() - 1, 0));
    }
    body = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  }
  if (body.size() == 36) return parse_hyphenated(body, offset);
  if (auto bad = first_invalid(body)) return std::unexpected(invalid_character(body, *bad, offset));
  if (body.size() == 32 && !wrapped && body.find('-') == std::string_view::npos) {
    return parse_simple(body, offset);
  }
  if (body.find('-') != std::string_view::npos) return parse_hyphenated(body, offset);
  return std::unexpected(parse_error(
      fmt::format("invalid length: expected length 32 for simple format, found {}", body.size())));
}

Result<Uuid> Uuid::from_slice(std::span<const std::uint8_t> data) {
  if (data.size() != 16) {
    return std::unexpected(
        parse_error(fmt::format("invalid length: expected 16 bytes, found {}", data.size())));
  }
  Uuid out;
  std::copy(data.begin(), data.end(), out.bytes.begin());
  return out;
}

void ValueType<Uuid>::debug(const Uuid& v, std::string& out, bool) {
  out += "Uuid(";
  out += v.hyphenated();
  out += ')';
}

Result<Uuid> ValueType<Uuid>::from_json(const Json& j) {
  if (!j.is_string()) return std::unexpected(json_invalid_type(j, "a UUID string"));
  return Uuid::parse(j.get_ref<const std::string&>());
}

}  // namespace exec_graph_runner
