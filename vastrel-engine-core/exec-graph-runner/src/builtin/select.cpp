#include "exec_graph_runner/builtin/select.hpp"

#include <fmt/format.h>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/node/core_runners.hpp"

namespace exec_graph_runner::builtin {

NodeType select_by_condition_docs() {
  NodeType docs;
  docs.set_description("Select A or B based on the condition.");
  docs.add_input("Pick A", "").add_input("A", "").add_input("B", "");
  docs.add_output("Result", "");
  return docs;
}

NodeType select_by_index_docs() {
  NodeType docs;
  docs.set_description("Select Nth input.");
  docs.add_input("Index", "").add_input("Option 0", "").add_input("Option 1", "");
  docs.add_input("Option @2", "");
  docs.add_output("Result", "");
  return docs;
}

Signature SelectByConditionNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(registered_type<bool>(registry, "boolean")), pins::wildcard(0),
              pins::wildcard(0)};
  s.outputs = {pins::wildcard(0)};
  return s;
}

Result<NodeInstance> SelectByConditionNode::build(BuildContext&) const {
  return sync_instance(select_by_condition_runner());
}

Signature SelectByIndexNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(registered_type<std::int64_t>(registry, "i64")), pins::wildcard(0),
              pins::wildcard(0), pins::zero_or_more(pins::wildcard(0), 2)};
  s.outputs = {pins::wildcard(0)};
  return s;
}

Result<NodeInstance> SelectByIndexNode::build(BuildContext& context) const {
  const std::size_t inputs = context.input_count();
  const std::size_t options = inputs == 0 ? 0 : inputs - 1;
  return sync_instance(
      make_node_runner([options](RunContext& ctx) { return run_select_by_index(options, ctx); }));
}

Result<void> run_select_by_index(std::size_t options, RunContext& ctx) {
  Result<const std::int64_t*> index = ctx.input_as<std::int64_t>(0);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::int64_t i = **index;
  if (i < 0 || static_cast<std::uint64_t>(i) >= options) {
    return exec_graph_toolbox::fail(fmt::format("index {} is out of range", i));
  }
  Result<const Data*> chosen = ctx.input(static_cast<std::size_t>(i) + 1);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ctx.set_output(0, (*chosen)->clone());
}

}  // namespace exec_graph_runner::builtin
