#pragma once
// Macro nodes: the node specification a macro graph derives from its
// "macro/entry" and "macro/exit" tunnels, and the expansion of one macro
// instance inside a host graph.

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
Result<void> expand_macro_node(CanonicalGraph& host, std::string_view instance_id,
                               const ToolboxRegistry& types, const Signature& signature,
                               const CanonicalGraph& macro);

}  // namespace exec_graph_toolbox
