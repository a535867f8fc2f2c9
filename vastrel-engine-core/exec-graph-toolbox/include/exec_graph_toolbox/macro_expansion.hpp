#pragma once
// Macro nodes: the node specification a macro graph derives from its
// "macro/entry" and "macro/exit" tunnels, and the expansion of one macro
// instance inside a host graph.

#include <cstdint>
#include <string_view>

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/signature.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox {

// Inputs: the entry node's outputs; outputs: the exit node's inputs. Fails with
// "invalid number of entry/exit tunnels" unless there is exactly one of each.
Result<versions::node_spec_v0_6_0::NodeSpec> macro_node_spec(const CanonicalGraph& macro);

// Replaces the macro node `instance_id` of `host` by a copy of the macro graph's
// nodes under "<instance_id>::<inner id>", rewiring by position (input k of the
// instance is output k of the entry node, output k is input k of the exit node).
// Every error carries the instance's node path. Nothing is undone on error.
// About how many bytes expanding `instance_id` with `macro` adds to `host`: the copied nodes,
// pins, constants and connections with their prefixed identifiers, the instance's constants
// handed to every inner pin they reach, and the operations that record the changes. The sum
// over a load bounds what macros that multiply their bodies can make. 0 when the instance is
// not in the host.
std::uint64_t macro_expansion_size(const CanonicalGraph& host, std::string_view instance_id,
                                   const CanonicalGraph& macro);

Result<void> expand_macro_node(CanonicalGraph& host, std::string_view instance_id,
                               const ToolboxRegistry& types, const Signature& signature,
                               const CanonicalGraph& macro);

}  // namespace exec_graph_toolbox
