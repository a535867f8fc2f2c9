#include "exec_graph_toolbox/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace exec_graph_toolbox {

namespace {

enum class ParseCode {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

const char* code_text(ParseCode code) {
  switch (code) {
    case ParseCode::kEofWhileParsingList:
      return "EOF while parsing a list";
    case ParseCode::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case ParseCode::kEofWhileParsingString:
      return "EOF while parsing a string";
    case ParseCode::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case ParseCode::kExpectedColon:
      return "expected `:`";
    case ParseCode::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case ParseCode::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ParseCode::kExpectedSomeIdent:
      return "expected ident";
    case ParseCode::kExpectedSomeValue:
      return "expected value";
    case ParseCode::kInvalidEscape:
      return "invalid escape";
    case ParseCode::kInvalidNumber:
      return "invalid number";
    case ParseCode::kNumberOutOfRange:
      return "number out of range";
    case ParseCode::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case ParseCode::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ParseCode::kKeyMustBeAString:
      return "key must be a string";
    case ParseCode::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case ParseCode::kTrailingComma:
      return "trailing comma";
    case ParseCode::kTrailingCharacters:
      return "trailing characters";
    case ParseCode::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case ParseCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t len = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(i + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
  return len;
}

using ObjectBase = Json::object_t::Container;

}  // namespace

namespace json_detail {

class Parser {
 public:
  Parser(std::string_view text, bool keep_repeated) : s_(text), keep_repeated_(keep_repeated) {}

  Result<Json> parse_document() {
    Json out;
    if (!parse_value(out)) return fail(std::move(*error_));
    skip_whitespace();
    if (i_ < s_.size()) {
      peek_error(ParseCode::kTrailingCharacters);
      return fail(std::move(*error_));
    }
    return out;
  }

  // ---- pull reading (JsonCursor) ----

  char next_byte() {
    skip_whitespace();
    return at_end() ? '\0' : peek();
  }

  bool open(char bracket) {
    if (next_byte() != bracket || remaining_depth_ <= 1) return false;
    --remaining_depth_;
    ++i_;
    return true;
  }

  JsonCursor::Step more(char close, bool& first) {
    skip_whitespace();
    if (at_end()) return JsonCursor::Step::kFault;
    if (peek() == close) {
      ++i_;
      ++remaining_depth_;
      return JsonCursor::Step::kEnd;
    }
    if (!first) {
      if (peek() != ',') return JsonCursor::Step::kFault;
      ++i_;
      if (next_byte() == close) return JsonCursor::Step::kFault;
    }
    first = false;
    return JsonCursor::Step::kItem;
  }

  bool string(std::string& out) {
    if (next_byte() != '"') return false;
    ++i_;
    out.clear();
    return parse_string(out);
  }

  bool key(std::string& out) {
    if (!string(out) || next_byte() != ':') return false;
    ++i_;
    return true;
  }

  bool value(Json& out) { return parse_value(out); }

  bool finished() {
    skip_whitespace();
    return at_end();
  }

 private:
  // Position of a byte index: line from 1, column = bytes of that line before the index.
  void error_at(std::size_t index, ParseCode code) {
    std::size_t line = 1;
    std::size_t start_of_line = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    }
    error_ =
        Error(fmt::format("{} at line {} column {}", code_text(code), line, index - start_of_line));
  }
  // Errors found on a consumed byte.
  bool error(ParseCode code) {
    error_at(i_, code);
    return false;
  }
  // Errors found on the byte about to be read.
  bool peek_error(ParseCode code) {
    error_at(std::min(s_.size(), i_ + 1), code);
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
  }

  bool parse_value(Json& out) {
    skip_whitespace();
    if (at_end()) return peek_error(ParseCode::kEofWhileParsingValue);
    switch (peek()) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++i_;
        return parse_number(out, i_ - 1, true);
      case '"': {
        ++i_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        if (--remaining_depth_ == 0) return peek_error(ParseCode::kRecursionLimitExceeded);
        ++i_;
        if (!parse_array(out)) return false;
        ++remaining_depth_;
        return true;
      case '{':
        if (--remaining_depth_ == 0) return peek_error(ParseCode::kRecursionLimitExceeded);
        ++i_;
        if (!parse_object(out)) return false;
        ++remaining_depth_;
        return true;
      default:
        if (peek() >= '0' && peek() <= '9') return parse_number(out, i_, false);
        return peek_error(ParseCode::kExpectedSomeValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error(ParseCode::kEofWhileParsingValue);
      char c = s_[i_++];
      if (c != expected) return error(ParseCode::kExpectedSomeIdent);
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // `start` is the index of the number's first byte ('-' included); the sign is consumed.
  bool parse_number(Json& out, std::size_t start, bool negative) {
    if (at_end()) return error(ParseCode::kInvalidNumber);
    char first = s_[i_++];
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return peek_error(ParseCode::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (!at_end() && is_digit(peek())) {
        auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (significand > (UINT64_MAX - digit) / 10) overflow = true;
        significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return error(ParseCode::kInvalidNumber);
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      if (at_end()) return peek_error(ParseCode::kEofWhileParsingValue);
      if (!is_digit(peek())) return peek_error(ParseCode::kInvalidNumber);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return error(ParseCode::kInvalidNumber);
      if (!is_digit(s_[i_++])) return error(ParseCode::kInvalidNumber);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (integral && !overflow) {
      if (!negative) {
        out = significand;
        return true;
      }
      // -0 and values below the signed range are floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out = static_cast<std::int64_t>(0 - significand);
        return true;
      }
      if (significand == 0) {
        out = -0.0;
        return true;
      }
    }
    return parse_float(out, start);
  }

  bool parse_float(Json& out, std::size_t start) {
    const char* begin = s_.data() + start;
    const char* end = s_.data() + i_;
    double value = 0.0;
    auto result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(std::string_view(begin, end - begin)) > 0) {
        return error(ParseCode::kNumberOutOfRange);
      }
      value = *begin == '-' ? -0.0 : 0.0;  // underflow reads as zero
    } else if (result.ec != std::errc() || result.ptr != end) {
      return error(ParseCode::kInvalidNumber);
    }
    if (!std::isfinite(value)) return error(ParseCode::kNumberOutOfRange);
    out = value;
    return true;
  }

  // Rough decimal exponent of a number text: > 0 for big values, <= 0 for tiny ones.
  static long long decimal_magnitude(std::string_view t) {
    std::size_t k = 0;
    if (k < t.size() && t[k] == '-') ++k;
    long long digits_before_point = 0;
    long long leading_fraction_zeros = 0;
    bool nonzero_seen = false;
    for (; k < t.size() && is_digit(t[k]); ++k) {
      if (t[k] != '0') nonzero_seen = true;
      if (nonzero_seen) ++digits_before_point;
    }
    if (k < t.size() && t[k] == '.') {
      for (++k; k < t.size() && is_digit(t[k]); ++k) {
        if (t[k] != '0') nonzero_seen = true;
        if (!nonzero_seen) ++leading_fraction_zeros;
      }
    }
    long long exponent = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      bool exp_negative = false;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) exp_negative = t[k++] == '-';
      for (; k < t.size() && is_digit(t[k]); ++k) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[k] - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    if (!nonzero_seen) return -1;
    return exponent + (digits_before_point > 0 ? digits_before_point : -leading_fraction_zeros);
  }

  bool parse_hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error(ParseCode::kEofWhileParsingString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return error(ParseCode::kInvalidEscape);
      }
      out = out * 16 + digit;
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return error(ParseCode::kEofWhileParsingString);
    char c = s_[i_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return error(ParseCode::kInvalidEscape);
    }
    std::uint32_t code = 0;
    if (!parse_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return error(ParseCode::kLoneLeadingSurrogateInHexEscape);
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return error(ParseCode::kEofWhileParsingString);
        if (s_[i_++] != expected) return error(ParseCode::kUnexpectedEndOfHexEscape);
      }
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error(ParseCode::kLoneLeadingSurrogateInHexEscape);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // The opening quote is consumed.
  bool parse_string(std::string& out) {
    for (;;) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
          continue;
        }
        std::size_t len = utf8_length(s_, i_);
        if (len == 0) {
          ++i_;
          return error(ParseCode::kInvalidUnicodeCodePoint);
        }
        i_ += len;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return error(ParseCode::kEofWhileParsingString);
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return error(ParseCode::kControlCharacterWhileParsingString);
    }
  }

  // The '[' is consumed.
  bool parse_array(Json& out) {
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return peek_error(ParseCode::kEofWhileParsingList);
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return peek_error(ParseCode::kExpectedListCommaOrEnd);
        ++i_;
        skip_whitespace();
        if (at_end()) return peek_error(ParseCode::kEofWhileParsingValue);
        if (peek() == ']') return peek_error(ParseCode::kTrailingComma);
      }
      first = false;
      elements.emplace_back();
      if (!parse_value(elements.back())) return false;
    }
  }

