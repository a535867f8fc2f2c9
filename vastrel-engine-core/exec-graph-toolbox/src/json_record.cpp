#include "exec_graph_toolbox/json_record.hpp"

#include <fmt/format.h>

namespace exec_graph_toolbox {

namespace {

void append_hex(std::string& out, std::uint32_t code) { out += fmt::format("\\u{{{:x}}}", code); }

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& code) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t len = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  code = lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 3 && code < 0x800) || (len == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Characters shown escaped in quoted texts: controls, C1 controls and a few invisible
// format characters; everything else that is valid UTF-8 is kept as is.
bool shown_escaped(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD ||
         (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2064) || code == 0xFEFF;
}

// A string quoted and escaped as the messages show it ("a\"b\n").
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (shown_escaped(c)) {
            append_hex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    std::size_t len = utf8_sequence(s, i, code);
    if (len == 0) {
      out += "\\x";  // not UTF-8: show the byte
      out += fmt::format("{:02x}", c);
      ++i;
      continue;
    }
    if (shown_escaped(code)) {
      append_hex(out, code);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

thread_local int raw_text_depth = 0;

}  // namespace

std::string json_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string:
    {
      // Long strings show their start and their length.
      const std::string& text = value.get_ref<const std::string&>();
      const std::string_view shown = quoted_excerpt(text);
      if (shown.size() == text.size()) return "string " + debug_quoted(text);
      return fmt::format("string {}... ({} bytes)", debug_quoted(shown), text.size());
    }
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

Error json_invalid_type(const Json& value, std::string_view expected) {
  return json_invalid_type_text(json_unexpected(value), expected);
}

Error json_invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error json_invalid_value(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", json_unexpected(value), expected));
}

Error json_invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error json_missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

Error json_duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

Error json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  const std::string_view shown = quoted_excerpt(name);
  std::string out = fmt::format("unknown variant `{}{}`, ", shown,
                                shown.size() == name.size() ? "" : "...");
  switch (names.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", names[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", names[0], names[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
  }
  return Error(std::move(out));
}

Error json_untagged_mismatch(std::string_view enum_name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

namespace json_detail {

bool reading_raw_text() { return raw_text_depth > 0; }
RawTextScope::RawTextScope() { ++raw_text_depth; }
RawTextScope::~RawTextScope() { --raw_text_depth; }

std::string tuple_expectation(std::size_t n) { return fmt::format("a tuple of size {}", n); }
std::string array_expectation(std::size_t n) { return fmt::format("an array of length {}", n); }

std::string record_expectation(std::string_view record_name) {
  return fmt::format("struct {}", record_name);
}

std::string record_array_expectation(std::string_view record_name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record_name, fields, fields == 1 ? "" : "s");
}

Result<EnumTag> split_enum(Json& value) {
  if (value.is_string()) return EnumTag{value.get<std::string>(), nullptr};
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    if (members.size() != 1) {
      return fail(Error("invalid value: map, expected map with a single key"));
    }
    return EnumTag{members.front().first, &members.front().second};
  }
  return fail(json_invalid_type(value, "string or map"));
}

std::optional<Error> check_variant_payload(VariantKind kind, const Json* payload) {
  switch (kind) {
    case VariantKind::kUnit:
      if (payload != nullptr && !payload->is_null()) return json_invalid_type(*payload, "unit");
      return std::nullopt;
    case VariantKind::kNewtype:
      if (payload == nullptr) return json_invalid_type_text("unit variant", "newtype variant");
      return std::nullopt;
    case VariantKind::kTuple:
      if (payload == nullptr) return json_invalid_type_text("unit variant", "tuple variant");
      if (!payload->is_array()) return json_invalid_type(*payload, "tuple variant");
      return std::nullopt;
    case VariantKind::kStruct:
      if (payload == nullptr) return json_invalid_type_text("unit variant", "struct variant");
      if (!payload->is_object()) return json_invalid_type(*payload, "struct variant");
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {
Result<std::size_t> variant_index(const Json& tag, std::span<const std::string_view> names) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    return fail(json_unknown_variant(name, names));
  }
  // A variant may also be named by its index.
  if (tag.is_number_integer() && tag.get<std::int64_t>() >= 0) {
    auto k = tag.get<std::uint64_t>();
    if (k < names.size()) return static_cast<std::size_t>(k);
    return fail(json_invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(json_invalid_type(tag, "variant identifier"));
}
}  // namespace

Result<std::size_t> take_internal_tag(Json& value, std::string_view enum_name,
                                      std::string_view tag_key,
                                      std::span<const std::string_view> names) {
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    auto at = members.end();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != tag_key) continue;
      if (at != members.end()) return fail(json_duplicate_field(tag_key));
      at = it;
    }
    if (at == members.end()) return fail(json_missing_field(tag_key));
    auto index = variant_index(at->second, names);
    if (!index) return index;
    members.erase(at);  // keeps the order of the other members
    return index;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    if (elements.empty()) return fail(json_missing_field(tag_key));
    auto index = variant_index(elements.front(), names);
    if (!index) return index;
    elements.erase(elements.begin());
    return index;
  }
  return fail(json_invalid_type(value, fmt::format("internally tagged enum {}", enum_name)));
}

}  // namespace json_detail

}  // namespace exec_graph_toolbox
