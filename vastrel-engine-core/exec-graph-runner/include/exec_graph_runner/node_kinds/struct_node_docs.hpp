#pragma once
// Documentation of the constructor node ("struct/{id}/make") of a structure data type.

#include <span>
#include <string>
#include <string_view>

#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner {

// The type name with its first character upper-cased when it is an ASCII lower-case letter.
std::string struct_type_label(std::string_view type_name);

// Label "Make <Label>", description "Creates <Label> from its components.", one input per
// field (its description, or empty), the one output "Result", category `Unsorted`.
NodeType struct_constructor_docs(std::string_view type_name, std::span<const StructField> fields);

}  // namespace exec_graph_runner
