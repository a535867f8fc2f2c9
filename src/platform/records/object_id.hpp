#pragma once
// Object identifiers of the API: an entity's index and generation joined by 'v' ("12v1").

#include <expected>
#include <string>
#include <string_view>

#include "framework/entity.hpp"

namespace records {

using ObjectId = framework::Entity;

// Largest generation an identifier may carry.
inline constexpr std::uint32_t kMaxGeneration = 2147483647u;

// Splits at the first 'v' and reads the generation, then the index, as unsigned 32-bit
// decimals (an optional leading '+'). Errors: "invalid object id" (no 'v'), "cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in
// target type", "invalid entity" (generation 0 or above 2^31 - 1). Existence is not checked.
std::expected<ObjectId, std::string> parse_object_id(std::string_view text);

// Decimal index, 'v', decimal generation.
std::string serialize_object_id(ObjectId id);

}  // namespace records
