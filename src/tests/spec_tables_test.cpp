// The legacy node specification tables carry the simulator's node types as the simulator
// registers them: every row of a simulator node type has the pins of the registry dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/vastrel/engine_link.hpp"

namespace {

using nlohmann::json;

std::vector<std::string> labels(const json& pins) {
  std::vector<std::string> out;
  for (const auto& pin : pins) out.push_back(pin.value("label", ""));
  return out;
}

}  // namespace

TEST(SpecTables, SimulatorRowsFollowTheRegistry) {
  const auto text =
      vastrel_sim::engine_link::registry_description(vastrel_sim::engine_link::PluginRegistry{});
  ASSERT_TRUE(text) << text.error();
  const json meta = json::parse(*text);
  std::map<std::string, json> simulator;
  for (const auto& node : meta.at("nodes")) {
    const auto agents = node.value("agentTypes", json::array());
    // The engine's own node types serve the core agent too.
    if (std::find(agents.begin(), agents.end(), "core") == agents.end())
      simulator[node.at("type").get<std::string>()] = node;
  }
  ASSERT_FALSE(simulator.empty());
  const auto data = std::filesystem::path(VSR_TEST_DIR) /
                    "../../vastrel-engine-core/exec-graph-toolbox/data/spec_table_v0_4_0.json";
  std::ifstream in(data);
  ASSERT_TRUE(in) << data;
  const json table = json::parse(in);
  int rows = 0;
  for (const auto& row : table.at("nodes")) {
    const auto found = simulator.find(row.at("type").get<std::string>());
    if (found == simulator.end()) continue;
    ++rows;
    const std::string hint =
        found->first +
        ": regenerate the tables with generate_spec_tables and the simulator's "
        "registry dump (see its source)";
    EXPECT_EQ(labels(row.at("inputs")), labels(found->second.at("inputs"))) << hint;
    EXPECT_EQ(labels(row.at("outputs")), labels(found->second.at("outputs"))) << hint;
    EXPECT_EQ(row.at("agentTypes"), found->second.at("agentTypes")) << hint;
  }
  EXPECT_GT(rows, 0);
}
