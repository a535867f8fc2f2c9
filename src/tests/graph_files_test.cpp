// Graph files as docs/graphs.md describes them: docs/nodes.md is the registry that `--dump-meta`
// describes, the guide's hand-written agent loads and flies, and a vehicle whose agent cannot
// be built is listed in `session.state`.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
  EXPECT_EQ(error.rfind("Agent Error: the agent of vehicle 2 (graph `scout`) cannot be built: ", 0),
            0u)
      << error;
  EXPECT_NE(error.find("robotics/controls/position"), std::string::npos) << error;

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

}  // namespace
