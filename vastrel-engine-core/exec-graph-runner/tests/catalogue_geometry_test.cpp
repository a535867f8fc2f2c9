// The geometry share of the catalogue: seven data types after the core ones, their traits,
// the seven category paths and exactly the 66 `geom/` node types with their documentation.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalogue_test_support.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner::catalogue {
namespace {

using namespace catalogue::testing;
using Json = nlohmann::ordered_json;

TEST(CatalogueGeometry, DataTypesFollowTheCoreTypesWithTheirTraits) {
  struct Case {
    std::string_view name;
    std::uint32_t index;
    std::string_view help;
    std::vector<std::string> traits;
  };
  const std::vector<std::string> lerp = {"Default", "Deserialize", "Eq",
                                         "Lerp",    "Serialize",   "ToString"};
  const std::vector<std::string> slerp = {"Default",   "Deserialize", "Eq",
                                          "Serialize", "Slerp",       "ToString"};
  const std::vector<Case> cases = {
      {"vec2", 19, "Set of two coordinates (vector or point in 2d space).", lerp},
      {"vec3", 20, "Set of three coordinates (vector or point in 3d space).", lerp},
      {"vec4", 21, "Set of four coordinates (vector or point in 4d space).", lerp},
      {"bivec2", 22, "Bivector (oriented area) in 2d space.", lerp},
      {"bivec3", 23, "Bivector (oriented area) in 3d space.", lerp},
      {"rotor2", 24, "Rotor (construct that describe and perform rotations) in 2d space.", slerp},
      {"rotor3", 25, "Rotor (construct that describe and perform rotations) in 3d space.", slerp},
  };
  auto registry = default_registry().read();
  ASSERT_TRUE(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ((*registry)->get_type_id(c.name), concrete(ScalarDataTypeId{c.index}));
    Result<DataTypeSpec> docs = (*registry)->data_type_docs(c.name, {});
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(docs->description, std::optional<std::string>(c.help));
    EXPECT_EQ(spec::color_name(docs->theme), "blue");
    EXPECT_EQ(docs->category, "Geometry");
    EXPECT_EQ(docs->traits, c.traits);
    EXPECT_FALSE(docs->ros_type);
    EXPECT_TRUE(docs->conv_into.empty());
    // The data type registration brings the structure nodes.
    EXPECT_TRUE((*registry)->has_node_type("struct/" + std::string(c.name) + "/make"));
    EXPECT_TRUE((*registry)->has_node_type("struct/" + std::string(c.name) + "/break"));
  }
}

TEST(CatalogueGeometry, CategoryTableGainsExactlyTheSevenGeometryPaths) {
  auto registry = default_registry().read();
  ASSERT_TRUE(registry);
  std::vector<std::string_view> texts = (*registry)->category_texts();
  std::set<std::string> geometry;
  for (std::string_view text : texts) {
    if (text.starts_with("Math/Vectors") || text.starts_with("Math/Bivectors") ||
        text.starts_with("Math/Rotors")) {
      geometry.insert(std::string(text));
    }
  }
  EXPECT_EQ(geometry,
            (std::set<std::string>{"Math/Vectors/2D", "Math/Vectors/3D", "Math/Vectors/4D",
                                   "Math/Bivectors/2D", "Math/Bivectors/3D", "Math/Rotors/2D",
                                   "Math/Rotors/3D"}));
  EXPECT_EQ(texts.size(), 25u + 7u);
}

const std::vector<std::string_view> kGeometryIds = {"geom/vec2/splat",
                                                    "geom/vec3/splat",
                                                    "geom/vec4/splat",
                                                    "geom/vec2/add",
                                                    "geom/vec3/add",
                                                    "geom/vec4/add",
                                                    "geom/bivec2/add",
                                                    "geom/bivec3/add",
                                                    "geom/rotor2/add",
                                                    "geom/rotor3/add",
                                                    "geom/vec2/distance",
                                                    "geom/vec3/distance",
                                                    "geom/vec4/distance",
                                                    "geom/vec2/neg",
                                                    "geom/vec3/neg",
                                                    "geom/vec4/neg",
                                                    "geom/bivec2/neg",
                                                    "geom/bivec3/neg",
                                                    "geom/vec2/min",
                                                    "geom/vec2/max",
                                                    "geom/vec3/min",
                                                    "geom/vec3/max",
                                                    "geom/vec4/min",
                                                    "geom/vec4/max",
                                                    "geom/vec2/length",
                                                    "geom/vec3/length",
                                                    "geom/vec4/length",
                                                    "geom/bivec2/length",
                                                    "geom/bivec3/length",
                                                    "geom/rotor2/length",
                                                    "geom/rotor3/length",
                                                    "geom/vec2/normalize",
                                                    "geom/vec3/normalize",
                                                    "geom/vec4/normalize",
                                                    "geom/bivec2/normalize",
                                                    "geom/bivec3/normalize",
                                                    "geom/rotor2/normalize",
                                                    "geom/rotor3/normalize",
                                                    "geom/vec2/dot",
                                                    "geom/vec3/dot",
                                                    "geom/vec4/dot",
                                                    "geom/bivec2/dot",
                                                    "geom/bivec3/dot",
                                                    "geom/rotor2/dot",
                                                    "geom/rotor3/dot",
                                                    "geom/vec3/cross",
                                                    "geom/vec2/wedge",
                                                    "geom/vec3/wedge",
                                                    "geom/vec2/geom",
                                                    "geom/vec3/geom",
                                                    "geom/bivec3/from_axis",
                                                    "geom/vec2/rotate",
                                                    "geom/vec3/rotate",
                                                    "geom/rotor2/rotate",
                                                    "geom/rotor3/rotate",
                                                    "geom/vec2/reflect",
                                                    "geom/vec3/reflect",
                                                    "geom/vec4/reflect",
                                                    "geom/rotor2/from_angle",
                                                    "geom/rotor3/from_euler",
                                                    "geom/rotor2/from_angle_plane",
                                                    "geom/rotor3/from_angle_plane",
                                                    "geom/rotor2/rotation_between",
                                                    "geom/rotor3/rotation_between",
                                                    "geom/rotor2/to_angle",
                                                    "geom/rotor3/to_euler"};

TEST(CatalogueGeometry, ExactlyTheSixtySixNodeTypesInOrder) {
  ASSERT_EQ(kGeometryIds.size(), kGeometryNodeCount);
  const auto& rows = geometry_node_rows();
  ASSERT_EQ(rows.size(), kGeometryNodeCount);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, kGeometryIds[i]) << i;

