#include "exec_graph_runner/builtin/function.hpp"

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_runner::builtin {

NodeType function_entry_docs() {
  NodeType docs;
  docs.set_description("Marks the entry point of a function. Must be only one per function.");
  docs.add_outflow("flow", "Starting point for the function flow.");
  docs.add_output("User Defined", "User-defined parameters for the function.");
  return docs;
}

NodeType function_return_docs() {
  NodeType docs;
  docs.set_description(
      "Marks the return point of a function. If it is absent, the function will return "
      "nothing. Function can have multple return nodes as long as they all have the same data "
      "types.");
  docs.add_inflow("flow", "End point for the function flow.");
  docs.add_input("User Defined", "User-defined return values for the function.");
  return docs;
}

NodeType macro_entry_docs() {
  NodeType docs;
  docs.set_description("Marks the entry point of a macro.");
  docs.add_output("User Defined", "Inputs for the macro.");
  return docs;
}

NodeType macro_exit_docs() {
  NodeType docs;
  docs.set_description("Marks the exit point of a macro.");
  docs.add_input("User Defined", "Outputs for the macro.");
  return docs;
}

NodeType literal_any_docs() {
  NodeType docs;
  docs.set_label("Make Value").set_description("Creates a literal value of any type.");
  docs.add_input("Value", "");
  docs.add_output("Result", "");
  return docs;
}

Signature FunctionEntryNode::signature(const Registry&) const {
  Signature s;
  s.outputs = {pins::flow(), pins::zero_or_more(pins::user_defined(), 0)};
  return s;
}

Result<NodeInstance> FunctionEntryNode::build(BuildContext&) const {
  return NodeInstance{node_instance::FunctionEntry{}};
}

Signature FunctionReturnNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::flow(), pins::zero_or_more(pins::user_defined(), 0)};
  return s;
}

Result<NodeInstance> FunctionReturnNode::build(BuildContext& context) const {
  const std::size_t count = data_input_count(context);
  return sync_instance(
      make_node_runner([count](RunContext& ctx) { return run_function_return(count, ctx); }));
}

Signature MacroEntryNode::signature(const Registry&) const {
  Signature s;
  s.outputs = {pins::zero_or_more(pins::user_defined_or_flow(), 0)};
  return s;
}

Result<NodeInstance> MacroEntryNode::build(BuildContext&) const { unreachable_node_build(); }

Signature MacroExitNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::zero_or_more(pins::user_defined_or_flow(), 0)};
  return s;
}

Result<NodeInstance> MacroExitNode::build(BuildContext&) const { unreachable_node_build(); }

Signature LiteralAnyNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::wildcard(0)};
  s.outputs = {pins::wildcard(0)};
  return s;
}

Result<NodeInstance> LiteralAnyNode::build(BuildContext&) const {
  return sync_instance(make_node_runner(&run_literal_any));
}

Result<void> run_function_return(std::size_t count, RunContext& ctx) {
  Result<GraphRunContext*> graph = require_graph_run_context(ctx);
  if (!graph) return std::unexpected(std::move(graph.error()));
  for (std::size_t i = 0; i < count; ++i) {
    Result<const Data*> value = ctx.input(i);
    if (!value) return std::unexpected(std::move(value.error()));
    (*graph)->push_return_value((*value)->clone());
  }
  (*graph)->end_flow();
  return {};
}

Result<void> run_literal_any(RunContext& ctx) {
  Result<const Data*> value = ctx.input(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return ctx.set_output(0, (*value)->clone());
}

}  // namespace exec_graph_runner::builtin
