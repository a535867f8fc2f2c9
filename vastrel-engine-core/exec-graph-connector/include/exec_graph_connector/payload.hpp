#pragma once
// Reading values that arrive as JSON: the values of an agent-to-agent message as engine
// values of the receiving node's types, and the primitive type names of ROS 2 message
// definitions as registered data types. Both only read the registry.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector {

// One value per data type, in order ("data length mismatch, <types> != <values>"); the
// first value that does not fit fails with the registry's error. The caller holds the
// registry's read lock.
exec_graph_runner::Result<std::vector<exec_graph_runner::Data>> decode_payload_values(
    std::span<const exec_graph_runner::Json> values,
    std::span<const exec_graph_runner::PinDataType> types,
    const exec_graph_runner::Registry& registry);

// A primitive name ("bool", "byte", "char", "int8" .. "uint64", "float32", "float64",
// "string", case as written) resolves through the registry; any other name, lower-cased,
// through `known` ("unknown type: <name>"). A primitive whose registry type is not a
// single data type fails with "type is not primitive: <name>".
exec_graph_runner::Result<exec_graph_runner::ScalarDataTypeId> scalar_type_by_name(
    std::string_view name, const exec_graph_runner::Registry& registry,
    const std::map<std::string, exec_graph_runner::ScalarDataTypeId>& known);

}  // namespace exec_graph_connector
