#include "exec_graph_runner/values/enum_value.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace exec_graph_runner {

using exec_graph_toolbox::fail;

namespace {
std::string hex_text(std::uint32_t value) { return fmt::format("0x{:X}", value); }

const std::vector<EnumVariant>& list_of(const EnumVariants& variants) {
  static const std::vector<EnumVariant> kEmpty;
  return variants ? *variants : kEmpty;
}

// "invalid enum: " / "invalid bitmask: " and the number as JSON writes it.
Result<std::uint32_t> read_number(const Json& json, std::string_view prefix) {
  if (!json.is_number()) return fail("expected number");
  if (json.is_number_unsigned() && json.get<std::uint64_t>() <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(json.get<std::uint64_t>());
  }
  if (json.is_number_integer() && json.get<std::int64_t>() >= 0 &&
      json.get<std::int64_t>() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(json.get<std::int64_t>());
  }
  return fail(std::string(prefix) + json.dump());
}
}  // namespace

EnumVariants make_enum_variants(std::vector<EnumVariant> variants) {
  std::stable_sort(variants.begin(), variants.end(),
                   [](const EnumVariant& a, const EnumVariant& b) { return a.value < b.value; });
  return std::make_shared<const std::vector<EnumVariant>>(std::move(variants));
}

std::string enum_text(const std::vector<EnumVariant>& variants, std::uint32_t value) {
  if (variants.empty()) return hex_text(value);
  // Last entry whose value is not greater than the number; among equal values
  // that is the one registered last.
  std::size_t base = 0;
  std::size_t size = variants.size();
  while (size > 1) {
    std::size_t half = size / 2;
    std::size_t mid = base + half;
    if (variants[mid].value <= value) base = mid;
    size -= half;
  }
  if (variants[base].value == value) return variants[base].name;
  return hex_text(value);
}

std::string bitmask_text(const std::vector<EnumVariant>& flags, std::uint32_t bits) {
  std::string out;
  std::uint32_t remaining = bits;
  auto append = [&](std::string_view part) {
    if (!out.empty()) out += " | ";
    out += part;
  };
  for (const EnumVariant& flag : flags) {
    // Tested against the value's own bits, so overlapping flags all show.
    if ((flag.value & ~bits) == 0) {
      append(flag.name);
      remaining &= ~flag.value;
    }
  }
  if (remaining != 0) append(hex_text(remaining));
  if (out.empty()) return "0";
  return out;
}

std::string EnumValue::text() const { return enum_text(list_of(variants), value); }
std::string BitmaskValue::text() const { return bitmask_text(list_of(flags), bits); }

EnumValue enum_default(const EnumVariants& variants) {
  const auto& list = list_of(variants);
  return EnumValue{variants, list.empty() ? 0u : list.front().value};
}

BitmaskValue bitmask_default(const EnumVariants& flags) { return BitmaskValue{flags, 0}; }

Result<Json> enum_to_json(DataRef value) {
  const EnumValue* v = value.downcast_ref<EnumValue>();
  if (v == nullptr) return fail("expected enum");
  return Json(static_cast<std::uint64_t>(v->value));
}

Result<Json> bitmask_to_json(DataRef value) {
  const BitmaskValue* v = value.downcast_ref<BitmaskValue>();
  if (v == nullptr) return fail("expected bitmask");
  return Json(static_cast<std::uint64_t>(v->bits));
}

Result<EnumValue> enum_from_json(const EnumVariants& variants, const Json& json) {
  auto number = read_number(json, "invalid enum: ");
  if (!number) return std::unexpected(std::move(number.error()));
  return EnumValue{variants, *number};
}

Result<BitmaskValue> bitmask_from_json(const EnumVariants& flags, const Json& json) {
  auto number = read_number(json, "invalid bitmask: ");
  if (!number) return std::unexpected(std::move(number.error()));
  return BitmaskValue{flags, *number};
}

}  // namespace exec_graph_runner
