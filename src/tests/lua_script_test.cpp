// The script state: world scripts, evaluation, the sandbox, the binding of the session and log
// functions, and record conversions between Lua values and the API's records.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <sstream>

#include "platform/records/definitions.hpp"
#include "api/modules/log.hpp"
#include "frontends/lua/backend.hpp"
#include "frontends/lua/convert.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "platform/error/error.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

using namespace api;
using namespace records;
using namespace lua;
using namespace std::chrono_literals;

namespace {

// An application with the clock, the error reporter and a script state.
struct ScriptFixture {
  framework::App app;
  std::shared_ptr<LuaVm> vm;
  explicit ScriptFixture(std::size_t memory = kDefaultMemoryLimit) {
    app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
    app.init_state(vastrel_sim::AppState::Login);
    app.init_state(vastrel_sim::MapState::NotLoaded);
    app.add_plugin(vastrel_sim::time::time_plugin(10ms));
    app.world().insert_resource(vastrel_sim::error::ErrorReporter{});
    auto created = create_script_state(memory);
    if (!created) ADD_FAILURE() << created.error();
    vm = *created;
    app.world().insert_resource(LuaResource{vm});
    app.update();
  }
  framework::World& world() { return app.world(); }
  // The JSON text of the result, or "error: " and the failure.
  std::string eval(const std::string& code, std::optional<Json> args = std::nullopt,
                   std::chrono::milliseconds timeout = kEvalTimeout) {
    auto r = eval_script(*vm, world(), EvalParams{code, std::move(args)}, timeout);
    return r ? tb::write_json(*r) : "error: " + r.error();
  }
  std::string run(const std::string& text, std::chrono::milliseconds timeout = kScriptTimeout) {
    auto r = run_script_text(*vm, world(), text, "test.lua", timeout);
    return r ? "ok" : r.error();
  }
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Runs the test in a scratch working directory (require looks below it).
struct ScratchDir {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  ScratchDir() {
    dir = std::filesystem::temp_directory_path() /
          ("lua_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
  }
};

}  // namespace

TEST(LuaEval, FormsAndResults) {
  ScriptFixture f;
  struct Case {
    const char* code;
    const char* result;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1+2", "3"},
           {"return 5", "5"},
           {"local a = 2; return a * 3", "6"},
           {"x = 1", "null"},
           {"return nil", "null"},
           {"return 0.5", "0.5"},
           {"return 3.0", "3"},
           {"return 1e10", "10000000000.0"},
           {"return 1/0", "null"},
           {"return 'hi'", "\"hi\""},
           {"return 'a\\xff'", "[97,255]"},
           {"return {1, 2, 3}", "[1,2,3]"},
           {"return {a = 1}", "{\"a\":1}"},
           {"return {}", "{}"},
           {"return true, 2", "true"},
           {"return ARGS", "null"},
           {"return function() end", "error: cannot serialize <function>"},
           {"return coroutine.create(print)", "error: cannot serialize <thread>"},
           {"local t = {} t.self = t return t", "error: recursive table detected"},
           {"error('boom')", "error: eval:1: boom"},
           {"error({})", "error: (error object is a table value)"},
           {"return +", "error: eval:1: unexpected symbol near '+'"},
       }) {
    EXPECT_EQ(f.eval(c.code), c.result) << c.code;
  }
  EXPECT_EQ(f.eval("return ARGS.a", Json::parse(R"({"a": 1})")), "1");
  EXPECT_EQ(f.eval("return #ARGS, ARGS[2], getmetatable(ARGS)", Json::parse("[1, 2, 3]")), "3");
  EXPECT_EQ(f.eval("return getmetatable(ARGS)", Json::parse("[1]")), "false");
  EXPECT_EQ(f.eval("return {ARGS.a[1], type(ARGS.a[2]), ARGS.a[2].b == nil, ARGS.c}",
                   Json::parse(R"({"a": [1, {"b": null}], "c": "d"})")),
            R"([1,"table",true,"d"])");
  EXPECT_EQ(f.eval("return ARGS", Json()), "null");
  // Globals of one run are gone in the next; the shared tables below them refuse changes.
  EXPECT_EQ(f.eval("y = 5 return y"), "5");
  EXPECT_EQ(f.eval("return y"), "null");
  EXPECT_TRUE(contains(f.eval("sim.map.keep = 7"), "attempt to modify a read-only table"));
  EXPECT_EQ(f.eval("return sim.map.keep"), "null");
  EXPECT_EQ(f.eval("ARGS = 3 return ARGS"), "3");
  EXPECT_EQ(f.eval("return ARGS"), "null");
}

TEST(LuaWorldScript, RunsReportsAndKeepsEarlierEffects) {
  ScratchDir scratch;
  ScriptFixture f;
  auto& w = f.world();
  const auto reported = [&] {
    auto e = w.resource<vastrel_sim::error::ErrorReporter>().get();
    w.resource<vastrel_sim::error::ErrorReporter>().clear();
    return e;
  };
  init_map_system(w);  // no ScriptPath: nothing runs, nothing is reported
  EXPECT_FALSE(reported());

  w.insert_resource(ScriptPath{"missing.lua"});
  init_map_system(w);
  auto e = reported();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Script Error");
  EXPECT_TRUE(e->message.starts_with("Failed to execute script:\n\nError:\n")) << e->message;
  EXPECT_TRUE(e->message.ends_with("No such file or directory")) << e->message;

  scratch.write("world.lua", "local before = 1\nlocal x = nil\nx.field = 2\n");
  w.insert_resource(ScriptPath{"world.lua"});
  init_map_system(w);
  e = reported();
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e->message, "world.lua:3: attempt to index a nil value")) << e->message;

  // An API call's failure names the script file and line too.
  scratch.write("world.lua", "local ok = 1\nsim.session.run({speed = 'fast'})\n");
  init_map_system(w);
  e = reported();
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e->message, "world.lua:2: deserialize error: data did not match"))
      << e->message;

  scratch.write("world.lua", "ran = (ran or 0) + 1\nassert(ran == 1)\n");
  init_map_system(w);
  init_map_system(w);
  EXPECT_FALSE(reported());

  scratch.write("world.lua", "local = 1\n");
  init_map_system(w);
  e = reported();
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e->message, "world.lua:1: <name> expected near '='")) << e->message;

  // Running the plug-in's system on entering the loaded map.
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.init_state(vastrel_sim::MapState::NotLoaded);
  app.add_plugin(lua_plugin(std::string("world.lua")));
  app.world().insert_resource(vastrel_sim::error::ErrorReporter{});
  scratch.write("world.lua", "error('entered')\n");
  app.update();
  EXPECT_FALSE(app.world().resource<vastrel_sim::error::ErrorReporter>().get());
  app.world().resource<framework::NextState<vastrel_sim::MapState>>().set(
      vastrel_sim::MapState::Loaded);
  app.update();
  auto entered = app.world().resource<vastrel_sim::error::ErrorReporter>().get();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(contains(entered->message, "entered")) << entered->message;
  EXPECT_EQ(app.world().resource<ScriptPath>().path, "world.lua");
}

