#include "app/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/lib.hpp"
#include "engine/vastrel/engine_link.hpp"
#include "platform/render/backend/software_limits.hpp"

using namespace vastrel_sim;
using namespace vastrel_sim::cli;

namespace {

Arguments parse_ok(std::vector<std::string> args) {
  auto r = parse_arguments(args);
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->err;
    return {};
  }
  return std::get<Arguments>(r);
}

Exit parse_exit(std::vector<std::string> args) {
  auto r = parse_arguments(args);
  if (auto* e = std::get_if<Exit>(&r)) return *e;
  ADD_FAILURE() << "expected the parser to end the process";
  return {};
}

Exit plan_exit(std::vector<std::string> args) {
  auto r = plan_start(parse_ok(std::move(args)));
  if (auto* e = std::get_if<Exit>(&r)) return *e;
  ADD_FAILURE() << "expected a usage error";
  return {};
}

StartPlan plan_ok(std::vector<std::string> args) {
  auto r = plan_start(parse_ok(std::move(args)));
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << e->err;
    return {};
  }
  return std::get<StartPlan>(r);
}

}  // namespace

TEST(CommandLine, DefaultsWithoutArguments) {
  const Arguments a = parse_ok({});
  EXPECT_FALSE(a.path);
  EXPECT_EQ(a.freq, 64.0);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 9120);
  EXPECT_TRUE(a.load.empty());
  EXPECT_FALSE(a.headless || a.citygen || a.dump_meta || a.no_script || a.demo_track ||
               a.stable_broadphase);
  const StartPlan p = plan_ok({});
  EXPECT_EQ(p.source.kind, SimulatorMode::Kind::None);
  EXPECT_EQ(p.lat, 50.844968);
  EXPECT_EQ(p.lon, 4.363814);
  EXPECT_EQ(p.script, "assets/scripts/world.lua");
}

TEST(CommandLine, EveryOptionIsRead) {
  const Arguments a =
      parse_ok({"hub://proj", "--osm", "b.geojson",    "--citygen", "--headless",
                "-f",         "120.5", "--dump-meta",  "--map",     "m.gltf",
                "--script",   "s.lua", "--demo-track", "--center",  "1,2",
                "-l",         "a.so",  "--load",       "https://x", "--stable-broadphase",
                "--host",     "::1",   "--port",       "0"});
  EXPECT_EQ(a.path, "hub://proj");
  EXPECT_EQ(a.osm, "b.geojson");
  EXPECT_TRUE(a.citygen && a.headless && a.dump_meta && a.demo_track && a.stable_broadphase);
  EXPECT_EQ(a.freq, 120.5);
  EXPECT_EQ(a.map, "m.gltf");
  EXPECT_EQ(a.script, "s.lua");
  EXPECT_EQ(a.center, "1,2");
  EXPECT_EQ(a.load, (std::vector<std::string>{"a.so", "https://x"}));
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 0);
  // One value per occurrence: the project reference after a load value stays positional.
  const Arguments b = parse_ok({"--load", "x.so", "proj"});
  EXPECT_EQ(b.load, (std::vector<std::string>{"x.so"}));
  EXPECT_EQ(b.path, "proj");
}

TEST(CommandLine, BadValuesAndConflictsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{"--script", "a.lua", "--no-script"}, "excludes"},
      {{"--no-script", "--script", "a.lua"}, "excludes"},
      {{"--bogus"}, "--bogus"},
      {{"--freq"}, "freq"},
      {{"--freq", "0"}, "from 0.001 to 1000000"},
      {{"--freq", "-5"}, "--freq"},
      {{"--freq", "nan"}, "from 0.001"},
      {{"--freq", "inf"}, "from 0.001"},
      {{"--freq", "1e7"}, "from 0.001"},
      {{"--freq", "fast"}, "not a number"},
      {{"--port", "70000"}, "--port"},
      {{"--port", "-1"}, "--port"},
      {{"--host", "localhost"}, "IP address"},
  };
  for (const auto& c : cases) {
    const Exit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2) << c.args[0];
    EXPECT_NE(e.err.find("error: "), std::string::npos) << e.err;
    EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Usage: vastrel-sim"), std::string::npos);
    EXPECT_TRUE(e.out.empty());
  }
  EXPECT_EQ(parse_ok({"--freq", "0.001"}).freq, 0.001);
  EXPECT_EQ(parse_ok({"--freq", "1000000"}).freq, 1e6);
}

