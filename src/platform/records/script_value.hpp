#pragma once
// A script value as the API's record readers and writers see it: a plain tree the script
// binding builds from a Lua value (and turns back into one). Tables keep their entries in the
// engine's traversal order; a table met again while it is being copied (it contains itself)
// becomes a `Recursive` node, and values of kinds records never hold (functions, threads,
// userdata) keep only their kind, so a reader reports them where it meets them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace records {

struct ScriptEntry;

struct ScriptValue {
  enum class Kind : std::uint8_t {
    Nil,
    Null,  // the null light userdata: "no value", like nil
    Boolean,
    Integer,
    Number,
    String,
    Table,
    Function,
    Thread,
    Userdata,
    LightUserdata,
    Error,
    Recursive,  // a table that is already being read further up, or a refused one (below)
  };

  Kind kind = Kind::Nil;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;  // String: the bytes as Lua holds them
  std::vector<ScriptEntry> entries;
  // Table: has a sequence part or carries the array mark (a list handed out by the program).
  bool sequence = false;
  // Recursive: `text` says why the value was not copied when that is no cycle (too deep,
  // too large).
  // Functions, threads, userdata: the object's address, for display only.
  const void* address = nullptr;

  static ScriptValue nil();
  static ScriptValue null();
  static ScriptValue from_bool(bool b);
  static ScriptValue from_integer(std::int64_t i);
  static ScriptValue from_number(double d);
  static ScriptValue from_string(std::string s);
  static ScriptValue table();
  static ScriptValue table(std::vector<ScriptEntry> entries);
  // A list: integer keys 1..n, marked as a sequence.
  static ScriptValue list(std::vector<ScriptValue> items);
  static ScriptValue of_kind(Kind k);

  bool is_nil_or_null() const { return kind == Kind::Nil || kind == Kind::Null; }
  // Kinds no record holds: function, thread, userdata, light userdata other than null, error.
  bool is_unsupported() const;
  // Numbers as the API reads them: a whole number in the signed 32-bit range is an integer,
  // every other number a float, whichever kind Lua used.
  bool is_whole_i32() const;
  double as_double() const { return kind == Kind::Integer ? static_cast<double>(integer) : number; }
  // Lua type name as messages show it ("nil", "integer", "number", "string", "table", ...).
  std::string_view type_name() const;
  // The value as "invalid type"/"invalid value" messages describe it: "boolean `true`",
  // "integer `5`", "floating point `2.5`", "string \"a\"", "sequence", "map", "unit value".
  std::string describe() const;
  // Value of the string key `key`, or null when the table has none.
  const ScriptValue* find(std::string_view key) const;
  // The table's sequence part t[1], t[2], ... up to the first missing index.
  std::vector<const ScriptValue*> sequence_items() const;
};

struct ScriptEntry {
  ScriptValue key;
  ScriptValue value;
};

// Defined where ScriptEntry is complete, as every compiler needs for the entries' vector.
inline ScriptValue ScriptValue::nil() { return {}; }

}  // namespace records
