// Macro registration: a macro graph becomes a node type whose pins are its entry and exit
// tunnels; the graph is kept for the loader to expand every use of it.

#include <fmt/format.h>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/macro_node.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/macro_expansion.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;
namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

namespace {

const tb::CanonicalNode* find_node_of_type(const MacroGraph& graph, std::string_view type) {
  for (auto [key, node] : tb::node_slots_iter(graph)) {
    if (node.type == type) return &node;
  }
  return nullptr;
}

// The signature pin of one tunnel pin; type errors name the tunnel node.
Result<tb::SignaturePin> resolve_pin(const ToolboxRegistry& types, const PinSpec& pin,
                                     const tb::CanonicalNode* tunnel) {
  tb::SignaturePin out;
  out.container = pin.container;
  if (std::holds_alternative<spec::pin_type::Flow>(pin.pin_type)) {
    out.type = tb::SigFlow{};
    out.container = PinContainer::Single;
  } else if (const auto* w = std::get_if<spec::pin_type::Wildcard>(&pin.pin_type)) {
    out.type = tb::SigWildcard{w->index};
  } else if (const auto* data = std::get_if<spec::pin_type::Data>(&pin.pin_type)) {
    auto scalar = tb::lookup_scalar_data_type(types, data->name);
    if (!scalar) {
      return tb::fail(Error(exec_graph_toolbox::versions::data_type_error_text(scalar.error()),
                            tb::split_path(tunnel ? tunnel->id : std::string())));
    }
    out.type = tb::SigScalar{*scalar};
  } else if (std::holds_alternative<spec::pin_type::UserDefined>(pin.pin_type)) {
    out.type = tb::SigAny{};
  } else {
    out.type = tb::SigAnyOrFlow{};
  }
  return out;
}

}  // namespace

Result<void> Registry::register_macro(MacroGraph graph) {
  if (!graph.document.metadata) return tb::fail("graph metadata is missing");
  const auto& metadata = *graph.document.metadata;
  const std::string name = metadata.type;
  if (macros_.contains(name)) {
    return tb::fail(fmt::format("macro with name `{}` already registered", name));
  }
  // A macro may not take the identifier of another node type.
  if (nodes_.contains(name)) {
    return tb::fail(fmt::format("node with name `{}` already registered", name));
  }

  auto node_spec = tb::macro_node_spec(graph);
  if (!node_spec) {
    return tb::fail(
        fmt::format("failed to generate custom node spec: {}", node_spec.error().message));
  }

  NodeType docs;
  docs.label = metadata.label;
  docs.description = metadata.help_text;
  auto category = make_category(metadata.category);
  if (!category) return tb::fail(fmt::format("unknown category: {}", metadata.category));
  docs.category = *category;

  Signature signature;
  const tb::CanonicalNode* entry = find_node_of_type(graph, "macro/entry");
  for (const auto& pin : node_spec->inputs) {
    std::string description = pin.description.value_or("");
    bool is_flow = std::holds_alternative<spec::pin_type::Flow>(pin.pin_type);
    if (is_flow) {
      docs.add_inflow(pin.label, description);
    } else {
      docs.add_input(pin.label, description);
    }
    auto resolved = resolve_pin(types_, pin, entry);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_input_pin(std::move(signature), *resolved);
  }
  const tb::CanonicalNode* exit = find_node_of_type(graph, "macro/exit");
  for (const auto& pin : node_spec->outputs) {
    std::string description = pin.description.value_or("");
    bool is_flow = std::holds_alternative<spec::pin_type::Flow>(pin.pin_type);
    if (is_flow) {
      docs.add_outflow(pin.label, description);
    } else {
      docs.add_output(pin.label, description);
    }
    auto resolved = resolve_pin(types_, pin, exit);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    signature = tb::signature_output_pin(std::move(signature), *resolved);
  }

  NodeType& registered =
      register_node(name, std::make_unique<MacroNode>(name, std::move(signature)));
  registered.apply_docs(std::move(docs));
  macros_.emplace(name, std::make_shared<const MacroGraph>(std::move(graph)));
  return {};
}

Result<void> register_macro_document(const SharedRegistry& registry, const Json& document,
                                     const MacroDocumentReader& reader) {
  auto guard = registry.write();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto graph = reader(document);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return (*guard)->register_macro(std::move(*graph));
}

}  // namespace exec_graph_runner
