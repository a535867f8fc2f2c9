// ROS 2 type packages: reading interface definitions (constants, defaults, bounded strings,
// fixed and bounded arrays, types across packages) and importing them into a registry.

#include <gtest/gtest.h>

#include <map>

#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/external_types/ros2_import.hpp"
#include "exec_graph_connector/external_types/ros2_read.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "graph_run_support.hpp"
#include "type_package_support.hpp"

namespace exec_graph_connector::external_types {
namespace {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using type_package_test::fixture_folder;
using type_package_test::folder_entries;
using type_package_test::LogCapture;
using type_package_test::ScratchFolder;
using type_package_test::shipped_folder;
using type_package_test::write_text;
using type_package_test::write_zip;

Ros2Package read_fixture() {
  const FolderReader reader = FolderReader::create(fixture_folder("ros2"));
  return read_ros2_package_folder(reader);
}

const Ros2TypeDef* find_type(const Ros2Package& package, const std::string& name) {
  for (const auto& type : package.types) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

std::map<std::string, std::string> constants_of(const Ros2Package& package,
                                                const std::string& owner) {
  std::map<std::string, std::string> out;
  for (const auto& c : package.constants) {
    if (c.owner == owner) out[c.name] = c.type + " " + c.value;
  }
  return out;
}

TEST(Ros2DefinitionReader, FixturePackagesReadInDependencyOrder) {
  LogCapture log;
  const Ros2Package package = read_fixture();
  std::vector<std::string> names;
  for (const auto& type : package.types) names.push_back(type.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "builtin_interfaces/Time", "fixture_msgs/Bounded", "geometry_msgs/Point",
                       "geometry_msgs/Pose", "geometry_msgs/PoseStamped",
                       "geometry_msgs/Quaternion", "sensor_msgs/NavSatFix",
                       "sensor_msgs/NavSatStatus", "std_msgs/Header", "std_msgs/String"}));
  // Every type stands after the types its fields use, across packages.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < package.types.size(); ++i) position[package.types[i].name] = i;
  for (const auto& type : package.types) {
    for (const auto& field : type.fields) {
      if (field.type.find('/') == std::string::npos) continue;
      ASSERT_TRUE(position.contains(field.type)) << field.type;
      EXPECT_LT(position[field.type], position[type.name]) << type.name << " uses " << field.type;
    }
  }
  EXPECT_TRUE(log.contains("parsed 10 types, 1 services"));
  EXPECT_FALSE(log.contains(" error ")) << log.text();
  EXPECT_FALSE(log.contains("Upper")) << "files of other extensions are not read";

  // Every array form is an array that keeps its kind and size (fixed arrays travel without a
  // count); a bounded string is a string.
  const Ros2TypeDef* bounded = find_type(package, "fixture_msgs/Bounded");
  ASSERT_NE(bounded, nullptr);
  using K = Ros2ArrayKind;
  EXPECT_EQ(bounded->fields,
            (std::vector<Ros2TypeField>{{"name", "string", false},
                                        {"free", "int32", true},
                                        {"fixed", "int32", true, K::Fixed, 4},
                                        {"bounded", "int32", true, K::Bounded, 4},
                                        {"tags", "string", true, K::Bounded, 3},
                                        {"corners", "geometry_msgs/Point", true, K::Bounded, 2},
                                        {"raw", "byte", false},
                                        {"letter", "char", false}}));
  // Defaults are read and not kept; a type without a package is of the file's package.
  EXPECT_EQ(find_type(package, "geometry_msgs/Quaternion")->fields.size(), 4u);
  EXPECT_EQ(find_type(package, "geometry_msgs/Pose")->fields,
            (std::vector<Ros2TypeField>{{"position", "geometry_msgs/Point", false},
                                        {"orientation", "geometry_msgs/Quaternion", false}}));
  EXPECT_EQ(find_type(package, "sensor_msgs/NavSatFix")->fields[0].type, "std_msgs/Header");

