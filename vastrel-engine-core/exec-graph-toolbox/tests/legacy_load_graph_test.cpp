#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_toolbox {
namespace {

std::string read_fixture(const std::string& name) {
  auto path = std::filesystem::path(VSR_TEST_DIR) / "fixtures" / "legacy" / name;
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::stringstream text;
  text << file.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string load_and_save(std::string_view text) {
  auto graph = load_graph_json(text);
  if (!graph) return "error: " + graph.error().message;
  auto saved = graph_to_json_text(*graph);
  if (!saved) return "save error: " + saved.error().message;
  return *saved;
}

std::string load_error(std::string_view text) {
  auto graph = load_graph_json(text);
  return graph ? std::string("loaded") : graph.error().message;
}

// One file per format generation: migrated to the 0.6.0 document, then loaded and saved.
class LegacyFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(LegacyFixture, MigratesAndSavesAsCurrentFormat) {
  const std::string name = GetParam();
  const std::string input = read_fixture(name + ".json");

  auto value = parse_json(input);
  ASSERT_TRUE(value) << value.error().message;
  auto migrated = migrate_json_to_v0_6_0(std::move(*value));
  ASSERT_TRUE(migrated) << migrated.error().message;
  EXPECT_EQ(write_json(*migrated), read_fixture(name + ".migrated.json"));

  EXPECT_EQ(load_and_save(input), read_fixture(name + ".saved.json"));
}

INSTANTIATE_TEST_SUITE_P(Versions, LegacyFixture,
                         ::testing::Values("graph_v0_1_0", "graph_v0_2_0", "graph_v0_3_0",
                                           "graph_v0_4_0", "graph_v0_5_0", "graph_v0_7_0"));

TEST(LoadGraph, SavedTextLoadsBackToTheSameText) {
  for (const char* name : {"graph_v0_1_0", "graph_v0_3_0", "graph_v0_4_0", "graph_v0_5_0"}) {
    std::string saved = read_fixture(std::string(name) + ".saved.json");
    EXPECT_EQ(load_and_save(saved), saved) << name;
  }
}

TEST(LoadGraph, VersionErrors) {
  struct Case {
    const char* version;
    const char* message;
  };
  const Case cases[] = {
      {"0.6", "invalid version string"},
      {"0.1.2.3.4", "invalid version string"},
      {"", "invalid version string"},
      {"0.300.0", "invalid minor version: 300"},
      {"0.256.0", "invalid minor version: 256"},
      {"x.4.0", "invalid major version: x"},
      {"0.4.-1", "invalid patch version: -1"},
      {"0.4.0.b", "invalid build version: b"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"vastrelVersion": ")") + c.version + R"(", "nodes": []})";
    EXPECT_EQ(load_error(text), c.message) << c.version;
  }
}

// Which document shape each version is read as shows in the message for a missing field.
TEST(LoadGraph, VersionSelectsTheFirstStep) {
  struct Case {
    const char* version_member;
    const char* message;
  };
  const Case cases[] = {
      {"", "missing field `nodes`"},  // no version: 0.1.0
      {R"("vastrelVersion": null,)", "missing field `nodes`"},
      // Read as the oldest document, where the version must be text.
      {R"("vastrelVersion": 5,)", "invalid type: integer `5`, expected a string"},
      {R"("vastrelVersion": {"a": 1},)", "invalid type: map, expected a string"},
      {R"("vastrelVersion": "0.2.0",)", "missing field `nodes`"},
      {R"("vastrelVersion": "0.2.0.1",)", "missing field `nodes`"},
      {R"("vastrelVersion": "0.3.0",)", "missing field `nodes`"},
      {R"("vastrelVersion": "0.3.0.1",)", "missing field `nodes`"},
      {R"("vastrelVersion": "+0.+4.+0",)", "missing field `nodes`"},
      {R"("vastrelVersion": "0.4.0.1",)", "missing field `operations`"},
      {R"("vastrelVersion": "0.5.0",)", "missing field `operations`"},
      {R"("vastrelVersion": "0.5.0.1",)", "missing field `operations`"},
      {R"("vastrelVersion": "1.0.0",)", "missing field `operations`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + c.version_member + R"("metadata": null})";
    EXPECT_EQ(load_error(text), c.message) << text;
  }
  // A 0.4.0 document needs its edges; older ones do not.
  EXPECT_EQ(load_error(R"({"vastrelVersion": "0.4.0", "nodes": []})"), "missing field `edges`");
  EXPECT_EQ(load_error(R"({"vastrelVersion": "+0.+4.+0", "nodes": []})"), "missing field `edges`");
  EXPECT_EQ(load_error(R"({"vastrelVersion": "0.3.0.1", "nodes": []})"), "missing field `edges`");
  EXPECT_EQ(load_error(R"({"vastrelVersion": "0.3.0", "nodes": []})"), "loaded");
}

