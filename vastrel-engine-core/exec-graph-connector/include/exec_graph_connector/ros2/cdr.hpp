#pragma once
// Plain CDR as DDS and ROS 2 put it on the wire: a 4-byte representation header, then the
// values, each primitive aligned to its own size counted from the end of the header.
//
// Received payloads are outside input: every length is checked against what is left, and
// a string must end in its zero byte, before anything is read.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_toolbox::Result;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kCdrHeaderSize = 4;
inline constexpr const char* kCdrEndOfInput = "unexpected end of CDR data";

// Writes little-endian CDR (representation identifier 0x00 0x01, CDR_LE).
class CdrWriter {
 public:
  CdrWriter() : bytes_{0x00, 0x01, 0x00, 0x00} {}

  template <class T>
  requires(std::is_arithmetic_v<T>) void write(T value) {
    align(sizeof(T));
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
  }
  void write_bool(bool value) { bytes_.push_back(value ? 1 : 0); }
  // The length counts the terminating zero byte, which follows the text.
  void write_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  Bytes take() && { return std::move(bytes_); }

 private:
  void align(std::size_t size);
  Bytes bytes_;
};

// Reads a payload in the byte order its header names: CDR_BE 0x0000, CDR_LE 0x0001,
// PL_CDR_BE 0x0002, PL_CDR_LE 0x0003; any other identifier is refused by `open`.
class CdrReader {
 public:
  static Result<CdrReader> open(std::span<const std::uint8_t> payload);

  template <class T>
  requires(std::is_arithmetic_v<T>) Result<T> read() {
    if (!align(sizeof(T)) || remaining() < sizeof(T))
      return exec_graph_toolbox::fail(kCdrEndOfInput);
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    if (big_endian_ != (std::endian::native == std::endian::big)) {
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
  // Any non-zero byte reads as true.
  Result<bool> read_bool();
  Result<std::string> read_string();
  // A sequence's element count, refused when it exceeds the bytes left (every element
  // takes at least one byte), so a forged count cannot make the reader allocate.
  Result<std::uint32_t> read_length();

  bool big_endian() const { return big_endian_; }
  std::size_t remaining() const { return data_.size() - at_; }

 private:
  CdrReader(std::span<const std::uint8_t> data, bool big_endian)
      : data_(data), big_endian_(big_endian) {}
  bool align(std::size_t size);
  std::span<const std::uint8_t> data_;  // after the header
  std::size_t at_ = 0;
  bool big_endian_ = false;
};

}  // namespace exec_graph_connector::ros2
