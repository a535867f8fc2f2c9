#pragma once
// The system's one JSON text reader and writer.
//
// Values are `Json` (nlohmann::ordered_json): objects keep their members in text or
// insertion order. The parser here, not nlohmann's, turns text into values, so that:
//   - numbers become an unsigned 64-bit integer (non-negative integers), a signed 64-bit
//     integer (negative integers only) or a 64-bit float ("-0", fractions, exponents and
//     integers too large for 64 bits);
//   - a key repeated within one object keeps the later value at the first key's place;
//   - at most 127 arrays/objects nest inside one another;
//   - only whitespace (space, tab, line feed, carriage return) may follow the value.
// Parse errors read like "expected `,` or `]` at line 1 column 5": a reason, then the line
// (from 1) and the column (bytes into the line, from 1; 0 when nothing of the line was
// read). Nothing here throws.
//
// The writer is compact (no spaces, no line breaks), keeps member order, escapes strings
// the standard way (only `"`, `\` and control characters), writes integers as integers and
// floats in the shortest form that reads back to the same double, a whole float keeping
// ".0" (100.0, -0.0, 1e300, 1e-7, 0.1).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a parse accepts.
inline constexpr int kJsonMaxDepth = 127;

// Parses a whole text into one value (rules above). Error: the parse message with line and
// column, no trace.
Result<Json> parse_json(std::string_view text);

// As parse_json, but an object keeps every occurrence of a repeated key, in text order.
// Only the record readers of json_record.hpp look at such values (through
// from_json_text, which refuses a repeated field); other code should not need it.
Result<Json> parse_json_keep_repeated_keys(std::string_view text);

namespace json_detail {
class Parser;
}

// Reads one text piece by piece with parse_json's grammar, numbers and nesting limit, for
// readers that build records with no value in between. A false (or kFault) return means
// only "not read here": the cursor keeps no message, and the caller falls back to
// parse_json for it. After a fault the cursor must not be used again.
class JsonCursor {
 public:
  enum class Step { kItem, kEnd, kFault };

  explicit JsonCursor(std::string_view text);
  ~JsonCursor();
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // Skips whitespace; the next byte, or '\0' at the end.
  char next_byte();
  // Consumes `bracket` ('[' or '{'), counting one level of nesting.
  bool open(char bracket);
  // Inside an open array or object: kItem when an element or member follows (its comma
  // consumed), kEnd once `close` is consumed. `first` starts true for each container.
  Step more(char close, bool& first);
  // A string, into `out` (cleared first).
  bool string(std::string& out);
  // A member's key and its colon.
  bool key(std::string& out);
  // Any value, as parse_json reads it at this depth.
  bool value(Json& out);
  // Only whitespace remains.
  bool finished();

 private:
  std::unique_ptr<json_detail::Parser> parser_;
};

// Merges the repeated keys of every object in `value` (later value at the first place).
void merge_repeated_keys(Json& value);

// Compact text of a value. Cannot fail; a non-finite float (which a parse never makes) is
// written as null.
std::string write_json(const Json& value);
void write_json_to(const Json& value, std::string& out);
// A string as the writer puts it: quoted, \" \\ \b \f \n \r \t, other controls as \u00xx.
void write_json_string_to(std::string_view text, std::string& out);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; surrogates are the caller's to
// refuse).
void append_utf8(std::string& out, std::uint32_t code);

// Shortest text that reads back to `value`, whole values with ".0"; "NaN", "inf", "-inf"
// for the non-finite ones (only used in messages; the writer puts null there).
std::string format_f64(double value);
void format_f64_to(double value, std::string& out);

// Debug form of a text: in double quotes, with \" \\ \n \r \t \0 and the other control
// bytes (and DEL) as \u{..} in lower-case hexadecimal; every other byte as it is.
void debug_quoted_to(std::string_view text, std::string& out);

}  // namespace exec_graph_toolbox
