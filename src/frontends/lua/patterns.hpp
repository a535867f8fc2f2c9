#pragma once
// The string library's pattern functions (find, match, gmatch, gsub) with Lua's pattern
// language, counted in steps: every few thousand steps the matcher checks the run's deadline,
// so a search that backtracks without end stops with the script's time-out like any other
// script code (the library's own matcher runs no instructions, so no hook sees it).

struct lua_State;

namespace lua {

// Replaces string.find, string.match, string.gmatch and string.gsub in the string table
// (which strings index as their methods). Called while the sandbox is set up.
void install_bounded_patterns(lua_State* L);

}  // namespace lua