TEST(LuaSandbox, EscapeAttemptsEndInScriptErrors) {
  ScratchDir scratch;
  scratch.write("binmod.lua", std::string("\x1bLua\x54\x00", 6));
  scratch.write("escape.lua", "return 1");
  ScriptFixture f(std::size_t{32} << 20);
  struct Case {
    const char* code;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"io.open('x')", "global 'io'"},
           {"debug.getinfo(1)", "global 'debug'"},
           {"dofile('escape.lua')", "global 'dofile'"},
           {"loadfile('escape.lua')", "global 'loadfile'"},
           {"string.dump(print)", "field 'dump'"},
           {"os.execute('true')", "field 'execute'"},
           {"os.getenv('HOME')", "field 'getenv'"},
           {"package.loadlib('x', 'y')", "field 'loadlib'"},
           {"package.searchers[1]()", "field 'searchers'"},
           {"assert(load('\\27Lua'))", "attempt to load a binary chunk"},
           {"assert(load('\\27Lua', 'x', 'b'))", "attempt to load a binary chunk"},
           {"require('binmod')", "attempt to load a binary chunk"},
           {"string.rep = nil", "attempt to modify a read-only table"},
           {"table.x = 1", "attempt to modify a read-only table"},
           {"rawset(string, 'x', 1)", "attempt to modify a read-only table"},
           {"sim.x = 1", "attempt to modify a read-only table"},
           {"rawset(sim, 'x', 1)", "attempt to modify a read-only table"},
           {"_G.x = 1", "attempt to modify a read-only table"},
           {"load('return _G')().y = 1", "attempt to modify a read-only table"},
           {"load('return string')().rep = nil", "attempt to modify a read-only table"},
           {"local _, t = pairs(string) rawset(t, 'rep', nil)",
            "attempt to modify a read-only table"},
           {"setmetatable(string, {})", "cannot change a protected metatable"},
           {"getmetatable('').__index.rep = nil", "attempt to index a boolean value"},
           {"collectgarbage('stop')", "not allowed"},
           {"while true do end", "script timed out"},
           {"while true do pcall(function() while true do end end) end", "script timed out"},
           {"coroutine.wrap(function() while true do end end)()", "script timed out"},
           {"return string.rep('x', 1 << 30)", "not enough memory"},
           {"local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1e5) .. i end", "not enough memory"},
           {"sim.script.eval({code = '1'})", "nested evaluation is not supported"},
           {"require('../../etc/passwd')", "not found"},
           {"local function f() string.gsub('x', 'x', f) end f()", "stack overflow"},
           {"local function f() return f() + 1 end return f()", "error"},
           // Every way a script spends time ends at the deadline.
           {"local _, e = xpcall(function() while true do end end, function() while true do end "
            "end) error(e)",
            "script timed out"},
           {"while true do xpcall(error, function() while true do end end) end",
            "script timed out"},
           {"return string.rep('a', 200):find('.-.-.-.-b')", "script timed out"},
           {"return string.rep('a', 400):match('.-.-.-.-.-b')", "script timed out"},
           {"return (string.rep('a', 300):gsub('.-.-.-.-b', ''))", "script timed out"},
           {"for x in string.rep('a', 300):gmatch('.-.-.-.-b') do end", "script timed out"},
           {"setmetatable({}, {__gc = function() while true do end end})",
            "__gc metamethods are not supported"},
           // The sim tables are read-only all the way down.
           {"sim.session.exit = function() end", "attempt to modify a read-only table"},
           {"rawset(sim.map, 'gps_to_enu', print)", "attempt to modify a read-only table"},
           {"sim.map.x = 1", "attempt to modify a read-only table"},
           {"for k, v in pairs(sim) do if type(v) == 'table' then v.x = 1 end end",
            "attempt to modify a read-only table"},
       }) {
    // Endless loops get a short deadline; everything else a long one, so that only the
    // deadline cases depend on it.
    const bool endless = contains(c.error, "timed out");
    const std::string r = f.eval(c.code, std::nullopt, endless ? 300ms : 60'000ms);
    EXPECT_TRUE(r.starts_with("error: ") && contains(r, c.error)) << c.code << " -> " << r;
    // The state stays usable.
    ASSERT_EQ(f.eval("1"), "1") << "after " << c.code;
  }
  // Binary text given as the script itself.
  EXPECT_TRUE(contains(f.eval("\x1bLua"), "binary chunk"));
  EXPECT_TRUE(contains(f.run("\x1bLua"), "binary chunk"));
  // One run cannot replace what later runs see.
  EXPECT_TRUE(f.eval("sim.session.exit = function() end").starts_with("error: "));
  EXPECT_EQ(f.eval("return type(sim.session.exit) == 'function' and sim.map == sim.map"), "true");
  // Patterns keep their meaning under the step budget.
  for (const auto& [call, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"('hello world'):find('o w')", "5,7"},
           {"('key = val'):match('(%w+)%s*=%s*(%w+)')", "key,val"},
           {"('abc'):gsub('%w', '%0%0')", "aabbcc,3"},
           {"('x(y)z'):match('%b()')", "(y)"},
           {"('THE (quick) fox'):find('%f[%a]%a+', 5)", "6,10"},
           {"('a,b,,c'):gsub(',', ';', 2)", "a;b;,c,2"},
           {"('a.b'):find('.', 1, true)", "2,2"},
           {"('aaa'):match('^(a-)a$')", "aa"},
           {"('  x  '):match('^%s*(.-)%s*$')", "x"},
           {"('[x]'):find('[]]')", "3,3"},
           {"('x=1'):gsub('(%w)=(%w)', '%2=%1')", "1=x,1"},
           {"('abc'):find('b()')", "2,2,3"},
           {"('hello'):gsub('l', {l = 'L'})", "heLLo,2"},
           {"('abc'):gsub('%w', function(c) return c:upper() end)", "ABC,3"},
           {"('aaa'):find('a', -2)", "2,2"},
           {"('hello'):find('xyz')", ""},
           {"('abab'):gsub('^ab', '')", "ab,1"},
       }) {
    EXPECT_EQ(f.eval(std::string("return table.concat({") + call + "}, ',')"),
              std::string("\"") + expected + "\"")
        << call;
  }
  EXPECT_EQ(f.eval("local t = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do "
                   "t[#t + 1] = k .. v end return table.concat(t, ' ')"),
            R"("a1 b2")");
  EXPECT_TRUE(contains(f.eval("return ('x'):find('%')"), "malformed pattern"));
  EXPECT_TRUE(contains(f.eval("return ('x'):find('[a')"), "missing ']'"));
  // A script function kept past its run cannot reach the world.
  lua_State* L = f.vm->state();
  lua_getglobal(L, "sim");
  lua_getfield(L, -1, "session");
  lua_getfield(L, -1, "state");
  EXPECT_NE(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(pop_error_text(L), "no world access outside a script run");
  lua_pop(L, 2);
  EXPECT_GT(f.vm->memory_used(), 0u);
}

