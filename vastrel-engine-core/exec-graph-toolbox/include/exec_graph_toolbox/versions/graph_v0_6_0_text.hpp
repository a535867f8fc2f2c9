#pragma once
// A 0.6.0 graph document read straight from its text, with no JSON value in between: the
// quick road of a load, which otherwise builds and frees a value as large as the file.

#include <cstdint>
#include <optional>
#include <string_view>

#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

// The document, exactly as parse_json and the record readers would give it. None whenever
// the text is anything but a well-formed document that reads without error (a repeated
// key, the array form of a record, any fault): the value road then gives the result or its
// message, so the two roads never disagree. None too when "vastrelVersion" does not parse
// or packs to no more than `newer_than` (an older layout, for the migrations).
std::optional<JsonGraph> read_graph_text(std::string_view text, std::uint32_t newer_than);

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
