#pragma once
// The five built-in macros: graph documents of the oldest graph format (0.1.0, no version
// key) compiled into the engine, registered after the core node types they use.

#include <array>
#include <string_view>

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::catalogue {

struct BuiltinMacro {
  std::string_view type;      // the node type id the macro is registered under
  std::string_view document;  // the graph document, JSON text
};

// "flow/assert", "flow/assert/equal", "flow/assert/not_equal", "flow/for_loop",
// "flow/for_loop_break", in registration order.
const std::array<BuiltinMacro, 5>& builtin_macros();

// Loads each document (migrating it to the current format) and registers it as a macro,
// taking the write lock once per macro. Any failure stops the process.
void register_builtin_macros(const SharedRegistry& registry);

}  // namespace exec_graph_runner::catalogue