TEST(LuaRequire, ModulesBelowTheWorkingDirectoryAndTheSimFallback) {
  ScratchDir scratch;
  ScriptFixture f;
  EXPECT_EQ(f.eval("return require('sim') == sim"), "true");
  EXPECT_EQ(f.eval("return require('sim').session ~= nil"), "true");
  scratch.write("lib/util.lua", "local name = ... return {name = name, g = helper_global}");
  EXPECT_EQ(f.eval("return require('lib.util').name"), "\"lib.util\"");
  scratch.write("pkg/init.lua", "return 'init'");
  EXPECT_EQ(f.eval("return require('pkg')"), "\"init\"");
  const std::string missing = f.eval("require('nope')");
  EXPECT_TRUE(contains(missing, "module 'nope' not found")) << missing;
  EXPECT_TRUE(contains(missing, "no file './nope.lua'")) << missing;
  EXPECT_TRUE(contains(f.eval("require()"), "bad argument #1")) << f.eval("require()");
  EXPECT_TRUE(contains(f.eval("require(5)"), "module '5' not found"));
  EXPECT_EQ(f.eval("return package.path"), "\"./?.lua;./?/init.lua\"");
  scratch.write("sim.lua", "return 5");
  EXPECT_EQ(f.eval("return require('sim')"), "5");
  ScriptFixture fresh;
  scratch.write("sim.lua", "return = 5");
  EXPECT_EQ(fresh.eval("return require('sim') == sim"), "true");
}

