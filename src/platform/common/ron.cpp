#include "platform/common/ron.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "exec_graph_toolbox/json.hpp"

namespace ron {

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
Value Value::of_int(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}
Value Value::of_f32(float f) {
  Value v;
  v.kind = Kind::Float;
  v.number = f;
  v.single = true;
  return v;
}
Value Value::of_f64(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}
Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::ident(std::string name) {
  Value v;
  v.kind = Kind::Ident;
  v.text = std::move(name);
  return v;
}
Value Value::none() {
  Value v;
  v.kind = Kind::Option;
  return v;
}
Value Value::some(Value inner) {
  Value v;
  v.kind = Kind::Option;
  v.items.push_back(std::move(inner));
  return v;
}
Value Value::list(std::vector<Value> items) {
  Value v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}
Value Value::tuple(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Tuple;
  v.items = std::move(items);
  return v;
}
Value Value::record(std::vector<Field> fields, std::string name) {
  Value v;
  v.kind = Kind::Struct;
  v.fields = std::move(fields);
  v.text = std::move(name);
  return v;
}

const Value* Value::field(std::string_view name) const {
  if (kind != Kind::Struct) return nullptr;
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::Unit:
      return "a unit value";
    case Kind::Bool:
      return fmt::format("the boolean `{}`", boolean);
    case Kind::Int:
      return fmt::format("the integer `{}`", integer);
    case Kind::Float:
      return fmt::format("the floating point `{}`", number);
    case Kind::String:
      return fmt::format("the string \"{}\"", text);
    case Kind::Char:
      return fmt::format("the char '{}'", text);
    case Kind::List:
      return "a sequence";
    case Kind::Map:
      return "a map";
    case Kind::Tuple:
      return "a tuple";
    case Kind::Struct:
      return "a struct";
    case Kind::Option:
      return "an option";
    case Kind::Ident:
      return fmt::format("the identifier `{}`", text);
  }
  return "a value";
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Unit:
      return true;
    case Value::Kind::Bool:
      return a.boolean == b.boolean;
    case Value::Kind::Int:
      return a.integer == b.integer;
    case Value::Kind::Float:
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case Value::Kind::String:
    case Value::Kind::Char:
    case Value::Kind::Ident:
      return a.text == b.text;
    case Value::Kind::List:
    case Value::Kind::Option:
      return a.items == b.items;
    case Value::Kind::Tuple:
      return a.text == b.text && a.items == b.items;
    case Value::Kind::Struct:
      return a.text == b.text && a.fields == b.fields;
    case Value::Kind::Map:
      return a.entries == b.entries;
  }
  return false;
}

// ---------------------------------------------------------------- reader

namespace {

constexpr int kMaxDepth = 128;  // nesting bound, so hostile files cannot exhaust the stack

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, std::string> document() {
    skip();
    auto v = value(0);
    if (!v) return v;
    skip();
    if (!error_.empty()) return std::unexpected(error_);
    if (pos_ != s_.size()) return std::unexpected(at("trailing characters after the value"));
    return v;
  }

 private:
  std::string at(std::string_view what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return fmt::format("{}:{}: {}", line, col, what);
  }
  std::unexpected<std::string> fail(std::string_view what) {
    return std::unexpected(error_.empty() ? at(what) : error_);
  }
  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return eof() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // White space and // or /* */ comments (block comments nest, as in RON).
  void skip() {
    while (!eof()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (!eof() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        int depth = 0;
        do {
          if (s_.compare(pos_, 2, "/*") == 0) {
            ++depth;
            pos_ += 2;
          } else if (s_.compare(pos_, 2, "*/") == 0) {
            --depth;
            pos_ += 2;
          } else {
            ++pos_;
          }
        } while (depth > 0 && !eof());
        if (depth > 0) {
          error_ = at("unclosed block comment");
          return;
        }
      } else {
        return;
      }
    }
  }
  std::string identifier() {
    const std::size_t start = pos_;
    if (s_.compare(pos_, 2, "r#") == 0) pos_ += 2;  // raw identifier
    while (!eof() && ident_char(s_[pos_])) ++pos_;
    std::string id(s_.substr(start, pos_ - start));
    if (id.starts_with("r#")) id.erase(0, 2);
    return id;
  }

