#pragma once
// The built-in node and data type specifications as they were in graph formats 0.3.0 and
// 0.4.0. Migrations of old files copy them into the migrated documents. They are stored
// compressed (raw deflate) in the library and decoded on first use.

#include <string>
#include <unordered_map>
#include <vector>

#include "exec_graph_toolbox/versions/data_type_spec.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"

namespace exec_graph_toolbox::versions {

using SpecNodeMap = std::unordered_map<std::string, node_spec_v0_4_0::NodeSpec>;
using SpecTypeMap = std::unordered_map<std::string, DataTypeSpec>;

// The 0.3.0 node specifications in table order. Decoded once per process (concurrent first
// callers wait for that one decoding); the list lives until the process ends.
const std::vector<node_spec_v0_4_0::NodeSpec>& spec_table_v0_3_0();

// The 0.4.0 table, decoded anew on every call; the caller owns the result.
std::vector<node_spec_v0_4_0::NodeSpec> spec_nodes_v0_4_0();
std::vector<DataTypeSpec> spec_types_v0_4_0();
// Keyed by the exact "type" text; a later entry of one type replaces an earlier one.
SpecNodeMap spec_node_map_v0_4_0();
SpecTypeMap spec_type_map_v0_4_0();

// The two 0.4.0 maps, decoded once per process and shared read-only (the migration of
// every 0.4.0 document and macro reads them; decoding them for each was most of its cost).
const SpecNodeMap& shared_spec_node_map_v0_4_0();
const SpecTypeMap& shared_spec_type_map_v0_4_0();

// How often the 0.3.0 table has been decoded in this process (0 or 1).
int spec_table_v0_3_0_decodings();
// How often the 0.4.0 text has been decoded in this process, by any of the calls above.
int spec_table_v0_4_0_decodings();

}  // namespace exec_graph_toolbox::versions
