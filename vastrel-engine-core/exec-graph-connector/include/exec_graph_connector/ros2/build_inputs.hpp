#pragma once
// What the ROS 2 node builds read from their graph node beyond the connector's common
// readers (build_inputs.hpp): name and QoS constants and the ROS 2 type name of a message
// data type.

#include <cstddef>
#include <string>
#include <string_view>

#include "exec_graph_connector/build_inputs.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/connector_values.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::BuildContext;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Result;
using exec_graph_runner::SharedRegistry;
using exec_graph_runner::connector::QosPolicies;

// The constant of data input `index` as text: from a `string` when `T` is std::string, or
// from a `ros2_topic` / `ros2_service` value. None: "`<pin>` missing"; another type:
// "`<pin>` is not string".
template <class T>
Result<std::string> read_name_constant(const BuildContext& context, std::size_t index,
                                       std::string_view pin);
// The constant QoS settings of data input `index`: "`QoS` missing" / "`QoS` is not valid".
Result<QosPolicies> read_qos_constant(const BuildContext& context, std::size_t index);

// Signature helpers. The registration registers the data types and trait names before any
// signature is asked for, so a missing one stops the process.
exec_graph_toolbox::SignaturePin ros2_constant_pin(const exec_graph_runner::Registry& registry,
                                                   const exec_graph_runner::TypeId& value_type,
                                                   std::string_view what);
template <class T>
exec_graph_toolbox::SignaturePin ros2_constant_pin(const exec_graph_runner::Registry& registry,
                                                   std::string_view what) {
  return ros2_constant_pin(registry, exec_graph_runner::type_id_of<T>(), what);
}
// The registered name of the "ROS2Type" trait.
std::string ros2_trait_name(const exec_graph_runner::Registry& registry);

// The "ROS2Type" text of `type`, read under the registry's read lock; a data type without
// one fails with "type <name> is not a ROS2 message". A poisoned lock stops the process.
Result<std::string> ros2_type_name_of(const SharedRegistry& registry, const PinDataType& type);

}  // namespace exec_graph_connector::ros2