  std::expected<Value, std::string> value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip();
    if (!error_.empty()) return fail("");
    const char c = peek();
    if (eof()) return fail("unexpected end of input, expected a value");
    if (c == '"') return string();
    if (c == '\'') return character();
    if (c == '[') return list(depth);
    if (c == '{') return map(depth);
    if (c == '(') return parens({}, depth);
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    if (ident_start(c)) {
      const std::size_t start = pos_;
      std::string id = identifier();
      if (id == "true" || id == "false") return Value::of_bool(id == "true");
      if (id == "inf" || id == "NaN") {
        pos_ = start;
        return number();
      }
      if (id == "None") return Value::none();
      skip();
      if (id == "Some" && peek() == '(') {
        ++pos_;
        auto inner = value(depth + 1);
        if (!inner) return inner;
        skip();
        eat(',');
        skip();
        if (!eat(')')) return fail("expected `)` after the value of `Some`");
        return Value::some(std::move(*inner));
      }
      if (peek() == '(') return parens(std::move(id), depth);
      return Value::ident(std::move(id));
    }
    return fail(fmt::format("unexpected character `{}`", c));
  }

  std::expected<Value, std::string> number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') negative = s_[pos_++] == '-';
    if (s_.compare(pos_, 3, "inf") == 0) {
      pos_ += 3;
      return Value::of_f64(negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
    }
    if (s_.compare(pos_, 3, "NaN") == 0) {
      pos_ += 3;
      return Value::of_f64(std::numeric_limits<double>::quiet_NaN());
    }
    bool is_float = false;
    while (!eof()) {
      const char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '_') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        if ((c == 'e' || c == 'E') && (peek() == '+' || peek() == '-')) ++pos_;
      } else {
        break;
      }
    }
    std::string digits;
    for (std::size_t i = start; i < pos_; ++i)
      if (s_[i] != '_' && s_[i] != '+') digits += s_[i];
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (is_float) {
      double d = 0;
      const auto r = std::from_chars(first, last, d);
      if (r.ec != std::errc() || r.ptr != last) {
        pos_ = start;
        return fail("invalid number");
      }
      return Value::of_f64(d);
    }
    std::int64_t i = 0;
    const auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc::result_out_of_range) {
      pos_ = start;
      return fail("integer out of range");
    }
    if (r.ec != std::errc() || r.ptr != last) {
      pos_ = start;
      return fail("invalid number");
    }
    return Value::of_int(i);
  }

  // One escape after the backslash; appends UTF-8.
  bool escape(std::string& out) {
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        return true;
      case '\'':
        out += '\'';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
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
      case '0':
        out += '\0';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'u': {
        if (!eat('{')) return false;
        std::uint32_t cp = 0;
        int n = 0;
        while (!eof() && peek() != '}' && n < 6) {
          const char h = s_[pos_++];
          cp <<= 4;
          if (h >= '0' && h <= '9')
            cp |= h - '0';
          else if (h >= 'a' && h <= 'f')
            cp |= h - 'a' + 10;
          else if (h >= 'A' && h <= 'F')
            cp |= h - 'A' + 10;
          else
            return false;
          ++n;
        }
        if (n == 0 || !eat('}') || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        exec_graph_toolbox::append_utf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  std::expected<Value, std::string> quoted(char quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (eof()) return fail("unterminated string");
      const char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\\') {
        if (!escape(out)) return fail("invalid escape sequence");
      } else {
        out += c;
      }
    }
    Value v = Value::of_string(std::move(out));
    return v;
  }
  std::expected<Value, std::string> string() { return quoted('"'); }
  std::expected<Value, std::string> character() {
    const std::size_t start = pos_;
    auto v = quoted('\'');
    if (!v) return v;
    if (v->text.empty()) {
      pos_ = start;
      return fail("empty char literal");
    }
    v->kind = Value::Kind::Char;
    return v;
  }

  // Comma-separated values up to and including `close` (a trailing comma allowed).
  std::expected<std::vector<Value>, std::string> items_until(char close, int depth,
                                                             std::string_view missing) {
    std::vector<Value> items;
    while (true) {
      skip();
      if (eat(close)) break;
      auto v = value(depth + 1);
      if (!v) return std::unexpected(std::move(v.error()));
      items.push_back(std::move(*v));
      skip();
      if (eat(close)) break;
      if (!eat(',')) return fail(missing);
    }
    return items;
  }

  std::expected<Value, std::string> list(int depth) {
    ++pos_;
    auto items = items_until(']', depth, "expected `,` or `]` in a sequence");
    if (!items) return std::unexpected(std::move(items.error()));
    return Value::list(std::move(*items));
  }

  std::expected<Value, std::string> map(int depth) {
    ++pos_;
    Value m;
    m.kind = Value::Kind::Map;
    while (true) {
      skip();
      if (eat('}')) break;
      auto k = value(depth + 1);
      if (!k) return k;
      skip();
      if (!eat(':')) return fail("expected `:` after a map key");
      auto v = value(depth + 1);
      if (!v) return v;
      m.entries.push_back({std::move(*k), std::move(*v)});
      skip();
      if (eat('}')) break;
      if (!eat(',')) return fail("expected `,` or `}` in a map");
    }
    return m;
  }

  // After an optional name: `()`, a tuple `(a, b)` or a struct `(x: a, y: b)`.
  std::expected<Value, std::string> parens(std::string name, int depth) {
    ++pos_;
    skip();
    if (eat(')')) {
      if (name.empty()) return Value::unit();
      return Value::record({}, std::move(name));
    }
    // A struct when the first item is an identifier followed by a colon.
    const std::size_t mark = pos_;
    bool is_struct = false;
    if (ident_start(peek()) || s_.compare(pos_, 2, "r#") == 0) {
      identifier();
      skip();
      is_struct = peek() == ':';
    }
    pos_ = mark;
    if (is_struct) {
      std::vector<Field> fields;
      while (true) {
        skip();
        if (eat(')')) break;
        if (!ident_start(peek()) && s_.compare(pos_, 2, "r#") != 0)
          return fail("expected a field name");
        std::string field = identifier();
        skip();
        if (!eat(':')) return fail("expected `:` after a field name");
        auto v = value(depth + 1);
        if (!v) return v;
        fields.push_back({std::move(field), std::move(*v)});
        skip();
        if (eat(')')) break;
        if (!eat(',')) return fail("expected `,` or `)` in a struct");
      }
      return Value::record(std::move(fields), std::move(name));
    }
    auto items = items_until(')', depth, "expected `,` or `)` in a tuple");
    if (!items) return std::unexpected(std::move(items.error()));
    Value t = Value::tuple(std::move(*items));
    t.text = std::move(name);
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------- writer

std::string float_text(const Value& v) {
  const double d = v.number;
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = v.single ? fmt::format("{}", static_cast<float>(d)) : fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Strings are quoted with the system's one escaping of text (what the reader reads back).
std::string quote_string(std::string_view text) {
  std::string out;
  exec_graph_toolbox::debug_quoted_to(text, out);
  return out;
}

// A char: the same escapes between single quotes, where a double quote needs none.
std::string quote_char(std::string_view text) {
  const std::string quoted = quote_string(text);
  std::string out = "'";
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') {  // an escape: two characters, or more for \u{..}
      if (quoted[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      out += quoted[i];
      out += quoted[++i];
      continue;
    }
    if (quoted[i] == '\'') out += '\\';
    out += quoted[i];
  }
  return out + "'";
}

class Writer {
 public:
  explicit Writer(const WriteOptions& o) : o_(o) {}
  std::string out;

  void value(const Value& v, int indent) {
    switch (v.kind) {
      case Value::Kind::Unit:
        out += "()";
        break;
      case Value::Kind::Bool:
        out += v.boolean ? "true" : "false";
        break;
      case Value::Kind::Int:
        out += fmt::format("{}", v.integer);
        break;
      case Value::Kind::Float:
        out += float_text(v);
        break;
      case Value::Kind::String:
        out += quote_string(v.text);
        break;
      case Value::Kind::Char:
        out += quote_char(v.text);
        break;
      case Value::Kind::Ident:
        out += v.text;
        break;
      case Value::Kind::Option:
        if (v.items.empty()) {
          out += "None";
        } else {
          out += "Some(";
          value(v.items[0], indent);
          out += ')';
        }
        break;
      case Value::Kind::List:
        seq('[', ']', v.items.size(), indent,
            [&](std::size_t i) { value(v.items[i], indent + 1); });
        break;
      case Value::Kind::Tuple:
        if (o_.type_names) out += v.text;
        seq('(', ')', v.items.size(), indent,
            [&](std::size_t i) { value(v.items[i], indent + 1); });
        break;
      case Value::Kind::Struct:
        if (o_.type_names) out += v.text;
        seq('(', ')', v.fields.size(), indent, [&](std::size_t i) {
          out += v.fields[i].name;
          out += o_.pretty ? ": " : ":";
          value(v.fields[i].value, indent + 1);
        });
        break;
      case Value::Kind::Map:
        seq('{', '}', v.entries.size(), indent, [&](std::size_t i) {
          value(v.entries[i].key, indent + 1);
          out += o_.pretty ? ": " : ":";
          value(v.entries[i].value, indent + 1);
        });
        break;
    }
  }

 private:
  template <class F>
  void seq(char open, char close, std::size_t n, int indent, F&& item) {
    out += open;
    for (std::size_t i = 0; i < n; ++i) {
      if (o_.pretty) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent + 1) * 4, ' ');
      }
      item(i);
      if (o_.pretty || i + 1 < n) out += ',';
    }
    if (o_.pretty && n > 0) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent) * 4, ' ');
    }
    out += close;
  }
  const WriteOptions& o_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string write(const Value& value, const WriteOptions& options) {
  Writer w(options);
  w.value(value, 0);
  return std::move(w.out);
}