TEST(LuaSim, TablesSessionAndLogFunctions) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v|");
  auto logger = std::make_shared<spdlog::logger>(std::string(api::modules::log::kTarget), sink);
  logger->set_level(spdlog::level::info);
  spdlog::drop(std::string(api::modules::log::kTarget));  // made by an earlier script's line
  spdlog::register_logger(logger);
  ScriptFixture f;
  using vastrel_sim::time::PhysicsTime;
  using vastrel_sim::time::PhysicsTimeMode;
  EXPECT_EQ(f.eval("local n = {} for k, v in pairs(sim) do n[#n + 1] = k .. ':' .. type(v) end "
                   "table.sort(n) return n"),
            R"(["log:table","map:table","object:table","script:table","session:table"])");
  EXPECT_EQ(f.eval("local n = {} for k in pairs(sim.session) do n[#n + 1] = k end "
                   "table.sort(n) return n"),
            R"(["exit","pause","restart","run","state","step"])");
  const auto mode = [&] { return f.world().resource<PhysicsTime>().context().mode; };
  EXPECT_EQ(f.eval("return sim.session.run()"), "null");
  EXPECT_EQ(mode(), PhysicsTimeMode::running(1));
  EXPECT_EQ(f.eval("return select('#', sim.session.run({speed = 2, other = 1}))"), "1");
  EXPECT_EQ(mode(), PhysicsTimeMode::running(2));
  for (const char* bad : {"{}", "2", "{speed = 'fast'}", "{2}"}) {
    EXPECT_EQ(f.eval(std::string("sim.session.run(") + bad + ")"),
              "error: deserialize error: data did not match any variant of untagged enum RunParams")
        << bad;
  }
  EXPECT_EQ(f.eval("sim.session.run({speed = -1})"), "error: invalid speed: -1");
  EXPECT_EQ(mode(), PhysicsTimeMode::running(2));
  EXPECT_EQ(f.eval("return sim.session.pause()"), "null");
  EXPECT_EQ(mode(), PhysicsTimeMode::paused());
  EXPECT_EQ(f.eval("sim.session.step(1)"),
            "error: deserialize error: invalid type: integer `1`, expected unit");
  EXPECT_EQ(f.eval("return sim.session.step()"), "null");
  EXPECT_EQ(mode(), PhysicsTimeMode::one_tick());
  EXPECT_EQ(f.eval("local s = sim.session.state() return {s.time_us, s.speed, s.fps}"), "[0,0,0]");
  EXPECT_EQ(f.eval("sim.session.exit({code = 300})"),
            "error: deserialize error: data did not match any variant of untagged enum "
            "ExitParams: code must be a whole number from 0 to 255");
  EXPECT_EQ(f.eval("sim.session.exit({code = 3.0})"), "null");
  EXPECT_EQ(f.app.exit_requested(), 3);
  EXPECT_EQ(
      f.eval("local ok, e = pcall(sim.session.run, {}) return {ok, e}"),
      R"([false,"deserialize error: data did not match any variant of untagged enum RunParams"])");
  EXPECT_EQ(f.eval("return select('#', sim.log.info('hello', 'ignored'))"), "0");
  f.eval(
      "sim.log.info() sim.log.info(42) sim.log.warn(false) sim.log.info('a\\xff') "
      "sim.log.info({k = 'v'}) sim.log.debug('hidden') sim.log.info_once('first') "
      "sim.log.info_once('second')");
  EXPECT_EQ(out.str(),
            "info|hello|\ninfo|nil|\ninfo|42|\nwarning|false|\ninfo|\"a\\xff\"|\n"
            "info|{\n  k = \"v\",\n}|\ninfo|first|\n");
  spdlog::drop(std::string(api::modules::log::kTarget));
  EXPECT_TRUE(contains(f.eval("sim.map.x = 1 return sim.map.x"), "read-only"));
  EXPECT_EQ(f.eval("return #sim.log"), "0");
}

