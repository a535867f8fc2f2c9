// Graph files as docs/graphs.md describes them: docs/nodes.md is the registry that `--dump-meta`
// describes, the guide's hand-written agent loads and flies, and a vehicle whose agent cannot
// be built is listed in `session.state`, whatever its fault.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "websocket_peers.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own, removed with it.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ---- The node reference, written from the registry description -------------------------------

// Table cells: one line, no column breaks.
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string pin_type(const ordered_json& pin) {
  const ordered_json& type = pin["type"];
  std::string base;
  if (type.is_string()) {
    const std::string kind = type.get<std::string>();
    if (kind == "flow") return "flow";
    base = kind == "user_defined" ? "any type" : "any type or flow";
  } else if (type.contains("data")) {
    base = type["data"].get<std::string>();
  } else {
    base = fmt::format("T{}", type["wildcard"].get<int>());
  }
  const std::string container = pin.value("container", "single");
  if (container == "option") return "option<" + base + ">";
  if (container == "array") return "array<" + base + ">";
  if (container == "any") return base + " (single, option or array)";
  return base;
}

std::string pin_notes(const ordered_json& pin) {
  std::vector<std::string> notes;
  if (pin.value("count", "one") == "zero_or_more")
    notes.push_back(fmt::format("repeated ({} by default)", pin.value("defaultCount", 0)));
  if (pin.contains("default")) notes.push_back("default `" + pin["default"].dump() + "`");
  if (pin.value("isConst", false)) notes.push_back("constant");
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string where(const ordered_json& entry) {
  std::vector<std::string> in;
  for (const auto& a : entry.value("agentTypes", ordered_json::array())) in.push_back(a);
  std::sort(in.begin(), in.end());
  using V = std::vector<std::string>;
  if (in == V{"core", "drone", "simulator"}) return "every graph";
  if (in == V{"drone"}) return "vehicle agents";
  if (in == V{"drone", "simulator"}) return "vehicle agents and the world graph";
  if (in == V{"simulator"}) return "the world graph";
  std::string out;
  for (const auto& a : in) out += (out.empty() ? "" : ", ") + a;
  return out.empty() ? "no registry" : out;
}

// Markdown anchors as GitHub makes them from a heading's text.
std::string anchor(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == ' ' || c == '-') {
      out += '-';
    } else if (c == '_') {
      out += '_';
    }
  }
  return out;
}

