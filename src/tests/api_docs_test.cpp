// The API reference (docs/api.md) against the program: every WebSocket method and channel and
// every Lua function has its entry and every entry names one, every error text the page
// documents is one the code writes, every field a parameter names is read, and every example
// of the page and every suggestion of the shipped world script runs as written against the
// headless simulator. Beside it, what the README and the node descriptions promise.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/vastrel/engine_link.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "frontends/websocket/server.hpp"
#include "frontends/websocket/subscriptions.hpp"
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
  auto registered =
      websocket::register_routes(server, std::make_shared<websocket::MainThreadBridge>(), world);
  ASSERT_TRUE(registered) << registered.error();
  const auto methods = server.method_routes();
  const auto channels = server.channel_routes();
  EXPECT_EQ(mismatches(docs.methods, {methods.begin(), methods.end()}), std::vector<std::string>{});
  EXPECT_EQ(mismatches(docs.channels, {channels.begin(), channels.end()}),
            std::vector<std::string>{});

  // The functions of every `sim` namespace a script sees.
  auto vm = lua::create_script_state();
  ASSERT_TRUE(vm) << vm.error();
  auto names = lua::eval_script(**vm, world,
                                {R"(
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
        out += found->second.is_string() ? found->second.get<std::string>() : found->second.dump();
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
    runner.expects_next_ = next < e.body.size() && trim(e.body[next]).starts_with("# -> ");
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
    auto child = ws_test::Child::start({VSR_SIM_BINARY, "--headless", "--no-script", "--port", "0"},
                                       VSR_SOURCE_DIR);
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

// The page's prose, one paragraph per entry, its line breaks made spaces; code blocks left out.
std::vector<std::string> paragraphs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string current;
  bool fenced = false;
  for (const auto& line : lines) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (trim(line).empty()) {
      if (!current.empty()) out.push_back(current);
      current.clear();
      continue;
    }
    current += (current.empty() ? "" : " ") + trim(line);
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The quoted texts of the sentences that give errors: from "Errors" or "fails with", "raises",
// "closed with code" to the end of the sentence.
std::vector<std::string> documented_errors(const std::string& paragraph) {
  std::vector<std::string> out;
  static const std::regex opener(
      "Errors|fails with|raises|closed with code|the log gets the error");
  for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), opener);
       it != std::sregex_iterator(); ++it) {
    bool quoted = false;
    std::string text;
    for (std::size_t i = it->position() + it->length(); i < paragraph.size(); ++i) {
      const char c = paragraph[i];
      if (c == '"' && paragraph[i - 1] != '\\') {
        if (quoted) out.push_back(text);
        quoted = !quoted;
        text.clear();
        continue;
      }
      if (quoted) {
        text += c;
      } else if (c == '.' && (i + 1 == paragraph.size() || paragraph[i + 1] == ' ')) {
        break;
      }
    }
  }
  return out;
}

// The code's sources with adjacent string literals joined, as the compiler joins them.
std::string code_text() {
  std::string all;
  const fs::path root(VSR_SOURCE_DIR);
  for (const char* dir : {"src", "vastrel-engine-core", "vastrel-engine"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      const auto path = entry.path().string();
      if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
      if (!path.ends_with(".cpp") && !path.ends_with(".hpp")) continue;
      all += read_text(entry.path());
    }
  }
  static const std::regex joint("\"\\s*\\n\\s*\"");
  return std::regex_replace(all, joint, "");
}

