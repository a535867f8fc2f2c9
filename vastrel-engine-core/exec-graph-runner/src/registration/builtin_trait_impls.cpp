#include "exec_graph_runner/registration/builtin_trait_impls.hpp"

#include <cstdint>
#include <string>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/geometry/geometry_value.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/var_name.hpp"

namespace exec_graph_runner::registration {

namespace {

template <class T>
void text_and_equality(Registry& registry) {
  register_trait_impl<ReflectToString, T>(registry);
  register_trait_impl<ReflectEq, T>(registry);
}

template <class T>
void ordered(Registry& registry) {
  text_and_equality<T>(registry);
  register_trait_impl<ReflectOrd, T>(registry);
}

template <class T>
void interpolated_number(Registry& registry) {
  ordered<T>(registry);
  register_trait_impl<ReflectLerp, T>(registry);
}

template <class T>
void float_number(Registry& registry) {
  interpolated_number<T>(registry);
  register_trait_impl<ReflectCheckNaN, T>(registry);
}

template <class T>
void vector_like(Registry& registry) {
  text_and_equality<T>(registry);
  register_trait_impl<ReflectLerp, T>(registry);
}

template <class T>
void rotor(Registry& registry) {
  text_and_equality<T>(registry);
  register_trait_impl<ReflectSlerp, T>(registry);
}

}  // namespace

void register_core_trait_impls(Registry& registry) {
  ordered<bool>(registry);
  ordered<std::string>(registry);
  text_and_equality<Text>(registry);
  interpolated_number<std::uint8_t>(registry);
  interpolated_number<std::int8_t>(registry);
  interpolated_number<std::uint16_t>(registry);
  interpolated_number<std::int16_t>(registry);
  interpolated_number<std::uint32_t>(registry);
  interpolated_number<std::int32_t>(registry);
  interpolated_number<std::uint64_t>(registry);
  interpolated_number<std::int64_t>(registry);
  interpolated_number<u128>(registry);
  interpolated_number<i128>(registry);
  float_number<float>(registry);
  float_number<double>(registry);
}

void register_var_name_trait_impls(Registry& registry) { text_and_equality<VarName>(registry); }

void register_json_trait_impls(Registry& registry) { text_and_equality<JsonValue>(registry); }

void register_geometry_trait_impls(Registry& registry) {
  using namespace geom::types;
  vector_like<Vec2>(registry);
  vector_like<Vec3>(registry);
  vector_like<Vec4>(registry);
  vector_like<Bivec2>(registry);
  vector_like<Bivec3>(registry);
  rotor<Rotor2>(registry);
  rotor<Rotor3>(registry);
}

}  // namespace exec_graph_runner::registration
