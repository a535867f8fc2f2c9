#pragma once
// Values crossing between the Lua state and the program: Lua values read into ScriptValue
// trees (which the API's record readers take), trees and JSON values pushed as new Lua
// values (lists carry the array mark), the JSON form of a script's result, and the readable
// rendering of any value for log lines.

#include <expected>
#include <string>

#include "platform/records/record.hpp"
#include "platform/records/script_value.hpp"

struct lua_State;

namespace lua {

// The front end reads and writes the API's records.
using namespace ::records;

// Creates the array mark (a metatable {__metatable = false} kept in the registry).
void init_array_mark(lua_State* L);
// Pushes the array mark.
void push_array_mark(lua_State* L);

// Reads the value at `index` (nil beyond the top). Tables are copied with their entries in
// traversal order; a table met again on its own path becomes a Recursive node.
ScriptValue read_value(lua_State* L, int index);

// Pushes a new Lua value in protected mode; the error text when the state cannot allocate.
std::expected<void, std::string> push_value(lua_State* L, const ScriptValue& value);
// Pushes a JSON value: null as nil, arrays as marked sequences, objects as string-keyed tables.
std::expected<void, std::string> push_json(lua_State* L, const Json& value);

// The JSON form of a script's result: whole numbers in the signed 32-bit range as integers,
// other numbers as floats (null when not finite), strings that are not UTF-8 as arrays of
// their bytes, sequences (or marked tables) as arrays, other tables as objects. Fails with
// "cannot serialize <kind>" or "recursive table detected".
std::expected<Json, std::string> to_json_data(const ScriptValue& value);

// A readable rendering: nil, booleans, numbers as Lua prints them, strings quoted, tables
// expanded over several lines, other values as their kind and address.
std::string render_value(const ScriptValue& value);

}  // namespace lua

namespace records {
// A data value read from a script value (the `args` of an eval), by the JSON form above.
template <>
struct ScriptRead<Json> {
  static Result<Json> read(const ScriptValue& v);
};
// A script value returned as it is (script front end) or in its JSON form.
template <>
struct ApiWrite<ScriptValue> {
  static Json json(const ScriptValue& v);
  static ScriptValue script(const ScriptValue& v) { return v; }
};
}  // namespace records
