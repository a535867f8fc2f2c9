#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/migrations.hpp"
#include "exec_graph_toolbox/versions/spec_tables.hpp"

namespace exec_graph_toolbox {
namespace {

namespace v = versions;
namespace g3 = versions::graph_v0_3_0;
namespace g4 = versions::graph_v0_4_0;
namespace g5 = versions::graph_v0_5_0;
namespace g6 = versions::graph_v0_6_0;

template <class T>
T read(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  auto out = from_json_value<T>(std::move(*value));
  EXPECT_TRUE(out) << (out ? "" : out.error().message) << "\n" << text;
  return out ? std::move(*out) : T{};
}

std::string nodes_text(const g3::JsonGraph& doc) { return write_json(*g3::write_graph_v0_3(doc)); }

// ---- to 0.3.0 ------------------------------------------------------------------------

std::string migrate3(std::string_view nodes) {
  auto doc = read<g3::JsonGraph>(std::string(R"({"vastrelVersion":"0.2.0","nodes":)") +
                                 std::string(nodes) + "}");
  return nodes_text(v::migrate_to_v0_3_0(std::move(doc)));
}

constexpr const char* kPos = R"("metadata":{"positionX":"0","positionY":"0"})";

TEST(MigrateToV030, VariableNodesGetFixedSockets) {
  std::string get = std::string(R"({"id":"g","type":"variable/get","spec":{"outputs":[)") +
                    R"({"name":"speed","valueType":"f64"}]},)" + kPos +
                    R"(,"configuration":{"variableName":"speed","socketType":"f64"}})";
  std::string set =
      std::string(R"({"id":"s","type":"variable/set/2","spec":{},)") + kPos +
      R"(,"configuration":{"socketType":"f64","variableName":"speed","k":1},)"
      R"("parameters":{"x":{"value":1},"speed":{"link":{"nodeId":"g","socket":"speed"}}}})";
  std::string user = std::string(R"({"id":"u","type":"debug/log","spec":{},)") + kPos +
                     R"(,"parameters":{"a":{"link":{"nodeId":"g","socket":"speed"}},)"
                     R"("b":{"link":{"nodeId":"g","socket":"other"}}}})";
  EXPECT_EQ(
      migrate3("[" + get + "," + set + "," + user + "]"),
      std::string(R"({"vastrelVersion":"0.3.0","nodes":[)") +
          R"({"id":"g","type":"variable/get","spec":{"inputs":[{"name":"Name","valueType":"string"}],)"
          R"("outputs":[{"name":"Value","valueType":"f64"}]},)" +
          kPos +
          R"(,"configuration":{"socketType":"f64"},"parameters":{"Name":{"value":"speed"}}},)"
          R"({"id":"s","type":"variable/set/2","spec":{"inputs":[{"name":"flow","valueType":"flow"},)"
          R"({"name":"Name","valueType":"string"},{"name":"Value","valueType":"f64"}]},)" +
          kPos +
          R"(,"configuration":{"socketType":"f64","k":1},"parameters":{"Name":{"value":"speed"},)"
          R"("Value":{"link":{"nodeId":"g","socket":"Value"}}}},)"
          R"({"id":"u","type":"debug/log","spec":{},)" +
          kPos +
          R"(,"parameters":{"a":{"link":{"nodeId":"g","socket":"Value"}},)"
          R"("b":{"link":{"nodeId":"g","socket":"other"}}}}]})");
}

TEST(MigrateToV030, IncompleteVariableConfigurations) {
  // A non-text name is removed and nothing else happens; links stay.
  std::string bad_name = std::string(R"({"id":"g","type":"variable/get","spec":{},)") + kPos +
                         R"(,"configuration":{"variableName":7,"socketType":"f64"}})";
  std::string link = std::string(R"({"id":"u","type":"x","spec":{},)") + kPos +
                     R"(,"parameters":{"a":{"link":{"nodeId":"g","socket":"7"}}}})";
  std::string out = migrate3("[" + bad_name + "," + link + "]");
  EXPECT_NE(out.find(R"("configuration":{"socketType":"f64"}})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("socket":"7")"), std::string::npos);
  // No socket type: the name is removed, the node otherwise unchanged.
  std::string no_type = std::string(R"({"id":"g","type":"variable/get","spec":{},)") + kPos +
                        R"(,"configuration":{"variableName":"speed","socketType":3}})";
  EXPECT_EQ(migrate3("[" + no_type + "]"),
            std::string(R"({"vastrelVersion":"0.3.0","nodes":[{"id":"g","type":"variable/get",)") +
                R"("spec":{},)" + kPos + R"(,"configuration":{"socketType":3}}]})");
  // A type shorter than the prefix is neither a getter nor a setter.
  std::string short_type = std::string(R"({"id":"g","type":"variable","spec":{},)") + kPos +
                           R"(,"configuration":{"variableName":"v","socketType":"f64"}})";
  EXPECT_EQ(migrate3("[" + short_type + "]"),
            std::string(R"({"vastrelVersion":"0.3.0","nodes":[{"id":"g","type":"variable",)") +
                R"("spec":{},)" + kPos + R"(,"configuration":{"socketType":"f64"}}]})");
}

TEST(MigrateToV030, SetterWithoutItsParameterKeepsOnlyTheName) {
  std::string set = std::string(R"({"id":"s","type":"variable/set","spec":{},)") + kPos +
                    R"(,"configuration":{"variableName":"speed","socketType":"f64"}})";
  std::string out = migrate3("[" + set + "]");
  EXPECT_NE(out.find(R"("parameters":{"Name":{"value":"speed"}}})"), std::string::npos) << out;
}

// ---- 0.3.0 to 0.4.0 ------------------------------------------------------------------

Result<g4::JsonGraph> migrate4(std::string_view nodes) {
  auto doc = read<g3::JsonGraph>(std::string(R"({"vastrelVersion":"0.3.0","nodes":)") +
                                 std::string(nodes) + "}");
  return v::migrate_to_v0_4_0(std::move(doc));
}

std::string edges_text(const g4::JsonGraph& doc) {
  return write_json((*g4::write_graph_v0_4(doc))["edges"]);
}

const v::node_spec_v0_4_0::NodeSpec& table_row(std::string_view type) {
  for (const auto& spec : v::spec_table_v0_3_0()) {
    if (spec.node_type == type) return spec;
  }
  static v::node_spec_v0_4_0::NodeSpec none;
  ADD_FAILURE() << "no table row " << type;
  return none;
}

TEST(MigrateToV040, SocketsSpecValuesAndEdges) {
  auto doc = migrate4(
      R"([{"id":"node1","type":"math/float/add","spec":{"inputs":[{"name":"A","valueType":"float"},)"
      R"({"name":"B","valueType":"float"}],"outputs":[{"name":"Result","valueType":"float"}]},)"
      R"("metadata":{"positionX":"12.5","positionY":"-3"},"configuration":{"c":1},)"
      R"("parameters":{"A":{"value":5},"Z":{"value":1}}},)"
      R"({"id":"node2","type":"math/float/add","spec":{"inputs":[{"name":"A","valueType":"float"},)"
      R"({"name":"B","valueType":"float"}],"outputs":[{"name":"Result","valueType":"float"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"},)"
      R"("parameters":{"A":{"value":null},"B":{"link":{"nodeId":"node1","socket":"Result"}}},)"
      R"("flows":{"next":{"nodeId":"node3","socket":"flow"}}},)"
      R"({"id":"node3","type":"debug/log","spec":{"inputs":[{"name":"flow","valueType":"flow"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"},"flows":{"flow":{"nodeId":"node3","socket":"flow"}}}])");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->vastrel_version, "0.4.0");
  EXPECT_FALSE(doc->comments);
  ASSERT_EQ(doc->nodes.size(), 3u);
  const auto& n1 = doc->nodes[0];
  EXPECT_EQ(n1.spec, table_row("math/float/add"));
  EXPECT_EQ(n1.metadata, (g4::NodeMetadata{12.5, -3.0}));
  ASSERT_EQ(n1.inputs.size(), 2u);
  EXPECT_EQ(n1.inputs[0], (g4::Socket{"in-0", "A", "float", Json(5)}));
  EXPECT_EQ(n1.inputs[1], (g4::Socket{"in-1", "B", "float", std::nullopt}));
  EXPECT_EQ(n1.outputs[0], (g4::Socket{"out-0", "Result", "float", std::nullopt}));
  EXPECT_TRUE(n1.configuration);
  // A literal null is kept here; the 0.4.0 reader drops it later.
  EXPECT_EQ(doc->nodes[1].inputs[0].value, Json(nullptr));
  // node2 has no output "next" and node3 no output "flow": their flows give no edge.
  EXPECT_EQ(
      edges_text(*doc),
      R"([{"source":"node1","sourceHandle":"out-0","target":"node2","targetHandle":"in-1"}])");
}