TEST(LuaConversions, RecordsBothWays) {
  ScriptFixture f;
  lua_State* L = f.vm->state();
  const auto read = [&](const char* code) {
    EXPECT_EQ(luaL_dostring(L, code), LUA_OK) << code;
    ScriptValue v = read_value(L, -1);
    lua_pop(L, 1);
    return v;
  };
  EXPECT_EQ(from_script_value<EnuVec3>(read("return {x = 1, y = 2.5, colour = {1, 2}}")),
            (EnuVec3{1, 2.5f, 0}));
  EXPECT_EQ(from_script_value<EnuVec3>(read("return {1, 2, 3}")).error(),
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(from_script_value<EnuVec3>(read("return {x = print}")).error(),
            "unsupported value type `function`");
  EXPECT_EQ(from_script_value<EnuVec3>(read("local t = {} t.t = t return t")).error(),
            "recursive table detected");
  EXPECT_EQ(from_script_value<EnuVec3>(read("return print")).error(),
            "invalid type: function, expected table");
  EXPECT_EQ(from_script_value<RobotDefinition>(read("return {robot_id = 2^32}")).error(),
            "invalid type: floating point `4294967296.0`, expected u32");
  EXPECT_EQ(from_script_value<RobotDefinition>(read("return {robot_id = 3.0}")).value().robot_id,
            3u);
  EXPECT_EQ(from_script_value<ObjectId>(read("return '+12v+3'")), (ObjectId{12, 3}));
  EXPECT_EQ(from_script_value<ObjectId>(read("return 12")).error(),
            "invalid type: integer `12`, expected a string");

  ASSERT_TRUE(push_value(L, to_script_value(EnuVec3{0.1f, 2, 3})));
  lua_setglobal(L, "v");
  EXPECT_EQ(luaL_dostring(L,
                          "return v.x == 0.10000000149011612 and v.y == 2 and "
                          "getmetatable(v) == nil"),
            LUA_OK);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  ASSERT_TRUE(push_value(L, to_script_value(std::vector<ObjectId>{{1, 2}, {3, 4}})));
  lua_setglobal(L, "ids");
  EXPECT_EQ(luaL_dostring(L, "return ids[2] == '3v4' and #ids == 2 and getmetatable(ids) == false"),
            LUA_OK);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  // A list read back stays a list for the JSON form.
  EXPECT_EQ(tb::write_json(to_json_data(read("return ids")).value()), R"(["1v2","3v4"])");
  const std::string rendered = render_value(read("return {a = 1, [2] = 'x', n = {true}}"));
  EXPECT_TRUE(rendered.starts_with("{\n  ") && rendered.ends_with("\n}")) << rendered;
  for (const char* part : {"  a = 1,\n", "  [2] = \"x\",\n", "  n = {\n    [1] = true,\n  },\n"}) {
    EXPECT_TRUE(contains(rendered, part)) << rendered;
  }
  EXPECT_EQ(render_value(read("return nil")), "nil");
  EXPECT_EQ(render_value(read("return 'q\"'")), R"("q\"")");
}

TEST(LuaConversions, BoundedLinearAndLossless) {
  ScriptFixture f;
  // Large results convert in one pass; sizes past the cap fail with a message.
  EXPECT_EQ(f.eval("local t = {} for i = 1, 200000 do t[i] = i end return #t"), "200000");
  EXPECT_EQ(f.eval("local t = {} for i = 1, 200000 do t[i] = i end return t").size(), 1288896u);
  const std::string many = f.eval("local t = {} for i = 1, 200000 do t['k' .. i] = i end return t");
  EXPECT_TRUE(many.starts_with("{\"")) << many.substr(0, 40);
  EXPECT_TRUE(contains(f.eval("local t = {} for i = 1, 2000000 do t[i] = i end return t"),
                       "value too large"));
  EXPECT_TRUE(contains(f.eval("return string.rep('x', 40 << 20)"), "value too large"));
  // Branches sharing one table: bounded, not expanded without end.
  EXPECT_TRUE(contains(f.eval("local t = {} for i = 1, 40 do t = {t, t} end return t"),
                       "value too large"));
  EXPECT_EQ(f.eval("local s = {1} return {s, s}"), "[[1],[1]]");
  // Deep but acyclic: the depth limit is named, not a cycle.
  const std::string deep = f.eval("local t = {} for i = 1, 250 do t = {t} end return t");
  EXPECT_TRUE(contains(deep, "depth limit of 200")) << deep;
  EXPECT_TRUE(contains(f.eval("local t = {} t[1] = t return t"), "recursive table detected"));
  // A list with named keys keeps them, written as a map.
  EXPECT_EQ(f.eval("return {1, 2, x = 3}"), R"({"1":1,"2":2,"x":3})");
  EXPECT_EQ(f.eval("return {1, 2, 3}"), "[1,2,3]");
  // Arguments come in bounded too.
  EXPECT_EQ(f.eval("return #ARGS", Json::parse(std::string(100, '[') + std::string(100, ']'))),
            "1");
}

namespace {

modules::OpResult<ObjectId> echo_live(framework::World& w, ObjectId id, EnuVec3 v) {
  if (!w.alive(id)) return std::unexpected(std::string("entity not found"));
  if (v.x < 0) return std::unexpected(std::string("negative"));
  return id;
}
modules::OpResult<EnuVec3> where(framework::World&, ObjectId id) {
  return EnuVec3{static_cast<float>(id.index), 0.1f, 0};
}
modules::OpResult<modules::Pending<ImageFrame>> image(framework::World&, ObjectId, std::monostate) {
  return modules::Pending<ImageFrame>{};
}

}  // namespace

TEST(LuaBackendCalls, ObjectFunctionsReadTheIdFirstAndAsyncAlwaysFails) {
  ScriptFixture f;
  lua_State* L = f.vm->state();
  lua_getglobal(L, "sim");
  lua_getfield(L, -1, "object");
  LuaBackend backend(*f.vm, -1);
  ASSERT_TRUE(backend.register_object_function("echo", &echo_live));
  ASSERT_TRUE(backend.register_watched_object_value("where", &where));
  ASSERT_TRUE(backend.register_async_object_function("image", &image));
  lua_pop(L, 2);
  const framework::Entity e = f.world().spawn();
  const std::string id = serialize_object_id(e);
  struct Case {
    std::string code;
    std::string result;
  };
  for (const Case& c : std::vector<Case>{
           {"return sim.object.echo('" + id + "', {x = 1})", "\"" + id + "\""},
           {"return sim.object.echo('" + id + "', {x = -1})", "error: negative"},
           {"return sim.object.echo('12v0', {x = 1})",
            "error: deserialize error: invalid value: string \"12v0\", expected Entity"},
           {"return sim.object.echo(nil, {x = 1})",
            "error: deserialize error: invalid type: unit value, expected a string"},
           {"return sim.object.echo('" + id + "', 5)",
            "error: deserialize error: invalid type: integer, expected table"},
           {"return sim.object.echo('999v1', {})", "error: entity not found"},
           {"local p = sim.object.where('7v1') return {p.x, p.y}", "[7,0.10000000149011612]"},
           {"return sim.object.where('7v1', 1)",
            "error: deserialize error: invalid type: integer `1`, expected unit"},
           {"return sim.object.image('" + id + "')",
            "error: async functions not supported in this backend"},
           {"return sim.object.image('x')",
            "error: deserialize error: invalid value: string \"x\", expected Entity"},
       }) {
    EXPECT_EQ(f.eval(c.code), c.result) << c.code;
  }
}

namespace {

api::modules::OpResult<std::monostate> throws_bad_alloc(framework::World&, std::monostate) {
  throw std::bad_alloc();
}

// The lines a script writes through sim.log, captured as "level|text".
struct ScriptLogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  ScriptLogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l|%v");
    logger = std::make_shared<spdlog::logger>(std::string(api::modules::log::kTarget), sink);
    logger->set_level(spdlog::level::info);
    spdlog::drop(std::string(api::modules::log::kTarget));
    spdlog::register_logger(logger);
  }
  ~ScriptLogCapture() { spdlog::drop(std::string(api::modules::log::kTarget)); }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
    return n;
  }
  // The lines reported dropped for `source`.
  std::size_t dropped(const std::string& source) const {
    std::size_t n = 0;
    std::istringstream lines(out.str());
    const std::string head = "warning|" + source + ": ";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(head) && contains(line, "log lines dropped in the last second")) {
        n += std::stoul(line.substr(head.size()));
      }
    }
    return n;
  }
};

}  // namespace

