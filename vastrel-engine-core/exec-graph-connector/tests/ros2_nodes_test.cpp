// The ROS 2 bridge's node types: registration (labels, categories, deprecation notes,
// documentation against signatures), signatures with their trait requirements, the
// registry description, and the builds as they behave in a graph state without an agent.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/registry_description_json.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/values/connector_values.hpp"

namespace exec_graph_connector {
namespace {

namespace ros2 = exec_graph_connector::ros2;
namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::Data;
using er::Json;
using er::PinDataType;
using er::connector::QosPolicies;
using er::connector::RosService;
using er::connector::RosTopic;

// The built-in catalogue plus the ROS 2 routine, independent of the other connector routines.
SharedRegistry ros2_registry() {
  auto registry = er::catalogue::default_shared_registry();
  EXPECT_TRUE(registry.has_value());
  register_ros2_types_and_nodes(*registry);
  return *registry;
}

PinDataType type_named(const SharedRegistry& registry, std::string_view name) {
  auto guard = registry.read();
  auto type = guard->get().get_type_id(name);
  if (!type) ADD_FAILURE() << "no data type " << name;
  return type.value_or(er::flow());
}

const std::vector<std::string> kRos2Ids = {"ros2/topic/publish",   "ros2/topic/publish/2",
                                           "ros2/topic/subscribe", "ros2/topic/subscribe/2",
                                           "ros2/service/client",  "ros2/service/client/2"};

TEST(Ros2Registration, LabelsCategoriesAndDeprecationNotes) {
  struct Row {
    std::string id, label, deprecated;
  };
  const Row rows[] = {
      {"ros2/topic/publish", "Ros2 Publish (legacy)", "Use `ros2/topic/publish/2` instead."},
      {"ros2/topic/publish/2", "Ros2 Publish", ""},
      {"ros2/topic/subscribe", "Ros2 Subscribe (legacy)", "Use `ros2/topic/subscribe/2` instead."},
      {"ros2/topic/subscribe/2", "Ros2 Subscribe", ""},
      {"ros2/service/client", "Ros2 Service Client (legacy)",
       "Use `ros2/service/client/2` instead."},
      {"ros2/service/client/2", "Ros2 Service Client", ""},
  };
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  for (const Row& row : rows) {
    const er::NodeType* docs = r.get_node_docs(row.id);
    ASSERT_NE(docs, nullptr) << row.id;
    EXPECT_EQ(docs->label, row.label) << row.id;
    EXPECT_EQ(docs->category.path(), (std::vector<std::string_view>{"Robotics", "ROS2"})) << row.id;
    if (row.deprecated.empty()) {
      EXPECT_FALSE(docs->deprecated.has_value()) << row.id;
    } else {
      EXPECT_EQ(docs->deprecated, row.deprecated) << row.id;
      // The note names the successor, which is registered too.
      EXPECT_TRUE(r.has_node_type(row.id + "/2")) << row.id;
      EXPECT_NE(row.deprecated.find("`" + row.id + "/2`"), std::string::npos) << row.id;
    }
    EXPECT_EQ(r.get_node_type(row.id)->kind(), er::NodeDefKind::Regular) << row.id;
  }
  // A legacy node and its successor are different kinds, so no two share an implementation.
  std::vector<er::TypeId> kinds;
  for (const Row& row : rows) {
    const er::TypeId kind = r.get_node_type(row.id)->type_id();
    for (const er::TypeId& seen : kinds) EXPECT_FALSE(seen == kind) << row.id;
    kinds.push_back(kind);
  }
}

TEST(Ros2Registration, DocumentationMatchesSignaturesAndTexts) {
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  for (const std::string& id : kRos2Ids) {
    auto described = r.node_docs(id, {});
    ASSERT_TRUE(described.has_value()) << id << ": " << described.error().message;
    EXPECT_EQ(described->category, "Robotics/ROS2") << id;
  }
  const er::NodeType& publish = *r.get_node_docs("ros2/topic/publish");
  EXPECT_EQ(publish.description, "Publishes a message to a ROS2 topic over DDS.");
  ASSERT_EQ(publish.inputs.size(), 3u);
  EXPECT_EQ(publish.inputs[0].name, "Topic");
  EXPECT_EQ(publish.inputs[0].description, "Name of the topic to publish to");
  EXPECT_EQ(publish.inputs[1].name, "QoS");
  EXPECT_EQ(publish.inputs[1].description, "Quality of Service settings");
  EXPECT_EQ(publish.inputs[2].description, "Message to publish");
  for (const auto& input : publish.inputs) EXPECT_FALSE(input.default_value.has_value());
  ASSERT_EQ(publish.inflows.size(), 1u);
  EXPECT_EQ(publish.inflows[0], (er::FlowPinDoc{"flow", ""}));

  // Subscribers are entry nodes: a flow output, no flow input.
  for (const char* id : {"ros2/topic/subscribe", "ros2/topic/subscribe/2"}) {
    const er::NodeType& docs = *r.get_node_docs(id);
    EXPECT_TRUE(docs.inflows.empty()) << id;
    EXPECT_EQ(docs.outflows.size(), 1u) << id;
    EXPECT_EQ(docs.description, "Subscribes to a ROS2 topic over DDS.") << id;
    EXPECT_EQ(docs.outputs.at(0).description, "Received message") << id;
  }
  const er::NodeType& client = *r.get_node_docs("ros2/service/client");
  EXPECT_EQ(client.description, "Calls a ROS2 service over DDS.");
  EXPECT_EQ(client.inputs.at(2).name, "User Defined");
  EXPECT_EQ(client.outputs.at(0).name, "User Defined");
  const er::NodeType& client2 = *r.get_node_docs("ros2/service/client/2");
  EXPECT_EQ(client2.inputs.at(1).description, "Request message");
  EXPECT_EQ(client2.outputs.at(0).description, "Response message");
}

// One line per pin of a node's description: name, type, container and count when not
// single and one, "const", a default value, then the help text when there is one.
std::string pin_line(const tb::versions::node_spec_v0_6_0::PinSpec& pin) {
  namespace ns = tb::versions::node_spec_v0_6_0;
  std::string out = pin.label + ":";
  if (std::holds_alternative<ns::pin_type::Flow>(pin.pin_type)) out += "flow";
  if (const auto* data = std::get_if<ns::pin_type::Data>(&pin.pin_type)) out += data->name;
  if (const auto* w = std::get_if<ns::pin_type::Wildcard>(&pin.pin_type)) {
    out += "w" + std::to_string(w->index);
  }
  if (std::holds_alternative<ns::pin_type::UserDefined>(pin.pin_type)) out += "any";
  if (std::holds_alternative<ns::pin_type::UserDefinedOrFlow>(pin.pin_type)) out += "any|flow";
  if (pin.container != tb::PinContainer::Single) {
    out += "[" + std::string(ns::pin_container_name(pin.container)) + "]";
  }
  if (pin.count != ns::PinCount::One) {
    out += "*" + (pin.default_count ? std::to_string(*pin.default_count) : std::string("?"));
  }
  if (pin.is_const) out += " const";
  if (pin.default_value) out += " =" + pin.default_value->dump();
  if (pin.description && !pin.description->empty()) out += " \"" + *pin.description + "\"";
  return out;
}

TEST(Ros2Registration, DescribedNodesMatchTheirTablesPinForPin) {
  struct Row {
    std::string id, label, description;
    std::optional<std::string> deprecated;
    std::vector<std::pair<int, std::string>> traits;
    std::vector<std::string> inputs, outputs;
  };
  const std::string publish = "Publishes a message to a ROS2 topic over DDS.";
  const std::string subscribe = "Subscribes to a ROS2 topic over DDS.";
  const std::string call = "Calls a ROS2 service over DDS.";
  const std::vector<std::pair<int, std::string>> t = {{0, "ROS2Type"}};
  const std::vector<std::pair<int, std::string>> tu = {{0, "ROS2Type"}, {1, "ROS2Type"}};
  const Row rows[] = {
      {"ros2/topic/publish",
       "Ros2 Publish (legacy)",
       publish,
       "Use `ros2/topic/publish/2` instead.",
       t,
       {"flow:flow", "Topic:string const \"Name of the topic to publish to\"",
        "QoS:ros2_qos const \"Quality of Service settings\"", "Message:w0 \"Message to publish\""},
       {"flow:flow"}},
      {"ros2/topic/publish/2",
       "Ros2 Publish",
       publish,
       std::nullopt,
       t,
       {"flow:flow", "Topic:ros2_topic const \"Name of the topic to publish to\"",
        "Message:w0 \"Message to publish\""},
       {"flow:flow"}},
      {"ros2/topic/subscribe",
       "Ros2 Subscribe (legacy)",
       subscribe,
       "Use `ros2/topic/subscribe/2` instead.",
       t,
       {"Topic:string const \"Name of the topic to subscribe to\"",
        "QoS:ros2_qos const \"Quality of Service settings\""},
       {"flow:flow", "Message:w0 \"Received message\""}},
      {"ros2/topic/subscribe/2",
       "Ros2 Subscribe",
       subscribe,
       std::nullopt,
       t,
       {"Topic:ros2_topic const \"Name of the topic to subscribe to\""},
       {"flow:flow", "Message:w0 \"Received message\""}},
      {"ros2/service/client",
       "Ros2 Service Client (legacy)",
       call,
       "Use `ros2/service/client/2` instead.",
       {},
       {"flow:flow", "Service:string const \"Name of the service to call\"",
        "QoS:ros2_qos const \"Quality of Service settings\"", "User Defined:any[any]*1"},
       {"flow:flow", "User Defined:any[any]*1"}},
      {"ros2/service/client/2",
       "Ros2 Service Client",
       call,
       std::nullopt,
       tu,
       {"flow:flow", "Service:ros2_service const \"Name of the service to call\"",
        "Request:w0 \"Request message\""},
       {"flow:flow", "Response:w1 \"Response message\""}},
  };
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  for (const Row& row : rows) {
    auto described = r.node_docs(row.id, {});
    ASSERT_TRUE(described.has_value()) << row.id << ": " << described.error().message;
    EXPECT_EQ(described->label, row.label) << row.id;
    EXPECT_EQ(described->description, row.description) << row.id;
    EXPECT_EQ(described->deprecated, row.deprecated) << row.id;
    EXPECT_EQ(described->category, "Robotics/ROS2") << row.id;
    std::vector<std::pair<int, std::string>> traits;
    for (const auto& trait : described->traits) traits.emplace_back(trait.wildcard, trait.trait);
    EXPECT_EQ(traits, row.traits) << row.id;
    std::vector<std::string> inputs, outputs;
    for (const auto& pin : described->inputs) inputs.push_back(pin_line(pin));
    for (const auto& pin : described->outputs) outputs.push_back(pin_line(pin));
    EXPECT_EQ(inputs, row.inputs) << row.id;
    EXPECT_EQ(outputs, row.outputs) << row.id;
  }
}

TEST(Ros2Registration, DataTypesAreDescribedUnderOtherWithTheirTraits) {
  struct Row {
    std::string name, help;
    tb::versions::node_spec_v0_6_0::Color theme;
    std::set<std::string> traits;
  };
  using Color = tb::versions::node_spec_v0_6_0::Color;
  const Row rows[] = {
      {"ros2_qos", "Quality of Service settings for ROS2 DDS.", Color::Red, {"Eq"}},
      {"ros2_topic", "ROS2 topic name.", Color::Purple, {"ToString", "Eq"}},
      {"ros2_service", "ROS2 service name.", Color::Purple, {"ToString", "Eq"}},
  };
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  for (const Row& row : rows) {
    auto described = guard->get().data_type_docs(row.name, {});
    ASSERT_TRUE(described.has_value()) << row.name << ": " << described.error().message;
    EXPECT_EQ(described->description, row.help) << row.name;
    EXPECT_EQ(described->category, "Other") << row.name;
    EXPECT_EQ(described->theme, row.theme) << row.name;
    // Default, Serialize and Deserialize come with every registered value type.
    std::set<std::string> traits;
    for (const std::string& trait : described->traits) {
      if (trait != "Default" && trait != "Serialize" && trait != "Deserialize")
        traits.insert(trait);
    }
    EXPECT_EQ(traits, row.traits) << row.name;
  }
}

TEST(Ros2Registration, ConnectorRegistryHoldsTheNodesAndTheCategory) {
  auto registry = new_connector_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error().message;
  auto info = er::RegistryInfo::from_registry(*registry, std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  std::vector<std::string> robotics;
  for (const auto& entry : info->categories) {
    if (entry.name != "Robotics") continue;
    for (const auto& child : entry.children) robotics.push_back(child.name);
  }
  EXPECT_NE(std::find(robotics.begin(), robotics.end(), "ROS2"), robotics.end());
  int ros2_nodes = 0;
  for (const auto& node : info->nodes) {
    if (node.node_type.starts_with("ros2/")) ++ros2_nodes;
  }
  EXPECT_EQ(ros2_nodes, 6);
  auto guard = registry->read();
  EXPECT_TRUE(guard->get().make_category("Robotics/ROS2").has_value());
}

TEST(Ros2Signatures, PinsAndTraitRequirements) {
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  const PinDataType string = *r.get_type_id("string");
  const PinDataType qos = *r.get_type_id("ros2_qos");

  tb::Signature publish = r.get_node_type("ros2/topic/publish")->signature(r);
  ASSERT_EQ(publish.inputs.size(), 4u);
  EXPECT_EQ(publish.inputs[0].type, tb::SignaturePinType{tb::SigFlow{}});
  EXPECT_EQ(publish.inputs[1], [&] {
    tb::SignaturePin pin = tb::signature_pin_from_type(string);
    pin.is_const = true;
    return pin;
  }());
  EXPECT_TRUE(publish.inputs[2].is_const);
  EXPECT_EQ(publish.inputs[2].type, tb::signature_pin_from_type(qos).type);
  EXPECT_EQ(publish.inputs[3].type, tb::SignaturePinType{tb::SigWildcard{0}});
  EXPECT_FALSE(publish.inputs[3].is_const);
  EXPECT_EQ(publish.trait_requirements, (std::vector<tb::TraitRequirement>{{0, "ROS2Type"}}));

  tb::Signature client2 = r.get_node_type("ros2/service/client/2")->signature(r);
  EXPECT_EQ(client2.trait_requirements,
            (std::vector<tb::TraitRequirement>{{0, "ROS2Type"}, {1, "ROS2Type"}}));
  tb::Signature client = r.get_node_type("ros2/service/client")->signature(r);
  EXPECT_TRUE(client.trait_requirements.empty());
  EXPECT_EQ(client.inputs.back().count, tb::PinCount::ZeroOrMore);
  EXPECT_EQ(client.outputs.back().count, tb::PinCount::ZeroOrMore);
}

TEST(Ros2Signatures, MessagePinAcceptsOnlyRos2Types) {
  SharedRegistry registry = ros2_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  const PinDataType string = *r.get_type_id("string");
  const PinDataType qos = *r.get_type_id("ros2_qos");
  tb::Signature publish = r.get_node_type("ros2/topic/publish")->signature(r);
  auto inputs = [&](PinDataType message) {
    return std::vector<tb::ActualPin>{
        {er::flow(), "flow"}, {string, "Topic"}, {qos, "QoS"}, {message, "Message"}};
  };
  const std::vector<tb::ActualPin> outputs = {{er::flow(), "flow"}};
  EXPECT_TRUE(r.check_node_signature(publish, inputs(*r.get_type_id("boolean")), outputs));
  auto refused = r.check_node_signature(publish, inputs(*r.get_type_id("json")), outputs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not implement `ROS2Type`"), std::string::npos)
      << refused.error().message;
}

class Dummy final : public er::NodeDefOf<Dummy> {
 public:
  tb::Signature signature(const er::Registry&) const override { return {}; }
  er::Result<er::NodeInstance> build(er::BuildContext&) const override { return tb::fail("dummy"); }
};

TEST(Ros2RegistrationDeathTest, TakenIdentifierStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedRegistry registry = ros2_registry();
        register_ros2_types_and_nodes(registry);
      },
      // The data types come first, so the second run stops at the first of them.
      "DataAlreadyRegistered.*ros2_qos");
  // The successor's identifier taken by someone else: the routine stops at that node.
  EXPECT_DEATH(
      {
        auto registry = er::catalogue::default_shared_registry();
        {
          auto guard = registry->write();
          guard->get().register_node("ros2/topic/subscribe/2", std::make_unique<Dummy>());
        }
        register_ros2_types_and_nodes(*registry);
      },
      "node with name `ros2/topic/subscribe/2` already registered");
}

TEST(Ros2RegistrationDeathTest, PoisonedRegistryStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto registry = er::catalogue::default_shared_registry();
        try {
          auto guard = registry->write();
          throw std::runtime_error("writer failed");
        } catch (const std::runtime_error&) {
        }
        register_ros2_types_and_nodes(*registry);
      },
      "called `Result::unwrap\\(\\)` on an `Err` value");
}