TEST(MigrateToV040, FlowsAndVariableGetterFallback) {
  auto doc = migrate4(
      R"([{"id":"g","type":"variable/get","spec":{"outputs":[{"name":"Value","valueType":"f64"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"}},)"
      R"({"id":"lg","type":"debug/log","spec":{"outputs":[{"name":"Value","valueType":"f64"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"}},)"
      R"({"id":"node2","type":"debug/log","spec":{"inputs":[{"name":"flow","valueType":"flow"},)"
      R"({"name":"Message","valueType":"string"}],"outputs":[{"name":"next","valueType":"flow"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"},)"
      R"("parameters":{"Message":{"link":{"nodeId":"g","socket":"speed"}},)"
      R"("flow":{"link":{"nodeId":"lg","socket":"speed"}}},)"
      R"("flows":{"next":{"nodeId":"node3","socket":"flow"}}},)"
      R"({"id":"node3","type":"debug/log","spec":{"inputs":[{"name":"flow","valueType":"flow"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"}}])");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(edges_text(*doc),
            R"([{"source":"g","sourceHandle":"out-0","target":"node2","targetHandle":"in-1"},)"
            R"({"source":"node2","sourceHandle":"out-0","target":"node3","targetHandle":"in-0"}])");
}

TEST(MigrateToV040, UnknownTypesAreDroppedWithTheirConnections) {
  auto doc = migrate4(
      R"([{"id":"x","type":"no/such/type","spec":{"outputs":[{"name":"R","valueType":"f64"}]},)"
      R"("metadata":{"positionX":"bad","positionY":"bad"},"flows":{"R":{"nodeId":"y","socket":"A"}}},)"
      R"({"id":"y","type":"math/float/add","spec":{"inputs":[{"name":"A","valueType":"float"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"},"parameters":{"A":{"link":{"nodeId":"x","socket":"R"}}}}])");
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->nodes.size(), 1u);
  EXPECT_EQ(doc->nodes[0].id, "y");
  EXPECT_TRUE(doc->edges.empty());
}