TEST(LuaBudgets, RoadsCountAsHostObjectsAndHostExceptionsAreScriptErrors) {
  // 8 MiB hold about a hundred host objects: roads spend that budget like any spawn.
  ScriptFixture f(std::size_t{8} << 20);
  const std::string spent = f.eval(
      "for i = 1, 1e6 do "
      "  local ok, err = pcall(sim.map.spawn_road, {src = {x = i, y = 0}, dst = {x = i, y = 5}}) "
      "  if not ok and err:find('script object budget exceeded', 1, true) then return i end "
      "end return 0");
  ASSERT_NE(spent, "0");
  EXPECT_LT(std::stoi(spent), 200) << spent;
  // The budget is the run's: the next run starts again.
  EXPECT_EQ(f.eval("local ok, err = pcall(sim.map.spawn_road, {src = {x = 0, y = 0}, "
                   "dst = {x = 1, y = 0}}) return err:find('budget', 1, true) == nil"),
            "true");

  // A host function that cannot get memory fails the call, as a script error, and the state
  // goes on.
  lua_State* L = f.vm->state();
  lua_getglobal(L, "sim");
  lua_getfield(L, -1, "map");
  LuaBackend backend(*f.vm, -1);
  ASSERT_TRUE(backend.register_function("grow", &throws_bad_alloc));
  lua_pop(L, 2);
  EXPECT_EQ(f.eval("sim.map.grow()"), "error: not enough memory");
  EXPECT_EQ(f.eval("local ok, err = pcall(sim.map.grow) return {ok, err}"),
            R"([false,"not enough memory"])");
  EXPECT_EQ(f.eval("1 + 1"), "2");
}