// ---- builds ----

struct Pin {
  std::string name;
  PinDataType type;
  std::function<Data()> constant;  // empty: no constant
};

class Ros2Builds : public ::testing::Test {
 protected:
  Ros2Builds() : registry_(ros2_registry()) {
    // A message type whose ROS 2 name lacks "/msg/", and a service request type.
    auto guard = registry_.write();
    er::Registry& r = guard->get();
    auto bad = r.register_struct_type(std::nullopt, "my_foo", "", {}, er::DataTypeCategory::Custom);
    auto request =
        r.register_struct_type(std::nullopt, "get_map_req", "", {}, er::DataTypeCategory::Custom);
    auto wrong_request =
        r.register_struct_type(std::nullopt, "get_map_msg", "", {}, er::DataTypeCategory::Custom);
    EXPECT_TRUE(bad && request && wrong_request);
    r.insert_impl(er::concrete(*bad), er::Ros2TypeImpl{"my_pkg/Foo"});
    r.insert_impl(er::concrete(*request), er::Ros2TypeImpl{"geo/srv/GetMap_Request"});
    r.insert_impl(er::concrete(*wrong_request), er::Ros2TypeImpl{"geo/msg/GetMap_Request"});
  }

  PinDataType type(std::string_view name) { return type_named(registry_, name); }