TEST(CommandLine, WorldSourcesConflictInTheirFixedOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--demo-track", "--map", "m", "--osm", "o"}, "--map cannot be used with --demo-track"},
      {{"--map", "m", "--demo-track"}, "--map cannot be used with --demo-track"},
      {{"--osm", "o", "--citygen"}, "--osm cannot be used with --citygen"},
      {{"--citygen", "--osm", "o"}, "--osm cannot be used with --citygen"},
      {{"--citygen", "--map", "m"}, "--citygen cannot be used with --map"},
      {{"--center", "51.0"}, "invalid center coordinates"},
      {{"--center", ",4.5"}, "invalid center coordinates"},
      {{"--center", "a,b"}, "invalid center coordinates"},
      {{"--center", "nan,4"}, "invalid center coordinates"},
      {{"--center", "1,inf"}, "invalid center coordinates"},
      {{"--center", "1e308,4"},
       "invalid center coordinates: the latitude must be from -90 to 90"},
      {{"--center", "-90.5,4"},
       "invalid center coordinates: the latitude must be from -90 to 90"},
      {{"--center", "1,180.01"},
       "invalid center coordinates: the longitude must be from -180 to 180"},
  };
  for (const auto& c : cases) {
    const Exit e = plan_exit(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find("error: " + c.message + "\n"), std::string::npos) << e.err;
  }
}

TEST(CommandLine, SourcesCentreAndScript) {
  EXPECT_EQ(plan_ok({"--map", "m.gltf"}).source,
            (SimulatorMode{SimulatorMode::Kind::Map, "m.gltf"}));
  EXPECT_EQ(plan_ok({"--osm", "o.json"}).source,
            (SimulatorMode{SimulatorMode::Kind::Osm, "o.json"}));
  EXPECT_EQ(plan_ok({"--citygen"}).source.kind, SimulatorMode::Kind::CityGen);
  EXPECT_EQ(plan_ok({"--demo-track"}).source.kind, SimulatorMode::Kind::DemoTrack);
  const StartPlan spaced = plan_ok({"--center", " 51.0 , 4.5 "});
  EXPECT_EQ(spaced.lat, 51.0);
  EXPECT_EQ(spaced.lon, 4.5);
  EXPECT_EQ(plan_ok({"--center", "51.0,4.5,10"}).lon, 4.5);
  EXPECT_FALSE(plan_ok({"proj"}).script);
  EXPECT_FALSE(plan_ok({"--no-script"}).script);
  EXPECT_EQ(plan_ok({"proj", "--script", "w.lua"}).script, "w.lua");
}

TEST(CommandLine, HelpAndVersion) {
  for (auto flag : {"--help", "-h"}) {
    const Exit e = parse_exit({flag});
    EXPECT_EQ(e.status, 0);
    for (auto text :
         {"Generate map from OSM data", "Procedurally generate a city",
          "Run simulator in headless mode", "Simulator frequency (Hz)", "FREQ=64",
          "Load map from glTF file", "Run world creation script",
          "Don't run default world script (empty world)",
          "Coordinates of the center of the map (lat,lon)", "CENTER=50.844968,4.363814",
          "load plugins from the given file/url", "--stable-broadphase",
          "start api on a specific host", "start api on a specific port", "-l,--load", "-f,--freq"})
      EXPECT_NE(e.out.find(text), std::string::npos) << text;
    EXPECT_EQ(e.out.find("dump-meta"), std::string::npos);
    EXPECT_EQ(e.out.find("demo-track"), std::string::npos);
    // Listed in the order of the options record.
    EXPECT_LT(e.out.find("--osm"), e.out.find("--citygen"));
    EXPECT_LT(e.out.find("--center"), e.out.find("--load"));
    EXPECT_LT(e.out.find("--host"), e.out.find("--port"));
  }
  for (auto flag : {"--version", "-V"}) {
    const Exit e = parse_exit({flag});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "vastrel-sim 0.11.5\n");
  }
}

