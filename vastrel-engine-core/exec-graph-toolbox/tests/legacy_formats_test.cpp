#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_5_0.hpp"

namespace exec_graph_toolbox {
namespace {

namespace g3 = versions::graph_v0_3_0;
namespace g4 = versions::graph_v0_4_0;
namespace g5 = versions::graph_v0_5_0;
namespace s4 = versions::node_spec_v0_4_0;
namespace s6 = versions::node_spec_v0_6_0;

template <class T>
Result<T> read_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return from_json_value<T>(std::move(*value));
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("read") : r.error().message;
}

// Reads a document and writes it back with the format's writer.
template <class T, class W>
std::string round_trip(std::string_view text, W write) {
  auto doc = read_text<T>(text);
  if (!doc) return "error: " + doc.error().message;
  auto value = write(*doc);
  if (!value) return "write error: " + value.error().message;
  return write_json(*value);
}

constexpr const char* kNode3 =
    R"({"id":"n","type":"t","spec":{},"metadata":{"positionX":"1","positionY":"2"}})";

TEST(GraphV030, ReadsAndWritesTheOldestDocument) {
  EXPECT_EQ(round_trip<g3::JsonGraph>(R"({"nodes": [], "metadata": null, "edges": 1})",
                                      g3::write_graph_v0_3),
            R"({"nodes":[]})");
  const char* full =
      R"({"vastrelVersion":"0.2.0","metadata":{"type":"a","category":"b","label":"c","helpText":"d"},)"
      R"("nodes":[{"id":"n","type":"t","spec":{"inputs":[{"name":"A","valueType":"any text"}]},)"
      R"("metadata":{"positionX":"1","positionY":"2"},"configuration":{},)"
      R"("parameters":{"A":{"value":null},"B":{"link":{"nodeId":"m","socket":"out"}}},)"
      R"("flows":{"next":{"nodeId":"m","socket":"flow"}}}]})";
  EXPECT_EQ(round_trip<g3::JsonGraph>(full, g3::write_graph_v0_3), full);
  // The array form of a node, optional fields as null.
  EXPECT_EQ(round_trip<g3::JsonGraph>(
                R"({"nodes":[["n","t",{},{"positionX":"1","positionY":"2"},null,null,null]]})",
                g3::write_graph_v0_3),
            std::string(R"({"nodes":[)") + kNode3 + "]}");
}

TEST(GraphV030, ReadingErrors) {
  struct Case {
    const char* node;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"n","type":"t","spec":{}})", "missing field `metadata`"},
      {R"({"id":"n","type":"t","metadata":{"positionX":"1","positionY":"2"}})",
       "missing field `spec`"},
      {R"({"id":"n","type":"t","spec":{},"metadata":{"positionX":12.5,"positionY":"2"}})",
       "invalid type: floating point `12.5`, expected a string"},
      {R"(["n","t",{},{"positionX":"1","positionY":"2"},null,null])",
       "invalid length 6, expected struct Node with 7 elements"},
      {R"(["n","t",{},{"positionX":"1","positionY":"2"},null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"id":"n","type":"t","spec":{"inputs":[{"name":"A"}]},"metadata":["1","2"]})",
       "missing field `valueType`"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],"parameters":{"A":"link"}})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],"parameters":{"A":3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],)"
       R"("parameters":{"A":{"link":{"nodeId":"a","socket":"o"},"value":1}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],"parameters":{"A":{"lnk":1}}})",
       "unknown variant `lnk`, expected `link` or `value`"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],)"
       R"("parameters":{"A":{"link":["a","o"]}}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"id":"n","type":"t","spec":{},"metadata":["1","2"],"configuration":[]})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<g3::Node>(c.node), c.message) << c.node;
  }
  EXPECT_EQ(read_error<g3::JsonGraph>(R"({"nodes": {}})"),
            "invalid type: map, expected a sequence");
}

constexpr const char* kSpec4 =
    R"({"type":"t","category":"c","theme":"red","label":"l","inputs":[],"outputs":[]})";