  // Builds node `id` with the given data inputs and outputs.
  std::string build_error(std::string_view id, const std::vector<Pin>& inputs,
                          const std::vector<Pin>& outputs = {}) {
    er::GraphBuildContext context;
    context.registry_handle = registry_;
    context.name = "node";
    for (const Pin& pin : inputs) {
      context.inputs.push_back(
          er::BuildInputPin{pin.name, pin.type, pin.constant ? pin.constant() : Data{}});
    }
    for (const Pin& pin : outputs) context.outputs.push_back(er::NamedPin{pin.name, pin.type});
    context.finish_setup();
    const er::NodeDef* def = [&] {
      auto guard = registry_.read();
      return guard->get().get_node_type(id);
    }();
    if (def == nullptr) return "no node type";
    auto built = def->build(context);
    return built ? std::string("built") : built.error().message;
  }

  static std::function<Data()> text(std::string value) {
    return [value] { return Data::make<std::string>(value); };
  }
  static std::function<Data()> number() {
    return [] { return Data::make<double>(1.0); };
  }
  static std::function<Data()> topic(std::string value) {
    return [value] { return Data::make<RosTopic>(RosTopic{value}); };
  }
  static std::function<Data()> service(std::string value) {
    return [value] { return Data::make<RosService>(RosService{value}); };
  }
  static std::function<Data()> qos() {
    return [] { return Data::make<QosPolicies>(QosPolicies{}); };
  }