TEST(CommandLine, PluginSourcesKeepOrderAndScheme) {
  engine_link::PluginRegistry r;
  for (auto s : {"https://x/plugin", "C:\\plugins\\nodes.dll", "WSS://upper", "ws://a", "wss://b",
                 "http://c", "httpx://d"})
    r.add(s);
  const std::vector<bool> remote = {true, false, false, true, true, true, false};
  ASSERT_EQ(r.sources().size(), remote.size());
  for (std::size_t i = 0; i < remote.size(); ++i) EXPECT_EQ(r.sources()[i].remote, remote[i]) << i;
  EXPECT_EQ(r.sources()[1].location, "C:\\plugins\\nodes.dll");
}

// A window's frames are drawn by Mesa's rasteriser threads: a windowed run takes one per core,
// a headless one the camera default, and a count the user set is never replaced.
TEST(SoftwareRenderer, WindowedRunsTakeARasteriserThreadPerCore) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto camera_default = unsigned(render::backend::kDefaultRasterThreads);
  struct Case {
    bool headless;
    const char* user;
    std::string expected;
  };
  const Case cases[] = {
      {false, nullptr, std::to_string(std::min(cores, kWindowRasterThreads))},
      {true, nullptr, std::to_string(std::min(cores, camera_default))},
      {false, "3", "3"},
      {true, "5", "5"},
  };
  const char* before = std::getenv("LP_NUM_THREADS");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    if (c.user)
      setenv("LP_NUM_THREADS", c.user, 1);
    else
      unsetenv("LP_NUM_THREADS");
    bound_software_renderer(c.headless);
    const char* threads = std::getenv("LP_NUM_THREADS");
    EXPECT_EQ(threads ? std::string(threads) : "", c.expected)
        << "headless " << c.headless << ", user " << (c.user ? c.user : "none");
  }
  if (saved)
    setenv("LP_NUM_THREADS", saved->c_str(), 1);
  else
    unsetenv("LP_NUM_THREADS");
}

TEST(RegistryDump, ReindentKeepsOrderAndRefusesTrailingText) {
  const auto out = engine_link::reindent_json(R"({"b":1,"a":[],"c":{},"d":[1,{"x":"y"}]}  )");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"x\": "
            "\"y\"\n    }\n  ]\n}");
  EXPECT_FALSE(engine_link::reindent_json(R"({"a":1} x)"));
  EXPECT_FALSE(engine_link::reindent_json(""));
}

TEST(RegistryDump, FailedWriteLeavesTheOldFile) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vsr-dump-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto file = (dir / "graph-meta.json").string();
  ASSERT_TRUE(engine_link::write_file_atomically(file, "old"));
  ASSERT_TRUE(engine_link::write_file_atomically(file, "new"));
  std::ifstream(file) >> std::noskipws;
  std::stringstream ss;
  ss << std::ifstream(file).rdbuf();
  EXPECT_EQ(ss.str(), "new");
  const auto bad = engine_link::write_file_atomically((dir / "missing" / "f.json").string(), "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("cannot create"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary left";
  std::filesystem::remove_all(dir);
}

// --- the program itself