  EXPECT_EQ(
      constants_of(package, "fixture_msgs/Bounded"),
      (std::map<std::string, std::string>{{"LIMIT", "uint8 4"},
                                          {"GREETING", R"(string "say \"hi\" # not a comment")"},
                                          {"NOT_A_NUMBER", "float64 null"},
                                          {"TENTH", "float32 0.1"},
                                          {"LOWEST", "int64 -9223372036854775808"}}));
  EXPECT_EQ(constants_of(package, "sensor_msgs/NavSatStatus"),
            (std::map<std::string, std::string>{{"STATUS_NO_FIX", "int8 -1"},
                                                {"STATUS_FIX", "int8 0"},
                                                {"STATUS_SBAS_FIX", "int8 1"},
                                                {"STATUS_GBAS_FIX", "int8 2"},
                                                {"SERVICE_GPS", "uint16 1"},
                                                {"SERVICE_GLONASS", "uint16 2"},
                                                {"SERVICE_COMPASS", "uint16 4"},
                                                {"SERVICE_GALILEO", "uint16 8"}}));

  ASSERT_EQ(package.services.size(), 1u);
  EXPECT_EQ(package.services[0],
            (Ros2ServiceDef{"std_srvs/SetBool",
                            {{"data", "bool", false}},
                            {{"success", "bool", false}, {"message", "string", false}}}));
}

TEST(Ros2DefinitionReader, ArchiveReadsLikeTheFolder) {
  ScratchFolder scratch;
  auto entries = folder_entries(fixture_folder("ros2"));
  entries.insert(entries.begin(), {"geometry_msgs/msg/", ""});  // directory entries are skipped
  write_zip(scratch / "ros2.zip", entries);
  auto archive = ZipArchive::open(scratch / "ros2.zip");
  ASSERT_TRUE(archive);
  const ZipReader reader(*archive);
  const Ros2Package from_archive = read_ros2_package_archive(reader);
  const Ros2Package from_folder = read_fixture();
  // Listing orders differ; the content does not.
  auto sorted = [](Ros2Package p) {
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    std::sort(p.types.begin(), p.types.end(), by_name);
    std::sort(p.constants.begin(), p.constants.end(),
              [](const auto& a, const auto& b) { return a.owner + a.name < b.owner + b.name; });
    return p;
  };
  EXPECT_EQ(sorted(from_archive), sorted(from_folder));
}

TEST(Ros2DefinitionReader, CyclesMissingTypesAndBadFilesAreLeftOut) {
  ScratchFolder scratch;
  const auto package_xml = [](const std::string& name) {
    return "<package format=\"3\"><name>" + name + "</name></package>";
  };
  write_text(scratch / "a/package.xml", package_xml("a"));
  write_text(scratch / "a/msg/A.msg", "B b\n");
  write_text(scratch / "a/msg/B.msg", "A a\nint32 x\n");
  write_text(scratch / "a/msg/C.msg", "other_pkg/Point p\n");
  write_text(scratch / "a/msg/D.msg", "C c\n");
  write_text(scratch / "a/msg/Bad.msg", "int32[x] values\n");
  write_text(scratch / "a/srv/Get.srv", "int32 id\n---\nother_pkg/Point result\n");
  write_text(scratch / "a/srv/Find.srv", "int32 id\n---\nD result\n");
  write_text(scratch / "a/srv/NoSeparator.srv", "int32 id\n");
  write_text(scratch / "b/package.xml", "<package format=\"3\"><version>1</version></package>");
  write_text(scratch / "b/msg/Lost.msg", "int32 x\n");

  LogCapture log;
  const FolderReader reader = FolderReader::create(scratch.path());
  const Ros2Package package = read_ros2_package_folder(reader);
  std::vector<std::string> names;
  for (const auto& type : package.types) names.push_back(type.name);
  // a/D only names a read message: it is kept, and fails at import with a/C.
  EXPECT_EQ(names, (std::vector<std::string>{"a/B", "a/A", "a/D"}));
  ASSERT_EQ(package.services.size(), 1u);
  EXPECT_EQ(package.services[0].name, "a/Find");
  EXPECT_TRUE(log.contains("skipping `a/A`: circular dependency detected"));
  EXPECT_TRUE(log.contains("a/A -> a/B -> a/A"));
  EXPECT_TRUE(log.contains("skipping message `a/C`: missing type `other_pkg/Point`"));
  EXPECT_TRUE(log.contains("skipping service `a/Get`: missing type `other_pkg/Point`"));
  EXPECT_TRUE(log.contains("failed to parse `" + (reader.base() / "a/msg/Bad.msg").string() +
                           "`, error: line 1: invalid array size `int32[x]`"))
      << log.text();
  EXPECT_TRUE(log.contains("NoSeparator.srv`, error: missing separator `---`"));
  EXPECT_TRUE(
      log.contains("failed to parse package.xml: " + (reader.base() / "b/package.xml").string() +
                   ", error: missing element `name`"));
}

TEST(Ros2DefinitionReader, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"int32", "line 1: missing name"},
      {"# comment\nint32 1x", "line 2: invalid name `1x`"},
      {"string<=y s", "line 1: invalid bounded type `string<=y`"},
      {"int32<=4 s", "line 1: invalid bounded type `int32<=4`"},
      {"int32[<=] s", "line 1: invalid array bound `int32[<=]`"},
      {"Point P=1", "line 1: constant `P` must be of a primitive type"},
      {"int32[] A=1", "line 1: constant `A` must be of a primitive type"},
      {"int8 X=300", "line 1: invalid integer value `300`"},
      {"uint8 X=-1", "line 1: invalid integer value `-1`"},
      {"bool X=maybe", "line 1: invalid bool value `maybe`"},
      {"float64 X=1.5.2", "line 1: invalid float value `1.5.2`"},
      {"int32 X=", "line 1: constant `X` has no value"},
      {"int32 x\nint32 x", "line 2: duplicate name `x`"},
      {"bad/pkg/Type t", "line 1: invalid type name `bad/pkg/Type`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_ros2_message("p", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
  auto ok = parse_ros2_message("p", "p/msg/Point a\nbool B=True\nfloat64 INF=-inf\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->fields[0].package, "p");
  EXPECT_EQ(ok->fields[0].type_name, "Point");
  EXPECT_EQ(ok->constants[0].value, "true");
  EXPECT_EQ(ok->constants[1].value, "null");
  EXPECT_FALSE(parse_ros2_service("p", "int32 a\n---\nint32 b\n---\n"));
}

const er::StructField* struct_field(const er::Registry& registry, std::string_view type,
                                    std::string_view field) {
  auto id = registry.get_type_id(type);
  if (!id) return nullptr;
  const auto* docs = registry.data_type_docs_of(std::get<tb::PinConcrete>(*id).scalar);
  const auto* kind = std::get_if<er::data_type_kind::Structure>(&docs->kind);
  if (kind == nullptr) return nullptr;
  for (const auto& f : *kind->fields) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

TEST(Ros2TypeImport, TypesCarryTheirRosNamesAndConstantsBecomeNodes) {
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  auto loaded = load_type_package(fixture_folder("ros2"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  LogCapture log;
  ASSERT_TRUE((*loaded)->initialize(*shared));

  auto guard = shared->read();
  const er::Registry& registry = guard->get();
  auto ros_name = [&](std::string_view type) -> std::string {
    auto id = registry.get_type_id(type);
    if (!id) return "<missing>";
    const auto* impl = registry.get_impl<er::Ros2TypeImpl>(*id);
    return impl ? impl->name : "<no ROS2Type>";
  };
  EXPECT_EQ(ros_name("ros2/geometry_msgs/Point"), "geometry_msgs/msg/Point");
  EXPECT_EQ(ros_name("ros2/std_srvs/SetBool_Request"), "std_srvs/srv/SetBool_Request");
  EXPECT_EQ(ros_name("ros2/std_srvs/SetBool_Response"), "std_srvs/srv/SetBool_Response");
  // A type the engine already has under its ROS 2 name is not registered again.
  EXPECT_EQ(ros_name("ros2/std_msgs/String"), "<missing>");

  const auto point = *registry.get_type_id("ros2/geometry_msgs/Point");
  const auto* docs = registry.data_type_docs_of(std::get<tb::PinConcrete>(point).scalar);
  EXPECT_EQ(docs->description, "Imported ROS2 message type:\ngeometry_msgs/msg/Point");
  EXPECT_EQ(docs->theme, er::Theme::Blue);
  const auto request = *registry.get_type_id("ros2/std_srvs/SetBool_Request");
  EXPECT_EQ(registry.data_type_docs_of(std::get<tb::PinConcrete>(request).scalar)->description,
            "Imported ROS2 service request:\nstd_srvs/srv/SetBool");

  const auto point_id = std::get<tb::PinConcrete>(point).scalar;
  EXPECT_EQ(struct_field(registry, "ros2/geometry_msgs/Pose", "position")->data_type,
            er::concrete(point_id));
  EXPECT_EQ(struct_field(registry, "ros2/fixture_msgs/Bounded", "corners")->data_type,
            er::concrete(point_id, tb::PinContainer::Array));
  EXPECT_EQ(struct_field(registry, "ros2/fixture_msgs/Bounded", "raw")->data_type,
            *registry.get_type_id("i8"));
  EXPECT_EQ(struct_field(registry, "ros2/fixture_msgs/Bounded", "letter")->data_type,
            *registry.get_type_id("u8"));
  EXPECT_EQ(struct_field(registry, "ros2/fixture_msgs/Bounded", "tags")->data_type,
            *registry.get_type_id("array<string>"));
  // Time comes from the package, String from the engine.
  EXPECT_EQ(struct_field(registry, "ros2/std_msgs/Header", "stamp")->data_type,
            *registry.get_type_id("ros2/builtin_interfaces/Time"));

  const auto* limit = registry.get_node_docs("ros2/consts/fixture_msgs/Bounded/LIMIT");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->label, "Get LIMIT");
  EXPECT_EQ(*limit->description, "LIMIT = 4\n\nImported ROS2 constant from fixture_msgs/Bounded");
  ASSERT_EQ(limit->outputs.size(), 1u);
  EXPECT_EQ(limit->outputs[0].name, "Result");
  EXPECT_EQ(registry.get_node_type("ros2/consts/fixture_msgs/Bounded/LIMIT")
                ->signature(registry)
                .outputs.size(),
            1u);
  EXPECT_EQ(registry.get_node_docs("ros2/consts/fixture_msgs/Bounded/GREETING")->description,
            "GREETING = \"say \\\"hi\\\" # not a comment\"\n\nImported ROS2 constant from "
            "fixture_msgs/Bounded");
  EXPECT_NE(registry.get_node_docs("ros2/consts/sensor_msgs/NavSatStatus/STATUS_NO_FIX"), nullptr);
  EXPECT_FALSE(log.contains("failed to register ROS2 type")) << log.text();
}

TEST(Ros2TypeImport, ConstantNodesYieldTheirValueOnEveryRun) {
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  auto loaded = load_type_package(fixture_folder("ros2"));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->initialize(*shared));
  using graph_run_support::log_data_output;
  auto limit = graph_run_support::run_graph_doc(
      log_data_output("ros2/consts/fixture_msgs/Bounded/LIMIT", {}, "u8"), er::ResourceSet(),
      *shared);
  ASSERT_TRUE(limit);
  limit->start();
  EXPECT_EQ(limit->log(), (std::vector<std::string>{"sink: 4", "sink: 4"}));
  auto status = graph_run_support::run_graph_doc(
      log_data_output("ros2/consts/sensor_msgs/NavSatStatus/STATUS_NO_FIX", {}, "i8"),
      er::ResourceSet(), *shared);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->log(), std::vector<std::string>{"sink: -1"});
  auto greeting = graph_run_support::run_graph_doc(
      log_data_output("ros2/consts/fixture_msgs/Bounded/GREETING", {}, "string"), er::ResourceSet(),
      *shared);
  ASSERT_TRUE(greeting);
  // The log shows text in its debug form.
  EXPECT_EQ(greeting->log(), std::vector<std::string>{R"(sink: "say \"hi\" # not a comment")"});
}

TEST(Ros2TypeImport, SecondImportKeepsTypesAndFailingTypesTakeTheirUsersAlong) {
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  Ros2Package package;
  package.types = {{"geo/Point", {{"x", "float64", false}}},
                   {"geo/Wide", {{"text", "wstring", false}}},
                   {"geo/UsesWide", {{"w", "geo/Wide", false}}},
                   {"geo/Path", {{"points", "geo/point", true}}}};
  package.constants = {{"geo/Point", "MAX", "uint8", "10"},
                       {"geo/Point", "NAME", "string", "\"p\""},
                       {"geo/Point", "BAD", "geo/Point", "1"},
                       {"geo/Point", "BIG", "uint8", "300"}};
  LogCapture log;
  import_ros2_package(*shared, package);
  EXPECT_TRUE(log.contains("failed to register ROS2 type `geo/Wide`, unknown type: wstring"));
  EXPECT_TRUE(log.contains("failed to register ROS2 type `geo/UsesWide`, unknown type: geo/Wide"));
  EXPECT_TRUE(log.contains("failed to register ROS2 constant `BAD`, unknown type: geo/Point"));
  EXPECT_TRUE(log.contains("failed to register ROS2 constant `BIG`, "));
  std::optional<er::PinDataType> point, path;
  {
    auto guard = shared->read();
    point = guard->get().get_type_id("ros2/geo/Point");
    path = guard->get().get_type_id("ros2/geo/Path");
    ASSERT_TRUE(point && path);  // lookups of known types ignore case
    EXPECT_TRUE(guard->get().has_node_type("ros2/consts/geo/Point/MAX"));
    EXPECT_TRUE(guard->get().has_node_type("ros2/consts/geo/Point/NAME"));
  }
  log.clear();
  import_ros2_package(*shared, package);
  EXPECT_FALSE(log.contains("`geo/Point`")) << log.text();
  EXPECT_TRUE(
      log.contains("failed to register ROS2 constant `MAX`, node with name "
                   "`ros2/consts/geo/Point/MAX` already registered"));
  auto guard = shared->read();
  EXPECT_EQ(guard->get().get_type_id("ros2/geo/Point"), point);
}

// Every message of the shipped common interfaces: imported (Header's Time from the built-in
// builtin_interfaces), with a default, a JSON form and a CDR form that read back the same.
TEST(Ros2CommonInterfaces, EveryMessageImportsWithItsDefaultJsonAndCdrForms) {
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  LogCapture log;
  auto loaded = load_type_package(shipped_folder("ros2_common_interfaces"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE((*loaded)->initialize(*shared));
  EXPECT_TRUE(log.contains("parsed 95 types, 8 services")) << log.text();
  EXPECT_FALSE(log.contains("skipping")) << log.text();
  EXPECT_FALSE(log.contains("failed to register")) << log.text();

  const Ros2Package package =
      read_ros2_package_folder(FolderReader::create(shipped_folder("ros2_common_interfaces")));
  std::vector<std::string> names;
  for (const Ros2TypeDef& type : package.types) names.push_back(type.name);
  for (const Ros2ServiceDef& service : package.services) {
    names.push_back(service.name + "_Request");
    names.push_back(service.name + "_Response");
  }
  int checked = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    er::PinDataType type;
    Result<er::Data> made = tb::fail("");
    {
      auto guard = shared->read();
      const er::Registry& registry = guard->get();
      auto id = registry.get_type_id("ros2/" + name);
      if (!id) {
        // The engine's own types stand for these.
        EXPECT_TRUE(name == "std_msgs/String" || name == "std_msgs/Bool" ||
                    name.starts_with("std_msgs/Int") || name.starts_with("std_msgs/UInt") ||
                    name.starts_with("std_msgs/Float"));
        continue;
      }
      type = *id;
      const auto* make = registry.get_impl<er::DefaultImpl>(type);
      ASSERT_NE(make, nullptr) << "no Default";
      ASSERT_NE(registry.get_impl<er::SerializeImpl>(type), nullptr) << "no Serialize";
      ASSERT_NE(registry.get_impl<er::DeserializeImpl>(type), nullptr) << "no Deserialize";
      made = make->make_default(registry);
      ASSERT_TRUE(made) << made.error().message;
      auto json = registry.serialize_value(type, *made);
      ASSERT_TRUE(json) << json.error().message;
      auto back = registry.deserialize_value(type, *json);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(registry.serialize_value(type, *back).value_or(er::Json()), *json);
    }
    auto bytes = ros2::serialize_payload(ros2::RosDataSerialize{*shared, made->clone(), type});
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto read = ros2::deserialize_payload(ros2::RosDataSeed{*shared, type}, *bytes);
    ASSERT_TRUE(read) << read.error().message;
    auto again = ros2::serialize_payload(ros2::RosDataSerialize{*shared, read->clone(), type});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
    ++checked;
  }
  EXPECT_GT(checked, 80);

  // Fixed arrays start full: an Imu's covariances hold nine zeros each.
  auto guard = shared->read();
  const er::Registry& registry = guard->get();
  const auto imu = *registry.get_type_id("ros2/sensor_msgs/Imu");
  auto json = registry.serialize_value(
      imu, *registry.get_impl<er::DefaultImpl>(imu)->make_default(registry));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["orientation_covariance"].size(), 9u);
  EXPECT_EQ((*json)["header"]["stamp"].dump(), R"({"sec":0,"nanosec":0})");
  // ... and refuse JSON of another length, naming the field.
  (*json)["orientation_covariance"] = er::Json::array({1.0, 2.0});
  auto refused = registry.deserialize_value(imu, *json);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "field `orientation_covariance`: invalid length 2, expected an array of length 9");
}

// A chain of messages each using the next, far deeper than any real message: read without
// running out of stack, and refused at import past the depth a message may nest.
TEST(Ros2DefinitionReader, DeepChainsAreReadAndRefusedPastTheNestingLimit) {
  ScratchFolder folder;
  constexpr int kChain = 30000;
  write_text(folder / "vastrel.toml", "type = \"ros2\"\n");
  write_text(folder / "deep/package.xml", "<package><name>deep</name></package>");
  for (int i = 0; i < kChain; ++i) {
    write_text(folder / "deep/msg" / ("M" + std::to_string(i) + ".msg"),
               i + 1 < kChain ? "M" + std::to_string(i + 1) + " next\n" : "int32 value\n");
  }
  LogCapture log;
  const Ros2Package package = read_ros2_package_folder(FolderReader::create(folder.path()));
  ASSERT_EQ(package.types.size(), static_cast<std::size_t>(kChain));
  EXPECT_EQ(package.types.front().name, "deep/M" + std::to_string(kChain - 1));
  auto shared = new_connector_registry();
  ASSERT_TRUE(shared);
  import_ros2_package(*shared, package);
  auto guard = shared->read();
  EXPECT_TRUE(guard->get().get_type_id("ros2/deep/M" + std::to_string(kChain - 64)));
  EXPECT_FALSE(guard->get().get_type_id("ros2/deep/M" + std::to_string(kChain - 65)));
  EXPECT_TRUE(log.contains("failed to register ROS2 type `deep/M" + std::to_string(kChain - 65) +
                           "`, nested deeper than 64 types"));
}

}  // namespace
}  // namespace exec_graph_connector::external_types