  auto registry = default_registry().read();
  ASSERT_TRUE(registry);
  std::set<std::string> registered;
  for (std::string_view id : (*registry)->node_type_ids()) {
    if (id.starts_with("geom/")) registered.insert(std::string(id));
  }
  EXPECT_EQ(registered, std::set<std::string>(kGeometryIds.begin(), kGeometryIds.end()));
  // Everything of the default registry: core, JSON, macros, geometry and the structure
  // nodes of the seven geometry types.
  EXPECT_EQ((*registry)->node_type_count(),
            kCoreNodeCount + 2 + kBuiltinMacroCount + kGeometryNodeCount + 14);
}

TEST(CatalogueGeometry, EveryNodeTypeIsDocumentedAsTheTableSays) {
  struct Case {
    std::string_view id;
    std::string_view label;
    std::string_view category;
    std::string inputs;
    std::string outputs;
    std::string_view help;
  };
  const std::vector<Case> cases = {
      {"geom/vec2/splat", "Float to Vec2", "Math/Conversions", "Value:f64",
       "Result:vec2 \"2D vector with all components set to the input value.\"",
       "Converts a float value to a 2D vector, where each element is that float."},
      {"geom/vec3/add", "+ (Vec3)", "Math/Vectors/3D", "A:vec3, B:vec3, @C:vec3*",
       "Result:vec3 \"Result = [A.x+B.x, A.y+B.y, ..]\"", "Element-wise vector addition."},
      {"geom/bivec3/add", "+ (Bivec3)", "Math/Bivectors/3D", "A:bivec3, B:bivec3, @C:bivec3*",
       "Result:bivec3 \"Result = [A.xy+B.xy, A.zx+B.zx, A.yz+B.yz, ..]\"",
       "Element-wise bivector addition."},
      {"geom/vec4/distance", "Distance", "Math/Vectors/4D", "A:vec4, B:vec4",
       "Result:f64 \"Result = sqrt((A.x-B.x)^2 + (A.y-B.y)^2 + (A.z-B.z)^2 + (A.w-B.w)^2)\"",
       "Computes the distance between two vectors."},
      {"geom/bivec2/neg", "Negate Bivec2", "Math/Bivectors/2D", "A:bivec2",
       "Result:bivec2 \"Result = [-A.xy, ..]\"", "Negate a bivector."},
      {"geom/vec4/max", "Max (Vec4)", "Math/Vectors/4D", "A:vec4, B:vec4, @C:vec4*",
       "Result:vec4 \"Result = [max(A.x, B.x), max(A.y, B.y), ..]\"",
       "Find maximum elements between vector components."},
      {"geom/rotor3/length", "Length", "Math/Rotors/3D", "A:rotor3",
       "Result:f64 \"Result = sqrt(A.s^2 + A.xy^2 + A.zx^2 + A.yz^2)\"",
       "Computes the length of a rotor."},
      {"geom/bivec2/normalize", "Normalize", "Math/Bivectors/2D", "A:bivec2",
       "Result:bivec2 \"Result = A / length(A)\"",
       "Normalizes a bivector to unit length, returns NaN if the bivector is zero."},
      {"geom/rotor2/dot", "Dot Product", "Math/Rotors/2D", "A:rotor2, B:rotor2",
       "Result:f64 \"Result = A.s*B.s + A.xy*B.xy\"", "Computes the dot product of two rotors."},
      {"geom/vec3/cross", "Cross Product", "Math/Vectors/3D", "A:vec3, B:vec3",
       "Result:vec3 \"Result = A x B\"", "Computes the cross product of two vectors."},
      {"geom/vec3/wedge", "Wedge Product", "Math/Vectors/3D", "A:vec3, B:vec3",
       "Result:bivec3 \"Result = A ^ B\"",
       "Computes the wedge (aka exterior) product of two vectors. Result is a bivector, which "
       "represents the plane parallel to the two vectors, and whose magnitude is the area of the "
       "parallelogram formed by the two vectors."},
      {"geom/vec2/geom", "Geometric Product", "Math/Vectors/2D", "A:vec2, B:vec2",
       "Result:rotor2 \"Result = A * B\"",
       "Computes the geometric product of two vectors, which is defined as a sum of the dot "
       "product and a wedge product. Result can be seen as a not-normalized rotor, which "
       "represents a rotation in the plane parallel to the two vectors by twice the angle "
       "between them in the opposite direction."},
      {"geom/bivec3/from_axis", "Bivec3 from Axis", "Math/Bivectors/3D", "Axis:vec3",
       "Result:bivec3 \"Result = [Axis.x, Axis.y, Axis.z]\"",
       "Creates a bivector which represents the same plane of rotation as a given normalized "
       "axis vector."},
      {"geom/vec3/rotate", "Rotate", "Math/Vectors/3D", "Vector:vec3, Rotor:rotor3", "Result:vec3",
       "Rotates a vector by a specified rotor."},
      {"geom/rotor2/rotate", "Rotate", "Math/Rotors/2D", "Rotor1:rotor2, Rotor2:rotor2",
       "Result:rotor2", "Compose two 2d rotations."},
      {"geom/vec4/reflect", "Reflect", "Math/Vectors/4D", "Vector:vec4, Normal:vec4", "Result:vec4",
       "Reflects a vector across another vector."},
      {"geom/rotor2/from_angle", "from Angle", "Math/Rotors/2D", "Angle:f64", "Result:rotor2",
       "Creates a 2D rotor from an angle."},
      {"geom/rotor3/from_euler", "from Euler", "Math/Rotors/3D", "Yaw:f64, Pitch:f64, Roll:f64",
       "Result:rotor3", "Creates a 3D rotor from Euler angles."},
      {"geom/rotor3/from_angle_plane", "from Angle+Plane", "Math/Rotors/3D",
       "Angle:f64, Plane:bivec3", "Result:rotor3",
       "Creates a 3D rotor from an angle and a plane of rotation."},
      {"geom/rotor2/rotation_between", "from Rotation", "Math/Rotors/2D", "A:vec2, B:vec2",
       "Result:rotor2",
       "Creates a 2D rotor representing the minimal rotation between two vectors. Returns NaN "
       "if either vector is zero, or vectors point in opposite directions."},
      {"geom/rotor2/to_angle", "to Angle", "Math/Rotors/2D", "Rotor:rotor2", "Angle:f64",
       "Extracts the angle from a 2D rotor."},
      {"geom/rotor3/to_euler", "to Euler", "Math/Rotors/3D", "Rotor:rotor3",
       "Yaw:f64, Pitch:f64, Roll:f64", "Extracts Euler angles from a 3D rotor."},
  };
  auto registry = default_registry().read();
  ASSERT_TRUE(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    Result<NodeSpec> node = (*registry)->node_docs(c.id, {});
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(node->label, c.label);
    EXPECT_EQ(node->category, c.category);
    EXPECT_EQ(spec::color_name(node->theme), "green");
    EXPECT_EQ(pins_text(node->inputs), c.inputs);
    EXPECT_EQ(pins_text(node->outputs), c.outputs);
    EXPECT_EQ(node->description, std::optional<std::string>(c.help));
    EXPECT_FALSE(node->deprecated);
  }
}

