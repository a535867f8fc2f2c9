#pragma once
// Read-only queries run when graphs are loaded: the flat connection list and
// what a graph refers to outside itself.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/canonical_graph.hpp"

namespace exec_graph_toolbox {

struct ConnectionEntry {
  std::string source;
  std::string source_pin;
  std::string target;
  std::string target_pin;
  bool operator==(const ConnectionEntry&) const = default;
};

// Every connection once, from its source side, in slot order.
std::vector<ConnectionEntry> list_connections(const CanonicalGraph& graph);

struct TypeDependency {
  uint32_t number = 0;
  bool operator==(const TypeDependency&) const = default;
};
struct CustomNodeDependency {
  std::string name;
  bool operator==(const CustomNodeDependency&) const = default;
};
struct AgentDependency {
  std::string name;
  bool operator==(const AgentDependency&) const = default;
};
struct TaskDependency {
  std::string name;
  bool operator==(const TaskDependency&) const = default;
};
using GraphDependency =
    std::variant<TypeDependency, CustomNodeDependency, AgentDependency, TaskDependency>;

// Types, then custom nodes, then agents (sorted), then tasks.
std::vector<GraphDependency> graph_dependencies(const CanonicalGraph& graph);

}  // namespace exec_graph_toolbox