  SharedRegistry registry_;
};

TEST_F(Ros2Builds, PublishersCheckTheirPinsBeforeAskingForTheAgentsNode) {
  const PinDataType string = type("string"), qos_type = type("ros2_qos"),
                    topic_type = type("ros2_topic"), boolean = type("boolean");
  struct Case {
    std::string id;
    std::vector<Pin> inputs;
    std::string error;
  };
  const std::string tasks = "tasks are not available for this state";
  const std::vector<Case> cases = {
      {"ros2/topic/publish",
       {{"Topic", string, {}}, {"QoS", qos_type, qos()}, {"Message", boolean, {}}},
       "`Topic` missing"},
      {"ros2/topic/publish",
       {{"Topic", string, number()}, {"QoS", qos_type, qos()}, {"Message", boolean, {}}},
       "`Topic` is not string"},
      {"ros2/topic/publish",
       {{"Topic", string, text("/chat")}, {"QoS", qos_type, {}}, {"Message", boolean, {}}},
       "`QoS` missing"},
      {"ros2/topic/publish",
       {{"Topic", string, text("/chat")}, {"QoS", qos_type, text("x")}, {"Message", boolean, {}}},
       "`QoS` is not valid"},
      {"ros2/topic/publish",
       {{"Topic", string, text("/chat")}, {"QoS", qos_type, qos()}, {"Message", type("json"), {}}},
       "type json is not a ROS2 message"},
      {"ros2/topic/publish",
       {{"Topic", string, text("/chat")},
        {"QoS", qos_type, qos()},
        {"Message", type("my_foo"), {}}},
       "invalid ROS2 message type name `my_pkg/Foo`"},
      // The topic text is checked only once the node exists.
      {"ros2/topic/publish",
       {{"Topic", string, text("bad topic")}, {"QoS", qos_type, qos()}, {"Message", boolean, {}}},
       tasks},
      {"ros2/topic/publish/2",
       {{"Topic", topic_type, text("/chat")}, {"Message", boolean, {}}},
       "`Topic` is not string"},
      {"ros2/topic/publish/2",
       {{"Topic", topic_type, {}}, {"Message", boolean, {}}},
       "`Topic` missing"},
      {"ros2/topic/publish/2",
       {{"Topic", topic_type, topic("/chat")}, {"Message", type("json"), {}}},
       "type json is not a ROS2 message"},
      {"ros2/topic/publish/2",
       {{"Topic", topic_type, topic("/chat")}, {"Message", boolean, {}}},
       tasks},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_error(c.id, c.inputs), c.error) << c.id << " -> " << c.error;
  }
}

