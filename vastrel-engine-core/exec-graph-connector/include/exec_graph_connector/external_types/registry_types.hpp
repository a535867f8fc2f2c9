#pragma once
// Registry look-ups the type imports share.

#include <optional>
#include <string_view>

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::external_types {

// The index of the data type `name` when it is one concrete single type (not an array or
// optional form, not a wildcard).
std::optional<exec_graph_runner::ScalarDataTypeId> single_concrete_type(
    const exec_graph_runner::Registry& registry, std::string_view name);

}  // namespace exec_graph_connector::external_types
