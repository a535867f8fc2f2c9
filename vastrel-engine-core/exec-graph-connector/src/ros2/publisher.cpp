#include "exec_graph_connector/ros2/publisher.hpp"

#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::Data;
using exec_graph_runner::RunContext;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosTopic;
using exec_graph_toolbox::fail;

namespace {

NodeType publish_docs(bool with_qos) {
  NodeType docs;
  docs.set_description("Publishes a message to a ROS2 topic over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to publish to");
  if (with_qos) docs.add_input("QoS", "Quality of Service settings");
  docs.add_input("Message", "Message to publish");
  return docs;
}

// Both publishers: an inflow, the pins that name the topic, then the message.
Signature publish_signature(const Registry& registry,
                            std::vector<exec_graph_toolbox::SignaturePin> topic_pins) {
  Signature s;
  s.inputs = {pins::flow()};
  for (auto& pin : topic_pins) s.inputs.push_back(std::move(pin));
  s.inputs.push_back(pins::wildcard(0));
  s.outputs = {pins::flow()};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

// One message per run, written at the first poll; any failure is "serialization failed".
Result<NodeInstance> build_publisher(BuildContext& context, const std::string& topic,
                                     std::optional<DdsQosPolicies> qos, std::size_t message,
                                     std::string_view log_target) {
  Result<PinDataType> data_type = input_type(context, message);
  Result<std::string> type = topic_type_name(context, data_type);
  if (!type) return std::unexpected(std::move(type.error()));
  Result<EndpointSite> site = open_endpoint(context, "topic", topic);
  if (!site) return std::unexpected(std::move(site.error()));
  if (log_enabled(spdlog::level::info)) {
    log_to(log_target, spdlog::level::info,
           "Creating publisher for topic: " + site->qualified_name);
  }
  Result<std::shared_ptr<dds::Writer>> writer = dds::Writer::create(
      site->node->participant, dds::ros_topic_name(site->qualified_name), *type, qos);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner([writer = std::move(*writer),
                                                 registry = context.registry(), message,
                                                 data_type = *data_type](RunContext& ctx)
                                                    -> std::unique_ptr<
                                                        exec_graph_runner::AsyncNodeFuture> {
        Result<exec_graph_runner::GraphRunContext*> graph =
            exec_graph_runner::require_graph_run_context(ctx);
        Result<AsyncRunContext> run = graph ? Result<AsyncRunContext>(AsyncRunContext(**graph))
                                            : std::unexpected(std::move(graph.error()));
        return exec_graph_runner::make_async_node_work(async::poll_fn([run = std::move(run), writer,
                                                                       registry, message,
                                                                       data_type](
                                                                          async::Context&) mutable
                                                                      -> async::Poll<
                                                                          Result<AsyncRunContext>> {
          if (!run) return Result<AsyncRunContext>(std::unexpected(std::move(run.error())));
          Result<const Data*> value = run->input(message);
          if (!value) return Result<AsyncRunContext>(std::unexpected(value.error()));
          Result<Bytes> payload =
              serialize_payload(RosDataSerialize{registry, (*value)->clone(), data_type});
          if (!payload) {
            return Result<AsyncRunContext>(
                fail(fmt::format("serialization failed: {}", payload.error().message)));
          }
          if (!writer->write(*payload)) {
            return Result<AsyncRunContext>(fail("serialization failed"));
          }
          if (Result<void> next = run->continue_flow(0); !next) {
            return Result<AsyncRunContext>(std::unexpected(next.error()));
          }
          return Result<AsyncRunContext>(std::move(*run));
        }));
      }),
      {}}};
}

}  // namespace

NodeType ros2_publish_docs() { return publish_docs(true); }

NodeType ros2_publish2_docs() { return publish_docs(false); }

Signature ros2_publish_signature(const Registry& registry) {
  return publish_signature(registry, {ros2_constant_pin<std::string>(registry, "string"),
                                      ros2_constant_pin<QosPolicies>(registry, "ros2_qos")});
}

Signature ros2_publish2_signature(const Registry& registry) {
  return publish_signature(registry, {ros2_constant_pin<RosTopic>(registry, "ros2_topic")});
}

Result<NodeInstance> build_ros2_publish(BuildContext& context) {
  Result<std::string> topic = read_name_constant<std::string>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  return build_publisher(context, *topic, qos_policies_to_dds(*qos), 2,
                         "exec_graph_connector::ros2::publisher");
}

Result<NodeInstance> build_ros2_publish2(BuildContext& context) {
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  return build_publisher(context, *topic, std::nullopt, 1,
                         "exec_graph_connector::ros2::publisher2");
}

}  // namespace exec_graph_connector::ros2
