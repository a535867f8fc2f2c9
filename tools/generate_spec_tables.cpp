// Maintenance tool, not part of the build: rewrites the node rows of the two legacy node
// specification tables (vastrel-engine-core/exec-graph-toolbox/data) from the engine's registry.
// It links the runner and the connector, which the toolbox must not depend on, so it lives
// outside the toolbox and is built on request:
//
//   cmake --build build/release --target generate_spec_tables vastrel-sim
//   (cd /tmp && <repo>/build/release/src/vastrel-sim --dump-meta)   # writes graph-meta.json
//   build/release/tools/generate_spec_tables vastrel-engine-core/exec-graph-toolbox/data
//       /tmp/graph-meta.json   # one command line
//
// The simulator's node types reach the engine only through its C interface, so this tool
// cannot register them; it reads them from the registry description that `vastrel-sim
// --dump-meta` writes ("graph-meta.json", the optional second argument) instead.
//
// What it keeps and what it replaces:
// - Row order, the data type rows, "colors" and "categories" stay as they are in the files.
// - The four rows that the 0.4.0 to 0.5.0 migration reads specially (macro/entry, macro/exit,
//   flow/for_loop, flow/for_loop_break) stay exactly as written, in both tables.
// - Every other row whose type the engine's registry (built-in catalogue and connector)
//   registers is replaced by that node in the older schema: bare trait names, wildcard without a
//   number, pins without defaults, an empty help text where there is none, "f64"/"i64" under their
//   old names "float"/"integer", no deprecation note, agent types core, drone and simulator.
// - Rows of the simulator's node types, when a registry description is given, are replaced in
//   the same way but keep the description's agent types ("drone", "simulator").
// - Rows whose type neither holds (behaviour trees, scripts) are kept as they are.
// - In the 0.3.0 table a variadic run of data, wildcard or flow pins did not exist yet: it is
//   written as its default number of single pins, labels expanded ("@C" -> "C", "D";
//   "Then @0" -> "Then 0", "Then 1").

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/graph/registry_description_json.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace {

namespace cur = exec_graph_toolbox::versions::node_spec_v0_6_0;
namespace old = exec_graph_toolbox::versions::node_spec_v0_4_0;
using Json = exec_graph_toolbox::Json;

const std::set<std::string> kKeptRows = {"macro/entry", "macro/exit", "flow/for_loop",
                                         "flow/for_loop_break"};

// Categories that the older tables name differently from the catalogue.
const std::map<std::string, std::string> kOldCategory = {{"Graph/Variables", "Variables"}};

// The categories the 0.4.0 table may use.
const std::set<std::string> kCategoriesV040 = {"Math/Float",
                                               "Unsorted",
                                               "Utilities/Array",
                                               "Math/Integer",
                                               "Math/Float/Trigonometry",
                                               "Utilities/Struct",
                                               "Utilities/Flow Control",
                                               "Math/Vectors/3D",
                                               "Utilities/String",
                                               "Math/Vectors/2D",
                                               "Math/Float/Constants",
                                               "Utilities/Operators",
                                               "Math/Conversions",
                                               "Math/Rotors/2D",
                                               "Math/Rotors/3D",
                                               "Math/Vectors/4D",
                                               "Math/Boolean",
                                               "Math/Bivectors/3D",
                                               "Utilities/Option",
                                               "Robotics/Network",
                                               "Math/Bivectors/2D",
                                               "BT",
                                               "Variables",
                                               "Graph/Events",
                                               "Robotics/ROS2",
                                               "Graph/Function",
                                               "Graph/Macro",
                                               "Utilities/Select",
                                               "Utilities/Development"};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "generate_spec_tables: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path);
  out << text;
}

std::string old_data_type(const std::string& name) {
  if (name == "f64") return "float";
  if (name == "i64") return "integer";
  return name;
}

old::PinSpec convert_pin(const std::string& node, const cur::PinSpec& pin) {
  old::PinSpec out;
  out.label = pin.label;
  out.description = pin.description.value_or("");
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, cur::pin_type::Flow>) {
          out.pin_type = old::pin_type::Flow{};
        } else if constexpr (std::is_same_v<T, cur::pin_type::Data>) {
          out.pin_type = old::pin_type::Data{old_data_type(t.name)};
        } else if constexpr (std::is_same_v<T, cur::pin_type::Wildcard>) {
          // The older schema has one wildcard per node.
          if (t.index != 0) die(node + ": wildcard number " + std::to_string(t.index));
          out.pin_type = old::pin_type::Wildcard{};
        } else if constexpr (std::is_same_v<T, cur::pin_type::UserDefined>) {
          out.pin_type = old::pin_type::UserDefined{};
        } else {
          out.pin_type = old::pin_type::UserDefinedOrFlow{};
        }
      },
      pin.pin_type);
  out.container = pin.container;
  out.count = pin.count;
  out.is_const = pin.is_const;
  return out;
}

