#include "exec_graph_connector/ros2/cdr.hpp"

#include <algorithm>

#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

using exec_graph_toolbox::fail;

void CdrWriter::align(std::size_t size) {
  const std::size_t offset = bytes_.size() - kCdrHeaderSize;
  bytes_.resize(bytes_.size() + (size - offset % size) % size, 0);
}

void CdrWriter::write_string(std::string_view text) {
  write(static_cast<std::uint32_t>(text.size() + 1));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
}

Result<CdrReader> CdrReader::open(std::span<const std::uint8_t> payload) {
  if (payload.size() < kCdrHeaderSize) return fail(kCdrEndOfInput);
  if (payload[0] != 0x00 || payload[1] > 0x03) {
    return fail(fmt::format("unsupported CDR representation identifier 0x{:02x}{:02x}", payload[0],
                            payload[1]));
  }
  const bool big_endian = payload[1] == 0x00 || payload[1] == 0x02;
  return CdrReader(payload.subspan(kCdrHeaderSize), big_endian);
}

bool CdrReader::align(std::size_t size) {
  const std::size_t padding = (size - at_ % size) % size;
  if (padding > remaining()) return false;
  at_ += padding;
  return true;
}

Result<bool> CdrReader::read_bool() {
  Result<std::uint8_t> byte = read<std::uint8_t>();
  if (!byte) return std::unexpected(std::move(byte.error()));
  return *byte != 0;
}

Result<std::string> CdrReader::read_string() {
  Result<std::uint32_t> length = read<std::uint32_t>();
  if (!length) return std::unexpected(std::move(length.error()));
  // Some writers send the empty string as a bare zero length.
  if (*length == 0) return std::string();
  if (*length > remaining()) return fail("CDR string length exceeds the data");
  const auto* start = data_.data() + at_;
  if (start[*length - 1] != 0) return fail("CDR string is not terminated");
  at_ += *length;
  return std::string(reinterpret_cast<const char*>(start), *length - 1);
}

Result<std::uint32_t> CdrReader::read_length() {
  Result<std::uint32_t> length = read<std::uint32_t>();
  if (!length) return length;
  if (*length > remaining()) return fail("CDR sequence length exceeds the data");
  return length;
}

}  // namespace exec_graph_connector::ros2
