#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_canonical.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {
namespace {

template <class T>
Result<T> read_text(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return fail(value.error());
  return from_json_value<T>(std::move(*value));
}

template <class T>
std::string error_of(std::string_view text) {
  auto result = read_text<T>(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

std::string written(const Operation& operation) {
  auto value = to_json_value(operation);
  EXPECT_TRUE(value.has_value());
  return value ? write_json(*value) : std::string();
}

std::string saved(const CanonicalGraph& graph) {
  auto text = graph_document_to_json(graph.document);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text ? *text : std::string();
}

Result<CanonicalGraph> load(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return graph_from_json_value(std::move(*value));
}

// Each operation as read (object or array payload form), then as written; the written
// text must read back to an equal operation.
TEST(OperationV06, EveryOperationRoundTrips) {
  struct Case {
    const char* text;
    std::size_t index;
    const char* written;
  };
  const Case cases[] = {
      {R"({"SetGraphType":"world"})", 0, R"({"SetGraphType":"world"})"},
      {R"({"SetGraphType":{"agent":null}})", 0, R"({"SetGraphType":"agent"})"},
      {R"({"DefineType":{"type":"pose","fields":[["p","vec3"]]}})", 1,
       R"({"DefineType":{"type":"pose","theme":"red","fields":[["p","vec3"]]}})"},
      {R"({"DefineType":["pose",null,"h"]})", 1,
       R"({"DefineType":{"type":"pose","helpText":"h","theme":"red"}})"},
      {R"({"DefineNode":{"type":"my/node","category":"c","theme":"green","label":"My","inputs":[{"label":"x","type":{"data":"f64"},"container":"single","count":"one"}],"outputs":[]}})",
       2,
       R"({"DefineNode":{"type":"my/node","category":"c","theme":"green","label":"My","inputs":[{"label":"x","type":{"data":"f64"},"container":"single","count":"one"}],"outputs":[]}})"},
      {R"({"UnDefineType":"pose"})", 3, R"({"UnDefineType":"pose"})"},
      {R"({"UnDefineNode":"my/node"})", 4, R"({"UnDefineNode":"my/node"})"},
      {R"({"NodeAdd":{"outputs":[{"valueType":"flow","label":"","id":"out"}],"inputs":[{"id":"a","label":"A","description":"d","valueType":"f64","value":1.5,"extra":0}],"position":[1,2],"type":"math/add","id":"n1"}})",
       5,
       R"({"NodeAdd":{"id":"n1","type":"math/add","position":[1.0,2.0],"inputs":[{"id":"a","label":"A","description":"d","valueType":"f64","value":1.5}],"outputs":[{"id":"out","label":"","valueType":"flow"}]}})"},
      {R"({"NodeAdd":["n1","t",[0.5,-3],[["a","A",null,"f64",null]],[]]})", 5,
       R"({"NodeAdd":{"id":"n1","type":"t","position":[0.5,-3.0],"inputs":[{"id":"a","label":"A","valueType":"f64"}],"outputs":[]}})"},
      {R"({"NodeMove":{"position":[100,-0.25],"id":"n1"}})", 6,
       R"({"NodeMove":{"id":"n1","position":[100.0,-0.25]}})"},
      {R"({"NodeSetInput":{"id":"n1","socket":"a","value":{"k":[1,"x"]}}})", 7,
       R"({"NodeSetInput":{"id":"n1","socket":"a","value":{"k":[1,"x"]}}})"},
      {R"({"NodeSetInput":{"id":"n1","socket":"a","value":null}})", 7,
       R"({"NodeSetInput":{"id":"n1","socket":"a","value":null}})"},
      {R"({"NodeSetInput":{"id":"n1","socket":"a"}})", 7,
       R"({"NodeSetInput":{"id":"n1","socket":"a","value":null}})"},
      {R"({"NodeReplace":{"id":"n1","type":"t2","inputs":[],"outputs":[{"id":"o","label":"O","valueType":"i64","value":false}]}})",
       8,
       R"({"NodeReplace":{"id":"n1","type":"t2","inputs":[],"outputs":[{"id":"o","label":"O","valueType":"i64","value":false}]}})"},
      {R"({"NodeReplace":["n1","t2",[],[]]})", 8,
       R"({"NodeReplace":{"id":"n1","type":"t2","inputs":[],"outputs":[]}})"},
      {R"({"NodeRemove":"n1"})", 9, R"({"NodeRemove":"n1"})"},
      {R"({"ConnectionAdd":{"targetHandle":"in","target":"b","sourceHandle":"out","source":"a"}})",
       10,
       R"({"ConnectionAdd":{"source":"a","sourceHandle":"out","target":"b","targetHandle":"in"}})"},
      {R"({"ConnectionRemove":["a","out","b","in"]})", 11,
       R"({"ConnectionRemove":{"source":"a","sourceHandle":"out","target":"b","targetHandle":"in"}})"},
      {R"({"CommentAdd":{"id":"c1","text":"note","nodes":["a","b"],"color":""}})", 12,
       R"({"CommentAdd":{"id":"c1","text":"note","nodes":["a","b"],"color":""}})"},
      {R"({"CommentAdd":["c1","t",[],"#ff0000"]})", 12,
       R"({"CommentAdd":{"id":"c1","text":"t","nodes":[],"color":"#ff0000"}})"},
      {R"({"CommentEdit":{"id":"c1"}})", 13,
       R"({"CommentEdit":{"id":"c1","text":null,"color":null}})"},
      {R"({"CommentEdit":["c1",null,"blue"]})", 13,
       R"({"CommentEdit":{"id":"c1","text":null,"color":"blue"}})"},
      {R"({"CommentRemove":"c1"})", 14, R"({"CommentRemove":"c1"})"},
  };
  for (const auto& c : cases) {
    auto operation = read_text<Operation>(c.text);
    ASSERT_TRUE(operation.has_value()) << c.text << ": " << operation.error().message;
    EXPECT_EQ(operation->index(), c.index) << c.text;
    EXPECT_EQ(written(*operation), c.written);
    auto again = read_text<Operation>(c.written);
    ASSERT_TRUE(again.has_value()) << c.written << ": " << again.error().message;
    EXPECT_EQ(*again, *operation) << c.written;
  }
}

TEST(OperationV06, NoneValuesAreNotStored) {
  auto set = read_text<Operation>(R"({"NodeSetInput":{"id":"n","socket":"s","value":null}})");
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(std::get<op::NodeSetInput>(*set).value.has_value());
  auto socket = read_text<Socket>(
      R"({"id":"a","label":"A","valueType":"f64","value":null,"description":null})");
  ASSERT_TRUE(socket.has_value());
  EXPECT_FALSE(socket->value.has_value());
  EXPECT_FALSE(socket->description.has_value());
  EXPECT_EQ(write_json(to_json_value(*socket)), R"({"id":"a","label":"A","valueType":"f64"})");
  auto position = read_text<Operation>(R"({"NodeMove":{"id":"n","position":[1,2]}})");
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(std::get<op::NodeMove>(*position).position, (Position{1.0, 2.0}));
}

TEST(OperationV06, MalformedOperationsAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"("NodeAdd")", "invalid type: unit variant, expected newtype variant"},
      {R"("NodeRemove")", "invalid type: unit variant, expected newtype variant"},
      {R"({"NodeAdd":{},"NodeRemove":"a"})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {R"([{"NodeRemove":"a"}])", "invalid type: sequence, expected string or map"},
      {R"({"nodeRemove":"a"})",
       "unknown variant `nodeRemove`, expected one of `SetGraphType`, `DefineType`, "
       "`DefineNode`, `UnDefineType`, `UnDefineNode`, `NodeAdd`, `NodeMove`, `NodeSetInput`, "
       "`NodeReplace`, `NodeRemove`, `ConnectionAdd`, `ConnectionRemove`, `CommentAdd`, "
       "`CommentEdit`, `CommentRemove`"},
      {R"({"NodeRemove":{"id":"a"}})", "invalid type: map, expected a string"},
      {R"({"SetGraphType":"World"})",
       "unknown variant `World`, expected one of `generic`, `world`, `agent`"},
      {R"({"SetGraphType":{"world":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"NodeMove":["n",[1,2]]})", "invalid type: sequence, expected struct variant"},
      {R"({"NodeSetInput":"n"})", R"(invalid type: string "n", expected struct variant)"},
      {R"({"NodeMove":{"id":"n","position":[1,2,3]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"NodeMove":{"id":"n","position":[1]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"NodeMove":{"id":"n","position":["1",2]}})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"NodeMove":{"id":"n"}})", "missing field `position`"},
      {R"({"NodeSetInput":{"socket":"s"}})", "missing field `id`"},
      {R"({"ConnectionAdd":{"sourceHandle":"o","targetHandle":"i"}})", "missing field `source`"},
      {R"({"ConnectionAdd":{"source":"a","sourceHandle":"o","targetHandle":"i"}})",
       "missing field `target`"},
      {R"({"CommentAdd":{"id":"c","text":"t","nodes":[]}})", "missing field `color`"},
      {R"({"CommentAdd":{"id":"c","text":"t","nodes":null,"color":""}})",
       "invalid type: null, expected a sequence"},
      {R"({"CommentEdit":{"text":"t"}})", "missing field `id`"},
      {R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":[]}})",
       "missing field `outputs`"},
      {R"({"NodeAdd":{"id":null,"type":"t","position":[0,0],"inputs":[],"outputs":[]}})",
       "invalid type: null, expected a string"},
      {R"({"NodeAdd":"n"})", R"(invalid type: string "n", expected struct Node)"},
      {R"({"NodeReplace":{"id":"n","inputs":[],"outputs":[]}})", "missing field `type`"},
      {R"({"DefineNode":{"type":"t"}})", "missing field `category`"},
      {R"({"DefineType":{}})", "missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Operation>(c.text), c.message) << c.text;
}

TEST(SocketV06, ArrayAndFieldRules) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"(["a","A",null,"f64"])", "invalid length 4, expected struct Socket with 5 elements"},
      {R"(["a","A",null,"f64",null,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"label":"A"})", "missing field `id`"},
      {R"({"id":"a","label":"A","description":5,"valueType":"f64"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","label":"A","helptext":"x"})", "missing field `valueType`"},
      {"false", "invalid type: boolean `false`, expected struct Socket"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Socket>(c.text), c.message) << c.text;
  auto socket = read_text<Socket>(R"(["a","A",null,"f64",[1]])");
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  EXPECT_EQ(socket->value, Json::array({1}));
}

TEST(DocumentV06, SavedTextIsExact) {
  JsonGraph document;
  document.metadata = GraphMetadata{"flow/for_loop", "flow", "For loop", "Loops.", std::nullopt};
  document.operations.push_back(op::SetGraphType{GraphType::Agent});
  document.operations.push_back(
      op::NodeAdd{Node{"a",
                       "math/add",
                       Position{100.0, -2.5},
                       {Socket{"x", "X", std::nullopt, "f64", Json(0.1)}},
                       {Socket{"r", "R", "sum \"quoted\"", "f64", std::nullopt}}}});
  document.operations.push_back(op::CommentEdit{CommentEdit{"c", "t", std::nullopt}});
  auto text = graph_document_to_json(document);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(
      *text,
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"flow/for_loop","category":"flow","label":"For loop","helpText":"Loops."},"operations":[{"SetGraphType":"agent"},{"NodeAdd":{"id":"a","type":"math/add","position":[100.0,-2.5],"inputs":[{"id":"x","label":"X","valueType":"f64","value":0.1}],"outputs":[{"id":"r","label":"R","description":"sum \"quoted\"","valueType":"f64"}]}},{"CommentEdit":{"id":"c","text":"t","color":null}}]})");
  auto back = read_text<JsonGraph>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, document);

  document.metadata->deprecated = "use flow/for_each";
  document.operations.clear();
  EXPECT_EQ(
      *graph_document_to_json(document),
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"flow/for_loop","category":"flow","label":"For loop","helpText":"Loops.","deprecated":"use flow/for_each"},"operations":[]})");
}