TEST(CatalogueGeometry, InputDocsAreBareAndLengthIsUsedOncePerCategory) {
  auto registry = default_registry().read();
  ASSERT_TRUE(registry);
  std::map<std::string, int> length_labels;
  for (std::string_view id : kGeometryIds) {
    SCOPED_TRACE(std::string(id));
    Result<NodeSpec> node = (*registry)->node_docs(id, {});
    ASSERT_TRUE(node) << node.error().message;
    for (const auto& pin : node->inputs) {
      EXPECT_FALSE(pin.description);
      EXPECT_FALSE(pin.default_value);
    }
    if (node->label == "Length") ++length_labels[node->category];
  }
  EXPECT_EQ(length_labels.size(), 7u);
  for (const auto& [category, count] : length_labels) EXPECT_EQ(count, 1) << category;
}

// Log lines of running `start` in a graph of the default registry.
std::vector<std::string> run_from_start(graph_testing::Doc doc) {
  Result<Graph> graph = load_graph(std::move(doc.graph), default_registry(), ResourceSet(), 0);
  if (!graph) {
    ADD_FAILURE() << exec_graph_toolbox::error_fmt(graph.error());
    return {};
  }
  GraphState state(*graph);
  EXPECT_TRUE(Runner::run_entry(*graph, state, graph_testing::key_of(*graph, "start"), {}));
  std::vector<std::string> lines;
  for (const DebugMessage& message : graph_testing::drain_log(state)) {
    if (const auto* text = std::get_if<debug_content::Text>(&message.content)) {
      lines.push_back(text->text);
    }
  }
  return lines;
}