// The table layout: every node key present, in order, and never "deprecated".
Json node_row(const old::NodeSpec& spec) {
  Json traits = Json::array();
  for (const auto& t : spec.traits) traits.push_back(t);
  Json inputs = Json::array();
  for (const auto& p : spec.inputs) inputs.push_back(old::to_json_value(p));
  Json outputs = Json::array();
  for (const auto& p : spec.outputs) outputs.push_back(old::to_json_value(p));
  Json agents = Json::array();
  for (const auto& a : spec.agent_types) agents.push_back(a);
  Json row = Json::object();
  row["type"] = spec.node_type;
  row["category"] = spec.category;
  row["theme"] = std::string(cur::color_name(spec.theme));
  row["traits"] = std::move(traits);
  row["label"] = spec.label;
  row["helpText"] = spec.description.value_or("");
  row["inputs"] = std::move(inputs);
  row["outputs"] = std::move(outputs);
  row["agentTypes"] = std::move(agents);
  return row;
}

old::NodeSpec convert_node(const cur::NodeSpec& spec) {
  old::NodeSpec out;
  out.node_type = spec.node_type;
  auto renamed = kOldCategory.find(spec.category);
  out.category = renamed == kOldCategory.end() ? spec.category : renamed->second;
  out.theme = spec.theme;
  for (const auto& t : spec.traits) {
    if (t.wildcard != 0) die(spec.node_type + ": trait on wildcard " + std::to_string(t.wildcard));
    out.traits.push_back(t.trait);
  }
  out.label = spec.label;
  out.description = spec.description.value_or("");
  for (const auto& p : spec.inputs) out.inputs.push_back(convert_pin(spec.node_type, p));
  for (const auto& p : spec.outputs) out.outputs.push_back(convert_pin(spec.node_type, p));
  // The engine's own nodes serve every agent; the simulator's say which they serve.
  out.agent_types = spec.agent_types.empty()
                        ? std::vector<std::string>{"core", "drone", "simulator"}
                        : spec.agent_types;
  return out;
}

// "@C" with n = 2 -> "C", "D"; "Then @0" -> "Then 0", "Then 1". Without "@" the label repeats.
std::vector<std::string> expand_label(const std::string& label, std::uint32_t n) {
  std::vector<std::string> out;
  auto at = label.find('@');
  for (std::uint32_t i = 0; i < n; ++i) {
    if (at == std::string::npos || at + 1 >= label.size()) {
      out.push_back(label);
      continue;
    }
    std::string head = label.substr(0, at);
    std::string tail = label.substr(at + 1);
    if (std::isdigit(static_cast<unsigned char>(tail[0]))) {
      out.push_back(head + std::to_string(std::stoul(tail) + i));
    } else if (tail.size() == 1 && std::isalpha(static_cast<unsigned char>(tail[0]))) {
      out.push_back(head + std::string(1, static_cast<char>(tail[0] + i)));
    } else {
      die("unexpected variadic label " + label);
    }
  }
  return out;
}

// The 0.3.0 form of a side: variadic runs of data, wildcard or flow pins become their default
// number of single pins. User-defined runs were variadic already then.
std::vector<old::PinSpec> fixed_pins(const std::vector<cur::PinSpec>& current,
                                     const std::vector<old::PinSpec>& converted) {
  std::vector<old::PinSpec> out;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const auto& pin = current[i];
    bool user = std::holds_alternative<cur::pin_type::UserDefined>(pin.pin_type) ||
                std::holds_alternative<cur::pin_type::UserDefinedOrFlow>(pin.pin_type);
    if (pin.count != cur::PinCount::ZeroOrMore || user) {
      out.push_back(converted[i]);
      continue;
    }
    for (const auto& label : expand_label(pin.label, pin.default_count.value_or(0))) {
      old::PinSpec single = converted[i];
      single.label = label;
      single.count = cur::PinCount::One;
      out.push_back(std::move(single));
    }
  }
  return out;
}

