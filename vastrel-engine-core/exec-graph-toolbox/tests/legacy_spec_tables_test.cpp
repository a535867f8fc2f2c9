#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/versions/spec_tables.hpp"

namespace exec_graph_toolbox {
namespace {

namespace v = versions;
using v::node_spec_v0_4_0::to_json_value;

const v::node_spec_v0_4_0::NodeSpec* find(const std::vector<v::node_spec_v0_4_0::NodeSpec>& list,
                                          std::string_view type) {
  for (const auto& spec : list) {
    if (spec.node_type == type) return &spec;
  }
  return nullptr;
}

TEST(SpecTables, OldTableIsDecodedOnceAndShared) {
  std::vector<const void*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &v::spec_table_v0_3_0(); });
  }
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&v::spec_table_v0_3_0(), seen[0]);
  EXPECT_EQ(v::spec_table_v0_3_0_decodings(), 1);
}

// Migrations read the 0.4.0 maps from one decoding per process, shared by every thread.
TEST(SpecTables, SharedNewerMapsAreDecodedOnce) {
  std::vector<const void*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &v::shared_spec_node_map_v0_4_0(); });
  }
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  const int decodings = v::spec_table_v0_4_0_decodings();
  EXPECT_EQ(v::shared_spec_node_map_v0_4_0().size(), 282u);
  EXPECT_EQ(v::shared_spec_type_map_v0_4_0().size(), 30u);
  EXPECT_EQ(v::shared_spec_node_map_v0_4_0(), v::spec_node_map_v0_4_0());
  EXPECT_EQ(v::spec_table_v0_4_0_decodings(), decodings + 1);  // only the fresh copy
}

TEST(SpecTables, SizesAndOrder) {
  const auto& old_nodes = v::spec_table_v0_3_0();
  EXPECT_EQ(old_nodes.size(), 261u);
  EXPECT_EQ(old_nodes.back().node_type, "world/key_pressed");
  EXPECT_EQ(find(old_nodes, "betree/root"), nullptr);

  auto nodes = v::spec_nodes_v0_4_0();
  EXPECT_EQ(nodes.size(), 282u);
  EXPECT_EQ(nodes.front().node_type, "array/add");
  EXPECT_EQ(nodes.back().node_type, "world/entity/spawn_drone");
  EXPECT_NE(find(nodes, "betree/root"), nullptr);
  EXPECT_EQ(find(nodes, "world/key_pressed"), nullptr);
  EXPECT_EQ(v::spec_node_map_v0_4_0().size(), 282u);

  std::set<std::string> types;
  for (const auto& spec : old_nodes) EXPECT_TRUE(types.insert(spec.node_type).second);

  auto type_list = v::spec_types_v0_4_0();
  ASSERT_EQ(type_list.size(), 30u);
  EXPECT_EQ(type_list.front().data_type, "flow");
  EXPECT_EQ(type_list.back().data_type, "entity");
  auto type_map = v::spec_type_map_v0_4_0();
  EXPECT_EQ(type_map.size(), 30u);
  EXPECT_TRUE(type_map.contains("float"));
  EXPECT_TRUE(type_map.contains("integer"));
  EXPECT_FALSE(type_map.contains("f64"));
  EXPECT_FALSE(type_map.contains("i64"));
}

TEST(SpecTables, DataTypeRows) {
  auto types = v::spec_type_map_v0_4_0();
  EXPECT_EQ(
      write_json(v::to_json_value(types.at("vec3"))),
      R"({"type":"vec3","helpText":"Set of three coordinates (vector or point in 3d space).",)"
      R"("theme":"blue","fields":[["x","float"],["y","float"],["z","float"]],)"
      R"("traits":["Eq","Lerp","ToString"],"agentTypes":["core","drone","simulator"]})");
  EXPECT_EQ(
      write_json(v::to_json_value(types.at("flow"))),
      R"({"type":"flow","helpText":"Used to connect nodes together to create flow of )"
      R"(execution.","theme":"white","special":true,"agentTypes":["core","drone","simulator"]})");
  EXPECT_EQ(types.at("boolean").conv_into,
            (std::vector<std::string>{"f32", "float", "i128", "i16", "i32", "i8", "integer", "u128",
                                      "u16", "u32", "u64", "u8"}));
  EXPECT_EQ(types.at("i32").conv_into,
            (std::vector<std::string>{"i128", "i16", "i8", "integer", "u128", "u16", "u32", "u64",
                                      "u8"}));
  EXPECT_EQ(types.at("image").agent_types, (std::vector<std::string>{"drone"}));
  EXPECT_EQ(types.at("entity").agent_types, (std::vector<std::string>{"simulator"}));
  EXPECT_TRUE(types.at("uuid").traits.empty());
}

