#include "platform/render/nesting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace render {

namespace {

std::size_t line_at(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + std::size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(pos), '\n'));
}

bool json_delimiter(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<void, std::string> check_json_nesting(std::string_view text, const JsonLimits& limits,
                                                    const JsonArrayElement& element) {
  struct Frame {
    bool object;
    bool want_key;  // in an object: the next string is a member name
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> names;  // one per open object: its current member name
  std::size_t values = 0;
  const std::size_t n = text.size();
  auto value_starts = [&](std::size_t at) -> std::expected<void, std::string> {
    if (++values > limits.max_values)
      return std::unexpected(fmt::format("JSON holds more than {} values at line {}",
                                         limits.max_values, line_at(text, at)));
    if (element && !stack.empty() && !stack.back().object) return element(names);
    return {};
  };
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ':':
        ++i;
        break;
      case ',':
        if (!stack.empty() && stack.back().object) stack.back().want_key = true;
        ++i;
        break;
      case '"': {
        const std::size_t start = ++i;
        while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (i >= n) return {};  // unterminated: the reader says so
        const std::string_view s = text.substr(start, i - start);
        ++i;
        if (!stack.empty() && stack.back().object && stack.back().want_key) {
          names.back() = s;
          stack.back().want_key = false;
        } else if (auto ok = value_starts(start - 1); !ok) {
          return ok;
        }
        break;
      }
      case '{':
      case '[':
        if (auto ok = value_starts(i); !ok) return ok;
        if (stack.size() >= limits.max_depth)
          return std::unexpected(fmt::format("JSON nests deeper than {} levels at line {}",
                                             limits.max_depth, line_at(text, i)));
        stack.push_back({c == '{', c == '{'});
        if (c == '{') names.emplace_back();
        ++i;
        break;
      case '}':
      case ']':
        if (stack.empty()) return {};  // unbalanced: the reader says so
        if (stack.back().object) names.pop_back();
        stack.pop_back();
        ++i;
        break;
      default:  // a number or a literal
        if (auto ok = value_starts(i); !ok) return ok;
        ++i;
        while (i < n && !json_delimiter(text[i])) ++i;
        break;
    }
  }
  return {};
}

// Counts every element any of the XML readers we use could see. Where the readers differ (a
// processing instruction or a declaration ends at the first '>' for one, later for another),
// the scan resumes at the earliest end, so it counts at least what each of them would nest.
std::expected<void, std::string> check_xml_nesting(std::string_view text, std::size_t max_depth) {
  const std::size_t n = text.size();
  std::size_t depth = 0;
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  while (i < n) {
    i = text.find('<', i);
    if (i == std::string_view::npos) break;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skip_past("]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      i += 2;
      skip_past(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i += 2;
      skip_past(">");
    } else {
      const std::size_t at = i++;
      char quote = 0;
      char last = 0;
      for (; i < n; ++i) {
        const char c = text[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
        last = c;
      }
      if (i >= n) break;  // unterminated: the reader says so
      ++i;
      if (last != '/' && ++depth > max_depth)
        return std::unexpected(fmt::format("XML elements nest deeper than {} levels at line {}",
                                           max_depth, line_at(text, at)));
    }
  }
  return {};
}

}  // namespace render
