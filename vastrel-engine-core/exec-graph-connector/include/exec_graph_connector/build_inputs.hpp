#pragma once
// What the connector's node builds read from the graph node being built: the constants of
// its input pins and the types resolved for its pins.

#include <cstddef>

#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_connector {

using exec_graph_runner::BuildContext;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Result;

// The constant of input `index`; null when there is no such input or it holds no constant.
const exec_graph_runner::Data* constant_input(const BuildContext& context, std::size_t index);

// The type resolved for data input `index` ("invalid input index" past the last one).
Result<PinDataType> input_type(const BuildContext& context, std::size_t index);
// The type resolved for output `index`: "graph build context required" outside the graph
// builder, "invalid output index" past the last one.
Result<PinDataType> output_type(BuildContext& context, std::size_t index);

}  // namespace exec_graph_connector
