#pragma once
// The built-in catalogue: the one fixed sequence that turns a fresh registry into the
// engine's standard registry.
//
//   register_builtin_types_and_nodes(shared)   categories, trait names, data types 1..17
//                                              with ROS 2 types and the aliases "integer" and
//                                              "float", trait implementations, conversions,
//                                              the 164 core node types (one write hold);
//                                              then the JSON type and nodes and the five
//                                              built-in macros (each its own hold)
//   register_geometry(shared)                  geometry categories, the 7 geometry data types,
//                                              their 21 trait implementations, 66 node types
//
// Every label, help text, pin document, category and deprecation note lives in the row
// tables below and in the data type rows (data_type_rows.hpp): catalogue data, not code;
// registration walks them in order through the
// generic registration paths (`Registry::register_node`, `register_data_type`,
// `register_trait_impl`, `register_conversion`). Everything is compiled in, so any failure
// is a broken invariant and stops the process.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registration/data_type_rows.hpp"
#include "exec_graph_runner/registry/node_category.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::catalogue {

// ---- rows ----

// One input or output pin document. `default_json` is JSON text ("0.5", "\", \""), empty
// for no default; outputs never have one.
struct PinDocRow {
  std::string_view name;
  std::string_view description = {};
  std::string_view default_json = {};
};

using MakeNodeDef = std::unique_ptr<NodeDef> (*)();
using MakeNodeDocs = NodeType (*)();

// One node type. With `docs`, the module's complete record is applied first, then the row's
// label (when not empty), category and deprecation note; `help`, `inputs` and `outputs`
// stay empty. Without it, the row documents the node itself: label (when not empty; else
// the label derived from the id stays), help text, inputs, outputs, category, deprecation.
struct NodeRow {
  std::string_view id;
  MakeNodeDef make;
  MakeNodeDocs docs = nullptr;
  std::string_view label = {};
  std::string_view help = {};
  std::vector<PinDocRow> inputs = {};
  std::vector<PinDocRow> outputs = {};
  NodeCategory category = {};
  std::string_view deprecated = {};
};

// ---- the tables, in registration order ----

// The 164 core node types.
const std::vector<NodeRow>& core_node_rows();
// The 66 geometry node types (the data types are `registration::geometry_data_type_rows`).
const std::vector<NodeRow>& geometry_node_rows();

inline constexpr std::size_t kCoreNodeCount = 164;
inline constexpr std::size_t kGeometryNodeCount = 66;
inline constexpr std::size_t kBuiltinMacroCount = 5;

// ---- registration ----

// Registers one row: the node object, then its documentation as the row says.
// `alike_for_agents`: the row's type reads nothing of the agent it is built for
// (`NodeDef::builds_alike_for_agents`).
NodeType& register_node_row(Registry& registry, const NodeRow& row, bool alike_for_agents = false);

// Steps 2 to 15 of the core catalogue on a registry the caller holds for writing.
void register_core_types_and_nodes(Registry& registry);
// The whole core catalogue: takes the write hold for the core steps, releases it, then
// registers the JSON data type and nodes and the built-in macros. Stops the process on any
// failure (a poisoned lock included).
void register_builtin_types_and_nodes(const SharedRegistry& registry);

// Steps 2 to 5 of the geometry catalogue on a registry the caller holds for writing; the
// core catalogue must have run on it.
void register_geometry_types_and_nodes(Registry& registry);
// The geometry catalogue under one write hold. Stops the process on any failure.
void register_geometry(const SharedRegistry& registry);

// Sets the default user type support (custom type nodes and the value records of user
// types) and files the two catalogues, core then geometry, as the steps of
// `create_default_shared_registry`. Idempotent; call it once at start-up before the first
// registry is made.
void install_default_catalogue();
// `install_default_catalogue`, then `create_default_shared_registry`.
Result<SharedRegistry> default_shared_registry();

}  // namespace exec_graph_runner::catalogue