  // The '{' is consumed.
  bool parse_object(Json& out) {
    // Members wait on a stack shared by all open objects and move into the object once, at
    // its close: an object's own list would copy every member, nested values and all, each
    // time it grows (its keys are const, so its elements cannot move).
    const std::size_t base = pending_.size();
    // Key index for large objects only; small ones are scanned.
    std::optional<std::unordered_map<std::string, std::size_t>> index;
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return peek_error(ParseCode::kEofWhileParsingObject);
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (peek() != ',') return peek_error(ParseCode::kExpectedObjectCommaOrEnd);
        ++i_;
        skip_whitespace();
        if (at_end()) return peek_error(ParseCode::kEofWhileParsingValue);
        if (peek() == '}') return peek_error(ParseCode::kTrailingComma);
      }
      first = false;
      if (peek() != '"') return peek_error(ParseCode::kKeyMustBeAString);
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      if (at_end()) return peek_error(ParseCode::kEofWhileParsingObject);
      if (peek() != ':') return peek_error(ParseCode::kExpectedColon);
      ++i_;

      const std::size_t count = pending_.size() - base;
      std::size_t existing = count;
      if (!keep_repeated_) {
        if (index) {
          auto found = index->find(key);
          if (found != index->end()) existing = found->second;
        } else {
          for (std::size_t k = 0; k < count; ++k) {
            if (pending_[base + k].first == key) {
              existing = k;
              break;
            }
          }
        }
      }
      // Parsed aside: nested objects grow the stack, which would move a member in place.
      Json value;
      if (!parse_value(value)) return false;
      if (existing < count) {
        // A repeated key: the later value takes the first one's place.
        pending_[base + existing].second = std::move(value);
        continue;
      }
      if (!keep_repeated_) {
        if (!index && count >= 32) {
          index.emplace();
          for (std::size_t k = 0; k < count; ++k) index->emplace(pending_[base + k].first, k);
        }
        if (index) index->emplace(key, count);
      }
      pending_.emplace_back(std::move(key), std::move(value));
    }
    out = Json::object();
    auto& members = static_cast<ObjectBase&>(out.get_ref<Json::object_t&>());
    members.reserve(pending_.size() - base);
    for (std::size_t k = base; k < pending_.size(); ++k) {
      members.emplace_back(std::move(pending_[k].first), std::move(pending_[k].second));
    }
    pending_.resize(base);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool keep_repeated_;
  // Members of the objects being read, innermost last (see `parse_object`).
  std::vector<std::pair<std::string, Json>> pending_;
  int remaining_depth_ = kJsonMaxDepth + 1;
  std::optional<Error> error_;
};

}  // namespace json_detail

