// Hostile scripts, evaluations and command lines against the real program: each is refused with
// an error that names it, the process lives, and the world goes on stepping.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>

#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Child;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/vastrel-script-inputs-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A folder the simulator runs in: the source's assets linked in, a named pipe "pipe.lua" and a
// script "busy.lua" that never ends.
struct RunFolder : TempDir {
  RunFolder() {
    if (path.empty()) return;
    fs::create_directory_symlink(fs::path(VSR_SOURCE_DIR) / "assets", path / "assets");
    mkfifo((path / "pipe.lua").c_str(), 0600);
    std::ofstream(path / "busy.lua") << "while true do end\n";
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::uint64_t time_us(Peer& p) {
  json state = p.call("session.state", nullptr);
  return state.contains("data") ? state["data"].value("time_us", std::uint64_t{0}) : 0;
}

// One physics step is asked for and the clock shows it.
bool world_steps(Peer& p) {
  const auto before = time_us(p);
  if (!p.call("session.step", nullptr).contains("data")) return false;
  for (int i = 0; i < 100; ++i) {
    if (time_us(p) > before) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One call on a connection of its own, past any client library: the reply's text as it came
// (a library could mend or refuse text that is not UTF-8), empty when none came within 30 s.
std::string raw_call(std::uint16_t port, const std::string& method, const json& data) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) ws.handshake("127.0.0.1", "/", ec);
  const json call = {{"id", 2}, {"rpc", {{"method", method}, {"data", data}}}};
  for (const std::string& text : {std::string(R"({"id":1,"connect":{}})"), call.dump()}) {
    if (!ec) ws.write(boost::asio::buffer(text), ec);
  }
  while (!ec) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    std::string text = beast::buffers_to_string(buffer.data());
    if (!ec && text.starts_with(R"({"id":2,)")) return text;
  }
  return "";
}

// Everything the child writes until it ends, or until `wait` passes (then it is killed).
struct Ended {
  bool exited = false;
  int status = -1;
  std::string output;
};
Ended run_to_end(Child& child, std::chrono::seconds wait) {
  Ended out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto line = child.read_line(50ms)) out.output += *line + "\n";
    int status = 0;
    if (child.exited(0ms, &status)) {
      while (auto line = child.read_line(50ms)) out.output += *line + "\n";
      out.exited = WIFEXITED(status);
      out.status = out.exited ? WEXITSTATUS(status) : -1;
      return out;
    }
  }
  return out;
}

// The port the child's log names for the API, read within 60 s (its lines go to `output`).
std::string api_port(Child& child, std::string& output) {
  const std::regex listening("Websocket API is listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = child.read_line(1s);
    if (!line) {
      if (child.exited()) break;
      continue;
    }
    output += *line + "\n";
    std::smatch m;
    if (std::regex_search(*line, m, listening)) return m[1];
  }
  return "";
}

class ScriptInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new RunFolder();
    auto started = Simulator::start(0, {"--no-script"}, folder_->path);
    if (!started) {
      start_error_ = new std::string(started.error());
      return;
    }
    sim_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sim_, nullptr) << *start_error_; }

  static RunFolder* folder_;
  static Simulator* sim_;
  static std::string* start_error_;
};

RunFolder* ScriptInputs::folder_ = nullptr;
Simulator* ScriptInputs::sim_ = nullptr;
std::string* ScriptInputs::start_error_ = nullptr;

