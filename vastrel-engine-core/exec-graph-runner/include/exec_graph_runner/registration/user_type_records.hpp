#pragma once
// Value operations of user-defined types: the "Default", "Serialize" and "Deserialize"
// records of structure types, and those plus "ToString", "Eq" and "Ord" of enumerations and
// bit masks. The user type registrations of the registry store them through the record
// steps of `UserTypeSupport`.
//
//   UserTypeSupport support = ...;
//   registration::install_user_type_value_records(support);
//
// Structure values are dynamic structures (named fields in definition order); enumeration
// and bit-mask values are `EnumValue` and `BitmaskValue`, compared by their numbers alone.

#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::registration {

inline constexpr const char* kExpectedStruct = "expected struct";
inline constexpr const char* kExpectedObject = "expected object";
inline constexpr const char* kExpectedEnum = "expected enum";
inline constexpr const char* kExpectedBitmask = "expected bitmask";
inline constexpr const char* kExpectedNumber = "expected number";

// Sets `struct_records`, `enum_operator_records`, `enum_value_records`,
// `bitmask_operator_records` and `bitmask_value_records`.
void install_user_type_value_records(UserTypeSupport& support);

// The operations behind the records, for one definition list.
Result<Data> struct_default(const StructFields& fields, const Registry& registry);
Result<Json> struct_serialize(const StructFields& fields, DataRef value, const Registry& registry);
Result<Data> struct_deserialize(const StructFields& fields, const Json& json,
                                const Registry& registry);
Result<Data> enum_deserialize(const EnumVariants& variants, const Json& json);
Result<Data> bitmask_deserialize(const EnumVariants& flags, const Json& json);

}  // namespace exec_graph_runner::registration
