// The MAVLink bridge's registration: its trait name, data types, category and node types.

#include <memory>

#include "exec_graph_connector/mavlink/nodes.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"

namespace exec_graph_connector {

namespace {

void register_mavlink_node(Registry& registry, std::string_view id,
                           std::unique_ptr<exec_graph_runner::NodeDef> definition,
                           exec_graph_runner::NodeType docs) {
  registry.register_node(id, std::move(definition))
      .apply_docs(std::move(docs))
      .set_node_category(exec_graph_runner::mavlink_category_constructor());
}

}  // namespace

void register_mavlink_types_and_nodes(const SharedRegistry& registry) {
  auto guard = registry.write();
  if (!guard) exec_graph_toolbox::invariant_failed("called `Result::unwrap()` on an `Err` value");
  Registry& locked = guard->get();
  exec_graph_runner::registration::register_mavlink_types(locked);
  // Listed so that a category text read from a graph file resolves and the registry
  // description shows the category.
  locked.register_node_category(exec_graph_runner::mavlink_category_constructor);

  using namespace mavlink;
  register_mavlink_node(locked, "mavlink/udp/send", std::make_unique<MavlinkUdpSend>(),
                        mavlink_send_docs());
  register_mavlink_node(locked, "mavlink/udp/recv", std::make_unique<MavlinkUdpRecv>(),
                        mavlink_recv_docs());
  register_mavlink_node(locked, "mavlink/udp/send_frame", std::make_unique<MavlinkUdpSendFrame>(),
                        mavlink_send_frame_docs());
  register_mavlink_node(locked, "mavlink/udp/recv_frame", std::make_unique<MavlinkUdpRecvFrame>(),
                        mavlink_recv_frame_docs());
  register_mavlink_node(locked, "mavlink/encode", std::make_unique<MavlinkEncode>(),
                        mavlink_encode_docs());
  register_mavlink_node(locked, "mavlink/decode", std::make_unique<MavlinkDecode>(),
                        mavlink_decode_docs());
  register_mavlink_node(locked, "mavlink/encode/heartbeat", std::make_unique<MavlinkHeartbeat>(),
                        mavlink_heartbeat_docs());
}

}  // namespace exec_graph_connector