std::string node_reference(const ordered_json& meta) {
  std::string md;
  md +=
      "<!-- Generated from the registry (`vastrel-sim --dump-meta`) by\n"
      "     `cmake --build build/release --target node_reference`; do not edit by hand. -->\n\n"
      "# Node reference\n\n"
      "Every node type and data type the simulator registers, as `vastrel-sim --dump-meta`\n"
      "describes them (docs/graphs.md says how a graph file uses them). \"Where\" tells which\n"
      "graphs have the node: every graph, vehicle agents (docs/graphs.md lists the nodes of each\n"
      "vehicle kind) or the world graph. Pins are listed in the order a graph file gives them;\n"
      "`T0`, `T1`, ... are wildcards, which take the type the graph names for them.\n\n";
  const ordered_json& nodes = meta["nodes"];
  std::map<std::string, std::vector<const ordered_json*>> by_category;
  for (const auto& n : nodes) by_category[n.value("category", "")].push_back(&n);
  md += fmt::format("{} node types in {} categories, and {} data types.\n\n", nodes.size(),
                    by_category.size(), meta["types"].size());
  md += "## Categories\n\n";
  for (const auto& [category, list] : by_category) {
    const std::string name = category.empty() ? "Uncategorised" : category;
    md += fmt::format("- [{}](#{}) ({})\n", name, anchor(name), list.size());
  }
  md += "- [Data types](#data-types)\n";
  for (auto& [category, list] : by_category) {
    std::sort(list.begin(), list.end(), [](const ordered_json* a, const ordered_json* b) {
      return (*a)["type"].get<std::string>() < (*b)["type"].get<std::string>();
    });
    md += fmt::format("\n## {}\n", category.empty() ? "Uncategorised" : category);
    for (const ordered_json* n : list) {
      md += fmt::format("\n### `{}`\n\n", (*n)["type"].get<std::string>());
      md += fmt::format("{}; {}.", (*n).value("label", ""), where(*n));
      if (n->contains("helpText")) md += " " + cell((*n)["helpText"].get<std::string>());
      md += "\n";
      if (n->contains("deprecated"))
        md += "\nDeprecated: " + cell((*n)["deprecated"].get<std::string>()) + "\n";
      const auto& inputs = (*n)["inputs"];
      const auto& outputs = (*n)["outputs"];
      if (inputs.empty() && outputs.empty()) continue;
      md += "\n| pin | name | type | description |\n| --- | --- | --- | --- |\n";
      for (const auto* side : {&inputs, &outputs}) {
        for (const auto& pin : *side) {
          std::string text = cell(pin.value("helpText", ""));
          const std::string notes = pin_notes(pin);
          if (!notes.empty()) text += (text.empty() ? "" : " ") + ("(" + notes + ")");
          md += fmt::format("| {} | {} | `{}` | {} |\n", side == &inputs ? "in" : "out",
                            cell(pin.value("label", "")), pin_type(pin), text);
        }
      }
    }
  }
  md += "\n## Data types\n\n| type | category | description | fields or values |\n";
  md += "| --- | --- | --- | --- |\n";
  for (const auto& t : meta["types"]) {
    std::string parts;
    for (const auto& f : t.value("fields", ordered_json::array()))
      parts += (parts.empty() ? "" : ", ") +
               fmt::format("{}: `{}`", f[0].get<std::string>(), f[1].get<std::string>());
    for (const auto& v : t.value("variants", ordered_json::array()))
      parts += (parts.empty() ? "" : ", ") +
               fmt::format("{} = {}", v[1].get<std::string>(), v[0].dump());
    std::string text = cell(t.value("helpText", t.value("label", "")));
    md += fmt::format("| `{}` | {} | {} | {} |\n", t["type"].get<std::string>(),
                      cell(t.value("category", "")), text, cell(parts));
  }
  return md;
}

// What `vastrel-sim --dump-meta` writes, read in a folder of the test's own.
std::expected<ordered_json, std::string> dump_meta(const fs::path& dir) {
  auto child = ws_test::Child::start({VSR_SIM_BINARY, "--dump-meta"}, dir);
  if (!child) return std::unexpected(child.error());
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    while ((*child)->read_line(20ms)) {
    }
    if ((*child)->exited(0ms, &status)) break;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("vastrel-sim --dump-meta failed");
  try {
    return ordered_json::parse(read_text(dir / "graph-meta.json"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("graph-meta.json: ") + e.what());
  }
}

// With VSR_NODE_REFERENCE_OUT set (the `node_reference` target sets it) the reference is
// written there; otherwise the committed docs/nodes.md must be what the registry gives.
TEST(NodeReference, DocsNodesMatchesTheRegistry) {
  TempDir dir("vsr-node-reference");
  auto meta = dump_meta(dir.path);
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_GT((*meta)["nodes"].size(), 100u);
  const std::string generated = node_reference(*meta);
  if (const char* out = std::getenv("VSR_NODE_REFERENCE_OUT"); out && *out) {
    std::ofstream(out, std::ios::binary) << generated;
    ASSERT_EQ(read_text(out), generated) << "cannot write " << out;
    return;
  }
  const fs::path committed = fs::path(VSR_SOURCE_DIR) / "docs/nodes.md";
  EXPECT_TRUE(read_text(committed) == generated)
      << "docs/nodes.md does not match the node types the simulator registers; regenerate it "
         "with `cmake --build build/release --target node_reference` and commit it";
  // Every node type has its section, and every vehicle agent node its place.
  for (const auto& n : (*meta)["nodes"])
    EXPECT_NE(generated.find("### `" + n["type"].get<std::string>() + "`"), std::string::npos);
  const std::string guide = read_text(fs::path(VSR_SOURCE_DIR) / "docs/graphs.md");
  EXPECT_NE(guide.find("--dump-meta"), std::string::npos);
  for (const auto& n : (*meta)["nodes"]) {
    const std::string type = n["type"].get<std::string>();
    if (where(n) != "vehicle agents") continue;
    // Listed whole, by a tail of it ("gps_local", "proximity/4") or by a family
    // ("robotics/filters/*").
    bool listed = guide.find("`" + type + "`") != std::string::npos;
    for (auto slash = type.find('/'); !listed && slash != std::string::npos;
         slash = type.find('/', slash + 1))
      listed = guide.find("`" + type.substr(slash + 1) + "`") != std::string::npos ||
               guide.find("`" + type.substr(0, slash) + "/*`") != std::string::npos;
    EXPECT_TRUE(listed)
        << type << " is not among the agent nodes of docs/graphs.md";
  }
}

// ---- The guide's hand-written project ----------------------------------------------------------

// The files of docs/graphs.md: each ```json <name>.json block.
std::map<std::string, std::string> guide_files() {
  const std::string guide = read_text(fs::path(VSR_SOURCE_DIR) / "docs/graphs.md");
  std::map<std::string, std::string> files;
  const std::regex block("```json ([a-z_]+\\.json)\n([\\s\\S]*?)```");
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), block);
       it != std::sregex_iterator(); ++it)
    files[(*it)[1]] = (*it)[2];
  return files;
}

