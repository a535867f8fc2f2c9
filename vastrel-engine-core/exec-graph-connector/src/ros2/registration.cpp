// The ROS 2 bridge's registration: its data types, its category and its six node types.

#include <memory>

#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/ros2/publisher.hpp"
#include "exec_graph_connector/ros2/service_client.hpp"
#include "exec_graph_connector/ros2/subscriber.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"

namespace exec_graph_connector {

namespace {

void register_ros2_node(Registry& registry, std::string_view id,
                        std::unique_ptr<exec_graph_runner::NodeDef> definition,
                        exec_graph_runner::NodeType docs, std::string_view label,
                        std::string_view deprecated) {
  exec_graph_runner::NodeType& node = registry.register_node(id, std::move(definition));
  node.apply_docs(std::move(docs))
      .set_label(label)
      .set_node_category(exec_graph_runner::ros2_category_constructor());
  if (!deprecated.empty()) node.set_deprecated(deprecated);
}

}  // namespace

void register_ros2_types_and_nodes(const SharedRegistry& registry) {
  auto guard = registry.write();
  if (!guard) exec_graph_toolbox::invariant_failed("called `Result::unwrap()` on an `Err` value");
  Registry& locked = guard->get();
  exec_graph_runner::registration::register_ros2_types(locked);
  exec_graph_runner::ros2_node_category(locked);

  using namespace ros2;
  register_ros2_node(locked, "ros2/topic/publish", std::make_unique<Ros2Publish>(),
                     ros2_publish_docs(), "Ros2 Publish (legacy)",
                     "Use `ros2/topic/publish/2` instead.");
  register_ros2_node(locked, "ros2/topic/publish/2", std::make_unique<Ros2Publish2>(),
                     ros2_publish2_docs(), "Ros2 Publish", "");
  register_ros2_node(locked, "ros2/topic/subscribe", std::make_unique<Ros2Subscribe>(),
                     ros2_subscribe_docs(), "Ros2 Subscribe (legacy)",
                     "Use `ros2/topic/subscribe/2` instead.");
  register_ros2_node(locked, "ros2/topic/subscribe/2", std::make_unique<Ros2Subscribe2>(),
                     ros2_subscribe2_docs(), "Ros2 Subscribe", "");
  register_ros2_node(locked, "ros2/service/client", std::make_unique<Ros2ServiceClient>(),
                     ros2_service_client_docs(), "Ros2 Service Client (legacy)",
                     "Use `ros2/service/client/2` instead.");
  register_ros2_node(locked, "ros2/service/client/2", std::make_unique<Ros2ServiceClient2>(),
                     ros2_service_client2_docs(), "Ros2 Service Client", "");
}

}  // namespace exec_graph_connector