TEST(LoadGraph, EmptyDocumentsOfEveryGeneration) {
  const char* expected_empty = R"({"vastrelVersion":"0.6.0","operations":[]})";
  EXPECT_EQ(load_and_save(R"({"nodes": []})"), expected_empty);
  EXPECT_EQ(load_and_save(R"({"vastrelVersion": "0.4.0", "nodes": [], "edges": []})"),
            expected_empty);
  EXPECT_EQ(load_and_save(R"({"vastrelVersion": "0.5.0", "operations": []})"), expected_empty);
  EXPECT_EQ(load_and_save(R"({"vastrelVersion": "0.6.0", "operations": []})"), expected_empty);
  // Versions above 0.5.0 are read as they are, whatever they say.
  EXPECT_EQ(load_and_save(R"({"vastrelVersion": "0.6.1", "operations": []})"), expected_empty);
  // A top-level array is read by position as the oldest document.
  EXPECT_EQ(load_and_save(R"([null, null, []])"), expected_empty);
  EXPECT_EQ(load_and_save(R"({"nodes": [], "edges": 3})"), expected_empty);
}

TEST(LoadGraph, MigratedDocumentsCarryTheCurrentVersion) {
  for (const char* text : {R"({"vastrelVersion": "0.1.0", "nodes": []})",
                           R"({"vastrelVersion": "0.4.0", "nodes": [], "edges": []})",
                           R"({"vastrelVersion": "0.5.0", "operations": []})"}) {
    auto value = parse_json(text);
    ASSERT_TRUE(value);
    auto migrated = migrate_json_to_v0_6_0(std::move(*value));
    ASSERT_TRUE(migrated) << migrated.error().message;
    EXPECT_EQ((*migrated)["vastrelVersion"], "0.6.0");
    EXPECT_FALSE(migrated->contains("nodes"));
  }
}

TEST(LoadGraph, TextErrors) {
  EXPECT_EQ(load_and_save("{\"nodes\": []}  \n\r\t"),
            R"({"vastrelVersion":"0.6.0","operations":[]})");
  EXPECT_NE(load_error("{} x").find("trailing"), std::string::npos) << load_error("{} x");
  EXPECT_NE(load_error("{\"nodes\": [}").find("line 1"), std::string::npos);
  std::string deep(200, '[');
  EXPECT_NE(load_error(deep), "loaded");
  EXPECT_EQ(load_error(R"("graph")"), "invalid type: string \"graph\", expected struct JsonGraph");
  EXPECT_EQ(load_error(R"([null, null])"),
            "invalid length 2, expected struct JsonGraph with 3 elements");
}

TEST(LoadGraph, MigrationAndReplayErrorsEndTheLoad) {
  // A position that is not a number, on a node the table knows.
  EXPECT_EQ(load_error(R"({"nodes": [{"id": "a", "type": "debug/log", "spec": {},
                         "metadata": {"positionX": "12px", "positionY": "0"}}]})"),
            "invalid float literal");
  // An infinite position is written as null by the 0.4.0 writer and then fails to read.
  EXPECT_NE(load_error(R"({"nodes": [{"id": "a", "type": "debug/log", "spec": {},
                         "metadata": {"positionX": "inf", "positionY": "0"}}]})"),
            "loaded");
  // A socket type that is no type.
  EXPECT_EQ(load_error(R"({"vastrelVersion": "0.4.0", "edges": [], "nodes": [{"id": "a",
              "spec": {"type": "t", "category": "c", "theme": "red", "label": "l",
                       "inputs": [], "outputs": []},
              "metadata": {"positionX": 0, "positionY": 0},
              "inputs": [{"id": "in-0", "label": "x", "valueType": "no type!"}], "outputs": []}]})"),
            "invalid data type: no type!");
  // The replay's own error: a connection to a node that does not exist.
  EXPECT_NE(load_error(R"({"vastrelVersion": "0.6.0", "operations": [{"ConnectionAdd":
              {"source": "a", "sourceHandle": "out-0", "target": "b", "targetHandle": "in-0"}}]})"),
            "loaded");
}

}  // namespace
}  // namespace exec_graph_toolbox
