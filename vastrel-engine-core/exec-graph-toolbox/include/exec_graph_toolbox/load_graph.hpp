#pragma once
// Loading graph files of every format version: parse the text, read "vastrelVersion" once,
// migrate step by step up to 0.6.0 and replay the operations into a canonical graph. Nothing
// is ever written in an old format.

#include <string>
#include <string_view>

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_toolbox {

// The whole load of a graph file's text.
Result<CanonicalGraph> load_graph_json(std::string_view text);

// The load of an already parsed value, which it consumes.
Result<CanonicalGraph> migrate_graph_json(Json value);

// The migration steps alone: the value brought to the 0.6.0 document form (not yet read or
// replayed). A value whose version is above 0.5.0 comes back unchanged.
Result<Json> migrate_json_to_v0_6_0(Json value);

// The graph's current document as compact JSON text.
Result<std::string> graph_to_json_text(const CanonicalGraph& graph);

}  // namespace exec_graph_toolbox