TEST_F(ScriptInputs, HostileCallsAreRefusedByNameAndTheWorldSteps) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  struct Case {
    std::string method;
    json data;
    std::string error;  // part of the error message; empty: an answer equal to `answer`
    json answer = nullptr;
  };
  const std::vector<Case> cases = {
      // Text that is not UTF-8, as a key and inside an error, still leaves as JSON text.
      {"script.eval",
       {{"code", "return {['\\255'] = 1, ['a\\254'] = 2}"}},
       "",
       json{{"\\xff", 1}, {"a\\xfe", 2}}},
      {"script.eval", {{"code", "error('bad \\255 byte')"}}, "eval:1: bad \xEF\xBF\xBD byte"},
      {"script.eval", {{"code", "error({})"}}, "error object is a table value"},
      // Limits name where the script was.
      {"script.eval",
       {{"code", "local n = 0\nwhile true do n = n + 1 end"}},
       "eval:2: script timed out"},
      {"script.eval",
       // Copies of one block: a byte at a time (`rep` of one character) the sanitizers' copy
       // calls alone could outlast the time limit.
       {{"code", "local s, t = ('x'):rep(1e5), {}\nfor i = 1, 1e9 do t[i] = s .. i end"}},
       "eval:2: not enough memory"},
      // A module that is a named pipe is refused at once, not waited on.
      {"script.eval", {{"code", "require('pipe')"}}, "is not a regular file"},
      // Geodesy beyond the globe.
      {"map.gps_to_enu", {{"lat", 1e308}, {"lon", 0}}, "field `lat`"},
      {"map.gps_to_enu", {{"lat", 0}, {"lon", -1e308}}, "field `lon`"},
      {"map.set_zero", {{"lat", 91}, {"lon", 0}}, "field `lat`"},
      {"map.enu_to_gps", {{"x", 1e308}, {"y", 0}, {"z", 0}}, "field `x`"},
  };
  for (const auto& c : cases) {
    const std::string text = raw_call(sim_->port(), c.method, c.data);
    // Parsed strictly: text that is not UTF-8 fails here.
    const json got = json::parse(text, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << c.method << " " << c.data << ": " << text;
    if (c.error.empty()) {
      EXPECT_EQ(got["rpc"], json({{"data", c.answer}})) << c.method << " " << c.data;
    } else {
      ASSERT_TRUE(got.contains("error")) << c.method << " " << c.data << ": " << got;
      EXPECT_TRUE(contains(got["error"].value("message", ""), c.error))
          << c.method << " " << c.data << ": " << got;
    }
    ASSERT_TRUE(world_steps(**p)) << "after " << c.method << " " << c.data;
  }
}

TEST_F(ScriptInputs, ObjectsAScriptCreatesCountAgainstItsLimits) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  // A run that ran out of memory leaves its garbage behind; the next run's objects are its own.
  const json spent = (*p)->call(
      "script.eval",
      {{"code", "local s, t = ('x'):rep(1e5), {}\nfor i = 1, 1e9 do t[i] = s .. i end"}});
  EXPECT_TRUE(contains(spent.value("message", ""), "not enough memory")) << spent;
  EXPECT_TRUE(
      (*p)->call("script.eval", {{"code", "return sim.map.spawn_goal{}"}}).contains("data"));
  const json loop = (*p)->call("script.eval", {{"code", "while true do sim.map.spawn_goal{} end"}});
  ASSERT_TRUE(loop.contains("message")) << loop;
  EXPECT_TRUE(contains(loop["message"].get<std::string>(), "script object budget exceeded"))
      << loop;
  EXPECT_TRUE(world_steps(**p));
  // The budget is the run's: the next run spawns again.
  EXPECT_TRUE(
      (*p)->call("script.eval", {{"code", "return sim.map.spawn_goal{}"}}).contains("data"));
  EXPECT_TRUE((*p)->call("session.restart", nullptr).contains("data"));
  EXPECT_TRUE(world_steps(**p));
}

TEST_F(ScriptInputs, AnErrorRepeatedOnEveryCallIsLoggedAFewTimes) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  const json logged = (*p)->call(
      "script.eval", {{"code", "for i = 1, 20000 do sim.log.error('the same failure') end"}});
  ASSERT_TRUE(logged.contains("data")) << logged;
  ASSERT_TRUE(sim_->wait_log("the same failure"));
  EXPECT_LE(sim_->count_log("the same failure"), 5u);
  EXPECT_TRUE(world_steps(**p));
}

TEST_F(ScriptInputs, SensorCamerasShareARenderTargetBudget) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  std::vector<std::string> made;
  std::size_t refused = 0;
  for (int i = 0; i < 5; ++i) {
    const json got = (*p)->call("map.spawn_camera", {{"size", {{"w", 4096}, {"h", 4096}}}});
    if (got.contains("data")) {
      made.push_back(got["data"].get<std::string>());
      continue;
    }
    ++refused;
    EXPECT_TRUE(contains(got.value("message", ""), "camera render target budget exceeded")) << got;
  }
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(world_steps(**p));
  // A camera that goes gives its share back.
  ASSERT_TRUE((*p)->call("object_" + made.front() + ".despawn", nullptr).contains("data"));
  for (int i = 0; i < 20; ++i) {
    const json again = (*p)->call("map.spawn_camera", {{"size", {{"w", 4096}, {"h", 4096}}}});
    if (again.contains("data")) break;
    ASSERT_LT(i, 19) << again;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE((*p)->call("session.restart", nullptr).contains("data"));
}