TEST(GraphV040, ReadsAndWritesTheNodeAndEdgeDocument) {
  EXPECT_EQ(round_trip<g4::JsonGraph>(
                R"({"vastrelVersion":"0.4.0","nodes":[],"edges":[],"comments":null})",
                g4::write_graph_v0_4),
            R"({"vastrelVersion":"0.4.0","nodes":[],"edges":[]})");
  std::string full = std::string(R"({"vastrelVersion":"0.4.0","nodes":[{"id":"n","spec":)") +
                     kSpec4 +
                     R"(,"metadata":{"positionX":12.0,"positionY":-0.5},)"
                     R"("inputs":[{"id":"in-0","label":"A","valueType":"float","value":0}],)"
                     R"("outputs":[{"id":"out-0","label":"R","valueType":"float"}],)"
                     R"("configuration":{}}],"edges":[{"source":"n","sourceHandle":"out-0",)"
                     R"("target":"n","targetHandle":"in-0"}],"comments":[1,"note",{"text":"x"}]})";
  EXPECT_EQ(round_trip<g4::JsonGraph>(full, g4::write_graph_v0_4), full);

  auto socket =
      read_text<g4::Socket>(R"({"id":"in-0","label":"A","valueType":"float","value":null})");
  ASSERT_TRUE(socket);
  EXPECT_FALSE(socket->value);
  auto position = read_text<g4::NodeMetadata>(R"({"positionX": 12, "positionY": 3})");
  ASSERT_TRUE(position);
  EXPECT_EQ(position->position_x, 12.0);
  EXPECT_EQ(write_json(g4::to_json_value(g4::NodeMetadata{INFINITY, NAN})),
            R"({"positionX":null,"positionY":null})");
}

TEST(GraphV040, ReadingErrors) {
  EXPECT_EQ(read_error<g4::JsonGraph>(R"({"vastrelVersion":"0.4.0","nodes":[]})"),
            "missing field `edges`");
  EXPECT_EQ(read_error<g4::NodeMetadata>(R"({"positionX": "12", "positionY": 3})"),
            "invalid type: string \"12\", expected f64");
  EXPECT_EQ(read_error<g4::Edge>(R"({"source":"a","sourceHandle":"b","target":"c"})"),
            "missing field `targetHandle`");
  // The first broken node fails the document, however good the rest is.
  std::string doc = std::string(R"({"vastrelVersion":"0.4.0","edges":[],"nodes":[)") +
                    R"({"id":"a","spec":{"type":"t","category":"c","theme":"red","label":"l",)"
                    R"("outputs":[]},"metadata":[0,0],"inputs":[],"outputs":[]},)" +
                    R"({"id":"b","spec":)" + kSpec4 +
                    R"(,"metadata":[0,0],"inputs":[],"outputs":[]}]})";
  EXPECT_EQ(read_error<g4::JsonGraph>(doc), "missing field `inputs`");
  EXPECT_EQ(read_error<g4::JsonGraph>(R"(["0.4.0", null, [], []])"),
            "invalid length 4, expected struct JsonGraph with 5 elements");
  auto user = read_text<g4::UserDefinedSocket>(R"({"name":"a","valueType":"f64"})");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->help_text);
  EXPECT_EQ(read_error<g4::UserDefinedSocket>(R"({"name":"a"})"), "missing field `valueType`");
}

TEST(GraphV050, ReadsAndWritesOperationsWithOlderNodeSpecs) {
  std::string doc = std::string(R"({"vastrelVersion":"0.5.0","operations":[{"DefineNode":)") +
                    kSpec4 + R"(},{"NodeRemove":"x"}]})";
  EXPECT_EQ(round_trip<g5::JsonGraph>(doc, g5::write_graph_v0_5), doc);
  EXPECT_EQ(read_error<g5::JsonGraph>(R"({"vastrelVersion":"0.5.0"})"),
            "missing field `operations`");
  // The older pin form is required inside DefineNode.
  EXPECT_EQ(read_error<g5::JsonGraph>(
                R"({"vastrelVersion":"0.5.0","operations":[{"DefineNode":{"type":"t",)"
                R"("category":"c","theme":"red","label":"l","inputs":[{"label":"A",)"
                R"("type":"flow","container":"single","count":"one","isConst":false}],)"
                R"("outputs":[]}}]})"),
            "missing field `helpText`");
}

