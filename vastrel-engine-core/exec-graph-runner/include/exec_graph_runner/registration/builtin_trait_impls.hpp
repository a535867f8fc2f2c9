#pragma once
// The graph-trait implementations of the built-in data types, each one instance of
// `register_trait_impl` (trait_registration.hpp). The operator records come from their
// owners through `provide_type_data`, except the connector's, which are defined beside its
// value types (connector_values.hpp).
//
//   boolean, string        ToString, Eq, Ord
//   text                   ToString, Eq
//   u8 .. i128             ToString, Eq, Ord, Lerp
//   f32, f64               ToString, Eq, Ord, Lerp, NaN
//   var_name, json         ToString, Eq
//   vec2 .. bivec3         ToString, Eq, Lerp
//   rotor2, rotor3         ToString, Eq, Slerp
//   uuid                   none

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::registration {

// The 58 of "boolean" to "f64", data type by data type in registration order.
void register_core_trait_impls(Registry& registry);
void register_var_name_trait_impls(Registry& registry);
void register_json_trait_impls(Registry& registry);
// The 21 of the geometry types.
void register_geometry_trait_impls(Registry& registry);

}  // namespace exec_graph_runner::registration
