#include "exec_graph_connector/plugins/remote_plugin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <memory>
#include <variant>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_toolbox/signature.hpp"
#include "exec_graph_toolbox/versions/data_type_spec.hpp"

namespace exec_graph_connector::plugins {

namespace tb = exec_graph_toolbox;
namespace schema = exec_graph_toolbox::versions::node_spec_v0_6_0;
using exec_graph_runner::NodeType;

namespace {

void log_new_node(const std::string& node_type, const std::string& url) {
  if (!log_enabled(spdlog::level::debug)) return;
  log_to(kPluginsLogTarget, spdlog::level::debug,
         fmt::format("new node {} from {}", node_type, url));
}

Result<tb::SignaturePin> resolve_pin(const Registry& registry, const schema::PinSpec& pin) {
  auto resolved = tb::signature_pin_from_spec(pin, registry.types());
  if (!resolved) return tb::fail(tb::versions::data_type_error_text(resolved.error()));
  return *resolved;
}

bool is_flow_pin(const schema::PinSpec& pin) {
  return std::holds_alternative<schema::pin_type::Flow>(pin.pin_type);
}

// The registration of one node; nothing is registered when a pin does not resolve.
Result<void> register_one(Registry& registry, const RemotePlugin& plugin, const NodeSpec& node,
                          Duration init_timeout, Duration exec_timeout) {
  NodeType docs;
  docs.label = node.label;
  docs.description = node.description;
  Signature signature;
  for (const schema::PinSpec& pin : node.inputs) {
    const std::string description = pin.description.value_or("");
    if (is_flow_pin(pin)) {
      docs.add_inflow(pin.label, description);
    } else {
      docs.add_input(pin.label, description);
    }
    auto resolved = resolve_pin(registry, pin);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_input_pin(std::move(signature), std::move(*resolved));
  }
  for (const schema::PinSpec& pin : node.outputs) {
    const std::string description = pin.description.value_or("");
    if (is_flow_pin(pin)) {
      docs.add_outflow(pin.label, description);
    } else {
      docs.add_output(pin.label, description);
    }
    auto resolved = resolve_pin(registry, pin);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_output_pin(std::move(signature), std::move(*resolved));
  }
  for (const schema::TraitRequirement& requirement : node.traits) {
    signature =
        tb::signature_require_trait(std::move(signature), requirement.wildcard, requirement.trait);
  }

  log_new_node(node.node_type, plugin.url);
  // A taken identifier is refused here, leaving the existing node type as it was.
  auto registered = registry.try_register_node(
      node.node_type,
      std::make_unique<RemoteNodeDef>(plugin.url, node.node_type, std::move(signature),
                                      init_timeout, exec_timeout));
  if (!registered) return std::unexpected(std::move(registered.error()));
  (*registered)->apply_docs(std::move(docs));
  return {};
}

std::vector<RemoteExecPin> exec_pins(const std::vector<std::string>& names) {
  std::vector<RemoteExecPin> pins;
  pins.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) pins.push_back(RemoteExecPin{names[i], i});
  return pins;
}

}  // namespace

Duration normalize_remote_timeout(double seconds) {
  Duration duration;
  // 2^64 is exactly representable; everything from it up does not fit the seconds field.
  constexpr double kTooLarge = 18446744073709551616.0;
  if (std::isfinite(seconds) && seconds >= 0.0 && seconds < kTooLarge) {
    duration = duration_from_secs_nearest(seconds);
  }
  if (duration > kMaxRemoteTimeout) duration = kMaxRemoteTimeout;
  if (duration == Duration{}) duration = kZeroRemoteTimeoutReplacement;
  return duration;
}

Result<void> register_plugin_nodes(const RemotePlugin& plugin, const SharedRegistry& registry) {
  const Duration init_timeout = normalize_remote_timeout(plugin.init_timeout);
  const Duration exec_timeout = normalize_remote_timeout(plugin.exec_timeout);
  auto guard = registry.write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  for (const NodeSpec& node : plugin.nodes) {
    auto registered = register_one(guard->get(), plugin, node, init_timeout, exec_timeout);
    if (!registered) return registered;
  }
  return {};
}

Result<NodeInstance> RemoteNodeDef::build(BuildContext& context) const {
  return build_remote_node(*this, context);
}

Result<RemoteNodeInit> collect_remote_node_init(const RemoteNodeDef& node,
                                                const GraphBuildContext& context,
                                                const Registry& registry) {
  RemoteNodeInit init;
  init.node_id = std::string(context.node_id());
  init.node_type = node.node_type();
  init.exec_inputs = exec_pins(context.inflows);
  init.exec_outputs = exec_pins(context.outflows);
  init.data_inputs.reserve(context.inputs.size());
  for (const exec_graph_runner::BuildInputPin& pin : context.inputs) {
    RemoteDataInput input{pin.name, pin.type, registry.format_type_name(pin.type), std::nullopt};
    if (!pin.constant.is_null()) {
      auto json = registry.serialize_value(pin.type, pin.constant.ref());
      if (!json) return std::unexpected(std::move(json.error()));
      input.constant = std::move(*json);
    }
    init.data_inputs.push_back(std::move(input));
  }
  init.data_outputs.reserve(context.outputs.size());
  for (const exec_graph_runner::NamedPin& pin : context.outputs) {
    init.data_outputs.push_back(
        RemoteDataOutput{pin.name, pin.type, registry.format_type_name(pin.type)});
  }
  return init;
}

Result<NodeInstance> build_remote_node(const RemoteNodeDef& node, BuildContext& context) {
  const GraphBuildContext* graph_context = exec_graph_runner::as_graph_build_context(context);
  // The init data needs the node's flows and outputs, which only the graph builder gives.
  if (graph_context == nullptr) {
    return tb::fail(
        fmt::format("remote node {} needs the graph builder's context", node.node_type()));
  }
  Result<RemoteNodeInit> init = [&]() -> Result<RemoteNodeInit> {
    auto guard = context.registry().read();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return collect_remote_node_init(node, *graph_context, guard->get());
  }();
  if (!init) return std::unexpected(std::move(init.error()));
  // No session with remote node servers exists in this engine yet.
  return tb::fail(fmt::format(
      "failed to connect to remote node {}: remote node sessions are not available", node.url()));
}

}  // namespace exec_graph_connector::plugins
