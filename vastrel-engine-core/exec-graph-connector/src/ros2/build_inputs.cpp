#include "exec_graph_connector/ros2/build_inputs.hpp"

#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::connector::RosService;
using exec_graph_runner::connector::RosTopic;
using exec_graph_toolbox::fail;

namespace {

const std::string* name_text(const exec_graph_runner::Data& value, const std::string*) {
  return value.downcast_ref<std::string>();
}
const std::string* name_text(const exec_graph_runner::Data& value, const RosTopic*) {
  const auto* topic = value.downcast_ref<RosTopic>();
  return topic ? &topic->name : nullptr;
}
const std::string* name_text(const exec_graph_runner::Data& value, const RosService*) {
  const auto* service = value.downcast_ref<RosService>();
  return service ? &service->name : nullptr;
}

}  // namespace

template <class T>
Result<std::string> read_name_constant(const BuildContext& context, std::size_t index,
                                       std::string_view pin) {
  const exec_graph_runner::Data* constant = constant_input(context, index);
  if (constant == nullptr) return fail(fmt::format("`{}` missing", pin));
  const std::string* text = name_text(*constant, static_cast<const T*>(nullptr));
  if (text == nullptr) return fail(fmt::format("`{}` is not string", pin));
  return *text;
}

template Result<std::string> read_name_constant<std::string>(const BuildContext&, std::size_t,
                                                             std::string_view);
template Result<std::string> read_name_constant<RosTopic>(const BuildContext&, std::size_t,
                                                          std::string_view);
template Result<std::string> read_name_constant<RosService>(const BuildContext&, std::size_t,
                                                            std::string_view);

Result<QosPolicies> read_qos_constant(const BuildContext& context, std::size_t index) {
  const exec_graph_runner::Data* constant = constant_input(context, index);
  if (constant == nullptr) return fail("`QoS` missing");
  const auto* qos = constant->downcast_ref<QosPolicies>();
  if (qos == nullptr) return fail("`QoS` is not valid");
  return *qos;
}

Result<std::string> ros2_type_name_of(const SharedRegistry& registry, const PinDataType& type) {
  auto guard = registry.read();
  // A poisoned registry fails this build only; stopping the host here would take every
  // other agent down with it.
  if (!guard) return std::unexpected(std::move(guard.error()));
  const exec_graph_runner::Registry& locked = guard->get();
  const auto* impl = locked.get_impl<exec_graph_runner::Ros2TypeImpl>(type);
  if (impl == nullptr) {
    return fail(fmt::format("type {} is not a ROS2 message", locked.format_type_name(type)));
  }
  return impl->name;
}

}  // namespace exec_graph_connector::ros2

namespace exec_graph_connector::ros2 {

exec_graph_toolbox::SignaturePin ros2_constant_pin(const exec_graph_runner::Registry& registry,
                                                   const exec_graph_runner::TypeId& value_type,
                                                   std::string_view what) {
  std::optional<PinDataType> type = registry.data_type_of(value_type);
  if (!type || !std::holds_alternative<exec_graph_toolbox::PinConcrete>(*type)) {
    exec_graph_toolbox::invariant_failed(fmt::format("ros2 nodes: `{}` is not registered", what));
  }
  exec_graph_toolbox::SignaturePin pin = exec_graph_toolbox::signature_pin_from_type(*type);
  pin.is_const = true;
  return pin;
}

std::string ros2_trait_name(const exec_graph_runner::Registry& registry) {
  auto name =
      registry.get_trait_name(exec_graph_runner::graph_trait_id<exec_graph_runner::Ros2TypeImpl>());
  if (!name) exec_graph_toolbox::invariant_failed("ros2 nodes: `ROS2Type` is not registered");
  return std::string(*name);
}

}  // namespace exec_graph_connector::ros2
