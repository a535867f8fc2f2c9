#include "exec_graph_toolbox/identifiers.hpp"

#include <array>
#include <optional>

namespace exec_graph_toolbox {

std::string_view identifier_error_text(IdentifierError error) {
  switch (error) {
    case IdentifierError::Empty:
      return "identifier cannot be empty";
    case IdentifierError::InvalidCharacter:
      return "identifier can only contain A-Z, a-z, 0-9, `_` and `-`";
  }
  return "";
}

namespace {

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Decimal 0..255, digits only (after an optional "+" when allowed).
std::optional<uint8_t> parse_u8(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

std::expected<void, IdentifierError> validate_identifier(std::string_view text) {
  if (text.empty()) return std::unexpected(IdentifierError::Empty);
  // Any byte outside ASCII belongs to a refused character, so a byte scan is exact.
  for (char c : text) {
    if (!is_identifier_char(c)) return std::unexpected(IdentifierError::InvalidCharacter);
  }
  return {};
}

std::expected<void, IdentifierError> validate_type_name(std::string_view text) {
  for (;;) {
    auto cut = text.find('/');
    auto piece = text.substr(0, cut);
    if (auto ok = validate_identifier(piece); !ok) return ok;
    if (cut == std::string_view::npos) return {};
    text.remove_prefix(cut + 1);
  }
}

std::expected<DataTypeRef, InvalidDataType> parse_data_type(std::string_view text) {
  auto refuse = [&] { return std::unexpected(InvalidDataType{std::string(text)}); };

  PinContainer container = PinContainer::Single;
  std::string_view inner = text;
  auto lt = text.find('<');
  if (lt != std::string_view::npos) {
    std::string_view head = text.substr(0, lt);
    std::string_view rest = text.substr(lt + 1);
    inner = head;
    if (!rest.empty() && rest.back() == '>') {
      if (head == "array") {
        container = PinContainer::Array;
      } else if (head == "option") {
        container = PinContainer::Option;
      } else {
        return refuse();
      }
      inner = rest.substr(0, rest.size() - 1);
    }
  }
  if (!validate_type_name(inner)) return refuse();

  if (inner == "flow") {
    if (container != PinContainer::Single) return refuse();
    return TypeRefFlow{};
  }
  if (inner == "wildcard") return TypeRefWildcard{container, 0};
  constexpr std::string_view kWildcardPrefix = "wildcard/";
  if (inner.size() > kWildcardPrefix.size() && inner.starts_with(kWildcardPrefix)) {
    auto index = parse_u8(inner.substr(kWildcardPrefix.size()), false);
    if (!index) return refuse();
    return TypeRefWildcard{container, *index};
  }
  if (inner == "float") return TypeRefData{"f64", container};
  if (inner == "integer") return TypeRefData{"i64", container};
  return TypeRefData{std::string(inner), container};
}

void write_data_type_name(std::string& out, const DataTypeRef& type) {
  PinContainer container = PinContainer::Single;
  if (const auto* w = std::get_if<TypeRefWildcard>(&type)) container = w->container;
  if (const auto* d = std::get_if<TypeRefData>(&type)) container = d->container;
  switch (container) {
    case PinContainer::Option:
      out += "option<";
      break;
    case PinContainer::Array:
      out += "array<";
      break;
    case PinContainer::Any:
      out += "any<";
      break;
    case PinContainer::Single:
      break;
  }
  if (std::holds_alternative<TypeRefFlow>(type)) {
    out += "flow";
  } else if (const auto* w = std::get_if<TypeRefWildcard>(&type)) {
    out += "wildcard/";
    out += std::to_string(w->index);
  } else {
    out += std::get<TypeRefData>(type).name;
  }
  if (container != PinContainer::Single) out += '>';
}

std::string data_type_name(const DataTypeRef& type) {
  std::string out;
  write_data_type_name(out, type);
  return out;
}

std::string_view type_name_error_text(TypeNameError error) {
  switch (error) {
    case TypeNameError::UnexpectedFlow:
      return "unexpected flow";
    case TypeNameError::UnexpectedWildcard:
      return "unexpected wildcard";
    case TypeNameError::InvalidContainer:
      return "invalid container";
  }
  return "";
}

std::string VersionError::message() const {
  switch (kind) {
    case Kind::InvalidString:
      return "invalid version string";
    case Kind::Major:
      return "invalid major version: " + part;
    case Kind::Minor:
      return "invalid minor version: " + part;
    case Kind::Patch:
      return "invalid patch version: " + part;
    case Kind::Build:
      return "invalid build version: " + part;
  }
  return "";
}

std::expected<uint32_t, VersionError> parse_version(std::string_view text) {
  std::array<std::string_view, 4> pieces;
  size_t count = 0;
  for (;;) {
    auto cut = text.find('.');
    if (count == pieces.size()) return std::unexpected(VersionError{});
    pieces[count++] = text.substr(0, cut);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (count < 3) return std::unexpected(VersionError{});

  constexpr std::array<VersionError::Kind, 4> kKinds = {
      VersionError::Kind::Major, VersionError::Kind::Minor, VersionError::Kind::Patch,
      VersionError::Kind::Build};
  uint32_t packed = 0;
  for (size_t i = 0; i < count; ++i) {
    auto value = parse_u8(pieces[i], true);
    if (!value) return std::unexpected(VersionError{kKinds[i], std::string(pieces[i])});
    packed |= static_cast<uint32_t>(*value) << (24 - 8 * i);
  }
  return packed;
}

}  // namespace exec_graph_toolbox
