#include "exec_graph_runner/catalogue/catalogue.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "exec_graph_runner/builtin/structs.hpp"
#include "exec_graph_runner/catalogue/builtin_macros.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"
#include "exec_graph_runner/registration/builtin_trait_impls.hpp"
#include "exec_graph_runner/registration/conversion_registration.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/registration/user_type_records.hpp"
#include "exec_graph_toolbox/type_registry.hpp"

namespace exec_graph_runner::catalogue {

namespace tb = exec_graph_toolbox;
using registration::core_data_type_rows;
using registration::DataTypeRow;
using registration::geometry_data_type_rows;
using registration::register_data_type_row;
using registration::store_ros2_type;
using registration::var_name_data_type_row;

namespace {


// Compiled-in JSON defaults; a text that does not parse is a broken catalogue.
Json parse_default(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) tb::invariant_failed(fmt::format("invalid pin default `{}`", text));
  return value;
}

[[noreturn]] void stop_on(const Error& error) { tb::invariant_failed(error.message); }

}  // namespace

// ---- tables ----


// ---- one row ----

NodeType& register_node_row(Registry& registry, const NodeRow& row, bool alike_for_agents) {
  std::unique_ptr<NodeDef> definition = row.make();
  if (alike_for_agents) definition->set_builds_alike_for_agents();
  NodeType& entry = registry.register_node(row.id, std::move(definition));
  if (row.docs != nullptr) {
    entry.apply_docs(row.docs());
    if (!row.label.empty()) entry.set_label(row.label);
  } else {
    if (!row.label.empty()) entry.set_label(row.label);
    entry.set_description(row.help);
    for (const PinDocRow& pin : row.inputs) {
      std::optional<Json> default_value;
      if (!pin.default_json.empty()) default_value = parse_default(pin.default_json);
      entry.add_input(pin.name, pin.description, std::move(default_value));
    }
    for (const PinDocRow& pin : row.outputs) entry.add_output(pin.name, pin.description);
  }
  if (row.category.is_kind(kGeomCategoryKind)) {
    entry.set_geom_category(static_cast<GeomCategory>(row.category.code()));
  } else if (row.category.is_kind(kCoreCategoryKind)) {
    entry.set_category(static_cast<CoreCategory>(row.category.code()));
  } else {
    entry.set_node_category(row.category);
  }
  if (!row.deprecated.empty()) entry.set_deprecated(row.deprecated);
  return entry;
}



// ---- the core catalogue ----

namespace {

void add_alias(Registry& registry, std::string_view alias, ScalarDataTypeId id) {
  auto added = tb::registry_declare_alias(registry.types(), alias, id);
  if (!added) tb::invariant_failed(fmt::format("alias `{}` was refused", alias));
}

// Data types 1 to 16 with their ROS 2 message types and the two aliases. The message types
// and aliases need the indices just handed out, so each follows its group of types.
void register_core_data_types(Registry& registry) {
  const auto& rows = core_data_type_rows();
  std::vector<ScalarDataTypeId> ids(rows.size());
  auto types = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) ids[i] = register_data_type_row(registry, rows[i]);
  };
  auto ros2 = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) store_ros2_type(registry, ids[i], rows[i]);
  };
  types(0, 4);  // boolean .. uuid
  ros2(0, 4);
  types(4, 14);  // u8 .. i128
  ros2(4, 14);
  types(14, 16);  // f32, f64
  add_alias(registry, "integer", ids[11]);
  add_alias(registry, "float", ids[15]);
  ros2(14, 16);
}

}  // namespace

void register_core_types_and_nodes(Registry& registry) {
  registry.register_core_categories();
  registry.register_unsorted_category();
  registration::register_value_trait_names(registry);
  register_core_data_types(registry);
  registration::register_operator_trait_names(registry);
  registration::register_core_trait_impls(registry);
  registration::register_builtin_conversions(registry);
  register_data_type_row(registry, var_name_data_type_row());
  registration::register_var_name_trait_impls(registry);
  // The engine's own node types read nothing of the agent they are built for.
  for (const NodeRow& row : core_node_rows()) register_node_row(registry, row, true);
}

void register_builtin_types_and_nodes(const SharedRegistry& registry) {
  {
    Result<RegistryWriteGuard> guard = registry.write();
    if (!guard) stop_on(guard.error());
    register_core_types_and_nodes(guard->get());
  }
  registration::register_json_nodes(registry);
  register_builtin_macros(registry);
}

// ---- the geometry catalogue ----

void register_geometry_types_and_nodes(Registry& registry) {
  registry.register_geometry_categories();
  for (const DataTypeRow& row : geometry_data_type_rows()) register_data_type_row(registry, row);
  registration::register_geometry_trait_impls(registry);
  for (const NodeRow& row : geometry_node_rows()) register_node_row(registry, row, true);
}

void register_geometry(const SharedRegistry& registry) {
  Result<RegistryWriteGuard> guard = registry.write();
  if (!guard) {
    tb::invariant_failed(
        fmt::format("called `Result::unwrap()` on an `Err` value: {}", guard.error().message));
  }
  register_geometry_types_and_nodes(guard->get());
}

// ---- default registry ----

void install_default_catalogue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every registry copies the default support when it is made, so it goes first.
    UserTypeSupport support;
    builtin::install_custom_type_nodes(support);
    registration::install_user_type_value_records(support);
    set_default_user_type_support(std::move(support));
    add_default_catalogue_step([](const SharedRegistry& registry) -> Result<void> {
      register_builtin_types_and_nodes(registry);
      return {};
    });
    add_default_catalogue_step([](const SharedRegistry& registry) -> Result<void> {
      register_geometry(registry);
      return {};
    });
  });
}

Result<SharedRegistry> default_shared_registry() {
  install_default_catalogue();
  return create_default_shared_registry();
}

}  // namespace exec_graph_runner::catalogue