TEST(MigrateToV040, DuplicateIdsResolveAgainstTheLaterNode) {
  auto doc = migrate4(
      R"([{"id":"a","type":"math/float/add","spec":{"outputs":[{"name":"R","valueType":"f64"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"}},)"
      R"({"id":"a","type":"math/float/add","spec":{"outputs":[{"name":"X","valueType":"f64"},)"
      R"({"name":"R","valueType":"f64"}]},"metadata":{"positionX":"0","positionY":"0"}},)"
      R"({"id":"b","type":"math/float/add","spec":{"inputs":[{"name":"A","valueType":"float"}]},)"
      R"("metadata":{"positionX":"0","positionY":"0"},"parameters":{"A":{"link":{"nodeId":"a","socket":"R"}}}}])");
  ASSERT_TRUE(doc);
  EXPECT_EQ(edges_text(*doc),
            R"([{"source":"a","sourceHandle":"out-1","target":"b","targetHandle":"in-0"}])");
}

TEST(MigrateToV040, PositionTexts) {
  struct Case {
    const char* x;
    const char* y;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {"12.5", "-3", nullptr},
      {".5", "+1e3", nullptr},
      {"inf", "NaN", nullptr},
      {"-Infinity", "1.", nullptr},
      {"", "1", "cannot parse float from empty string"},
      {"1", "", "cannot parse float from empty string"},
      {"12px", "1", "invalid float literal"},
      {" 1", "1", "invalid float literal"},
      {"1e", "1", "invalid float literal"},
      {".", "1", "invalid float literal"},
      {"0x10", "1", "invalid float literal"},
      {"nan(1)", "1", "invalid float literal"},
      {"1", "x", "invalid float literal"},
  };
  for (const auto& c : cases) {
    auto position = v::parse_node_position(c.x, c.y);
    if (c.error == nullptr) {
      EXPECT_TRUE(position) << c.x << " " << c.y;
    } else {
      ASSERT_FALSE(position) << c.x << " " << c.y;
      EXPECT_EQ(position.error().message, c.error);
      EXPECT_TRUE(position.error().backtrace.empty());
    }
  }
  EXPECT_EQ(v::parse_node_position("12.5", "1e3")->position_y, 1000.0);
  auto failed = migrate4(
      R"([{"id":"a","type":"debug/log","spec":{},"metadata":{"positionX":"1","positionY":"12px"}}])");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid float literal");
}

// ---- 0.4.0 to 0.5.0 ------------------------------------------------------------------

