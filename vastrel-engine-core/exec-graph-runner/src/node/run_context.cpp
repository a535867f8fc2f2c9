// The contexts' defaults, out of line: called through the table, never inlined.

#include "exec_graph_runner/node/run_context.hpp"

namespace exec_graph_runner {

BuildContext::~BuildContext() = default;

RunContext::~RunContext() = default;

GraphRunContext* RunContext::graph_context() { return nullptr; }

Data* RunContext::output_slot(std::size_t index) {
  (void)index;
  return nullptr;
}

}  // namespace exec_graph_runner
