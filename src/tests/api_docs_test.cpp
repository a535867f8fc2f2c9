// The API reference (docs/api.md) against the program: every WebSocket method and channel and
// every Lua function has its entry and every entry names one, and every example of the page
// and every suggestion of the shipped world script runs as written against the headless
// simulator.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "frontends/lua/lua_plugin.hpp"
#include "frontends/websocket/server.hpp"
#include "frontends/websocket/sync.hpp"
#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// What the page says exists: methods, channels and Lua functions, each once.
struct Entries {
  std::multiset<std::string> methods;
  std::multiset<std::string> channels;
  std::multiset<std::string> lua;
};

Entries read_entries(const std::vector<std::string>& lines) {
  Entries out;
  const std::regex method("^WebSocket: `([^`]+)`( \\(method and channel\\))?");
  const std::regex channel("^WebSocket channel: `([^`]+)`");
  const std::regex lua("Lua: `sim\\.([a-z_]+\\.[a-z_]+)\\(");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, method)) {
      out.methods.insert(m[1]);
      if (m[2].matched) out.channels.insert(m[1]);
    }
    if (std::regex_search(line, m, channel)) out.channels.insert(m[1]);
    if (std::regex_search(line, m, lua)) out.lua.insert(m[1]);
  }
  return out;
}

// Names that occur on one side only, or more than once on the page.
std::vector<std::string> mismatches(const std::multiset<std::string>& documented,
                                    const std::set<std::string>& actual) {
  std::vector<std::string> out;
  for (const auto& name : actual) {
    if (!documented.contains(name)) out.push_back("no entry for " + name);
    if (documented.count(name) > 1) out.push_back("more than one entry for " + name);
  }
  for (const auto& name : std::set<std::string>(documented.begin(), documented.end())) {
    if (!actual.contains(name)) out.push_back("an entry names nothing: " + name);
  }
  return out;
}

const fs::path kDocs = fs::path(VSR_SOURCE_DIR) / "docs" / "api.md";

TEST(ApiDocs, EveryMethodChannelAndLuaFunctionHasExactlyOneEntry) {
  const Entries docs = read_entries(lines_of(read_text(kDocs)));
  ASSERT_FALSE(docs.methods.empty()) << "no entries read from " << kDocs;

  // The routes exactly as the program registers them.
  centrifugo_protocol::RoutedServer server;
  framework::World world;
  world.insert_resource(websocket::WsSyncMap{});
  auto registered = websocket::register_routes(
      server, std::make_shared<websocket::MainThreadBridge>(), world);
  ASSERT_TRUE(registered) << registered.error();
  const auto methods = server.method_routes();
  const auto channels = server.channel_routes();
  EXPECT_EQ(mismatches(docs.methods, {methods.begin(), methods.end()}),
            std::vector<std::string>{});
  EXPECT_EQ(mismatches(docs.channels, {channels.begin(), channels.end()}),
            std::vector<std::string>{});

  // The functions of every `sim` namespace a script sees.
  auto vm = lua::create_script_state();
  ASSERT_TRUE(vm) << vm.error();
  auto names = lua::eval_script(**vm, world, {R"(
    local out = {}
    for ns, t in pairs(sim) do
      for name, f in pairs(t) do
        if type(f) == "function" then out[#out + 1] = ns .. "." .. name end
      end
    end
    return out)",
                                                    std::nullopt});
  ASSERT_TRUE(names) << names.error();
  std::set<std::string> lua;
  for (const auto& n : *names) lua.insert(n.get<std::string>());
  EXPECT_EQ(mismatches(docs.lua, lua), std::vector<std::string>{});
}

// One fenced example of the page.
struct Example {
  std::string kind;  // "api-ws" or "api-lua"
  bool exits = false;
  std::size_t line = 0;
  std::vector<std::string> body;
};

std::vector<Example> read_examples(const std::vector<std::string>& lines) {
  std::vector<Example> out;
  std::optional<Example> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!open && (line.starts_with("```api-ws") || line.starts_with("```api-lua"))) {
      std::istringstream info(line.substr(3));
      Example e;
      info >> e.kind;
      std::string flag;
      info >> flag;
      e.exits = flag == "exit";
      e.line = i + 1;
      open = std::move(e);
    } else if (open && line.starts_with("```")) {
      out.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      open->body.push_back(line);
    }
  }
  return out;
}