namespace {

using json_detail::Parser;

const char kHex[] = "0123456789abcdef";

template <class Int>
void write_integer(Int value, std::string& out) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

namespace {

// The first index from `k` whose eight-byte word may hold a byte to escape (a control byte, a
// quote or a backslash): long plain strings, such as camera frames in base64, pass a word at
// a time. A word flagged by mistake only goes through the byte-wise check.
std::size_t plain_words_end(std::string_view s, std::size_t k) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (; k + 8 <= s.size(); k += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + k, 8);
    if (((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
        has_zero(w ^ (kOnes * '\\')))
      break;
  }
  return k;
}

}  // namespace

void write_json_string_to(std::string_view s, std::string& out) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    k = plain_words_end(s, k);
    if (k == s.size()) break;
    auto c = static_cast<unsigned char>(s[k]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, k - run));
    run = k + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

JsonCursor::JsonCursor(std::string_view text)
    : parser_(std::make_unique<json_detail::Parser>(text, false)) {}
JsonCursor::~JsonCursor() = default;
char JsonCursor::next_byte() { return parser_->next_byte(); }
bool JsonCursor::open(char bracket) { return parser_->open(bracket); }
JsonCursor::Step JsonCursor::more(char close, bool& first) { return parser_->more(close, first); }
bool JsonCursor::string(std::string& out) { return parser_->string(out); }
bool JsonCursor::key(std::string& out) { return parser_->key(out); }
bool JsonCursor::value(Json& out) { return parser_->value(out); }
bool JsonCursor::finished() { return parser_->finished(); }