// Whether some format string of the code (its "{}" filled in) can write `text`: its fixed
// pieces occur in `text` in their order, the first at its start and the last at its end.
bool a_format_writes(const std::vector<std::string>& formats, const std::string& text) {
  static const std::regex slot("\\{[^}]*\\}");
  for (const auto& format : formats) {
    std::vector<std::string> pieces;
    std::sregex_token_iterator piece(format.begin(), format.end(), slot, -1), end;
    std::size_t fixed = 0;
    for (; piece != end; ++piece) {
      pieces.push_back(*piece);
      fixed += pieces.back().size();
    }
    // A format that is mostly its slots ("{}", "{:02x}", "{}: {}") would write any text.
    if (pieces.size() < 2 || fixed < 8 || !text.starts_with(pieces.front()) ||
        !text.ends_with(pieces.back()))
      continue;
    std::size_t at = pieces.front().size();
    bool all = true;
    for (std::size_t i = 1; all && i + 1 < pieces.size(); ++i) {
      at = text.find(pieces[i], at);
      all = at != std::string::npos;
      if (all) at += pieces[i].size();
    }
    if (all && at <= text.size() - pieces.back().size()) return true;
  }
  return false;
}

TEST(ApiDocs, EveryDocumentedErrorTextIsOneTheCodeWrites) {
  const std::string code = code_text();
  ASSERT_GT(code.size(), 100000u);
  // The string literals with a "{" in them, as written (escapes kept).
  std::vector<std::string> formats;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '"' || (i > 0 && code[i - 1] == '\'')) continue;
    std::size_t end = i + 1;
    while (end < code.size() && code[end] != '"' && code[end] != '\n')
      end += code[end] == '\\' ? 2 : 1;
    if (end >= code.size() || code[end] != '"') continue;
    const std::string text = code.substr(i + 1, end - i - 1);
    if (text.find('{') != std::string::npos) formats.push_back(text);
    i = end;
  }
  // The API reference and the graph guide; texts they quote that are names of their sections.
  const fs::path pages[] = {kDocs, fs::path(VSR_SOURCE_DIR) / "docs" / "graphs.md"};
  std::set<std::string> headings;
  for (const fs::path& page : pages)
    for (const auto& line : lines_of(read_text(page)))
      if (line.starts_with("#")) headings.insert(trim(line.substr(line.find(' ') + 1)));
  // Placeholders of the page ({s}, `lat`, N, 4096, ...) stand for what the code fills in.
  static const std::regex placeholder(
      "\\{[^}]*\\}|<[^>]*>|`[^`]*`|\\.\\.\\.|(^|[^A-Za-z])[A-Z](?=$|[^A-Za-z])|-?[0-9]+(\\.[0-9]+)?");
  std::size_t checked = 0;
  std::vector<std::pair<fs::path, std::string>> all;
  for (const fs::path& page : pages)
    for (const auto& paragraph : paragraphs(lines_of(read_text(page))))
      all.emplace_back(page, paragraph);
  for (const auto& [page, paragraph] : all) {
    for (const auto& text : documented_errors(paragraph)) {
      // The record reader's messages are built from pieces; the examples run them.
      if (text.starts_with("missing field") || text.starts_with("duplicate field") ||
          text.starts_with("invalid length") || text.starts_with("invalid type") ||
          text.starts_with("unknown variant"))
        continue;
      if (headings.contains(text)) continue;
      ++checked;
      if (code.find(text) != std::string::npos || a_format_writes(formats, text)) continue;
      std::sregex_token_iterator piece(text.begin(), text.end(), placeholder, -1), end;
      for (; piece != end; ++piece) {
        const std::string fragment = trim(*piece);
        if (fragment.size() < 3) continue;
        EXPECT_NE(code.find(fragment), std::string::npos)
            << page.filename().string() << " documents the error \"" << text
            << "\", but no source writes \""
            << fragment << "\"";
      }
    }
  }
  EXPECT_GT(checked, 30u);
}

// The top-level field names of the first record a method's "Parameter:" names.
std::vector<std::string> parameter_fields(const std::string& paragraph) {
  std::vector<std::string> out;
  const auto at = paragraph.find("Parameter:");
  if (at == std::string::npos) return out;
  const auto open = paragraph.find('`', at);
  if (open == std::string::npos || paragraph.compare(open, 2, "`{") != 0) return out;
  const auto close = paragraph.find('`', open + 1);
  if (close == std::string::npos) return out;
  const std::string record = paragraph.substr(open + 1, close - open - 1);
  int depth = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == '"' && depth == 1) {
      const auto end = record.find('"', i + 1);
      if (end == std::string::npos) break;
      out.push_back(record.substr(i + 1, end - i - 1));
      i = end;
    }
  }
  return out;
}

