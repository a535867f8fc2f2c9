#include "platform/records/record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/records/params.hpp"
#include "platform/utils/base64.hpp"

namespace records {

Error script_invalid_type(const ScriptValue& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

Error script_invalid_value(const ScriptValue& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", value.describe(), expected));
}

Error script_not_table(const ScriptValue& value) {
  return Error(fmt::format("invalid type: {}, expected table", value.type_name()));
}

Error script_unsupported(const ScriptValue& value) {
  return Error(fmt::format("unsupported value type `{}`", value.type_name()));
}

Error script_recursive(const ScriptValue& value) {
  return Error(value.text.empty() ? std::string("recursive table detected") : value.text);
}

std::optional<Error> script_check_plain(const ScriptValue& value) {
  if (value.kind == ScriptValue::Kind::Recursive) return script_recursive(value);
  if (value.is_unsupported()) return script_unsupported(value);
  for (const auto& entry : value.entries) {
    if (auto bad = script_check_plain(entry.key)) return bad;
    if (auto bad = script_check_plain(entry.value)) return bad;
  }
  return std::nullopt;
}

float narrow_f32(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  if (value > max) return std::numeric_limits<float>::infinity();
  if (value < -max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

namespace {
bool is_number(const ScriptValue& v) {
  return v.kind == ScriptValue::Kind::Integer || v.kind == ScriptValue::Kind::Number;
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when the bytes there are none.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
    return 0;
  }
  return len;
}

// End of the run of ASCII bytes from `i`, eight at a time: camera frames are megabytes of
// base64 and would otherwise go through the sequence decoder byte by byte.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = ascii_run(s, 0); i < s.size(); i = ascii_run(s, i)) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t plain = ascii_run(s, i);
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

Result<float> ScriptRead<float>::read(const ScriptValue& v) {
  if (!is_number(v)) return fail(script_invalid_type(v, "f32"));
  return narrow_f32(v.as_double());
}

Result<double> ScriptRead<double>::read(const ScriptValue& v) {
  if (!is_number(v)) return fail(script_invalid_type(v, "f64"));
  return v.as_double();
}

// Whole numbers in the signed 32-bit range count as integers, as scripts write them; any
// other number is a float and so the wrong type.
Result<std::uint32_t> ScriptRead<std::uint32_t>::read(const ScriptValue& v) {
  if (!v.is_whole_i32()) return fail(script_invalid_type(v, "u32"));
  const double d = v.as_double();
  if (d < 0) return fail(script_invalid_value(v, "u32"));
  return static_cast<std::uint32_t>(d);
}

Result<std::uint8_t> ScriptRead<std::uint8_t>::read(const ScriptValue& v) {
  if (!v.is_whole_i32()) return fail(script_invalid_type(v, "u8"));
  const double d = v.as_double();
  if (d < 0 || d > 255) return fail(script_invalid_value(v, "u8"));
  return static_cast<std::uint8_t>(d);
}

Result<bool> ScriptRead<bool>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::Boolean) return fail(script_invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::string> ScriptRead<std::string>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::String) return fail(script_invalid_type(v, "a string"));
  if (!is_valid_utf8(v.text)) return fail(Error("invalid value: byte array, expected a string"));
  return v.text;
}

Result<ObjectId> ScriptRead<ObjectId>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::String) return fail(script_invalid_type(v, "a string"));
  auto id = parse_object_id(v.text);
  if (!id) return fail(script_invalid_value(v, "Entity"));
  return *id;
}

std::size_t ImageFrame::data_url_size() const {
  return utils::data_url_size(mime, bytes ? bytes->size() : 0);
}

void ImageFrame::append_data_url(std::string& out) const {
  const std::string_view raw =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
            : std::string_view();
  utils::append_data_url(out, mime, raw);
}

std::string to_json_text(const ImageFrame& frame) {
  // The data URL needs no escapes (a media type and base64), so it is base64-ed straight into
  // the reply instead of into a string of its own first.
  std::string out;
  out.reserve(frame.data_url_size() + 48);
  out += "{\"time_us\":";
  out += std::to_string(frame.time_us);
  out += ",\"data\":\"";
  frame.append_data_url(out);
  out += "\"}";
  return out;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json();
  // The shortest text of the 32-bit value, held as the double it spells: the writer's
  // shortest form of that double is the same text.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Json(d);
}

}  // namespace records

namespace exec_graph_toolbox {

Result<records::ObjectId> JsonRead<records::ObjectId>::read(Json& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
  auto id = records::parse_object_id(value.get_ref<const std::string&>());
  if (!id) return fail(json_invalid_value(value, "Entity"));
  return *id;
}

}  // namespace exec_graph_toolbox