std::string spec_text(std::string_view type) {
  return std::string(R"({"type":")") + std::string(type) +
         R"(","category":"c","theme":"red","label":"l","inputs":[],"outputs":[]})";
}

std::string node4(std::string_view id, std::string_view type, std::string_view inputs,
                  std::string_view outputs, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","spec":)" + spec_text(type) +
         R"(,"metadata":{"positionX":1,"positionY":2},"inputs":)" + std::string(inputs) +
         R"(,"outputs":)" + std::string(outputs) + std::string(extra) + "}";
}

std::string sockets(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::string out = "[";
  int i = 0;
  for (const auto& [label, type] : list) {
    if (i > 0) out += ",";
    out += std::string(R"({"id":"s)") + std::to_string(i++) + R"(","label":")" + label +
           R"(","valueType":")" + type + R"("})";
  }
  return out + "]";
}

Result<std::vector<g5::Operation>> build5(const std::string& nodes,
                                          const std::string& edges = "[]") {
  auto doc = read<g4::JsonGraph>(R"({"vastrelVersion":"0.4.0","nodes":)" + nodes + R"(,"edges":)" +
                                 edges + "}");
  return v::build_operations_v0_5_0(std::move(doc.nodes), std::move(doc.edges));
}

std::string ops_text(const std::vector<g5::Operation>& ops) {
  g5::JsonGraph doc{"0.5.0", std::nullopt, ops};
  return write_json((*g5::write_graph_v0_5(doc))["operations"]);
}

// Names of the operations, with the type they define or add.
std::vector<std::string> op_summary(const std::vector<g5::Operation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string name(g6::operation_name(op.index()));
    if (auto* t = std::get_if<g6::op::DefineType>(&op)) name += " " + t->spec.data_type;
    if (auto* n = std::get_if<g5::op::DefineNode>(&op)) name += " " + n->spec.node_type;
    if (auto* a = std::get_if<g6::op::NodeAdd>(&op)) name += " " + a->node.id;
    out.push_back(name);
  }
  return out;
}

TEST(MigrateToV050, OperationGroupsInOrder) {
  auto empty = build5("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto ops = build5(
      "[" +
          node4("a", "math/float/add", sockets({{"A", "vec3"}, {"B", "option<vec3>"}}),
                sockets({{"R", "array<vec3>"}, {"F", "flow"}, {"W", "wildcard/2"}})) +
          "," +
          node4("b", "math/float/add", sockets({{"A", "float"}}), sockets({{"R", "integer"}})) +
          "," + node4("c", "no/row", "[]", sockets({{"S", "my/type"}})) + "]",
      R"([{"source":"a","sourceHandle":"s0","target":"b","targetHandle":"s0"}])");
  ASSERT_TRUE(ops) << ops.error().message;
  EXPECT_EQ(op_summary(*ops),
            (std::vector<std::string>{"DefineType vec3", "DefineType f64", "DefineType i64",
                                      "DefineType my/type", "DefineNode math/float/add",
                                      "DefineNode no/row", "NodeAdd a", "NodeAdd b", "NodeAdd c",
                                      "ConnectionAdd"}));
  // vec3 is the table's row; f64 is not in the table (it is named "float" there).
  auto types = v::spec_type_map_v0_4_0();
  EXPECT_EQ(std::get<g6::op::DefineType>((*ops)[0]).spec, types.at("vec3"));
  const auto& placeholder = std::get<g6::op::DefineType>((*ops)[1]).spec;
  EXPECT_EQ(write_json(v::to_json_value(placeholder)),
            R"({"type":"f64","helpText":"Unknown data type.","theme":"red"})");
  // The first node's own spec is kept for a type.
  EXPECT_EQ(std::get<g5::op::DefineNode>((*ops)[4]).spec.label, "l");
}

TEST(MigrateToV050, InvalidSocketTypeFails) {
  auto ops = build5("[" + node4("a", "t", sockets({{"A", "f64"}, {"B", "bad type"}}), "[]") + "]");
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().message, "invalid data type: bad type");
}

TEST(MigrateToV050, SpecialNodeTypesTakeTheTableRow) {
  auto ops = build5("[" + node4("e", "macro/entry", "[]", "[]") + "," +
                    node4("x", "flow/for_loop_break", "[]", "[]") + "]");
  ASSERT_TRUE(ops);
  auto nodes = v::spec_node_map_v0_4_0();
  EXPECT_EQ(std::get<g5::op::DefineNode>((*ops)[0]).spec, nodes.at("macro/entry"));
  EXPECT_EQ(std::get<g5::op::DefineNode>((*ops)[1]).spec, nodes.at("flow/for_loop_break"));
}