TEST(DocumentV06, NonFinitePositionIsRefused) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    JsonGraph document;
    document.operations.push_back(op::NodeMove{"n", Position{0.0, bad}});
    auto text = graph_document_to_json(document);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "invalid position");
    document.operations[0] = op::NodeAdd{Node{"n", "t", Position{bad, 0.0}, {}, {}}};
    EXPECT_EQ(graph_document_to_json(document).error().message, "invalid position");
    // A value built in code (the parse never makes one) is refused on reading too.
    Json payload = Json::object();
    payload["id"] = "n";
    payload["position"] = Json::array({1.0, bad});
    auto move = from_json_value<op::NodeMove>(std::move(payload));
    ASSERT_FALSE(move.has_value());
    EXPECT_EQ(move.error().message, "invalid position");
  }
}

TEST(DocumentV06, ReadingRules) {
  // Key order, extra keys, metadata null and the version text are not examined here.
  auto document = read_text<JsonGraph>(
      R"({"operations":[],"extra":{"x":1},"metadata":null,"vastrelVersion":"0.7.0"})");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  EXPECT_EQ(document->vastrel_version, "0.7.0");
  EXPECT_FALSE(document->metadata.has_value());

  auto array = read_text<JsonGraph>(R"(["0.6.0",["t","c","l","h"],[{"NodeRemove":"a"}]])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array->metadata->help_text, "h");
  EXPECT_FALSE(array->metadata->deprecated.has_value());
  auto five = read_text<GraphMetadata>(R"(["t","c","l","h","old"])");
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->deprecated, "old");

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"(["0.6.0",null])", "invalid length 2, expected struct JsonGraph with 3 elements"},
      {R"(["0.6.0",null,[],1])", "invalid length 4, expected fewer elements in array"},
      {R"({"operations":[]})", "missing field `vastrelVersion`"},
      {R"({"vastrelVersion":"0.6.0"})", "missing field `operations`"},
      {R"({"vastrelVersion":6,"operations":[]})", "invalid type: integer `6`, expected a string"},
      {R"({"vastrelVersion":"0.6.0","operations":{}})", "invalid type: map, expected a sequence"},
      {R"({"vastrelVersion":"0.6.0","metadata":"m","operations":[]})",
       R"(invalid type: string "m", expected struct GraphMetadata)"},
      {R"({"vastrelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","HelpText":"h"},"operations":[]})",
       "missing field `helpText`"},
      {R"({"vastrelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","deprecated":"d"},"operations":[]})",
       "missing field `helpText`"},
      {R"({"vastrelVersion":"0.6.0","operations":[{"NodeRemove":"a"},{"NodeRemove":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"("0.6.0")", R"(invalid type: string "0.6.0", expected struct JsonGraph)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<JsonGraph>(c.text), c.message) << c.text;

  // The file text repeats "label": the later value wins.
  auto repeated = read_text<GraphMetadata>(
      R"({"type":"t","category":"c","label":"first","helpText":"h","label":"second"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->label, "second");
}

