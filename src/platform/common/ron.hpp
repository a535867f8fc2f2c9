#pragma once
// A small reader and writer of RON (Rusty Object Notation) text: the value tree, parsing with
// line:column errors, compact and pretty writing, and a strict record reader for settings files.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ron {

struct Field;
struct MapEntry;

struct Value {
  enum class Kind {
    Unit,    // ()
    Bool,    // true
    Int,     // 42
    Float,   // 1.5
    String,  // "text"
    Char,    // 'c'
    List,    // [a, b]
    Map,     // {k: v}
    Tuple,   // (a, b) or Name(a, b)
    Struct,  // (x: 1) or Name(x: 1)
    Option,  // None or Some(v): `items` holds zero or one value
    Ident,   // a unit enum variant or unit struct: Name
  };
  Kind kind = Kind::Unit;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  bool single = false;  // a 32-bit float: written in the shortest form that reads back as one
  std::string text;     // string, char, identifier, or the optional type name of a struct/tuple
  std::vector<Value> items;
  std::vector<Field> fields;
  std::vector<MapEntry> entries;

  static Value unit() { return {}; }
  static Value of_bool(bool b);
  static Value of_int(std::int64_t i);
  static Value of_f32(float f);
  static Value of_f64(double d);
  static Value of_string(std::string s);
  static Value ident(std::string name);
  static Value none();
  static Value some(Value v);
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value record(std::vector<Field> fields, std::string name = {});

  // The field named `name` of a struct; null when absent or not a struct.
  const Value* field(std::string_view name) const;
  // What the value is, for error messages ("a boolean", "a struct", ...).
  std::string describe() const;
};

struct Field {
  std::string name;
  Value value;
};
struct MapEntry {
  Value key;
  Value value;
};

bool operator==(const Value& a, const Value& b);
inline bool operator==(const Field& a, const Field& b) {
  return a.name == b.name && a.value == b.value;
}
inline bool operator==(const MapEntry& a, const MapEntry& b) {
  return a.key == b.key && a.value == b.value;
}

// Parses one value; only white space and comments may follow it. Errors read "line:column: what".
std::expected<Value, std::string> parse(std::string_view text);

struct WriteOptions {
  bool pretty = false;      // line breaks and four-space indents
  bool type_names = false;  // write a struct's name before its parentheses
};
std::string write(const Value& value, const WriteOptions& options = {});

// Reads the fields of a struct value strictly: each wanted field exactly once (checked by
// `finish`), fields not asked for skipped. The first problem is kept.
class RecordReader {
 public:
  RecordReader(const Value& value, std::string_view expected);
  std::optional<bool> boolean(std::string_view name);
  std::optional<float> f32(std::string_view name);
  const Value* value(std::string_view name);  // any kind
  // A nested record: the field must be a struct.
  std::optional<RecordReader> record(std::string_view name, std::string_view expected);
  // Passes nested failures up.
  void take_error(const RecordReader& nested);
  // The error, if any field was missing, repeated or of the wrong type.
  std::expected<void, std::string> finish() const;
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Value* find(std::string_view name);
  void fail(std::string message);
  const Value* value_;
  std::optional<std::string> error_;
};

}  // namespace ron