TEST_F(Ros2Builds, SubscribersNeedTheAgentChannelFirst) {
  const PinDataType string = type("string"), qos_type = type("ros2_qos"),
                    topic_type = type("ros2_topic"), boolean = type("boolean");
  // Even a node with nothing set fails on the channel, before any other check.
  EXPECT_EQ(build_error("ros2/topic/subscribe", {{"Topic", string, {}}, {"QoS", qos_type, {}}},
                        {{"Message", type("json"), {}}}),
            "channel is not available");
  EXPECT_EQ(build_error("ros2/topic/subscribe",
                        {{"Topic", string, text("/chat")}, {"QoS", qos_type, qos()}},
                        {{"Message", boolean, {}}}),
            "channel is not available");
  EXPECT_EQ(build_error("ros2/topic/subscribe/2", {{"Topic", topic_type, topic("/chat")}},
                        {{"Message", boolean, {}}}),
            "channel is not available");
}

TEST_F(Ros2Builds, ServiceClientsCheckNameQosAndServiceType) {
  const PinDataType string = type("string"), qos_type = type("ros2_qos"),
                    service_type = type("ros2_service");
  struct Case {
    std::string id;
    std::vector<Pin> inputs;
    std::vector<Pin> outputs;
    std::string error;
  };
  const std::string tasks = "tasks are not available for this state";
  const std::vector<Case> cases = {
      {"ros2/service/client",
       {{"Service", string, {}}, {"QoS", qos_type, qos()}},
       {},
       "`Name` missing"},
      {"ros2/service/client",
       {{"Service", string, number()}, {"QoS", qos_type, qos()}},
       {},
       "`Name` is not string"},
      {"ros2/service/client",
       {{"Service", string, text("/map")}, {"QoS", qos_type, {}}},
       {},
       "`QoS` missing"},
      {"ros2/service/client",
       {{"Service", string, text("/map")}, {"QoS", qos_type, number()}},
       {},
       "`QoS` is not valid"},
      // The legacy client checks the name before it asks for the node.
      {"ros2/service/client",
       {{"Service", string, text("my map")}, {"QoS", qos_type, qos()}},
       {},
       "invalid ROS2 service name `my map`: "},
      {"ros2/service/client",
       {{"Service", string, text("/map")}, {"QoS", qos_type, qos()}, {"x", type("f64"), {}}},
       {{"y", type("boolean"), {}}},
       tasks},
      {"ros2/service/client/2",
       {{"Service", service_type, text("/map")}, {"Request", type("get_map_req"), {}}},
       {{"Response", type("boolean"), {}}},
       "`Name` is not string"},
      {"ros2/service/client/2",
       {{"Service", service_type, service("/map")}, {"Request", type("boolean"), {}}},
       {{"Response", type("boolean"), {}}},
       "invalid ROS2 service type name `std_msgs/msg/Bool`"},
      {"ros2/service/client/2",
       {{"Service", service_type, service("/map")}, {"Request", type("get_map_msg"), {}}},
       {{"Response", type("boolean"), {}}},
       "invalid ROS2 service type name `geo/msg/GetMap_Request`"},
      {"ros2/service/client/2",
       {{"Service", service_type, service("/map")}, {"Request", type("json"), {}}},
       {{"Response", type("boolean"), {}}},
       "type json is not a ROS2 message"},
      {"ros2/service/client/2",
       {{"Service", service_type, service("my map")}, {"Request", type("get_map_req"), {}}},
       {{"Response", type("boolean"), {}}},
       tasks},
  };
  for (const Case& c : cases) {
    const std::string error = build_error(c.id, c.inputs, c.outputs);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.id;
    }
  }
}