// A field the reader ignored would let a call with a value no field takes pass, or fail on
// another field; a field it reads refuses the value.
TEST(ApiDocs, EveryDocumentedParameterFieldIsRead) {
  const std::set<std::pair<std::string, std::string>> any_value{{"script.eval", "args"}};
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  const std::regex method("^WebSocket: `([^`]+)`");
  std::size_t checked = 0;
  std::string current;
  for (const auto& paragraph : paragraphs(lines_of(read_text(kDocs)))) {
    std::smatch m;
    if (std::regex_search(paragraph, m, method))
      current = std::regex_replace(m[1].str(), std::regex("\\{id\\}"), "1v1");
    if (current.empty()) continue;
    for (const auto& field : parameter_fields(paragraph)) {
      if (any_value.contains({current, field})) continue;
      SCOPED_TRACE(current + " field `" + field + "`");
      ++checked;
      const json answer =
          (*peer)->call(current, {{field, json::array({json::array({json::object()})})}});
      EXPECT_EQ(answer.value("code", 0), 107) << answer;
      EXPECT_FALSE(answer.value("message", "").starts_with("missing field")) << answer;
    }
  }
  EXPECT_GT(checked, 40u);
}

// The help texts of the simulator's nodes (graph-meta.json) say what the nodes do: headings and
// turns counter-clockwise from above as the controller turns, positions and speeds east-north-up.
TEST(ApiDocs, NodeDescriptionsGiveTheSimulatorsSigns) {
  const auto text =
      vastrel_sim::engine_link::registry_description(vastrel_sim::engine_link::PluginRegistry{});
  ASSERT_TRUE(text) << text.error();
  std::map<std::string, std::string> help;  // "type pin" -> help text
  const json meta = json::parse(*text);
  for (const auto& node : meta.at("nodes")) {
    const std::string type = node.at("type").get<std::string>();
    if (!type.starts_with("robotics/")) continue;
    help[type] = node.value("helpText", "");
    for (const char* side : {"inputs", "outputs"})
      for (const auto& pin : node.value(side, json::array()))
        help[type + " " + pin.value("label", "")] = pin.value("helpText", "");
  }
  for (const auto& [pin, text] : help) {
    SCOPED_TRACE(pin + ": " + text);
    EXPECT_EQ(text.find("North-West-Up"), std::string::npos);
    EXPECT_EQ(std::regex_search(text, std::regex("(^|[^-])clockwise")), false);
  }
  const std::pair<const char*, const char*> says[] = {
      {"robotics/controls/attitude YawRate", "counter-clockwise"},
      {"robotics/controls/velocity YawRate", "counter-clockwise"},
      {"robotics/controls/position Yaw", "counter-clockwise"},
      {"robotics/controls/attitude Pitch", "nose down"},
      {"robotics/controls/attitude Roll", "moves left"},
      {"robotics/sensors/gps_local Coords", "East-North-Up"},
      {"robotics/sensors/gps_speed Speed", "East-North-Up"}};
  for (const auto& [pin, words] : says) {
    ASSERT_TRUE(help.contains(pin)) << pin;
    EXPECT_NE(help[pin].find(words), std::string::npos) << pin << ": " << help[pin];
  }
}

