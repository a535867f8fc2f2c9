#include "exec_graph_connector/ros2/subscriber.hpp"

#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::Data;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosTopic;
using exec_graph_toolbox::fail;

namespace {

NodeType subscribe_docs(bool with_qos) {
  NodeType docs;
  docs.set_description("Subscribes to a ROS2 topic over DDS.");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to subscribe to");
  if (with_qos) docs.add_input("QoS", "Quality of Service settings");
  docs.add_output("Message", "Received message");
  return docs;
}

// Both subscribers: an outflow, then the received message.
Signature subscribe_signature(const Registry& registry,
                              std::vector<exec_graph_toolbox::SignaturePin> inputs) {
  Signature s;
  s.inputs = std::move(inputs);
  s.outputs = {pins::flow(), pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

// Hands every sample to the agent as a run of the graph from the subscriber, in delivery
// order; a sample that does not decode becomes an error event of the node. A full channel
// holds the task back.
async::Async<Result<void>> ros2_receive_task(std::shared_ptr<dds::Reader> reader,
                                             exec_graph_runner::SharedRegistry registry,
                                             PinDataType type, ExecutorSender sender,
                                             std::uint64_t node, std::string topic) {
  for (;;) {
    auto next = async::poll_fn([&reader](async::Context& cx) { return reader->poll_take(cx); });
    dds::ReceivedSample sample = co_await next;
    Result<Data> value = deserialize_payload(RosDataSeed{registry, type}, sample.payload);
    ExecutorMessage message;
    message.node = node;
    if (value) {
      message.kind = ExecutorMessage::Kind::Run;
      message.values.push_back(std::move(*value));
    } else {
      log_to("exec_graph_connector::ros2::subscriber", spdlog::level::warn,
             fmt::format("dropped a sample on {}: {}", topic, value.error().message));
      message.kind = ExecutorMessage::Kind::Fail;
      message.text = std::move(value.error().message);
    }
    auto sending = sender.send(std::move(message));
    auto sent = co_await sending;
    if (!sent) co_return fail("channel closed");
  }
}

Result<NodeInstance> build_subscriber(BuildContext& context, nodes::AgentChannelSender channel,
                                      const std::string& topic, std::optional<DdsQosPolicies> qos,
                                      std::string_view log_target) {
  Result<PinDataType> message = output_type(context, 0);
  Result<std::string> type = topic_type_name(context, message);
  if (!type) return std::unexpected(std::move(type.error()));
  Result<EndpointSite> site = open_endpoint(context, "topic", topic);
  if (!site) return std::unexpected(std::move(site.error()));
  if (log_enabled(spdlog::level::info)) {
    log_to(log_target, spdlog::level::info,
           "Creating subscriber for topic: " + site->qualified_name);
  }
  Result<std::shared_ptr<dds::Reader>> reader = dds::Reader::create(
      site->node->participant, dds::ros_topic_name(site->qualified_name), *type, qos);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(nodes::kTasksNotAvailable);
  Result<void> added = nodes::add_executor_task(
      graph->resources, graph->channel_key,
      ros2_receive_task(std::move(*reader), context.registry(), *message, std::move(channel.sender),
                        exec_graph_runner::key_to_u64(graph->key), site->qualified_name));
  if (!added) return std::unexpected(std::move(added.error()));
  return NodeInstance{exec_graph_runner::node_instance::EventEntry{}};
}

}  // namespace

NodeType ros2_subscribe_docs() { return subscribe_docs(true); }

NodeType ros2_subscribe2_docs() { return subscribe_docs(false); }

Signature ros2_subscribe_signature(const Registry& registry) {
  return subscribe_signature(registry, {ros2_constant_pin<std::string>(registry, "string"),
                                        ros2_constant_pin<QosPolicies>(registry, "ros2_qos")});
}

Signature ros2_subscribe2_signature(const Registry& registry) {
  return subscribe_signature(registry, {ros2_constant_pin<RosTopic>(registry, "ros2_topic")});
}

Result<NodeInstance> build_ros2_subscribe(BuildContext& context) {
  Result<nodes::AgentChannelSender> channel = nodes::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<std::string>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  return build_subscriber(context, std::move(*channel), *topic, qos_policies_to_dds(*qos),
                          "exec_graph_connector::ros2::subscriber");
}

Result<NodeInstance> build_ros2_subscribe2(BuildContext& context) {
  Result<nodes::AgentChannelSender> channel = nodes::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  return build_subscriber(context, std::move(*channel), *topic, std::nullopt,
                          "exec_graph_connector::ros2::subscriber2");
}

}  // namespace exec_graph_connector::ros2
