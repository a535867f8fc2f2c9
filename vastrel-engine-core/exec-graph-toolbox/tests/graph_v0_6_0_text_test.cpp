// The quick road of a load (records read straight from the text) against the road through a
// parsed value: where the quick road reads a document, the two must agree exactly; where it
// gives up, the load must still end as the value road does.

#include "exec_graph_toolbox/versions/graph_v0_6_0_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {
namespace {

// The layouts up to 0.5.0 migrate; later ones are read as they are.
constexpr std::uint32_t kNewerThan = 0x50000;

Result<JsonGraph> value_road_document(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(Error(value.error().message));
  return from_json_value<JsonGraph>(std::move(*value));
}

std::string outcome(const Result<CanonicalGraph>& graph) {
  if (!graph) return "error: " + error_fmt(graph.error());
  auto saved = graph_to_json_text(*graph);
  return saved ? *saved : "save error: " + saved.error().message;
}

// The load as it ran before the quick road: parse, then migrate and replay the value.
std::string value_road_load(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return outcome(fail(Error(value.error().message)));
  return outcome(migrate_graph_json(std::move(*value)));
}

std::string read_fixture(const std::string& name) {
  std::ifstream file(std::filesystem::path(VSR_TEST_DIR) / "fixtures" / "legacy" / name);
  EXPECT_TRUE(file.good()) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string with_socket_value(const std::string& value) {
  return R"({"vastrelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"n","type":"t",)"
         R"("position":[0,0],"inputs":[{"id":"i","label":"I","valueType":"json","value":)" +
         value + R"(}],"outputs":[]}}]})";
}

TEST(GraphTextV06, PlainDocumentsReadStraightAndAgreeWithTheValueRoad) {
  std::vector<std::string> texts = {
      // Every operation kind, metadata, unknown keys, nulls, escapes and number forms.
      R"( { "metadata" : {"type":"agent","category":"C","label":"L","helpText":"h\n\u00e9"},
          "vastrelVersion":"0.6.0", "extra": {"a":[1,{"b":null}]},
          "operations": [
            {"SetGraphType":"agent"},
            {"DefineType":{"type":"pose","fields":[["p","vec3"]]}},
            {"DefineNode":{"type":"my/node","category":"c","theme":"green","label":"My",
              "inputs":[{"label":"x","type":{"data":"f64"},"container":"single",
                         "count":"one"}],"outputs":[]}},
            {"UnDefineType":"P"}, {"UnDefineNode":"m"},
            {"NodeAdd":{"id":"a\ud83d\ude00","type":"math/float/add","note":1,
              "position":[-0, 1e2],
              "inputs":[{"id":"in-0","label":"A","description":null,"valueType":"float",
                         "value":1.5,"x":[]},
                        {"label":"B","id":"in-1","description":"second","valueType":"float",
                         "value":null},
                        {"id":"in-2","label":"C","valueType":"json",
                         "value":{"k":1,"k":2,"deep":[[[{}]]]}}],
              "outputs":[{"id":"out-0","label":"Result","valueType":"float"}]}},
            {"NodeMove":{"id":"a","position":[3,4.25]}},
            {"NodeSetInput":{"id":"a","socket":"in-0","value":2}},
            {"NodeReplace":{"id":"a","type":"t","inputs":[],"outputs":[]}},
            {"ConnectionAdd":{"target":"b","source":"a","sourceHandle":"out-0",
                              "targetHandle":"in-0","why":"x"}},
            {"ConnectionRemove":{"source":"a","sourceHandle":"o","target":"b",
                                 "targetHandle":"i"}},
            {"CommentAdd":{"id":"c","text":"t","nodes":["a"],"color":"red"}},
            {"CommentEdit":{"id":"c","text":null,"color":"blue"}},
            {"CommentRemove":"c"}, {"NodeRemove":"a"}
          ] } )",
      R"({"vastrelVersion":"0.6.0","operations":[]})",
      R"({"operations":[{"NodeAdd":{"id":"n","type":"t","position":[18446744073709551615,-5],
          "inputs":[],"outputs":[]}}],"vastrelVersion":"0.6.0"})",
      with_socket_value(nested_arrays(121)),
      read_fixture("graph_v0_7_0.json"),
  };
  for (const char* name : {"graph_v0_1_0", "graph_v0_2_0", "graph_v0_3_0", "graph_v0_4_0",
                           "graph_v0_5_0", "graph_v0_7_0"}) {
    texts.push_back(read_fixture(std::string(name) + ".saved.json"));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    auto quick = read_graph_text(text, kNewerThan);
    ASSERT_TRUE(quick.has_value());
    auto slow = value_road_document(text);
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_TRUE(*quick == *slow);
    EXPECT_EQ(outcome(load_graph_json(text)), value_road_load(text));
  }
}