// The README says the test command runs every fuzz target: fuzz/run.sh names each one.
TEST(ApiDocs, TheFuzzScriptRunsEveryFuzzTarget) {
  const fs::path fuzz = fs::path(VSR_SOURCE_DIR) / "fuzz";
  const std::string script = read_text(fuzz / "run.sh");
  std::size_t targets = 0;
  for (const auto& entry : fs::directory_iterator(fuzz)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_fuzz.cpp")) continue;
    ++targets;
    const std::string target = name.substr(0, name.size() - 4);
    EXPECT_NE(script.find("run_target " + target + " "), std::string::npos)
        << "fuzz/run.sh does not run " << target;
  }
  EXPECT_GT(targets, 5u);
}

double number(const json& record, const char* key) { return record.at(key).get<double>(); }

std::uint64_t clock_us(Peer& peer) {
  return peer.call("session.state", nullptr).value("data", json::object()).value("time_us", 0ull);
}

// Takes `n` steps of the paused clock, each one taken (the clock moved) before the next is
// asked: a step's reply comes before the frame that takes it.
void step(Peer& peer, int n) {
  for (int i = 0; i < n; ++i) {
    const std::uint64_t before = clock_us(peer);
    ASSERT_TRUE(peer.call("session.step", nullptr).contains("data"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock_us(peer) == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock took no step";
      std::this_thread::sleep_for(1ms);
    }
  }
}

// What the page says of vehicles, goals, queries and the log, as a client finds it.
TEST(ApiDocs, VehiclesGoalsQueriesAndTheLogBehaveAsThePageSays) {
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  const auto id = [&](const std::string& method, const json& def) {
    const json r = p.call(method, def);
    EXPECT_TRUE(r.contains("data")) << method << ": " << r;
    return r.value("data", json()).dump();
  };
  const std::string uav = id("map.spawn_uav", {{"robot_id", 1}, {"position", {{"z", 0.5}}}});
  const std::string ugv =
      id("map.spawn_ugv", {{"robot_id", 3}, {"position", {{"x", 0}, {"y", 10}, {"z", 0.2}}}});
  const std::string goal = id("map.spawn_goal", {{"position", {{"x", 20}, {"y", 0}, {"z", 0}}}});
  const auto call = [&](const std::string& object, const std::string& method,
                        const json& data = nullptr) {
    return p.call("object_" + json::parse(object).get<std::string>() + "." + method, data);
  };

  // One step after spawning, the queries see every spawn.
  step(p, 1);
  const json hits = p.call("map.find_all", json::object());
  std::set<std::string> seen;
  for (const auto& hit : hits.value("data", json::array())) seen.insert(hit.at("entity").dump());
  for (const auto& spawned : {uav, ugv, goal})
    EXPECT_TRUE(seen.contains(spawned)) << spawned << " " << hits;

  // A goal's trigger reaches height + radius above and below its position.
  const json box = call(goal, "compute_aabb");
  ASSERT_TRUE(box.contains("data")) << box;
  EXPECT_NEAR(number(box["data"]["min"], "z"), -3.0, 0.01) << box;
  EXPECT_NEAR(number(box["data"]["max"], "z"), 3.0, 0.01) << box;

  // Only the quadrotor takes the controller's modes.
  const std::pair<const char*, json> modes[] = {
      {"attitude", {{"z", 1}, {"vxy", 0}, {"zx", 0}, {"yz", 0}}},
      {"velocity", {{"z", 1}, {"vxy", 0}, {"vx", 0}, {"vy", 0}}},
      {"position", {{"z", 1}, {"x", 0}, {"y", 0}, {"xy", 0}}}};
  for (const auto& [mode, data] : modes) {
    const json r = call(ugv, std::string(mode) + "_control", data);
    EXPECT_EQ(r.value("message", ""), fmt::format("entity doesn't support {} control", mode)) << r;
  }

  // Left alone, the quadrotor climbs to and holds 1.0 m; the ground vehicle stands.
  step(p, 4 * 64);
  const json hover = call(uav, "position");
  EXPECT_NEAR(number(hover["data"], "z"), 1.0, 0.05) << hover;

  // 0.1 N on each wheel: 1 m/s² forward; positive steering turns left; brakes stop it.
  const auto actuate = [&](std::vector<double> values) {
    EXPECT_TRUE(call(ugv, "actuator_control", values).contains("data"));
  };
  actuate({0.1, 0.1, 0.1, 0.1, 0, 0, 0, 0, 0, 0, 0, 0});
  step(p, 2 * 64);
  const json fast = call(ugv, "linear_velocity");
  EXPECT_NEAR(number(fast["data"], "x"), 2.0, 0.3) << fast;
  const double heading = number(call(ugv, "rotation_angles")["data"], "xy");
  actuate({0.1, 0.1, 0.1, 0.1, 0.3, 0.3, 0, 0, 0, 0, 0, 0});
  step(p, 64);
  EXPECT_GT(number(call(ugv, "rotation_angles")["data"], "xy"), heading + 0.1);
  actuate({0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1});
  step(p, 64);
  const json stopped = call(ugv, "linear_velocity");
  EXPECT_LT(std::hypot(number(stopped["data"], "x"), number(stopped["data"], "y")), 0.1) << stopped;

  // 1 N a wheel passes the ground vehicle's 10 m/s: it is removed, and says so in the log.
  actuate({1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  step(p, 2 * 64);
  EXPECT_EQ(call(ugv, "position").value("message", ""), "entity not found");
  EXPECT_TRUE((*sim)->wait_log("drone id=3 disabled, reason: overspeed, linvel="));

  // Trace lines are not shown; a "_once" function writes once whatever its text.
  for (const char* text : {"docs-once-first", "docs-once-second"})
    EXPECT_TRUE(p.call("log.info_once", text).contains("data"));
  EXPECT_TRUE(p.call("log.trace", "docs-trace-line").contains("data"));
  EXPECT_TRUE((*sim)->wait_log("docs-once-first"));
  EXPECT_EQ((*sim)->count_log("docs-once-second"), 0u);
  EXPECT_EQ((*sim)->count_log("docs-trace-line", 0ms), 0u);
}

// What the page says of a URDF robot's mesh names, meshes, root link and joints, with robots
// written here into a copy of the assets.
TEST(ApiDocs, UrdfRobotsResolveMeshesAndMoveAsThePageSays) {
  char pattern[] = "/tmp/vsr-docs-urdf-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path urdf = dir / "assets" / "urdf";
  fs::copy(fs::path(VSR_SOURCE_DIR) / "assets", dir / "assets", fs::copy_options::recursive);
  fs::create_directories(urdf / "m");
  const auto stl = [](const std::vector<std::array<float, 9>>& facets) {
    std::string out = "solid s\n";
    for (const auto& f : facets)
      out += fmt::format(
          "facet normal 0 0 1\nouter loop\nvertex {} {} {}\nvertex {} {} {}\nvertex {} {} "
          "{}\nendloop\nendfacet\n",
          f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    return out + "endsolid s\n";
  };
  const std::string tetrahedron = stl({{0, 0, 0, .2f, 0, 0, 0, .2f, 0},
                                       {0, 0, 0, .2f, 0, 0, 0, 0, .2f},
                                       {0, 0, 0, 0, .2f, 0, 0, 0, .2f},
                                       {.2f, 0, 0, 0, .2f, 0, 0, 0, .2f}});
  for (const fs::path& at : {urdf / "m" / "tet.stl", urdf / "tet.stl"})
    std::ofstream(at) << tetrahedron;
  std::ofstream(urdf / "m" / "plane.stl") << stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}});
  const auto robot_with_mesh = [&](const std::string& name, const std::string& part,
                                   const std::string& mesh) {
    std::ofstream(urdf / (name + ".urdf"))
        << "<robot name='r'><link name='a'><" << part << "><geometry><mesh filename='" << mesh
        << "'/></geometry></" << part << "></link></robot>";
    return "urdf/" + name + ".urdf";
  };
  const std::string inertial =
      "<inertial><mass value='1'/><inertia ixx='0.01' iyy='0.01' izz='0.01' ixy='0' ixz='0' "
      "iyz='0'/></inertial>";
  // A root link without <inertial>; joints in the file: fixed `z`, prismatic `b`, revolute `a`.
  std::ofstream(urdf / "arm.urdf")
      << "<robot name='arm'><link name='base'><collision><geometry><box size='0.2 0.2 0.2'/>"
      << "</geometry></collision></link><link name='l1'>" << inertial
      << "<collision><origin xyz='0 0 0.05'/><geometry><box size='0.6 0.1 0.1'/></geometry>"
      << "</collision></link><link name='l2'>" << inertial
      << "<collision><origin xyz='0 0 0.05'/><geometry><box size='0.1 0.1 0.1'/></geometry>"
      << "</collision></link><link name='l3'/>"
      << "<joint name='z' type='fixed'><parent link='base'/><child link='l3'/></joint>"
      << "<joint name='b' type='prismatic'><parent link='l1'/><child link='l2'/>"
      << "<origin xyz='0 0 0.1'/><axis xyz='0 0 1'/>"
      << "<limit lower='0' upper='1' effort='50' velocity='1'/></joint>"
      << "<joint name='a' type='revolute'><parent link='base'/><child link='l1'/>"
      << "<origin xyz='0 0 0.1'/><axis xyz='0 0 1'/>"
      << "<limit lower='-3' upper='3' effort='50' velocity='1'/></joint></robot>";
  std::ofstream(urdf / "ball.urdf") << "<robot name='ball'><link name='a'>" << inertial
                                    << "<collision><geometry><sphere radius='0.1'/></geometry>"
                                    << "</collision></link></robot>";

  auto sim = Simulator::start(0, {"--no-script"}, dir);
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  const auto spawn = [&](const std::string& file, const std::string& mesh_dir, float x, float z) {
    return p.call("map.spawn_urdf", {{"robot_id", 7},
                                     {"position", {{"x", x}, {"y", 0}, {"z", z}}},
                                     {"urdf_path", file},
                                     {"mesh_dir", mesh_dir}});
  };

  // Mesh names below the mesh folder, and the refusals the page quotes (the robots that spawn
  // stand clear of the arm below).
  const struct {
    std::string part, mesh, error;  // error: "" when the robot spawns
  } cases[] = {
      {"collision", "package://any_name/tet.stl", ""},
      {"collision", "/tet.stl", ""},
      {"collision", "package://p", "mesh path has no file: package://p"},
      {"collision", "file:///tet.stl", "mesh path scheme is not supported: file:///tet.stl"},
      {"collision", "package://p/../tet.stl",
       "mesh path is outside the mesh folder: package://p/../tet.stl"},
      {"visual", "plane.stl", "mesh file 'urdf/m/plane.stl': convex hull is flat or empty"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string file = robot_with_mesh("mesh" + std::to_string(i), c.part, c.mesh);
    const json r = spawn(file, "urdf/m", 10 + 2 * float(i), 1);
    if (c.error.empty())
      EXPECT_TRUE(r.contains("data")) << c.mesh << ": " << r;
    else
      EXPECT_EQ(r.value("message", ""), "URDF file " + file + ": " + c.error) << r;
  }

  // The arm's root stays where it spawned; a root with a mass falls. Its driven joints are
  // `b` and `a` in file order: [0, 1] turns `l1` about `a` (0.5 rad in 0.5 s) and leaves `l2`
  // where `b` holds it.
  const json arm = spawn("urdf/arm.urdf", "urdf", 0, 1).value("data", json());
  const json ball = spawn("urdf/ball.urdf", "urdf", -5, 5).value("data", json());
  ASSERT_TRUE(arm.is_string() && ball.is_string()) << arm << " " << ball;
  const auto call = [&](const json& object, const std::string& method, const json& data = nullptr) {
    return p.call("object_" + object.get<std::string>() + "." + method, data);
  };
  for (int i = 0; i < 64 && !(call(arm, "compute_aabb").contains("data") &&
                              call(ball, "compute_aabb").contains("data"));
       ++i)
    step(p, 1);
  const json before = call(arm, "compute_aabb");
  const double ball_z = number(call(ball, "position")["data"], "z");
  ASSERT_TRUE(before.contains("data")) << before;
  EXPECT_EQ(call(arm, "actuator_control", {1, 0, 0}).value("message", ""),
            "expected 2 actuator values, got 3");
  EXPECT_TRUE(call(arm, "actuator_control", {0, 1}).contains("data"));
  step(p, 32);
  const json after = call(arm, "compute_aabb");
  ASSERT_TRUE(after.contains("data")) << after;
  EXPECT_NEAR(number(after["data"]["max"], "z"), number(before["data"]["max"], "z"), 0.01)
      << before << " " << after;
  // The 0.6 m bar turned by 0.5 rad reaches 0.19 m to either side instead of 0.1 m.
  EXPECT_NEAR(number(after["data"]["max"], "y") - number(before["data"]["max"], "y"), 0.09, 0.03)
      << before << " " << after;
  const json still = call(arm, "position");
  EXPECT_NEAR(number(still["data"], "z"), 1.0, 1e-4) << still;
  EXPECT_LT(number(call(ball, "position")["data"], "z"), ball_z - 1.0);

  // Every link's collider is a hit named by the robot: base, l1 and l2.
  std::size_t hits = 0;
  for (const auto& hit : p.call("map.find_all", json::object()).value("data", json::array()))
    if (hit.at("entity") == arm) {
      ++hits;
      EXPECT_EQ(hit.at("group"), "vehicle");
    }
  EXPECT_EQ(hits, 3u);
  peer->reset();
  sim->reset();
  fs::remove_all(dir);
}

// A client that connects on the start-up line waits for the world as the README says: one
// step, then `session.state` until the clock has moved; by then the world script's vehicles
// are there.
TEST(ApiDocs, AClientWaitsForTheWorldAsTheReadmeSays) {
  const fs::path dir = fs::temp_directory_path() / ("vsr_docs_world_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "world.lua";
  {
    std::ofstream out(script);
    out << "for i = 1, 3 do sim.map.spawn_uav({robot_id = i, position = {x = 2 * i, z = 0.5}}) "
           "end\n";
  }
  auto sim = Simulator::start(0, {"--script", script.string()});
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  step(**peer, 1);
  const json hits = (*peer)->call("map.find_all", {{"groups", json::array({"vehicle"})}});
  std::set<std::string> vehicles;
  for (const auto& hit : hits.value("data", json::array()))
    vehicles.insert(hit.at("entity").dump());
  EXPECT_EQ(vehicles.size(), 3u) << hits;
  fs::remove_all(dir);
}

// The README's figures of the WebSocket server are the ones the program runs with.
TEST(ApiDocs, TheReadmesServerLimitsAreThePrograms) {
  std::string readme;
  for (const auto& p : paragraphs(lines_of(read_text(fs::path(VSR_SOURCE_DIR) / "README.md"))))
    readme += p + "\n";
  const centrifugo_protocol::RoutedServerConfig config;
  const std::string says[] = {
      fmt::format("Limits: {} connections, {} MiB messages, {} calls in flight per connection",
                  config.max_connections, config.max_message_bytes >> 20, config.max_in_flight),
      fmt::format("per connection, {} MiB for one reply", config.max_reply_bytes >> 20),
      fmt::format("queues at most {} values for its connection",
                  websocket::kPublicationQueueCapacity),
      fmt::format("strides of fewer than {} steps", websocket::kPublicationQueueCapacity)};
  for (const auto& text : says) EXPECT_NE(readme.find(text), std::string::npos) << text;
}

}  // namespace