TEST(LuaBudgets, AWorldScriptCannotRestartTheWorldItLoads) {
  ScratchDir scratch;
  ScriptFixture f;
  auto& w = f.world();
  scratch.write("world.lua",
                "runs = (runs or 0) + 1\n"
                "local ok, err = pcall(sim.session.restart)\n"
                "refused = err\n"
                "sim.session.restart()\n");
  w.insert_resource(ScriptPath{"world.lua"});
  init_map_system(w);
  auto e = w.resource<vastrel_sim::error::ErrorReporter>().get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e->message, "world.lua:4: " + std::string(kRestartWhileLoading)))
      << e->message;
  // Nothing was asked of the clock: no restart is pending.
  EXPECT_TRUE(w.resource<framework::NextState<vastrel_sim::AppState>>().unchanged());
  // Outside the world script's run a script restarts as before.
  EXPECT_EQ(f.eval("return sim.session.restart()"), "null");
  EXPECT_FALSE(w.resource<framework::NextState<vastrel_sim::AppState>>().unchanged());
}

TEST(LuaBudgets, EachScriptsLogLinesHaveABudgetAndTheDroppedAreCounted) {
  ScriptLogCapture capture;
  ScriptFixture f;
  auto& budgets = framework::source_log_budgets();
  const framework::SourceLogBudget real = budgets.budget();
  struct Case {
    std::string script;
    framework::SourceLogBudget budget;
    int lines;
  };
  for (const Case& c : std::vector<Case>{
           {"small.lua", {5, std::size_t{1} << 20}, 100},
           {"bytes.lua", {1000, 64}, 100},  // 4 lines of 16 bytes fit
           {"default.lua", real, 5000},
       }) {
    budgets.set_budget(c.budget);
    const std::string marker = c.script + " line ";
    const std::string code = "for i = 1, " + std::to_string(c.lines) + " do sim.log.info('" +
                             marker + "' .. i) end";
    EXPECT_TRUE(run_script_text(*f.vm, f.world(), code, c.script, kScriptTimeout)) << c.script;
    framework::report_dropped_lines(*capture.logger, true);
    const std::size_t written = capture.count(marker);
    // A script file's lines are its run's: the source "script <path>".
    const std::size_t dropped = capture.dropped("script " + c.script);
    EXPECT_GT(written, 0u) << c.script;
    EXPECT_GT(dropped, 0u) << c.script;
    EXPECT_EQ(written + dropped, std::size_t(c.lines)) << c.script;
    if (c.script == "default.lua") {
      // The real budget holds: its first second takes 500 lines, never all 5,000.
      EXPECT_GE(written, real.lines);
      EXPECT_LT(written, 5000u);
    }
    capture.out.str("");
  }
  budgets.set_budget(real);
  EXPECT_EQ(real.lines, 500u);
  EXPECT_EQ(real.bytes, std::size_t{128} << 10);
}
