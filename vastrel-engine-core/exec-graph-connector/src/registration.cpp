#include "exec_graph_connector/registration.hpp"

#include "exec_graph_runner/catalogue/catalogue.hpp"

namespace exec_graph_connector {

Result<SharedRegistry> new_connector_registry() {
  auto registry = exec_graph_runner::catalogue::default_shared_registry();
  if (!registry) return registry;
  register_connector_nodes(*registry);
  register_ros2_types_and_nodes(*registry);
  register_mavlink_types_and_nodes(*registry);
  return registry;
}

}  // namespace exec_graph_connector
