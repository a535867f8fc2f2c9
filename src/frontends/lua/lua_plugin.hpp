#pragma once
// The Lua plug-in: the program's one script state with the global `sim` (log, map, object,
// script, session), `require` that falls back to `sim`, the world script run on every entry
// into the loaded map, and script evaluation.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/modules/backend.hpp"
#include "platform/records/params.hpp"
#include "framework/framework.hpp"
#include "frontends/lua/vm.hpp"
#include "world/worldmap/source.hpp"

namespace lua {

// The front end reads and writes the API's records.
using namespace ::records;

struct LuaResource {
  std::shared_ptr<LuaVm> vm;
};

using vastrel_sim::ScriptPath;

inline constexpr std::string_view kDefaultWorldScript = "assets/scripts/world.lua";
inline constexpr std::string_view kNoInterpreter = "lua interpreter not available";
inline constexpr std::string_view kRestartWhileLoading =
    "restart refused: the world script cannot restart the world it is loading";

// A state with `sim` filled from the API modules and `require` wrapped; the first failure.
std::expected<std::shared_ptr<LuaVm>, std::string> create_script_state(
    std::size_t memory_limit = kDefaultMemoryLimit);

// Runs the world script (when there is one and an interpreter) in a guarded run; a failure
// goes to the error reporter as "Script Error".
void init_map_system(framework::World& world);

// Runs a script file's text as statements in a guarded run, compiled under "@" + path.
std::expected<void, std::string> run_script_text(LuaVm& vm, framework::World& world,
                                                 std::string_view text, const std::string& path,
                                                 std::chrono::milliseconds timeout);

// The eval operation: ARGS from `args` (when present), the code evaluated as an expression
// and else as statements under the chunk name "=eval"; the first value in its JSON form.
std::expected<Json, std::string> eval_script(LuaVm& vm, framework::World& world,
                                             const EvalParams& params,
                                             std::chrono::milliseconds timeout = kEvalTimeout);

// A whole script file's text, or why it cannot be read: only a regular file (a pipe or a device
// is refused at once) of at most kScriptFileBudget bytes.
std::expected<std::string, std::string> read_file(const std::string& path);

// The script namespace's eval for callers outside any script (the WebSocket front end): finds
// the world's script state, "lua interpreter not available" without one.
api::modules::OpResult<Json> eval(framework::World& world, EvalParams params);

// Builds the plug-in; a failure to set the state up stops the program ("failed to create
// Lua: ...").
framework::Plugin lua_plugin(std::optional<std::string> script_path);

}  // namespace lua