TEST_F(ScriptInputs, RoadsAScriptAddsCountAgainstItsObjectBudget) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(world_steps(**p));
  const json loop =
      (*p)->call("script.eval",
                 {{"code",
                   "for i = 1, 1e7 do local x, y = i % 64 * 100, i // 64 * 100 "
                   "sim.map.spawn_road{src = {x = x, y = y}, dst = {x = x + 50, y = y}} end"}},
                 false, 30s);
  ASSERT_TRUE(loop.contains("message")) << loop;
  EXPECT_TRUE(contains(loop["message"].get<std::string>(), "script object budget exceeded"))
      << loop;
  EXPECT_TRUE(world_steps(**p));
  EXPECT_TRUE((*p)->call("session.restart", nullptr).contains("data"));
  EXPECT_TRUE(world_steps(**p));
}

TEST_F(ScriptInputs, AScriptsLogLinesHaveABudgetWhateverTheirTexts) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  const json flood = (*p)->call(
      "script.eval", {{"code", "for i = 1, 20000 do sim.log.info('flood line ' .. i) end"}});
  ASSERT_TRUE(flood.contains("data")) << flood;
  // What was dropped is counted, once its second is over.
  ASSERT_TRUE(sim_->wait_log("script eval: "));
  ASSERT_TRUE(sim_->wait_log("log lines dropped in the last second"));
  const std::size_t written = sim_->count_log("flood line ");
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, 1000u);  // 500 a second
  EXPECT_TRUE(world_steps(**p));
}

TEST_F(ScriptInputs, AClientsLogLinesHaveABudgetOfTheirOwnWhateverTheirTexts) {
  auto p = Peer::start(sim_->url());
  ASSERT_TRUE(p) << p.error();
  // Sent without waiting for the answers, as fast as the connection takes them.
  constexpr int kLines = 3000;
  for (int i = 1; i <= kLines; ++i) {
    (*p)->send({{"op", "rpc"},
                {"method", "log.info"},
                {"tag", 100000 + i},
                {"data", "client flood " + std::to_string(i)}});
  }
  // Under the sanitizers the 3,000 calls take over 30 s.
  ASSERT_TRUE(
      (*p)->wait_for([](const json& e) { return e.value("tag", 0) == 100000 + kLines; }, 120s));
  ASSERT_TRUE(sim_->wait_log("client 127.0.0.1:"));
  ASSERT_TRUE(sim_->wait_log("log lines dropped in the last second"));
  const std::size_t written = sim_->count_log("client flood ");
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, std::size_t{kLines});
  EXPECT_TRUE(world_steps(**p));
}

TEST(ScriptFiles, ThatCannotBeReadEndTheRunWithTheirReason) {
  RunFolder folder;
  ASSERT_FALSE(folder.path.empty());
  struct Case {
    std::string arg;
    std::string message;
    int status;  // exit status, -1: any but 0
  };
  const std::vector<Case> cases = {
      {"--script=/dev/zero", "script '/dev/zero' is not a regular file", -1},
      {"--script=pipe.lua", "script 'pipe.lua' is not a regular file", -1},
      {"--center=1e308,4", "the latitude must be from -90 to 90", 2},
      {"--center=50,-1e308", "the longitude must be from -180 to 180", 2},
  };
  for (const auto& c : cases) {
    auto child = Child::start({VSR_SIM_BINARY, "--headless", "--port", "0", c.arg}, folder.path);
    ASSERT_TRUE(child) << child.error();
    const Ended ended = run_to_end(**child, 60s);
    ASSERT_TRUE(ended.exited) << c.arg << ": still running after 60 s\n" << ended.output;
    if (c.status < 0) {
      EXPECT_NE(ended.status, 0) << c.arg;
    } else {
      EXPECT_EQ(ended.status, c.status) << c.arg;
    }
    EXPECT_TRUE(contains(ended.output, c.message)) << c.arg << "\n" << ended.output;
  }
}

