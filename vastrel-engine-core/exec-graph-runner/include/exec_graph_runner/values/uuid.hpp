#pragma once
// `Uuid`: 16 bytes in RFC 9562 (big-endian) order. Reflected as an opaque value;
// in JSON the 36-character hyphenated lower-case string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

  static constexpr Uuid nil() { return Uuid{}; }
  bool is_nil() const;
  // 8-4-4-4-12 lower-case hexadecimal digits, 36 characters.
  std::string hyphenated() const;
  // Accepts 32 digits, the hyphenated form, the hyphenated form in braces and
  // "urn:uuid:" followed by the hyphenated form; digits in either case.
  // Fails with "UUID parsing failed: <reason>".
  static Result<Uuid> parse(std::string_view text);
  // Exactly 16 bytes, else "UUID parsing failed: <reason>".
  static Result<Uuid> from_slice(std::span<const std::uint8_t> bytes);
};

template <>
struct ValueType<Uuid> {
  static constexpr std::string_view type_path = "exec_graph_runner::core::Uuid";
  static constexpr std::string_view short_path = "Uuid";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  // Uuid(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)
  static void debug(const Uuid& v, std::string& out, bool pretty);
  // Reflection gives no answer for UUID equality; operator records decide.
  static std::optional<bool> partial_eq(const Uuid&, DataRef) { return std::nullopt; }
  static Result<Json> to_json(const Uuid& v) { return Json(v.hyphenated()); }
  static Result<Uuid> from_json(const Json& j);
};

}  // namespace exec_graph_runner