// ---------------------------------------------------------------- record reader

RecordReader::RecordReader(const Value& value, std::string_view expected) : value_(&value) {
  if (value.kind != Value::Kind::Struct)
    fail(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

const Value* RecordReader::find(std::string_view name) {
  if (error_ || value_->kind != Value::Kind::Struct) return nullptr;
  const Value* found = nullptr;
  for (const auto& f : value_->fields) {
    if (f.name != name) continue;
    if (found) {
      fail(fmt::format("duplicate field `{}`", name));
      return nullptr;
    }
    found = &f.value;
  }
  if (!found) fail(fmt::format("missing field `{}`", name));
  return found;
}

const Value* RecordReader::value(std::string_view name) { return find(name); }

std::optional<bool> RecordReader::boolean(std::string_view name) {
  const Value* v = find(name);
  if (!v) return std::nullopt;
  if (v->kind != Value::Kind::Bool) {
    fail(fmt::format("invalid type: {}, expected a boolean", v->describe()));
    return std::nullopt;
  }
  return v->boolean;
}

std::optional<float> RecordReader::f32(std::string_view name) {
  const Value* v = find(name);
  if (!v) return std::nullopt;
  if (v->kind == Value::Kind::Float) return static_cast<float>(v->number);
  if (v->kind == Value::Kind::Int) return static_cast<float>(v->integer);
  fail(fmt::format("invalid type: {}, expected f32", v->describe()));
  return std::nullopt;
}

std::optional<RecordReader> RecordReader::record(std::string_view name, std::string_view expected) {
  const Value* v = find(name);
  if (!v) return std::nullopt;
  RecordReader nested(*v, expected);
  if (nested.error_) {
    fail(*nested.error_);
    return std::nullopt;
  }
  return nested;
}

void RecordReader::take_error(const RecordReader& nested) {
  if (nested.error_) fail(*nested.error_);
}

std::expected<void, std::string> RecordReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace ron