namespace {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string read_all(const std::filesystem::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

// With `stop_when`, the program gets SIGTERM once its output shows that text (at most 20 s on).
ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::optional<std::string> stop_when = std::nullopt) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vastrel-sim";
  if (!std::filesystem::exists(exe)) {
    ADD_FAILURE() << "program not built: " << exe;
    return {};
  }
  const auto out = cwd / "stdout.txt", err = cwd / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    // No display: windowed runs must fail cleanly, whatever the test machine has.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(121);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(122);
  }
  int status = 0;
  if (stop_when) {
    for (int i = 0; i < 1000; ++i) {
      if ((read_all(out) + read_all(err)).find(*stop_when) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
  }
  waitpid(pid, &status, 0);
  ProgramRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_all(out);
  r.err = read_all(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vsr-sim-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(Program, HelpExitsZero) {
  const ProgramRun r = run_program({"--help"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Run simulator in headless mode"), std::string::npos);
  // The positional project reference says what it takes.
  EXPECT_NE(r.out.find("hub project address, or a local project's main graph"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// A project that cannot be opened is reported with its path, "Error:" said once; the run is
// stopped once the report is out.
TEST_F(Program, ProjectLoadErrorsNameThePath) {
  std::ofstream(dir_ / "main.json")
      << R"({"vastrelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"t","type":"flow/task",)"
         R"("position":[0,0],"inputs":[{"id":"f","label":"flow","valueType":"flow"},)"
         R"({"id":"a","label":"Abort","valueType":"flow"},)"
         R"({"id":"k","label":"task","valueType":"task","value":"helper"}],"outputs":[]}}]})";
  struct Case {
    std::string reference, expected;
  };
  for (const Case& c : {Case{"/nonexistent/project", "a `.json` graph file"},
                        Case{"/nonexistent/project", "/nonexistent/project"},
                        Case{(dir_ / "absent.json").string(), (dir_ / "absent.json").string()},
                        Case{(dir_ / "main.json").string(), (dir_ / "helper.json").string()}}) {
    SCOPED_TRACE(c.reference);
    const ProgramRun r =
        run_program({"--headless", "--port", "0", c.reference}, dir_, "Failed to fetch graphs");
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Failed to fetch graphs"), std::string::npos) << all;
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
    EXPECT_EQ(all.find("Error: Error:"), std::string::npos) << all;
  }
}

// A world graph that cannot be built names its file, "Error:" said once.
TEST_F(Program, WorldGraphBuildErrorsNameTheGraphFile) {
  const auto main = dir_ / "main.json";
  std::ofstream(main) << R"({"vastrelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"start",)"
                         R"("type":"event/on_strat","position":[0,0],"inputs":[],)"
                         R"("outputs":[{"id":"o","label":"flow","valueType":"flow"}]}}]})";
  const ProgramRun r = run_program({"--headless", "--port", "0", main.string()}, dir_,
                                   "the world could not be loaded");
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("Failed to build world graph from " + main.string() +
                     ": Error: unknown node type: event/on_strat"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Error: Error:"), std::string::npos) << all;
}

TEST_F(Program, ConflictExitsTwoBeforeAnythingStarts) {
  const ProgramRun r = run_program({"--headless", "--citygen", "--osm", "x.geojson"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: --osm cannot be used with --citygen"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << "no logger may run before the checks: " << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "graph-meta.json"));
}

#ifdef TEST_PLUGIN_GOOD
// Plug-ins given with --load reach every registry of the dump; a source that fails is
// logged and skipped.
TEST_F(Program, DumpMetaLoadsThePluginsGivenWithLoad) {
  const ProgramRun r =
      run_program({"--dump-meta", "--load", TEST_PLUGIN_GOOD, "-l", "ws://127.0.0.1:9/"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::string text = read_all(dir_ / "graph-meta.json");
  EXPECT_NE(text.find("\"test_plugin/answer\""), std::string::npos);
  EXPECT_NE((r.out + r.err).find("failed to load remote plugin from: ws://127.0.0.1:9/"),
            std::string::npos)
      << r.out << r.err;
}
#endif

TEST_F(Program, DumpMetaWritesTheRegistryDescription) {
  // World-source conflicts and a malformed centre are ignored by the dump.
  const ProgramRun r =
      run_program({"--dump-meta", "--map", "m", "--osm", "o", "--center", "x"}, dir_);
  if (!engine_link::engine_available()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not available yet"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "graph-meta.json"));
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_all(dir_ / "graph-meta.json");
  const auto raw = engine_link::registry_description(engine_link::PluginRegistry{});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(text, nlohmann::ordered_json::parse(*raw).dump(2));
  for (auto key : {"\"colors\"", "\"types\"", "\"categories\"", "\"nodes\""})
    EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST_F(Program, HeadlessRunStepsUntilSigtermAndWindowedNeedsADisplay) {
  // Without a world script the world loads at once; the API's line shows the loop is up.
  const ProgramRun r = run_program({"--headless", "--no-script", "-f", "200", "--port", "0"},
                                   dir_, std::string("is listening on"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("stopping on signal"), std::string::npos) << r.out << r.err;
  const ProgramRun w = run_program({"--no-script", "--port", "0"}, dir_);
  EXPECT_EQ(w.status, 1);
  EXPECT_NE((w.out + w.err).find("cannot open a window"), std::string::npos) << w.out << w.err;
}