// The 0.3.0 table had no "Unsorted": its robotics and world rows sat under their own
// categories, by the type's path.
std::string category_v0_3_0(const std::string& type, const std::string& category) {
  if (category != "Unsorted") return category;
  if (type.starts_with("robotics/controls/")) return "Robotics/Controls";
  if (type.starts_with("robotics/sensors/")) return "Robotics/Sensors";
  if (type.starts_with("robotics/")) return "Robotics/Unsorted";
  if (type.starts_with("world/entity/")) return "World/Entity";
  die(type + ": an \"Unsorted\" row the 0.3.0 table has no category for");
}

old::NodeSpec convert_node_v0_3_0(const cur::NodeSpec& spec) {
  old::NodeSpec out = convert_node(spec);
  out.category = category_v0_3_0(spec.node_type, out.category);
  out.inputs = fixed_pins(spec.inputs, out.inputs);
  out.outputs = fixed_pins(spec.outputs, out.outputs);
  return out;
}

struct Counts {
  int catalogue = 0;
  int kept_given = 0;
  int kept_other = 0;
};

// Regenerates one list of rows in place; returns the new rows as compact JSON lines.
std::vector<std::string> regenerate(const Json& rows,
                                    const std::map<std::string, cur::NodeSpec>& catalogue,
                                    bool v0_3_0, Counts& counts) {
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    const std::string type = row.at("type").get<std::string>();
    auto found = catalogue.find(type);
    if (kKeptRows.contains(type) || found == catalogue.end()) {
      (kKeptRows.contains(type) ? counts.kept_given : counts.kept_other)++;
      lines.push_back(row.dump());
      continue;
    }
    ++counts.catalogue;
    old::NodeSpec spec = v0_3_0 ? convert_node_v0_3_0(found->second) : convert_node(found->second);
    if (!v0_3_0 && !kCategoriesV040.contains(spec.category)) {
      die(type + ": category " + spec.category + " is not one of the 0.4.0 table's");
    }
    lines.push_back(node_row(spec).dump());
  }
  return lines;
}

std::string join_rows(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3)
    die("usage: generate_spec_tables <data folder> [registry description of vastrel-sim]");
  const std::string dir = argv[1];

  auto registry = exec_graph_connector::new_connector_registry();
  if (!registry) die("default registry: " + registry.error().message);
  auto info = exec_graph_runner::RegistryInfo::from_registry(*registry, std::string("core"));
  if (!info) die("registry description: " + info.error().message);
  std::map<std::string, cur::NodeSpec> catalogue;
  for (auto node : info->nodes) {
    node.agent_types.clear();
    catalogue.emplace(node.node_type, std::move(node));
  }
  int simulator_nodes = 0;
  if (argc == 3) {
    Json meta = Json::parse(read_file(argv[2]), nullptr, false);
    if (meta.is_discarded() || !meta.contains("nodes") || !meta.at("nodes").is_array())
      die(std::string(argv[2]) + " is not a registry description");
    for (Json& row : meta.at("nodes")) {
      auto node = exec_graph_toolbox::from_json_value<cur::NodeSpec>(row);
      if (!node) die(std::string(argv[2]) + ": " + node.error().message);
      // The engine's own node types come from the engine's registry.
      if (catalogue.contains(node->node_type)) continue;
      if (node->agent_types.empty()) die(node->node_type + ": no agent types");
      catalogue.emplace(node->node_type, std::move(*node));
      ++simulator_nodes;
    }
  }

  // 0.4.0: the text before "nodes" stays byte for byte.
  const std::string path4 = dir + "/spec_table_v0_4_0.json";
  const std::string text4 = read_file(path4);
  const std::string marker = "\"nodes\":[\n";
  auto at = text4.find(marker);
  if (at == std::string::npos) die("no nodes member in " + path4);
  Json table4 = Json::parse(text4);
  Counts counts4;
  auto lines4 = regenerate(table4.at("nodes"), catalogue, false, counts4);
  write_file(path4, text4.substr(0, at + marker.size()) + join_rows(lines4) + "]}\n");

  const std::string path3 = dir + "/spec_table_v0_3_0.json";
  Json table3 = Json::parse(read_file(path3));
  Counts counts3;
  auto lines3 = regenerate(table3, catalogue, true, counts3);
  write_file(path3, "[\n" + join_rows(lines3) + "]\n");

  if (argc == 3) std::printf("%d node types of the simulator\n", simulator_nodes);
  std::printf("0.4.0: %zu rows: %d from the catalogue, %d given rows kept, %d other rows kept\n",
              lines4.size(), counts4.catalogue, counts4.kept_given, counts4.kept_other);
  std::printf("0.3.0: %zu rows: %d from the catalogue, %d given rows kept, %d other rows kept\n",
              lines3.size(), counts3.catalogue, counts3.kept_given, counts3.kept_other);
  return 0;
}