// Runs the calls of api-ws blocks: "method data", "name = method data" (the result kept as
// {name}), "subscribe ch", "unsubscribe ch", "publish ch data", "name = publication ch", and
// "# -> reply" / "# -> error CODE: message" for the exact answer of the call before.
class WsExampleRunner {
 public:
  explicit WsExampleRunner(Peer& peer) : peer_(peer) {}

  void run(const Example& e) {
    for (std::size_t i = 0; i < e.body.size(); ++i) {
      const std::string line = trim(e.body[i]);
      SCOPED_TRACE("docs/api.md:" + std::to_string(e.line + 1 + i) + ": " + line);
      if (line.empty()) continue;
      if (line.starts_with("# -> ")) {
        check(line.substr(5));
        continue;
      }
      if (line.starts_with("#")) continue;
      step(line);
    }
  }

 private:
  std::string substitute(std::string text) const {
    const std::regex var("\\{([a-z_]+)(\\+([0-9]+))?\\}");
    std::string out;
    std::smatch m;
    while (std::regex_search(text, m, var)) {
      out += m.prefix();
      auto found = vars_.find(m[1]);
      if (found == vars_.end()) {
        out += m[0];  // route placeholders such as {id} stay
      } else if (m[3].matched) {
        out += std::to_string(found->second.get<std::uint64_t>() + std::stoull(m[3]));
      } else {
        out += found->second.is_string() ? found->second.get<std::string>()
                                         : found->second.dump();
      }
      text = m.suffix();
    }
    return out + text;
  }

  void step(const std::string& line) {
    std::string name;
    std::string rest = line;
    const std::regex assign("^([a-z_]+) = (.*)$");
    std::smatch m;
    if (std::regex_match(line, m, assign)) {
      name = m[1];
      rest = m[2];
    }
    const auto space = rest.find(' ');
    const std::string verb = substitute(rest.substr(0, space));
    const std::string arg = space == std::string::npos ? "" : substitute(rest.substr(space + 1));
    json result;
    if (verb == "subscribe" || verb == "unsubscribe") {
      peer_.send({{"op", verb}, {"channel", arg}});
      last_ = json{{"data", nullptr}};
      return;
    }
    if (verb == "publish") {
      const auto sp = arg.find(' ');
      peer_.publish(arg.substr(0, sp), json::parse(arg.substr(sp + 1)));
      last_ = json{{"data", nullptr}};
      return;
    }
    if (verb == "publication") {
      auto data = peer_.publication(arg);
      ASSERT_TRUE(data) << "no publication on " << arg;
      last_ = json{{"data", *data}};
    } else {
      const bool without_data = arg.empty();
      const json data = without_data ? json() : json::parse(arg, nullptr, false);
      ASSERT_FALSE(data.is_discarded()) << "the example's data is no JSON: " << arg;
      last_ = peer_.call(verb, data, without_data);
      ASSERT_FALSE(last_.contains("timeout")) << "no answer";
      // A call without an expected answer must succeed.
      if (!expects_next_) {
        EXPECT_TRUE(last_.contains("data")) << last_;
      }
    }
    if (!name.empty()) {
      ASSERT_TRUE(last_.contains("data")) << last_;
      vars_[name] = last_["data"];
    }
  }

  void check(const std::string& expected) {
    const std::regex error("^error ([0-9]+): (.*)$");
    std::smatch m;
    const std::string text = substitute(expected);
    if (std::regex_match(text, m, error)) {
      EXPECT_EQ(last_.value("code", 0), std::stoi(m[1])) << last_;
      EXPECT_EQ(last_.value("message", ""), m[2].str()) << last_;
    } else {
      ASSERT_TRUE(last_.contains("data")) << last_;
      EXPECT_EQ(last_["data"], json::parse(text)) << last_;
    }
  }

 public:
  // Whether the line after the current one states the answer (errors are then expected).
  bool expects_next_ = false;

 private:
  Peer& peer_;
  std::map<std::string, json, std::less<>> vars_;
  json last_;
};