TEST(GraphV050, MigratesToTheCurrentDocument) {
  auto doc = read_text<g5::JsonGraph>(
      R"({"vastrelVersion":"0.5.0","metadata":{"type":"a","category":"b","label":"c",)"
      R"("helpText":"d","deprecated":"gone"},"operations":[{"DefineNode":{"type":"t",)"
      R"("category":"c","theme":"blue","traits":["Eq","Ord"],"label":"l","helpText":"h",)"
      R"("inputs":[{"label":"In","helpText":"","type":"wildcard","container":"array",)"
      R"("count":"one","isConst":false}],"outputs":[{"label":"Out","helpText":"o",)"
      R"("type":{"data":"vec3"},"container":"single","count":"zero_or_more","isConst":true}],)"
      R"("agentTypes":["core"],"deprecated":"x"}},{"NodeRemove":"n"}]})");
  ASSERT_TRUE(doc) << doc.error().message;
  auto current = g5::migrate_to_v0_6_0(std::move(*doc));
  EXPECT_EQ(current.vastrel_version, "0.6.0");
  ASSERT_TRUE(current.metadata);
  EXPECT_EQ(current.metadata->label, "c");
  EXPECT_FALSE(current.metadata->deprecated);
  ASSERT_EQ(current.operations.size(), 2u);
  auto* define = std::get_if<versions::graph_v0_6_0::op::DefineNode>(&current.operations[0]);
  ASSERT_NE(define, nullptr);
  EXPECT_EQ(write_json(s6::to_json_value(define->spec)),
            R"({"type":"t","category":"c","theme":"blue","traits":[[0,"Eq"],[0,"Ord"]],)"
            R"("label":"l","helpText":"h","inputs":[{"label":"In","type":{"wildcard":0},)"
            R"("container":"array","count":"one"}],"outputs":[{"label":"Out","helpText":"o",)"
            R"("type":{"data":"vec3"},"container":"single","count":"zero_or_more",)"
            R"("isConst":true}],"agentTypes":["core"],"deprecated":"x"})");
  EXPECT_EQ(current.operations[1],
            versions::graph_v0_6_0::Operation(versions::graph_v0_6_0::op::NodeRemove{"n"}));

  auto bare = g5::migrate_to_v0_6_0(g5::JsonGraph{"0.5.0", std::nullopt, {}});
  EXPECT_FALSE(bare.metadata);
  EXPECT_TRUE(bare.operations.empty());
}

TEST(NodeSpecConversion, PinsLandOnWildcardZeroWithoutDefaults) {
  s4::PinSpec pin{"In", "", s4::pin_type::Wildcard{}, PinContainer::Array, s6::PinCount::One,
                  false};
  s6::PinSpec converted = g5::convert_pin_spec_v0_4_0(pin);
  EXPECT_EQ(converted.pin_type, s6::PinType(s6::pin_type::Wildcard{0}));
  EXPECT_EQ(converted.container, PinContainer::Array);
  EXPECT_FALSE(converted.description);
  EXPECT_FALSE(converted.default_count);
  EXPECT_FALSE(converted.default_value);
  pin.description = "help";
  pin.pin_type = s4::pin_type::UserDefinedOrFlow{};
  converted = g5::convert_pin_spec_v0_4_0(pin);
  EXPECT_EQ(converted.description, "help");
  EXPECT_EQ(converted.pin_type, s6::PinType(s6::pin_type::UserDefinedOrFlow{}));
}

}  // namespace
}  // namespace exec_graph_toolbox
