#pragma once
// The program's one Lua 5.4 state and its sandbox.
//
// Every run of script code is a guarded run: it gets a fresh global table whose missing keys
// read through to a read-only view of the shared globals (the standard libraries, `sim`,
// `package`), so writes to those fail and a run's own globals vanish with it; the world is
// reachable to script functions only for the run's length; chunks are text only; an
// instruction-count hook ends a run past its deadline with "script timed out", and the
// allocator refuses to grow the state past its memory limit (Lua's "not enough memory").
//
// Removed or narrowed: io, debug, dofile, loadfile, string.dump, os (only time and clock),
// package (only path), collectgarbage (collect, count, step, isrunning); load takes text only
// and compiles into the run's globals; require reads modules below the working directory
// through package.path.
//
// The deadline holds wherever a script spends time: the string library's pattern functions
// count their steps against it; an xpcall message handler is not called once the deadline
// has passed (the time-out is raised inside the hook, where hooks are off); and metatables
// with a __gc finaliser are refused, as finalisers run with hooks off at any later moment.
// Tables reached through the shared globals (`sim` and its namespaces too) are read-only.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/world.hpp"
#include "platform/utils/world_ptr.hpp"

struct lua_State;
struct lua_Debug;

namespace lua {

inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{256} << 20;
inline constexpr std::chrono::milliseconds kEvalTimeout{5'000};
inline constexpr std::chrono::milliseconds kScriptTimeout{60'000};
inline constexpr std::string_view kPackagePath = "./?.lua;./?/init.lua";
inline constexpr std::string_view kReadOnlyError = "attempt to modify a read-only table";
inline constexpr std::string_view kTimedOut = "script timed out";
// The largest script file (world script, vehicle script, module) read: far above any hand-written
// script, far below what would strain memory.
inline constexpr std::size_t kScriptFileBudget = std::size_t{16} << 20;
// What one object the host creates for a script (a spawn) counts against the run's memory
// limit, so that a loop of spawns ends like a loop of allocations, before the process runs out.
inline constexpr std::size_t kHostObjectBytes = std::size_t{64} << 10;

class LuaVm {
 public:
  // A state with the standard libraries, sandboxed; the first failure's text otherwise.
  static std::expected<std::shared_ptr<LuaVm>, std::string> create(
      std::size_t memory_limit = kDefaultMemoryLimit);
  ~LuaVm();
  LuaVm(const LuaVm&) = delete;
  LuaVm& operator=(const LuaVm&) = delete;

  // The VM of a state (or of one of its threads).
  static LuaVm& of(lua_State* L);
  lua_State* state() const { return L_; }
  // Every use of the state holds this lock; a script function calling back in may re-enter.
  std::recursive_mutex& mutex() { return mutex_; }

  // Sets a global of the shared table (before the first run; later runs see it read-only).
  // Takes the value on top of the stack.
  std::expected<void, std::string> set_global(const char* name);

  // A guarded run of `body` (which works on the state with the run's fresh global table on
  // top of the stack and returns its outcome). Fails without running when a run is already
  // in progress on this VM.
  // `source` names the run's log lines for their budget ("script world.lua"). A C++ exception
  // of the body (memory the host could not get) ends the run with its text.
  using Body = std::function<std::expected<void, std::string>(lua_State* L)>;
  std::expected<void, std::string> guarded_run(framework::World& world,
                                               std::chrono::milliseconds timeout, const Body& body,
                                               std::string_view source = "script");
  bool in_run() const { return in_run_; }
  // The source of the run in progress.
  const std::string& run_source() const { return run_source_; }

  // The world access of the current run, taken exclusively for one script call; an error
  // text when no run is in progress or the access is already taken.
  std::expected<utils::world_ptr::WorldPtr::Guard, std::string> lock_world() const;

  // Compiles text (never a binary chunk) with the run's globals as its environment; pushes
  // the chunk, or returns the compile error.
  std::expected<void, std::string> load_text(std::string_view code, const char* chunk_name,
                                             int env_index);
  // Evaluation: the text as an expression (as if after "return"), else as statements; called
  // in protected mode; leaves the first result (nil for none) on the stack.
  std::expected<void, std::string> evaluate(std::string_view code, const char* chunk_name,
                                            int env_index);
  // Calls the function below `nargs` arguments in protected mode; errors become text.
  std::expected<void, std::string> pcall(int nargs, int nresults);

  // Bytes the state holds now.
  std::size_t memory_used() const { return alloc_.used; }
  // Counts one host object against the run's memory limit; the budget error when it is spent.
  std::expected<void, std::string> charge_host_object();

  // Whether a run is in progress and past its deadline.
  bool deadline_passed() const;
  // The deadline of the run in progress.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Ends the running script with "script timed out"; from then on every instruction checks,
  // so a script that catches the error cannot go on.
  [[noreturn]] static void raise_timeout(lua_State* L);

  struct Alloc {
    std::size_t used = 0;
    std::size_t limit = 0;
    // Script code runs strictly within the limit; the host's own pushes between script calls
    // get some room above it, so that they never fail where no error can be caught.
    bool strict = false;
    // Bytes counted for the objects the host created for the run in progress.
    std::size_t host = 0;
    // The state, and where a run's script was when the limit first refused it ("chunk:line:").
    lua_State* main = nullptr;
    char refused_at[160] = {};
  };

 private:
  LuaVm() = default;
  std::expected<void, std::string> setup();
  // The read-only view of the shared globals, built once before the first run.
  std::expected<void, std::string> seal();
  static void on_count(lua_State* L, lua_Debug* ar);

  lua_State* L_ = nullptr;
  Alloc alloc_;
  std::recursive_mutex mutex_;
  bool sealed_ = false;
  bool in_run_ = false;
  std::optional<utils::world_ptr::WorldPtr> world_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string run_source_ = "script";
};

// Text of the error value on top of the stack (popped): a string as it is, anything else as
// "(error object is a <type> value)".
std::string pop_error_text(lua_State* L);

}  // namespace lua
