#include "exec_graph_runner/registration/trait_registration.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::registration {

namespace detail {

void unwrap_none(std::string_view where) {
  exec_graph_toolbox::invariant_failed(
      fmt::format("called `Option::unwrap()` on a `None` value ({})", where));
}

void unregistered_reflection(std::string_view value_type, std::string_view kind) {
  exec_graph_toolbox::invariant_failed(fmt::format(
      "attempted to insert type data `{}` for unregistered type `{}`", kind, value_type));
}

void named_container_trait() {
  exec_graph_toolbox::invariant_failed(
      "assertion failed: self.get_trait_name(GraphTraitId::of::<D>()).is_none()");
}

void attach_record(Registry& registry, const TypeId& value_type, std::string_view value_path,
                   const TypeId& kind, std::string_view kind_path, ImplRecord record) {
  if (registry.reflection_registration(value_type) == nullptr) {
    unregistered_reflection(value_path, kind_path);
  }
  registry.reflection_registration_mut(value_type).data[kind] = std::move(record);
}

void record_trait_name(Registry& registry, const TypeId& value_type, const GraphTraitId& trait) {
  std::optional<PinDataType> type = registry.data_type_of(value_type);
  if (!type) unwrap_none("data type of the value type");
  const auto* single = std::get_if<exec_graph_toolbox::PinConcrete>(&*type);
  if (single != nullptr && single->container == PinContainer::Single) {
    std::optional<std::string_view> name = registry.get_trait_name(trait);
    if (!name) unwrap_none("name of the graph trait");
    exec_graph_toolbox::registry_add_type_trait(registry.types(), single->scalar, *name);
    return;
  }
  if (registry.get_trait_name(trait)) named_container_trait();
}

}  // namespace detail

}  // namespace exec_graph_runner::registration