struct GuideRun {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Peer> peer;
  json call(const std::string& method, const json& data) {
    json answer = peer->call(method, data);
    EXPECT_TRUE(answer.contains("data")) << method << " " << data << ": " << answer;
    return answer.value("data", json());
  }
  std::uint64_t time_us() { return call("session.state", nullptr)["time_us"].get<std::uint64_t>(); }
};

// The guide's project as written, with a ground vehicle given the same (drone) agent beside the
// drone: the drone climbs to 3 m and holds there, while the ground vehicle's agent cannot be
// built, which `session.state` lists and the world runs on.
TEST(GuideProject, TheHandWrittenAgentFliesAndAGroundVehicleCannotRunIt) {
  const auto files = guide_files();
  ASSERT_EQ(files.size(), 3u) << "docs/graphs.md should show world.json, scout.json and "
                                 "climb_to.json";
  TempDir dir("vsr-guide-project");
  for (const auto& [name, text] : files) {
    ASSERT_TRUE(json::accept(text)) << name << " is not valid JSON";
    std::ofstream(dir.path / name) << text;
  }
  // The same world with a ground vehicle added, spawned after the drone with the drone's agent.
  ordered_json world = ordered_json::parse(files.at("world.json"));
  ordered_json tank;
  for (const auto& op : world["operations"])
    if (op.contains("NodeAdd") && op["NodeAdd"]["type"] == "world/entity/spawn_drone") tank = op;
  ASSERT_FALSE(tank.is_null());
  tank["NodeAdd"]["id"] = "tank";
  tank["NodeAdd"]["type"] = "world/entity/spawn_tank";
  tank["NodeAdd"]["inputs"][1]["value"] = {5.0, 0.0, 0.2};
  tank["NodeAdd"]["inputs"][3]["value"] = 2;
  world["operations"].push_back(tank);
  world["operations"].push_back(
      {{"ConnectionAdd",
        {{"source", "spawn"}, {"sourceHandle", "flow"}, {"target", "tank"}, {"targetHandle", "flow"}}}});
  std::ofstream(dir.path / "mixed.json") << world.dump(2);

  auto sim = Simulator::start(0, {(dir.path / "mixed.json").string()});
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  GuideRun run{std::move(*sim), std::move(*peer)};
  run.call("session.run", {{"speed", 4}});

  // The two vehicles, by robot number.
  std::map<int, std::string> vehicles;
  for (int i = 0; i < 200 && vehicles.size() < 2; ++i) {
    for (const json& v : run.call("map.find_all", {{"groups", {"vehicle"}}})) {
      const std::string id = v["entity"].get<std::string>();
      const json robot = run.peer->call("object_" + id + ".get_robot_id", nullptr);
      if (robot.contains("data") && robot["data"].is_number())
        vehicles[robot["data"].get<int>()] = id;
    }
    if (vehicles.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(vehicles.contains(1) && vehicles.contains(2)) << vehicles.size();

  // The ground vehicle's agent is reported; the drone's is not.
  json errors = json::array();
  for (int i = 0; i < 200 && errors.empty(); ++i) {
    errors = run.call("session.state", nullptr).value("errors", json::array());
    if (errors.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(errors.size(), 1u) << errors;
  const std::string error = errors[0].get<std::string>();
  EXPECT_EQ(error.rfind("Agent Error: the agent of vehicle 2 (object " + vehicles[2] +
                            ", graph `scout`) cannot be built: ",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("unknown node type: robotics/controls/position (node `hold` in `"),
            std::string::npos)
      << error;

  // The drone climbs at 0.5 m/s and holds 3 m from about 6 s on; it is there at 12 s.
  const std::uint64_t start = run.time_us();
  float height = 0;
  float highest = 0;
  while (run.time_us() - start < 12'000'000) {
    const json at = run.call("object_" + vehicles[1] + ".position", nullptr);
    ASSERT_TRUE(at.contains("z")) << at;
    height = at["z"].get<float>();
    highest = std::max(highest, height);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_NEAR(height, 3.0f, 0.3f);
  EXPECT_LT(highest, 3.6f);
  // The ground vehicle stays in the world.
  EXPECT_TRUE(run.peer->call("object_" + vehicles[2] + ".position", nullptr).contains("data"));
}

// ---- The ground vehicle example -----------------------------------------------------------------

// examples/drive-to-point as docs/graphs.md tells it: the ground vehicle's agent steers with the
// track controller to the point 4 m east and 3 m north of where it starts, at 37 degrees from
// its heading, and brakes there: it comes to rest within 0.6 m of the point.
TEST(GroundVehicleExample, DrivesToThePointAndStopsThere) {
  const fs::path example = fs::path(VSR_SOURCE_DIR) / "examples" / "drive-to-point";
  auto sim = Simulator::start(0, {(example / "world.json").string()});
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  GuideRun run{std::move(*sim), std::move(*peer)};
  run.call("session.run", {{"speed", 8}});
  std::string id;
  for (int i = 0; i < 200 && id.empty(); ++i) {
    const json found = run.call("map.find_all", {{"groups", {"vehicle"}}});
    if (found.is_array() && !found.empty()) id = found[0]["entity"].get<std::string>();
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(id.empty()) << "the example's vehicle did not spawn";
  // Where it is once a simulated second, until it has stood for 3 s away from its start.
  const std::uint64_t start = run.time_us();
  std::string way;
  double x = 0, y = 0;
  int resting = 0;
  for (std::uint64_t second = 1; second <= 40 && resting < 3; ++second) {
    while (run.time_us() < start + second * 1000000) std::this_thread::sleep_for(10ms);
    const json at = run.call("object_" + id + ".position", nullptr);
    ASSERT_TRUE(at.contains("x")) << "the vehicle is gone; its way:" << way;
    const double nx = at["x"].get<double>(), ny = at["y"].get<double>();
    way += fmt::format(" ({:.2f}, {:.2f})", nx, ny);
    const bool still = std::hypot(nx - x, ny - y) < 0.01 && std::hypot(nx, ny) > 1.0;
    resting = still ? resting + 1 : 0;
    x = nx;
    y = ny;
  }
  EXPECT_EQ(resting, 3) << "never came to rest; its way:" << way;
  EXPECT_LT(std::hypot(x - 4.0, y - 3.0), 0.6) << "its way:" << way;
}

// ---- Faulty agent graphs ---------------------------------------------------------------------

// One node of a graph file: `pins` are (id, valueType) pairs, inputs then outputs.
ordered_json node(const std::string& id, const std::string& type,
                  const std::vector<std::pair<std::string, std::string>>& inputs,
                  const std::vector<std::pair<std::string, std::string>>& outputs) {
  auto pins = [](const std::vector<std::pair<std::string, std::string>>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& [pin, type] : list)
      out.push_back({{"id", pin}, {"label", pin}, {"valueType", type}});
    return out;
  };
  return {{"NodeAdd",
           {{"id", id}, {"type", type}, {"position", {0.0, 0.0}}, {"inputs", pins(inputs)},
            {"outputs", pins(outputs)}}}};
}

ordered_json link(const std::string& from, const std::string& out, const std::string& to,
                  const std::string& in) {
  return {{"ConnectionAdd",
           {{"source", from}, {"sourceHandle", out}, {"target", to}, {"targetHandle", in}}}};
}

std::string graph_file(ordered_json operations) {
  return ordered_json{{"vastrelVersion", "0.6.0"}, {"operations", std::move(operations)}}.dump();
}

const ordered_json kTimer = node("timer", "event/on_timer", {{"Hz", "f64"}}, {{"flow", "flow"}});
const ordered_json kClock = node("clock", "robotics/sensors/clock", {}, {{"Time", "f64"}});
const ordered_json kHold = node("hold", "robotics/controls/position",
                                {{"flow", "flow"}, {"Altitude", "f64"}, {"Yaw", "f64"},
                                 {"East", "f64"}, {"North", "f64"}},
                                {{"flow", "flow"}});

// Every fault of a vehicle's agent graph, whether its file cannot be read, its links or types
// are wrong or it cannot be built, leaves that vehicle in the world without its agent: the
// fault is listed by `session.state` under "errors" on one line naming the vehicle, its object
// and graph, and logged, while the world and the other vehicles run on.
TEST(AgentFaults, EachFaultLeavesItsVehicleWithoutAnAgentAndTheWorldRunning) {
  TempDir dir("vsr-agent-faults");
  TempDir outside("vsr-agent-faults-outside");
  struct Case {
    std::string graph;
    std::string spawn;     // the world graph's spawn node type
    std::string file;      // the graph file's text; empty: no file
    std::string expected;  // in the reported error
  };
  const std::string tank = "world/entity/spawn_tank";
  const std::string drone = "world/entity/spawn_drone";
  const std::vector<Case> cases = {
      {"pin_types", drone,
       graph_file({kClock, node("sum", "math/integer/add", {{"A", "i64"}, {"B", "i64"}},
                                {{"Result", "i64"}}),
                   link("clock", "Time", "sum", "A")}),
       "cannot connect pins with different data types (f64 != i64) (node `sum`, input `A`)"},
      {"two_flows", drone,
       graph_file({kTimer, kHold, node("hold2", "robotics/controls/position",
                                       {{"flow", "flow"}, {"Altitude", "f64"}, {"Yaw", "f64"},
                                        {"East", "f64"}, {"North", "f64"}},
                                       {{"flow", "flow"}}),
                   link("timer", "flow", "hold", "flow"), link("timer", "flow", "hold2", "flow")}),
       "two_flows.json: output flow pin cannot have more than one connection (node `timer`, "
       "output `flow`)"},
      {"missing_node", drone, graph_file({kTimer, link("timer", "flow", "nowhere", "flow")}),
       "missing_node.json: target node not found (node `nowhere`)"},
      {"missing_file", drone, "", "missing_file.json: No such file or directory"},
      {"out_of_folder", drone, "link", "outside the project folder"},
      {"unknown_type", drone,
       graph_file({node("odd", "robotics/controls/nosuch", {}, {})}),
       "unknown node type: robotics/controls/nosuch (node `odd`)"},
      {"bad_signature", drone,
       graph_file({node("half", "math/float/mul", {{"A", "f64"}}, {{"Result", "f64"}})}),
       "invalid signature for math/float/mul"},
      {"wrong_kind", tank, graph_file({kTimer, kHold, link("timer", "flow", "hold", "flow")}),
       "unknown node type: robotics/controls/position (node `hold`)"},
  };
  ordered_json world = ordered_json::array();
  world.push_back(node("start", "event/on_start", {}, {{"flow", "flow"}}));
  std::string previous = "start";
  // Spawns, one after the other, robot `robot` with agent `graph`.
  auto add_spawn = [&](std::size_t robot, const std::string& type, const std::string& graph) {
    const std::string id = "spawn" + std::to_string(robot);
    ordered_json spawn = node(id, type,
                              {{"flow", "flow"}, {"Position", "vec3"}, {"Rotation", "rotor3"},
                               {"RobotId", "i64"}, {"Graph", "agent"}},
                              {{"flow", "flow"}, {"Entity", "entity"}});
    auto& inputs = spawn["NodeAdd"]["inputs"];
    inputs[1]["value"] = {3.0 * static_cast<double>(robot), 0.0, 0.5};
    inputs[2]["value"] = {1.0, 0.0, 0.0, 0.0};
    inputs[3]["value"] = robot;
    inputs[4]["value"] = graph;
    world.push_back(spawn);
    world.push_back(link(previous, "flow", id, "flow"));
    previous = id;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.file == "link") {
      std::ofstream(outside.path / (c.graph + ".json"))
          << graph_file({kTimer, kHold, link("timer", "flow", "hold", "flow")});
      fs::create_symlink(outside.path / (c.graph + ".json"), dir.path / (c.graph + ".json"));
    } else if (!c.file.empty()) {
      std::ofstream(dir.path / (c.graph + ".json")) << c.file;
    }
    add_spawn(i + 1, c.spawn, c.graph);
  }
  // Two vehicles beside them run one sound agent that logs: each line says whose it is.
  ordered_json say = node("say", "debug/log/2", {{"flow", "flow"}, {"Log", "string"}},
                          {{"flow", "flow"}});
  say["NodeAdd"]["inputs"][1]["value"] = "hello";
  ordered_json timer = kTimer;
  timer["NodeAdd"]["inputs"][0]["value"] = 2.0;
  std::ofstream(dir.path / "talker.json")
      << graph_file({timer, say, link("timer", "flow", "say", "flow")});
  const std::size_t talkers[] = {cases.size() + 1, cases.size() + 2};
  for (const std::size_t robot : talkers) add_spawn(robot, drone, "talker");
  // A third one's agent builds and fails as it runs: its error line says whose it is too.
  ordered_json fail = node("fail", "flow/throw", {{"flow", "flow"}, {"Error", "string"}}, {});
  fail["NodeAdd"]["inputs"][1]["value"] = "out of fuel";
  std::ofstream(dir.path / "thrower.json")
      << graph_file({timer, fail, link("timer", "flow", "fail", "flow")});
  const std::size_t thrower = cases.size() + 3;
  add_spawn(thrower, drone, "thrower");
  std::ofstream(dir.path / "world.json") << graph_file(world);

  auto sim = Simulator::start(0, {(dir.path / "world.json").string()});
  ASSERT_TRUE(sim) << sim.error();
  auto peer = Peer::start((*sim)->url());
  ASSERT_TRUE(peer) << peer.error();
  GuideRun run{std::move(*sim), std::move(*peer)};
  run.call("session.run", {{"speed", 4}});

  json errors = json::array();
  for (int i = 0; i < 300 && errors.size() < cases.size(); ++i) {
    errors = run.call("session.state", nullptr).value("errors", json::array());
    if (errors.size() < cases.size()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(errors.size(), cases.size()) << errors;
  // The vehicles by robot number, all still in the world.
  std::map<int, std::string> vehicles;
  for (const json& v : run.call("map.find_all", {{"groups", {"vehicle"}}})) {
    const std::string id = v["entity"].get<std::string>();
    const json robot = run.peer->call("object_" + id + ".get_robot_id", nullptr);
    if (robot.contains("data") && robot["data"].is_number())
      vehicles[robot["data"].get<int>()] = id;
  }
  EXPECT_EQ(vehicles.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string head =
        fmt::format("Agent Error: the agent of vehicle {} (object {}, graph `{}`) cannot be built: ",
                    i + 1, vehicles[static_cast<int>(i + 1)], c.graph);
    const auto found = std::find_if(errors.begin(), errors.end(), [&](const json& e) {
      return e.get<std::string>().starts_with(head);
    });
    ASSERT_NE(found, errors.end()) << c.graph << ": " << errors;
    const std::string text = found->get<std::string>();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find("Error:", text.find("Error:") + 1), std::string::npos) << "\"Error:\" said twice: " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(run.sim->wait_log("graph `" + c.graph + "`) cannot be built")) << c.graph;
  }
  // The world runs on, and the sound agents log, each line naming its vehicle (robot and
  // object) and graph, as the failing one's error line does.
  for (const std::size_t robot : talkers) {
    const std::string line = fmt::format("vehicle {} (object {}, graph `talker`): \"hello\"",
                                         robot, vehicles[static_cast<int>(robot)]);
    EXPECT_TRUE(run.sim->wait_log(line)) << line;
  }
  const std::string error_line =
      fmt::format("vehicle {} (object {}, graph `thrower`): Error: out of fuel", thrower,
                  vehicles[static_cast<int>(thrower)]);
  EXPECT_TRUE(run.sim->wait_log(error_line)) << error_line;
}

}  // namespace
