#pragma once
// Helpers the built-in nodes share for reaching the graph builder's and runner's contexts.
//
// Flow, variable, function and typed nodes need more than the plain `BuildContext` and
// `RunContext` offer (resolved output types, outflows, the node's key, its scope, the flow
// stack, memory slots, return values, resources); they reach the graph's own contexts
// through these, and fail with a clear error when handed only the plain interface.

#include <cstddef>
#include <string_view>

#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::builtin {

// The graph builder's context behind a node's build context.
Result<GraphBuildContext*> require_graph_build_context(BuildContext& context);

// The resolved type of output `index` / input `index`; a node built without that pin
// breaks an invariant and stops the process.
const PinDataType& required_output_type(const GraphBuildContext& context, std::size_t index,
                                        std::string_view node);
const PinDataType& required_input_type(const BuildContext& context, std::size_t index,
                                       std::string_view node);

// The plain data type the registry holds for value type T. The catalogue registers the
// scalar types before any node type, so a miss stops the process.
template <class T>
PinDataType registered_type(const Registry& registry, std::string_view what);
[[noreturn]] void unregistered_builtin_type(std::string_view what);

// Number of data inputs of the node (flow pins are not among the build context's inputs).
inline std::size_t data_input_count(const BuildContext& context) { return context.input_count(); }

// A runner that needs the graph's run context.
template <class F>
NodeRunner graph_runner(F body) {
  return graph_node_runner(std::move(body));
}
// The same with a state kernel (see `graph_node_runner`).
template <class F, class Kernel>
NodeRunner graph_runner(F body, Kernel kernel) {
  return graph_node_runner(std::move(body), kernel);
}

template <class T>
PinDataType registered_type(const Registry& registry, std::string_view what) {
  std::optional<PinDataType> type = registry.data_type_of<T>();
  if (!type) unregistered_builtin_type(what);
  const auto* plain = std::get_if<exec_graph_toolbox::PinConcrete>(&*type);
  if (plain == nullptr || plain->container != PinContainer::Single) unregistered_builtin_type(what);
  return *type;
}

}  // namespace exec_graph_runner::builtin