constexpr const char* kFlowNode =
    R"({"NodeAdd":{"id":"%s","type":"t","position":[1,2],"inputs":[{"id":"in","label":"In","valueType":"flow"}],"outputs":[{"id":"out","label":"Out","valueType":"flow"}]}})";

std::string flow_node(const std::string& id) {
  std::string text = kFlowNode;
  text.replace(text.find("%s"), 2, id);
  return text;
}

TEST(CanonicalDocument, EmptyGraphSavesVersionAndEmptyList) {
  CanonicalGraph graph = empty_graph_document();
  EXPECT_EQ(graph.graph_type, GraphType::Generic);
  EXPECT_EQ(saved(graph), R"({"vastrelVersion":"0.6.0","operations":[]})");
}

TEST(CanonicalDocument, LoadKeepsOnlyAppliedOperationsAndSavesNormalised) {
  auto graph = load(
      std::string(R"({"extra":1,"operations":[)") +
      R"({"DefineNode":{"type":"t","category":"c","theme":"red","label":"T","inputs":[],"outputs":[]}},)" +
      flow_node("a") + R"(,{"SetGraphType":"generic"},{"UnDefineType":"x"}],)" +
      R"("metadata":{"helpText":"","label":"L","category":"c","type":"my/macro","x":0},"vastrelVersion":"0.7.0"})");
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  EXPECT_EQ(
      saved(*graph),
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"my/macro","category":"c","label":"L","helpText":""},"operations":[{"NodeAdd":{"id":"a","type":"t","position":[1.0,2.0],"inputs":[{"id":"in","label":"In","valueType":"flow"}],"outputs":[{"id":"out","label":"Out","valueType":"flow"}]}}]})");
}