// The node objects are wired to their own functions: a fold over a third input, max and the
// axis-to-bivector copy (whose output text shows the components it really takes).
TEST(CatalogueGeometry, NodesRunTheirOwnFunctions) {
  using graph_testing::sock;
  graph_testing::Doc doc;
  doc.node("start", "event/on_start", {}, {sock("flow", "flow")});
  doc.node("add", "geom/vec2/add",
           {sock("A", "vec2", Json::array({1, 2})), sock("B", "vec2", Json::array({3, 4})),
            sock("C", "vec2", Json::array({10, 20}))},
           {sock("Result", "vec2")});
  doc.node("max", "geom/vec2/max",
           {sock("A", "vec2", Json::array({1, 5})), sock("B", "vec2", Json::array({2, 0}))},
           {sock("Result", "vec2")});
  doc.node("axis", "geom/bivec3/from_axis", {sock("Axis", "vec3", Json::array({1, 2, 3}))},
           {sock("Result", "bivec3")});
  std::string previous = "start";
  for (auto [id, type] :
       {std::pair<std::string, std::string>{"add", "vec2"}, {"max", "vec2"}, {"axis", "bivec3"}}) {
    doc.node("log_" + id, "debug/log/2", {sock("flow", "flow"), sock("Log", type)},
             {sock("flow", "flow")});
    doc.edge(previous, "flow", "log_" + id, "flow").edge(id, "Result", "log_" + id, "Log");
    previous = "log_" + id;
  }
  EXPECT_EQ(run_from_start(std::move(doc)),
            (std::vector<std::string>{"Vec2 { x: 14.0, y: 26.0 }", "Vec2 { x: 2.0, y: 5.0 }",
                                      "Bivec3 { yz: 1.0, zx: 2.0, xy: 3.0 }"}));
}

// Installing the default catalogue again files no second set of steps: each default registry
// still gets the core share once, then the geometry share once.
TEST(CatalogueGeometry, DefaultRegistriesAreFilledOnceEach) {
  install_default_catalogue();
  install_default_catalogue();
  Result<SharedRegistry> first = default_shared_registry();
  Result<SharedRegistry> second = default_shared_registry();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->same_registry(*second));
  auto registry = second->read();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->get_type_id("rotor3"), concrete(ScalarDataTypeId{25}));
  EXPECT_TRUE((*registry)->has_node_type("geom/rotor3/to_euler"));
}

// The geometry share relies on the core catalogue and runs once per registry; anything else is
// a broken start-up and stops the process.
TEST(CatalogueGeometryDeathTest, RunningTwiceOrWithoutTheCoreCatalogueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedRegistry shared = core_registry();
        register_geometry(shared);
        register_geometry(shared);
      },
      "vec2");
  EXPECT_DEATH(
      {
        SharedRegistry empty;
        register_geometry(empty);
      },
      "internal invariant broken");
}

}  // namespace
}  // namespace exec_graph_runner::catalogue
