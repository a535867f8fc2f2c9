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
// The bytes of a copied node's own records (node, pins, connection ends) that the node
// limit already bounds: up to a million ordinary nodes load whatever macros made them.
inline constexpr std::uint64_t kNodeRecordAllowance = 1024;

// What expanding `instance_id` with `macro` allocates in `host` beyond the records that
// `kNodeRecordAllowance` covers: every copied node's heap texts (prefixed identifiers, names,
// descriptions), its constants, the instance's constants handed to every inner pin they
// reach, and the records of nodes with many pins or connections beyond the allowance. The
// sum over a load bounds what macros that multiply their bodies can make. 0 when the
// instance is not in the host.
std::uint64_t macro_expansion_size(const CanonicalGraph& host, std::string_view instance_id,
                                   const CanonicalGraph& macro);

Result<void> expand_macro_node(CanonicalGraph& host, std::string_view instance_id,
                               const ToolboxRegistry& types, const Signature& signature,
                               const CanonicalGraph& macro);

}  // namespace exec_graph_toolbox
