#include "platform/records/object_id.hpp"

#include <fmt/format.h>

namespace records {

namespace {

std::expected<std::uint32_t, std::string> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Digits are checked one by one from the left, so whichever fault comes first is reported.
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<ObjectId, std::string> parse_object_id(std::string_view text) {
  const auto v = text.find('v');
  if (v == std::string_view::npos) return std::unexpected(std::string("invalid object id"));
  auto generation = parse_u32(text.substr(v + 1));
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto index = parse_u32(text.substr(0, v));
  if (!index) return std::unexpected(std::move(index.error()));
  if (*generation == 0 || *generation > kMaxGeneration) {
    return std::unexpected(std::string("invalid entity"));
  }
  return ObjectId{*index, *generation};
}

std::string serialize_object_id(ObjectId id) {
  return fmt::format("{}v{}", id.index, id.generation);
}

}  // namespace records