TEST(CanonicalDocument, EmptyOperationListLoadsAsGenericGraph) {
  auto graph = load(
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","helpText":"h"},"operations":[]})");
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  EXPECT_EQ(graph->graph_type, GraphType::Generic);
  EXPECT_EQ(
      saved(*graph),
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","helpText":"h"},"operations":[]})");
}

TEST(CanonicalDocument, FailingOperationLeavesNoGraph) {
  auto graph = load(std::string(R"({"vastrelVersion":"0.6.0","operations":[)") + flow_node("a") +
                    "," + flow_node("b") + R"(,{"NodeRemove":"zzz"},)" + flow_node("c") + "]}");
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().message, "node not found");
  auto unreadable = load(std::string(R"({"vastrelVersion":"0.6.0","operations":[)") +
                         flow_node("a") + R"(,{"NodeAdd":"b"}]})");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, R"(invalid type: string "b", expected struct Node)");
  EXPECT_TRUE(unreadable.error().backtrace.empty());
}

TEST(CanonicalDocument, CloneReplaysTheDocument) {
  auto graph = load(
      std::string(
          R"({"vastrelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","helpText":"h","deprecated":"d"},"operations":[{"SetGraphType":"world"},)") +
      flow_node("a") + "," + flow_node("b") +
      R"(,{"ConnectionAdd":{"source":"a","sourceHandle":"out","target":"b","targetHandle":"in"}},{"CommentAdd":{"id":"c","text":"t","nodes":["a"],"color":"red"}},{"NodeMove":{"id":"b","position":[5,6]}}]})");
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  CanonicalGraph copy = clone_canonical_graph(*graph);
  EXPECT_EQ(copy.document, graph->document);
  EXPECT_EQ(copy.graph_type, GraphType::World);
  EXPECT_EQ(saved(copy), saved(*graph));
  ASSERT_NE(find_node(copy, "b"), nullptr);
  EXPECT_EQ(find_node(copy, "b")->position, (Position{5.0, 6.0}));
  EXPECT_EQ(find_node(copy, "a")->outputs[0].connections.size(), 1u);
  EXPECT_EQ(copy.comments.size(), 1u);
}

TEST(CanonicalDocumentDeathTest, CloneOfAnUnreplayableDocumentStops) {
  CanonicalGraph graph = empty_graph_document();
  graph.document.operations.push_back(op::NodeRemove{"ghost"});
  EXPECT_DEATH(clone_canonical_graph(graph), "node not found");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
