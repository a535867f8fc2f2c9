#pragma once
// Values of enumeration and bit-mask types defined at run time. Every value of
// every enumeration type is an `EnumValue`, of every bit-mask type a
// `BitmaskValue`: a shared reference to the type's definition list plus a
// 32-bit number, so copying a value never allocates. Both reflect as opaque.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

struct EnumVariant {
  std::optional<std::string> description;
  std::string name;
  // For a bit-mask flag: its bit pattern (may hold several bits).
  std::uint32_t value = 0;

  bool operator==(const EnumVariant&) const = default;
};

// Immutable, shared definition list, sorted ascending by value (stable).
using EnumVariants = std::shared_ptr<const std::vector<EnumVariant>>;
EnumVariants make_enum_variants(std::vector<EnumVariant> variants);

struct EnumValue {
  EnumVariants variants;
  std::uint32_t value = 0;

  // The name of the last-registered entry with this value, else "0x" and
  // upper-case hex ("0x1A").
  std::string text() const;
};

struct BitmaskValue {
  EnumVariants flags;
  std::uint32_t bits = 0;

  // Names of all flags whose bits are all set, then "0x" and the uncovered
  // bits, joined by " | "; "0" when empty ("A | 0x8").
  std::string text() const;
};

std::string enum_text(const std::vector<EnumVariant>& variants, std::uint32_t value);
std::string bitmask_text(const std::vector<EnumVariant>& flags, std::uint32_t bits);

// Per-type operations the registry attaches to each enumeration / bit-mask type.
// Default: the first (smallest) entry / no bits.
EnumValue enum_default(const EnumVariants& variants);
BitmaskValue bitmask_default(const EnumVariants& flags);
// The number as a JSON integer; another type fails with "expected enum" /
// "expected bitmask".
Result<Json> enum_to_json(DataRef value);
Result<Json> bitmask_to_json(DataRef value);
// A non-negative JSON integer below 2^32; other numbers fail with
// "invalid enum: <number>" / "invalid bitmask: <number>", non-numbers with
// "expected number".
Result<EnumValue> enum_from_json(const EnumVariants& variants, const Json& json);
Result<BitmaskValue> bitmask_from_json(const EnumVariants& flags, const Json& json);

template <>
struct ValueType<EnumValue> {
  static constexpr std::string_view type_path = "exec_graph_runner::node::EnumValue";
  static constexpr std::string_view short_path = "EnumValue";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const EnumValue& v, std::string& out, bool) { out += v.text(); }
  // Equal when the other value is an `EnumValue` with the same number; the
  // definition lists are not compared.
  static std::optional<bool> partial_eq(const EnumValue& v, DataRef other) {
    const EnumValue* o = other.downcast_ref<EnumValue>();
    return o != nullptr && o->value == v.value;
  }
  static EnumValue default_value() { return EnumValue{}; }
};

template <>
struct ValueType<BitmaskValue> {
  static constexpr std::string_view type_path = "exec_graph_runner::node::BitmaskValue";
  static constexpr std::string_view short_path = "BitmaskValue";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const BitmaskValue& v, std::string& out, bool) { out += v.text(); }
  static std::optional<bool> partial_eq(const BitmaskValue& v, DataRef other) {
    const BitmaskValue* o = other.downcast_ref<BitmaskValue>();
    return o != nullptr && o->bits == v.bits;
  }
  static BitmaskValue default_value() { return BitmaskValue{}; }
};

}  // namespace exec_graph_runner