// A frame too large for one reply is answered with why; the client keeps its connection. A
// simulator of its own: the large camera needs the whole render target budget.
TEST(CameraFrames, OverTheMessageLimitAreAnErrorNotADroppedClient) {
  RunFolder folder;
  ASSERT_FALSE(folder.path.empty());
  auto sim = Simulator::start(0, {"--no-script"}, folder.path);
  ASSERT_TRUE(sim) << sim.error();
  auto p = Peer::start((*sim)->url());
  ASSERT_TRUE(p) << p.error();
  const json cam = (*p)->call("map.spawn_camera", {{"size", {{"w", 4096}, {"h", 4096}}}});
  ASSERT_TRUE(cam.contains("data")) << cam;
  const std::string id = cam["data"].get<std::string>();
  const json frame = (*p)->call("object_" + id + ".request_image", nullptr, true, 60s);
  ASSERT_TRUE(frame.contains("message")) << frame.dump().substr(0, 300);
  EXPECT_TRUE(contains(frame["message"].get<std::string>(),
                       "camera frame of 4096x4096 in image/tiff is 89478"))
      << frame;
  EXPECT_TRUE(contains(frame["message"].get<std::string>(),
                       "bytes as a data URL, over the 64 MiB message limit"))
      << frame;
  EXPECT_TRUE((*p)->call("object_" + id + ".despawn", nullptr).contains("data"));
  EXPECT_TRUE(world_steps(**p));
}

// A world script that restarts the world it loads is refused, with its line, and the world
// loads once; a client's restart still reloads it (once more).
TEST(WorldScript, ThatRestartsTheWorldItLoadsIsRefusedWithItsLine) {
  RunFolder folder;
  ASSERT_FALSE(folder.path.empty());
  std::ofstream(folder.path / "restart.lua")
      << "sim.log.info('world script ran')\n"
         "local ok, err = pcall(function() sim.session.restart() end)\n"
         "sim.log.info('restart answered: ' .. tostring(err))\n";
  auto sim = Simulator::start(0, {"--script=restart.lua"}, folder.path);
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_TRUE((*sim)->wait_log(
      "restart answered: restart.lua:2: restart refused: the world script cannot restart the "
      "world it is loading"));
  EXPECT_EQ((*sim)->count_log("world script ran", 2s), 1u);
  auto p = Peer::start((*sim)->url());
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(world_steps(**p));
  EXPECT_TRUE((*p)->call("session.restart", nullptr).contains("data"));
  EXPECT_TRUE(world_steps(**p));
  EXPECT_EQ((*sim)->count_log("world script ran", 2s), 2u);
}

// A world script that never ends holds the main thread (until its 60 s deadline): a stop signal
// still ends the process.
TEST(StopSignal, EndsTheProcessWhileTheMainThreadIsBusy) {
  RunFolder folder;
  ASSERT_FALSE(folder.path.empty());
  auto child =
      Child::start({VSR_SIM_BINARY, "--headless", "--port", "0", "--script=busy.lua"}, folder.path);
  ASSERT_TRUE(child) << child.error();
  std::string output;
  const std::string port = api_port(**child, output);
  ASSERT_FALSE(port.empty()) << output;
  // The API goes quiet once the script holds the main thread.
  auto p = Peer::start("ws://127.0.0.1:" + port + "/");
  ASSERT_TRUE(p) << p.error();
  bool busy = false;
  for (int i = 0; i < 20 && !busy; ++i) {
    busy = !(*p)->call("session.state", nullptr).contains("data");  // the client gave up
  }
  ASSERT_TRUE(busy) << "the script did not hold the main thread";
  ASSERT_EQ(kill((*child)->pid(), SIGTERM), 0);
  EXPECT_TRUE((*child)->exited(20s)) << "SIGTERM did not end the simulator within 20 s";
}

// Under a 2 GB address-space limit on a machine with many cores the simulator starts, answers
// and steps: the software renderer's threads and the allocator's arenas are bounded.
TEST(AddressSpaceLimit, TwoGigabytesAreEnoughToStartAndStep) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory alone reserves far more address space than the limit.
  GTEST_SKIP() << "the address-space limit is checked in the build without sanitizers";
#endif
  const std::string command = std::string("ulimit -v 2097152 && exec '") + VSR_SIM_BINARY +
                              "' --headless --no-script --port 0";
  auto child = Child::start({"/bin/bash", "-c", command}, VSR_SOURCE_DIR);
  ASSERT_TRUE(child) << child.error();
  std::string output;
  const std::string port = api_port(**child, output);
  ASSERT_FALSE(port.empty()) << "no API under the limit:\n" << output;
  auto p = Peer::start("ws://127.0.0.1:" + port + "/");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(world_steps(**p));
  EXPECT_TRUE((*p)->call("map.spawn_camera", json::object()).contains("data"));
  EXPECT_TRUE(world_steps(**p));
}

}  // namespace