// Each of these the quick road leaves alone; the load then ends as the value road does,
// loaded (repeated keys keep their later value) or failed with the same message.
TEST(GraphTextV06, LeavesEverythingElseToTheValueRoad) {
  const std::string node = R"({"id":"n","type":"t","position":[0,0],"inputs":[],"outputs":[]})";
  const auto doc = [](const std::string& operations) {
    return R"({"vastrelVersion":"0.6.0","operations":[)" + operations + "]}";
  };
  const std::vector<std::string> texts = {
      // repeated keys at each level the quick road reads as a record
      R"({"vastrelVersion":"0.5.0","vastrelVersion":"0.6.0","operations":[]})",
      R"({"vastrelVersion":"0.6.0","operations":[1],"operations":[]})",
      doc(R"({"NodeAdd":{"id":"a","id":"b","type":"t","position":[0,0],"inputs":[],)"
          R"("outputs":[]}})"),
      doc(R"({"NodeAdd":)" + node + R"(,"NodeAdd":)" + node + "}"),
      doc(R"({"ConnectionAdd":{"source":"a","source":"b","sourceHandle":"o","target":"c",)"
          R"("targetHandle":"i"}})"),
      with_socket_value(R"(1,"value":2)"),
      // other shapes of the same records
      doc(R"({"NodeAdd":["n","t",[0,0],[],[]]})"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":[["i","I",null,"float"]],)"
          R"("outputs":[]}})"),
      doc(R"(["NodeRemove"])"),
      R"(["0.6.0",null,[]])",
      // faults the value road words
      doc(R"({"NodeAdd":)" + node + R"(,"NodeRemove":"n"})"),
      doc("{}"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":[0,0,0],"inputs":[],"outputs":[]}})"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":["0",0],"inputs":[],"outputs":[]}})"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":[]}})"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":null,"outputs":[]}})"),
      doc(R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"outputs":[],)"
          R"("inputs":[{"id":"i","label":"I","description":5,"valueType":"f"}]}})"),
      doc(R"({"ConnectionAdd":{"source":"a","sourceHandle":"o","target":"c"}})"),
      doc(R"({"Unknown":1})"),
      R"({"vastrelVersion":"0.6.0"})",
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"agent"},"operations":[]})",
      R"({"vastrelVersion":"0.6.0","operations":[]} x)",
      R"({"vastrelVersion":"0.6.0","operations":[],})",
      R"({"vastrelVersion":"0.6.0","operations":[)",
      R"({"vastrelVersion":"0.6.0","operations":[1e400]})",
      R"({"vastrelVersion":"0.6.0\x","operations":[]})",
      "{\"vastrelVersion\":\"0.6.0\",\"operations\":[],\"k\":\"\xff\"}",
      with_socket_value(nested_arrays(122)),
      // versions that are not read as they are
      R"({"vastrelVersion":"0.5.0","operations":[]})",
      R"({"vastrelVersion":6,"operations":[]})",
      R"({"vastrelVersion":"six","operations":[]})",
      R"({"operations":[]})",
      read_fixture("graph_v0_5_0.json"),
      read_fixture("graph_v0_1_0.json"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 160));
    EXPECT_FALSE(read_graph_text(text, kNewerThan).has_value());
    EXPECT_EQ(outcome(load_graph_json(text)), value_road_load(text));
  }
}

}  // namespace
}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
