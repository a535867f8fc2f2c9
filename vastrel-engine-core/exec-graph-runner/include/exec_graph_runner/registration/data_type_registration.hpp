#pragma once
// `Registry::register_data_type`: one value type D becomes a data type of the registry.
//
// One call gives D a name and a `ScalarDataTypeId`, a documentation record, and its three
// forms (D, std::optional<D>, std::vector<D>), each with its type identity in the value-type
// map, a reflection registration, and its "Default", "Serialize" and "Deserialize"
// implementations. The option form gets its `ReflectOption` record, the array form its
// `ReflectArray` record (containers/type_data.hpp), neither with a trait name. A D reflected as a
// structure with named fields also gets its field list and the node types "struct/{name}/make" and
// "struct/{name}/break".
//
// Built-in registration: every failure is a broken precondition of the caller and stops the
// process (invalid or taken name, a field type without data type, a taken node id).
//
//   ScalarDataTypeId id = register_data_type<Vec2>(registry, "vec2", "Set of two ...",
//                                                   Theme::Blue, DataTypeCategory::Geometry);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_runner/registration/struct_value_nodes.hpp"
#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::registration {

namespace detail {
// Declares the name; stops with "called `Result::unwrap()` on an `Err` value: <debug>".
ScalarDataTypeId declare_or_stop(Registry& registry, std::string_view name);
// Debug form of a declaration error: `InvalidName { name: "a b", err: InvalidCharacter }`,
// `DataAlreadyRegistered { id: ScalarDataTypeId(1), name: "u64" }`.
std::string registry_error_debug(const exec_graph_toolbox::RegistryError& error);
// The structure step: field list and make/break node types; nothing for other shapes.
void register_struct_nodes(Registry& registry, ScalarDataTypeId id, std::string_view name,
                           const TypeTable* native);
[[noreturn]] void subtype_not_registered();

// The three value implementations of one form F, installed under `type`.
template <class F>
void install_value_impls(Registry& registry, const PinDataType& type) {
  registry.insert_impl(type, DefaultImpl{[](const Registry&) -> Result<Data> {
                         if constexpr (requires { ValueType<F>::default_value(); }) {
                           return Data::make_inline<F>(ValueType<F>::default_value());
                         } else {
                           return Data::make_inline<F>(F{});
                         }
                       }});
  registry.insert_impl(type, SerializeImpl{[](DataRef value, const Registry&) -> Result<Json> {
                         const F* typed = value.downcast_ref<F>();
                         if (typed == nullptr) return exec_graph_toolbox::fail("wrong data type");
                         Result<Json> written = ValueType<F>::to_json(*typed);
                         if (!written) return exec_graph_toolbox::fail("failed to serialize");
                         return written;
                       }});
  registry.insert_impl(type, DeserializeImpl{[](Json json, const Registry&) -> Result<Data> {
                         Result<F> read = ValueType<F>::from_json(json);
                         if (!read) return std::unexpected(std::move(read.error()));
                         return Data::make<F>(std::move(*read));
                       }});
}

// Steps of one container form F (option or array) of the data type `id`, whose container
// record is Record.
template <class F, class Record>
void register_container_form(Registry& registry, ScalarDataTypeId id, PinContainer container) {
  const PinDataType key = concrete(id, container);
  registry.insert_value_type(type_id_of<F>(), key);
  containers::register_reflected_type<F>(registry);
  containers::register_type_data<F, Record>(registry);
  record_trait_name(registry, type_id_of<F>(), graph_trait_id<Record>());
  install_value_impls<F>(registry, key);
}
}  // namespace detail

template <containers::ContainerElement D>
ScalarDataTypeId register_data_type(Registry& registry, std::string_view name,
                                    std::string_view description, Theme theme,
                                    DataTypeCategory category) {
  DataTypeDocs docs = DataTypeDocs::make(name, category);
  docs.set_description(description);
  docs.theme = theme;

  const ScalarDataTypeId id = detail::declare_or_stop(registry, name);
  registry.set_data_type_docs(id, std::move(docs));

  const PinDataType single = concrete(id);
  registry.insert_value_type(type_id_of<D>(), single);
  containers::register_reflected_type<D>(registry);
  detail::install_value_impls<D>(registry, single);

  detail::register_struct_nodes(registry, id, name, type_table<D>());

  detail::register_container_form<std::optional<D>, ReflectOption>(registry, id,
                                                                   PinContainer::Option);
  detail::register_container_form<std::vector<D>, ReflectArray>(registry, id, PinContainer::Array);
  return id;
}

}  // namespace exec_graph_runner::registration