Result<Json> parse_json(std::string_view text) { return Parser(text, false).parse_document(); }

Result<Json> parse_json_keep_repeated_keys(std::string_view text) {
  return Parser(text, true).parse_document();
}

void merge_repeated_keys(Json& value) {
  if (value.is_array()) {
    for (auto& element : value.get_ref<Json::array_t&>()) merge_repeated_keys(element);
    return;
  }
  if (!value.is_object()) return;
  auto& members = static_cast<ObjectBase&>(value.get_ref<Json::object_t&>());
  bool repeated = false;
  if (members.size() > 1) {
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!seen.emplace(members[k].first, k).second) {
        repeated = true;
        break;
      }
    }
  }
  if (repeated) {
    ObjectBase merged;
    std::unordered_map<std::string, std::size_t> place;
    for (auto& member : members) {
      auto found = place.find(member.first);
      if (found != place.end()) {
        merged[found->second].second = std::move(member.second);
      } else {
        place.emplace(member.first, merged.size());
        merged.emplace_back(member.first, std::move(member.second));
      }
    }
    members.swap(merged);
  }
  for (auto& member : members) merge_repeated_keys(member.second);
}

void format_f64_to(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out: plain decimals for magnitudes from 1e-5 up
  // to below 1e16, otherwise d.ddde<exp>.
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, result.ptr - buffer);
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  int length = static_cast<int>(digits.size());
  int point = exponent + 1;  // digits before the decimal point
  if (length <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_integer(point - 1, out);
  }
}

std::string format_f64(double value) {
  std::string out;
  format_f64_to(value, out);
  return out;
}

void debug_quoted_to(std::string_view text, std::string& out) {
  out += '"';
  for (unsigned char c : text) {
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
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_json_to(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    case Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d)) {
        format_f64_to(d, out);
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::string:
      write_json_string_to(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_json_to(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_json_string_to(member.first, out);
        out += ':';
        write_json_to(member.second, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      // Bytes are written as an array of integers.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        write_integer(static_cast<unsigned>(byte), out);
      }
      out += ']';
      return;
    }
  }
}

std::string write_json(const Json& value) {
  std::string out;
  write_json_to(value, out);
  return out;
}

}  // namespace exec_graph_toolbox
