#pragma once
// Node type registration instances.
//
// Every node type enters a registry through `Registry::register_node` (registry.hpp): the
// definition object under its identifier, with a fresh documentation record (label derived
// from the identifier, category `Unsorted`) handed back for the caller to fill before it
// registers anything else. Identifiers that come from outside input go through
// `Registry::try_register_node`, which refuses a taken identifier instead of stopping.
//
// Here: the usual way of filling the record for node families that build their own
// documentation, and the registrations of the function node types of the core and geometry
// catalogues (one definition kind per form and function signature, the function passed at
// registration). Labels, help texts and categories of those come with the catalogue.

#include <memory>
#include <optional>
#include <string_view>

#include "exec_graph_runner/node_category.hpp"
#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry.hpp"
#include "exec_graph_runner/registry_docs.hpp"

namespace exec_graph_runner::registration {

// Registers `definition` under `id`, then in this order: applies the family's complete
// record `docs` (an empty label there keeps the derived one), sets `label` when not empty,
// the category when given, and the deprecation note when not empty.
NodeType& register_documented_node(Registry& registry, std::string_view id,
                                   std::unique_ptr<NodeDef> definition, NodeType docs,
                                   std::string_view label = {},
                                   std::optional<CoreCategory> category = std::nullopt,
                                   std::string_view deprecated = {});

// The 28 array, option, enumeration and bit-mask conversion node types, in catalogue order:
// each with its family's documentation, "Make Array" and "For Each Loop" as labels of their
// own, and the categories "Utilities" / "Array", "Utilities" / "Option" and "Utilities" /
// "Operators".
void register_container_nodes(Registry& registry);
void register_enum_bitmask_conversion_nodes(Registry& registry);

// The 107 function and operator node types of the core catalogue (integer, float, constant,
// logic, string, conversion and operator nodes), in catalogue order. The data types
// "boolean", "i64", "f64" and "string" and the operator trait names are needed only when a
// signature is asked for, not here.
void register_core_function_nodes(Registry& registry);

// The 39 vector node types (with "geom/rotor2/rotation_between" and
// "geom/rotor3/rotation_between") and the 27 bivector and rotor node types of the geometry
// catalogue, in catalogue order.
void register_geometry_vector_nodes(Registry& registry);
void register_geometry_bivector_rotor_nodes(Registry& registry);

}  // namespace exec_graph_runner::registration