// Marks each call line followed by an expectation, so an expected error is not a failure.
void run_ws(WsExampleRunner& runner, const Example& e) {
  Example one = e;
  for (std::size_t i = 0; i < e.body.size(); ++i) {
    const std::string line = trim(e.body[i]);
    if (line.empty() || line.starts_with("#")) continue;
    std::size_t next = i + 1;
    while (next < e.body.size() && trim(e.body[next]).empty()) ++next;
    runner.expects_next_ =
        next < e.body.size() && trim(e.body[next]).starts_with("# -> ");
    one.line = e.line + i;
    one.body = {e.body[i]};
    if (runner.expects_next_) one.body.push_back(e.body[next]);
    runner.run(one);
    if (runner.expects_next_) i = next;
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void run_lua(Peer& peer, const std::string& code, const std::string& where) {
  SCOPED_TRACE(where);
  const json answer = peer.call("script.eval", {{"code", code}});
  EXPECT_TRUE(answer.contains("data")) << answer;
}

TEST(ApiDocs, EveryExampleRunsAgainstTheHeadlessProgram) {
  const auto examples = read_examples(lines_of(read_text(kDocs)));
  ASSERT_FALSE(examples.empty());
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  WsExampleRunner runner(**peer);
  for (const auto& e : examples) {
    if (e.exits) continue;
    if (e.kind == "api-ws") {
      run_ws(runner, e);
    } else {
      run_lua(**peer, join(e.body), "docs/api.md:" + std::to_string(e.line));
    }
  }
}

// The examples that end the program, each on a simulator of its own.
TEST(ApiDocs, ExitExamplesEndTheProgramWithTheirStatus) {
  const std::regex status("^(#|--) exit status ([0-9]+)");
  for (const auto& e : read_examples(lines_of(read_text(kDocs)))) {
    if (!e.exits) continue;
    SCOPED_TRACE("docs/api.md:" + std::to_string(e.line));
    int expected = -1;
    for (const auto& line : e.body) {
      std::smatch m;
      if (std::regex_search(line, m, status)) expected = std::stoi(m[2]);
    }
    ASSERT_GE(expected, 0) << "the example names no exit status";
    auto child = ws_test::Child::start(
        {VSR_SIM_BINARY, "--headless", "--no-script", "--port", "0"}, VSR_SOURCE_DIR);
    ASSERT_TRUE(child) << child.error();
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::string port;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (port.empty() && std::chrono::steady_clock::now() < deadline) {
      auto line = (*child)->read_line(1s);
      std::smatch m;
      if (line && std::regex_search(*line, m, listening)) port = m[1];
    }
    ASSERT_FALSE(port.empty()) << "the simulator did not report its API address";
    {
      auto peer = Peer::start("ws://127.0.0.1:" + port + "/");
      ASSERT_TRUE(peer) << peer.error();
      if (e.kind == "api-ws") {
        for (const auto& line : e.body) {
          const std::string l = trim(line);
          if (l.empty() || l.starts_with("#")) continue;
          const auto space = l.find(' ');
          (*peer)->send({{"op", "rpc"},
                         {"method", l.substr(0, space)},
                         {"data", json::parse(l.substr(space + 1))},
                         {"tag", 1}});
        }
      } else {
        (*peer)->send({{"op", "rpc"},
                       {"method", "script.eval"},
                       {"data", {{"code", join(e.body)}}},
                       {"tag", 1}});
      }
      int wstatus = -1;
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        while ((*child)->read_line(50ms)) {
        }
        if ((*child)->exited(0ms, &wstatus)) break;
      }
      ASSERT_TRUE(WIFEXITED(wstatus)) << "still running 30 s after the call";
      EXPECT_EQ(WEXITSTATUS(wstatus), expected);
    }
  }
}

// The calls the shipped world script suggests in its comments ("--   sim....") work as written.
TEST(ApiDocs, TheWorldScriptsSuggestionsRun) {
  const fs::path script = fs::path(VSR_SOURCE_DIR) / "assets" / "scripts" / "world.lua";
  std::vector<std::string> calls;
  for (const auto& line : lines_of(read_text(script))) {
    if (line.starts_with("--   sim.")) calls.push_back(line.substr(5));
  }
  ASSERT_FALSE(calls.empty()) << script << " suggests no call";
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  for (const auto& call : calls) run_lua(**peer, call, call);
}

}  // namespace