// ---- names ----

TEST(Ros2TypeNames, SplitMessageAndServiceTypeNames) {
  EXPECT_EQ(ros2::parse_ros2_message_type_name("geo/msg/Point"),
            (ros2::Ros2TypeName{"geo", "Point"}));
  EXPECT_EQ(ros2::parse_ros2_message_type_name("a/msg/b/msg/c"),
            (ros2::Ros2TypeName{"a", "b/msg/c"}));
  EXPECT_EQ(ros2::parse_ros2_message_type_name("my_pkg/Foo").error().message,
            "invalid ROS2 message type name `my_pkg/Foo`");

  EXPECT_EQ(ros2::parse_ros2_service_type_name("geo/srv/GetMap_Request"),
            (ros2::Ros2TypeName{"geo", "GetMap"}));
  EXPECT_EQ(ros2::parse_ros2_service_type_name("geo/srv/_Request"),
            (ros2::Ros2TypeName{"geo", ""}));
  for (const char* refused :
       {"geo/msg/GetMap_Request", "geo/srv/GetMap", "geo/srv/Request", "geo/srv/GetMap_Response"}) {
    auto parsed = ros2::parse_ros2_service_type_name(refused);
    ASSERT_FALSE(parsed) << refused;
    EXPECT_EQ(parsed.error().message,
              std::string("invalid ROS2 service type name `") + refused + "`");
  }
}

