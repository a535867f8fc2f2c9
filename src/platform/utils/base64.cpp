#include "platform/utils/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the text of `bytes` at `o`, which has base64_size(bytes.size()) characters; one group
// of three bytes at a time.
void write_base64_bytes(char* o, std::string_view bytes) {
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

#if defined(__x86_64__)
// 24 bytes into 32 characters per step with AVX2: a frame of megabytes is written about ten
// times faster than byte by byte. Returns how many bytes it wrote out (a multiple of 24); the
// caller writes the rest.
__attribute__((target("avx2"))) std::size_t write_base64_avx2(char* o, std::string_view bytes) {
  std::size_t i = 0;
  // Each step loads 16 bytes at i and at i + 12, so 28 must be there.
  for (; i + 28 <= bytes.size(); i += 24, o += 32) {
    const char* p = bytes.data() + i;
    __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    // Bytes a b c of each group as b a c b, so that each 16-bit half holds two indices.
    v = _mm256_shuffle_epi8(v, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,
                                               10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(hi, lo);
    // Index to character: an offset per range of the alphabet, chosen by a small table.
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), index),
                                                    _mm256_set1_epi8(13)));
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), index);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
  }
  return i;
}
#endif

void write_base64(char* o, std::string_view bytes) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    const std::size_t done = write_base64_avx2(o, bytes);
    o += done / 3 * 4;
    bytes.remove_prefix(done);
  }
#endif
  write_base64_bytes(o, bytes);
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  const std::size_t size = start + base64_size(bytes.size());
  // Written over at once, so not cleared first.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    write_base64(o + start, bytes);
    return size;
  });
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
  const std::size_t size = start + data_url_size(mime, bytes.size());
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    char* p = o + start;
    p = std::copy_n("data:", 5, p);
    p = std::copy_n(mime.data(), mime.size(), p);
    p = std::copy_n(";base64,", 8, p);
    write_base64(p, bytes);
    return size;
  });
}

}  // namespace utils