std::vector<std::string> labels(const std::vector<g6::Socket>& sockets) {
  std::vector<std::string> out;
  for (const auto& s : sockets) out.push_back(s.label);
  return out;
}

TEST(MigrateToV050, LoopSocketsAreReordered) {
  using L = std::vector<std::string>;
  auto ops =
      build5("[" +
             node4("old", "flow/for_loop", "[]",
                   sockets({{"Loop Body", "flow"}, {"Completed", "flow"}, {"Index", "integer"}})) +
             "," +
             node4("new", "flow/for_loop", "[]",
                   sockets({{"Loop Body", "flow"}, {"Index", "integer"}, {"Completed", "flow"}})) +
             "," + node4("one", "flow/for_loop", "[]", sockets({{"Loop Body", "flow"}})) + "," +
             node4("brk", "flow/for_loop_break",
                   sockets({{"flow", "flow"},
                            {"Break", "flow"},
                            {"First Index", "integer"},
                            {"Last Index", "integer"}}),
                   sockets({{"Loop Body", "flow"}, {"Completed", "flow"}, {"Index", "integer"}})) +
             "]");
  ASSERT_TRUE(ops);
  std::vector<g6::Node> added;
  for (const auto& op : *ops) {
    if (auto* a = std::get_if<g6::op::NodeAdd>(&op)) added.push_back(a->node);
  }
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(labels(added[0].outputs), (L{"Loop Body", "Index", "Completed"}));
  EXPECT_EQ(added[0].outputs[1].id, "s2");
  EXPECT_EQ(labels(added[1].outputs), (L{"Loop Body", "Index", "Completed"}));
  EXPECT_EQ(labels(added[2].outputs), (L{"Loop Body"}));
  EXPECT_EQ(labels(added[3].inputs), (L{"flow", "First Index", "Last Index", "Break"}));
  EXPECT_EQ(labels(added[3].outputs), (L{"Loop Body", "Index", "Completed"}));
}

TEST(MigrateToV050, MacroSocketDescriptions) {
  const std::string config =
      R"(,"configuration":{"userDefinedInputs":[{"name":"a","valueType":"f64","helpText":"first"},)"
      R"({"name":"b","valueType":"f64"},{"name":"c","valueType":"f64","helpText":"extra"}]})";
  auto ops =
      build5("[" + node4("x", "macro/exit", sockets({{"a", "f64"}, {"b", "f64"}}), "[]", config) +
             "," + node4("y", "macro/exit", sockets({{"a", "f64"}}), "[]") + "," +
             node4("z", "macro/exit", sockets({{"a", "f64"}}), "[]",
                   R"(,"configuration":{"userDefinedInputs":[{"name":"a"}]})") +
             "," + node4("w", "math/float/add", sockets({{"a", "f64"}}), "[]", config) + "]");
  ASSERT_TRUE(ops) << ops.error().message;
  std::vector<g6::Node> added;
  for (const auto& op : *ops) {
    if (auto* a = std::get_if<g6::op::NodeAdd>(&op)) added.push_back(a->node);
  }
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0].inputs[0].description, "first");
  EXPECT_FALSE(added[0].inputs[1].description);
  EXPECT_FALSE(added[1].inputs[0].description);
  EXPECT_FALSE(added[2].inputs[0].description);
  EXPECT_FALSE(added[3].inputs[0].description);
  EXPECT_EQ(ops_text(*ops).find("userDefined"), std::string::npos);
}

TEST(MigrateToV050, DocumentKeepsMetadataAndDropsComments) {
  auto doc = read<g4::JsonGraph>(
      R"({"vastrelVersion":"0.4.0","metadata":{"type":"a","category":"b","label":"c",)"
      R"("helpText":"d"},"nodes":[],"edges":[],"comments":[1]})");
  auto out = v::migrate_to_v0_5_0(std::move(doc));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->vastrel_version, "0.5.0");
  EXPECT_EQ(out->metadata, (g3::GraphMetadata{"a", "b", "c", "d"}));
  EXPECT_EQ(write_json(*g5::write_graph_v0_5(*out)),
            R"({"vastrelVersion":"0.5.0","metadata":{"type":"a","category":"b","label":"c",)"
            R"("helpText":"d"},"operations":[]})");
}

}  // namespace
}  // namespace exec_graph_toolbox
