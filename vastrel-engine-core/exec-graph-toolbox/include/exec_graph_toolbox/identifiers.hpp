#pragma once
// Text grammars the engine relies on: plain identifiers, data type names, the
// text form of a pin type (`DataTypeRef`) and graph file version strings.
// Pure functions; nothing here consults a registry.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace exec_graph_toolbox {

// How many values a pin carries. `Any` only occurs in signature pins.
enum class PinContainer : uint8_t { Single = 0, Option = 1, Array = 2, Any = 3 };

enum class IdentifierError : uint8_t { Empty, InvalidCharacter };
std::string_view identifier_error_text(IdentifierError error);

// A-Z, a-z, 0-9, "_" and "-", not empty.
std::expected<void, IdentifierError> validate_identifier(std::string_view text);
// Plain identifiers joined by "/"; an empty piece is refused.
std::expected<void, IdentifierError> validate_type_name(std::string_view text);

struct TypeRefFlow {
  bool operator==(const TypeRefFlow&) const = default;
};
struct TypeRefWildcard {
  PinContainer container = PinContainer::Single;
  uint8_t index = 0;
  bool operator==(const TypeRefWildcard&) const = default;
};
struct TypeRefData {
  std::string name;
  PinContainer container = PinContainer::Single;
  bool operator==(const TypeRefData&) const = default;
};
// Parsed pin type text: "flow", "wildcard/N" or a data type name, optionally
// wrapped in "option<...>" or "array<...>".
using DataTypeRef = std::variant<TypeRefFlow, TypeRefWildcard, TypeRefData>;

inline bool is_flow(const DataTypeRef& type) { return std::holds_alternative<TypeRefFlow>(type); }

// A pin type text that does not read; carries the whole text.
struct InvalidDataType {
  std::string text;
  std::string message() const { return "invalid data type: " + text; }
  bool operator==(const InvalidDataType&) const = default;
};

std::expected<DataTypeRef, InvalidDataType> parse_data_type(std::string_view text);
// Appends the text form (normalised: "float" reads as and writes back as "f64").
void write_data_type_name(std::string& out, const DataTypeRef& type);
std::string data_type_name(const DataTypeRef& type);

// Why a type that had to be one plain data type with container `single` is not.
enum class TypeNameError : uint8_t { UnexpectedFlow, UnexpectedWildcard, InvalidContainer };
std::string_view type_name_error_text(TypeNameError error);

struct VersionError {
  enum class Kind : uint8_t { InvalidString, Major, Minor, Patch, Build };
  Kind kind = Kind::InvalidString;
  std::string part;  // the offending piece; empty for InvalidString
  std::string message() const;
  bool operator==(const VersionError&) const = default;
};

// "major.minor.patch[.build]", each 0..255 with an optional leading "+"; packed
// as major<<24 | minor<<16 | patch<<8 | build so versions compare as numbers.
std::expected<uint32_t, VersionError> parse_version(std::string_view text);

}  // namespace exec_graph_toolbox