TEST(Ros2TypeNames, TopicAndServiceNamesFollowTheNamingRules) {
  for (const char* accepted : {"chatter", "/chatter", "/a/b_c/d1", "~/private", "{node}/x"}) {
    EXPECT_TRUE(ros2::parse_ros2_name(accepted)) << accepted;
  }
  for (const char* refused : {"", "/", "my topic", "1abc", "/a//b", "/a/", "/a/1b", "a~", "~x",
                              "{open", "close}", "a-b", "a.b"}) {
    EXPECT_FALSE(ros2::parse_ros2_name(refused)) << refused;
  }
}

TEST(Ros2TypeNames, NamePiecesAreSanitised) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent-7", "agent_7"}, {"7agents", "n7agents"},  {"_x", "u_x"},      {"", "unnamed"},
      {"p4242", "p4242"},     {"my agent", "my_agent"}, {"a.b/c", "a_b_c"}, {"-", "u_"},
  };
  for (const auto& [text, sanitised] : cases) {
    EXPECT_EQ(ros2::sanitize_ros2_name_part(text), sanitised) << text;
  }
}

TEST(Ros2TypeNames, TypeNamesFollowTheRos2Rules) {
  struct Case {
    ros2::Ros2TypeName type;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"geometry_msgs", "Twist"}, ""},
      {{"geo", "GetMap"}, ""},
      {{"geo", ""}, "type name must not be empty"},
      {{"Geo", "Point"}, "package name must start with a lower-case letter"},
      {{"geo__x", "Point"}, "package name must not contain '__'"},
      {{"geo_", "Point"}, "package name must not end with '_'"},
      {{"geo", "point"}, "type name must start with an upper-case letter"},
      {{"geo", "Point/msg/X"}, "type name must contain only letters and digits"},
  };
  for (const Case& c : cases) {
    auto checked = ros2::check_ros2_type_name(c.type, "msg");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.type.package << "/" << c.type.name;
    } else {
      ASSERT_FALSE(checked) << c.type.package << "/" << c.type.name;
      EXPECT_EQ(checked.error().message, "invalid ROS2 type name `" + c.type.package + "/msg/" +
                                             c.type.name + "`: " + c.error);
    }
  }
}

TEST(Ros2TypeNames, PoisonedRegistryFailsTheBuildInsteadOfStopping) {
  auto registry = new_connector_registry();
  ASSERT_TRUE(registry.has_value());
  auto vec3 = [&] {
    auto guard = registry->read();
    return *guard->get().get_type_id("vec3");
  }();
  try {
    auto guard = registry->write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(registry->is_poisoned());
  auto name = ros2::ros2_type_name_of(*registry, vec3);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message, "registry lock poisoned");
}

}  // namespace
}  // namespace exec_graph_connector
