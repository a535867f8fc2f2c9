#pragma once
// Random value data nodes: "random/boolean", "random/boolean/weighted", "random/float",
// "random/float/range" and "random/integer". Each evaluation draws from the graph state's
// one generator.

#include <cstdint>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

// Graph-state resource: a wyrand generator (one 64-bit word of state). The agent seeds it
// from the operating system's random source.
struct GraphRng {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x76, 0xbd, 0xa9, 0xd4, 0xbf, 0xd7,
                                                               0x46, 0xf4, 0x95, 0xba, 0xb2, 0xc7,
                                                               0x5b, 0xa4, 0x4c, 0xb3};
  std::uint64_t state = 0;

  std::uint64_t next_u64();
  bool next_bool();
  // Uniform in [0, 1).
  double next_f64();
  // Uniform in the closed range [low, high]; `low <= high` is the caller's to check.
  std::int64_t next_i64_in(std::int64_t low, std::int64_t high);
};

exec_graph_runner::NodeType random_boolean_docs();
exec_graph_runner::NodeType random_boolean_weighted_docs();
exec_graph_runner::NodeType random_float_docs();
exec_graph_runner::NodeType random_float_range_docs();
exec_graph_runner::NodeType random_integer_docs();

Signature random_boolean_signature(const Registry& registry);
Result<NodeInstance> build_random_boolean(BuildContext& context);
using RandomBooleanNode = FunctionNodeDef<random_boolean_signature, build_random_boolean>;

Signature random_boolean_weighted_signature(const Registry& registry);
Result<NodeInstance> build_random_boolean_weighted(BuildContext& context);
using RandomBooleanWeightedNode =
    FunctionNodeDef<random_boolean_weighted_signature, build_random_boolean_weighted>;

Signature random_float_signature(const Registry& registry);
Result<NodeInstance> build_random_float(BuildContext& context);
using RandomFloatNode = FunctionNodeDef<random_float_signature, build_random_float>;

Signature random_float_range_signature(const Registry& registry);
Result<NodeInstance> build_random_float_range(BuildContext& context);
using RandomFloatRangeNode =
    FunctionNodeDef<random_float_range_signature, build_random_float_range>;

Signature random_integer_signature(const Registry& registry);
Result<NodeInstance> build_random_integer(BuildContext& context);
using RandomIntegerNode = FunctionNodeDef<random_integer_signature, build_random_integer>;

}  // namespace exec_graph_connector::nodes
