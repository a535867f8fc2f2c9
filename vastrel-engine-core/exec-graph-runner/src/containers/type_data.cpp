#include "exec_graph_runner/containers/type_data.hpp"

#include <string>

namespace exec_graph_runner::containers {

void register_reflected_table(Registry& registry, const TypeTable* table) {
  if (table == nullptr) return;
  std::optional<TypeId> id = table->concrete_type_id();
  if (!id || registry.reflection_registration(*id) != nullptr) return;
  registry.reflection_registration_mut(*id);
  const TypeInfo& info = table->type_info();
  register_reflected_table(registry, info.element);
  for (const FieldInfo& field : info.fields) register_reflected_table(registry, field.type);
}

void type_data_without_registration(std::string_view type_path, std::string_view record_path) {
  std::string type(type_path);
  exec_graph_toolbox::invariant_failed("type data `" + std::string(record_path) +
                                       "` is not attached to `" + type + "`: `" + type +
                                       "` must be registered before its type data");
}

}  // namespace exec_graph_runner::containers
