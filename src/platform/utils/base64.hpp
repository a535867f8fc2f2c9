#pragma once
// Base64 (standard alphabet, padded) and data URLs. Camera frames of megabytes are written
// through here on every request, so text is appended in place into the caller's buffer.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace utils {

// Length of the base64 text of `bytes` bytes.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Appends the base64 text of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Canonical base64 only: length a multiple of four, padding only at the end, zero spare bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Length of "data:<mime>;base64,<text>" for `bytes` bytes.
constexpr std::size_t data_url_size(std::string_view mime, std::size_t bytes) {
  return 5 + mime.size() + 8 + base64_size(bytes);
}

// Appends the data URL of `bytes` as `mime` to `out`, growing `out` once.
void append_data_url(std::string& out, std::string_view mime, std::string_view bytes);

}  // namespace utils