TEST(SpecTables, TheFourNodeRowsMigrationsReadInFull) {
  auto nodes = v::spec_node_map_v0_4_0();
  EXPECT_EQ(
      write_json(to_json_value(nodes.at("macro/entry"))),
      R"j({"type":"macro/entry","category":"Graph/Macro","theme":"blue",)j"
      R"j("label":"Entry (macro)","helpText":"Marks the entry point of a macro.",)j"
      R"j("inputs":[],"outputs":[{"label":"User Defined","helpText":"Inputs for the macro.",)j"
      R"j("type":"user_defined_or_flow","container":"any","count":"zero_or_more",)j"
      R"j("isConst":false}],"agentTypes":["core","drone","simulator"]})j");
  const auto& exit = nodes.at("macro/exit");
  ASSERT_EQ(exit.inputs.size(), 1u);
  EXPECT_EQ(exit.inputs[0].description, "Outputs for the macro.");
  EXPECT_TRUE(exit.outputs.empty());

  const std::string loop_help = "Executes Loop Body for each index from First to Last (inclusive).";
  auto labels = [](const std::vector<v::node_spec_v0_4_0::PinSpec>& pins) {
    std::vector<std::string> out;
    for (const auto& pin : pins) out.push_back(pin.label);
    return out;
  };
  using L = std::vector<std::string>;
  const auto& loop = nodes.at("flow/for_loop");
  EXPECT_EQ(loop.label, "For Loop");
  EXPECT_EQ(loop.description, loop_help);
  EXPECT_EQ(labels(loop.inputs), (L{"flow", "First Index", "Last Index"}));
  EXPECT_EQ(labels(loop.outputs), (L{"Loop Body", "Index", "Completed"}));
  EXPECT_EQ(loop.outputs[1].description, "Current index.");
  const auto& brk = nodes.at("flow/for_loop_break");
  EXPECT_EQ(brk.label, "For Loop With Break");
  EXPECT_EQ(brk.description,
            loop_help +
                " If execution goes to break, the loop will exit without executing the remaining "
                "indices.");
  EXPECT_EQ(labels(brk.inputs), (L{"flow", "First Index", "Last Index", "Break"}));
  EXPECT_EQ(brk.outputs, loop.outputs);

  const auto& old_nodes = v::spec_table_v0_3_0();
  EXPECT_EQ(labels(find(old_nodes, "flow/for_loop")->outputs),
            (L{"Loop Body", "Completed", "Index"}));
  EXPECT_EQ(labels(find(old_nodes, "flow/for_loop_break")->inputs),
            (L{"flow", "Break", "First Index", "Last Index"}));
  const auto* old_entry = find(old_nodes, "macro/entry");
  ASSERT_EQ(old_entry->outputs.size(), 2u);
  EXPECT_EQ(old_entry->outputs[0].description, "Input flows for the macro.");
  EXPECT_EQ(write_json(to_json_value(old_entry->outputs[1].pin_type)), R"("user_defined")");
  // Apart from their pins the four rows are the same in both tables.
  auto old_exit = *find(old_nodes, "macro/exit");
  old_exit.inputs = exit.inputs;
  EXPECT_EQ(old_exit, exit);
}

// The 0.3.0 table files its robotics and world rows under their own categories, never
// "Unsorted"; apart from those it differs from the 0.4.0 table only in pins.
TEST(SpecTables, OldTableCategoriesAndItsDifferencesFromTheNewer) {
  const auto& old_nodes = v::spec_table_v0_3_0();
  std::set<std::string> used;
  for (const auto& spec : old_nodes) used.insert(spec.category);
  const std::set<std::string> expected = {
      "Graph/Events",        "Graph/Function",          "Graph/Macro",
      "Math/Bivectors/2D",   "Math/Bivectors/3D",       "Math/Boolean",
      "Math/Conversions",    "Math/Float",              "Math/Float/Constants",
      "Math/Float/Trigonometry", "Math/Integer",        "Math/Rotors/2D",
      "Math/Rotors/3D",      "Math/Vectors/2D",         "Math/Vectors/3D",
      "Math/Vectors/4D",     "Robotics/Controls",       "Robotics/Network",
      "Robotics/Sensors",    "Robotics/Unsorted",       "Utilities/Array",
      "Utilities/Development", "Utilities/Flow Control", "Utilities/Operators",
      "Utilities/Option",    "Utilities/Select",        "Utilities/String",
      "Utilities/Struct",    "Variables",               "World/Agent",
      "World/Entity"};
  EXPECT_EQ(used, expected);

  struct Row {
    const char* type;
    const char* category;
  };
  const Row moved[] = {
      {"robotics/controls/attitude", "Robotics/Controls"},
      {"robotics/controls/velocity", "Robotics/Controls"},
      {"robotics/sensors/imu", "Robotics/Sensors"},
      {"robotics/sensors/gps_local", "Robotics/Sensors"},
      {"robotics/controller/pid", "Robotics/Unsorted"},
      {"robotics/filters/kalman", "Robotics/Unsorted"},
      {"robotics/px4/uorbwrite", "Robotics/Unsorted"},
      {"world/entity/spawn_drone", "World/Entity"},
      {"world/key_pressed", "World/Agent"},
  };
  for (const Row& row : moved) {
    const auto* spec = find(old_nodes, row.type);
    ASSERT_NE(spec, nullptr) << row.type;
    EXPECT_EQ(spec->category, row.category) << row.type;
  }

  auto nodes = v::spec_node_map_v0_4_0();
  int recategorised = 0;
  int repinned = 0;
  for (const auto& spec : old_nodes) {
    auto newer = nodes.find(spec.node_type);
    if (newer == nodes.end()) continue;
    auto same_pins = spec;
    same_pins.inputs = newer->second.inputs;
    same_pins.outputs = newer->second.outputs;
    if (same_pins.category != newer->second.category) {
      // Only the rows that 0.4.0 left "Unsorted" changed their category.
      EXPECT_EQ(newer->second.category, "Unsorted") << spec.node_type;
      ++recategorised;
      same_pins.category = newer->second.category;
    }
    EXPECT_EQ(same_pins, newer->second) << spec.node_type;
    if (spec.inputs != newer->second.inputs || spec.outputs != newer->second.outputs) ++repinned;
  }
  EXPECT_EQ(recategorised, 22);
  EXPECT_EQ(repinned, 38);
}

}  // namespace
}  // namespace exec_graph_toolbox
