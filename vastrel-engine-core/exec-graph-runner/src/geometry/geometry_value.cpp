// Reflection of the geometry types: update, rebuild, equality and dynamic copies.

#include <fmt/format.h>

#include "exec_graph_runner/geometry/geometry_value.hpp"

namespace exec_graph_runner::geom::types {
namespace {

// A component accepts exactly an f64, never a converted number.
std::optional<ApplyError> set_component(double& component, DataRef value) {
  const double* number = value.downcast_ref<double>();
  if (number == nullptr) {
    return ApplyError{ApplyError::Kind::MismatchedTypes, std::string(value.type_path()), "f64"};
  }
  component = *number;
  return std::nullopt;
}

}  // namespace

template <GeomType T>
std::optional<bool> geom_partial_eq(const T& value, DataRef other) {
  if (other.kind() != ReflectKind::Struct) return false;
  const std::size_t n = other.field_count();
  if (n != geom_field_count<T>) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double* mine = geom_field(value, other.field_name_at(i));
    if (mine == nullptr) return false;
    const double* theirs = other.field_at(i).downcast_ref<double>();
    if (theirs == nullptr || !(*mine == *theirs)) return false;
  }
  return true;
}

template <GeomType T>
std::optional<ApplyError> geom_try_apply(T& target, DataRef source) {
  if (source.kind() != ReflectKind::Struct) {
    return exec_graph_runner::detail::mismatched_kinds(source, ReflectKind::Struct);
  }
  const std::size_t n = source.field_count();
  for (std::size_t i = 0; i < n; ++i) {
    double* component = geom_field(target, source.field_name_at(i));
    if (component == nullptr) continue;
    if (auto error = set_component(*component, source.field_at(i))) return error;
  }
  return std::nullopt;
}

template <GeomType T>
void geom_apply(T& target, DataRef source) {
  if (auto error = geom_try_apply(target, source)) {
    exec_graph_toolbox::invariant_failed(
        fmt::format("applying to {} failed: {}", GeomInfo<T>::type_path, error->message()));
  }
}

template <GeomType T>
std::optional<T> geom_rebuild(DataRef source) {
  if (source.kind() != ReflectKind::Struct) return std::nullopt;
  T value{};
  for (std::size_t i = 0; i < geom_field_count<T>; ++i) {
    if (const double* number =
            source.field(GeomInfo<T>::field_names[i]).template downcast_ref<double>()) {
      value.*GeomInfo<T>::members[i] = *number;
    }
  }
  return value;
}

template <GeomType T>
Data geom_to_dynamic(const T& value) {
  DynamicStruct mirror{type_table<T>(), {}};
  mirror.fields.reserve(geom_field_count<T>);
  for (std::size_t i = 0; i < geom_field_count<T>; ++i) {
    mirror.fields.emplace_back(std::string(GeomInfo<T>::field_names[i]),
                               Data::make<double>(value.*GeomInfo<T>::members[i]));
  }
  return Data::make<DynamicStruct>(std::move(mirror));
}

template <GeomType T>
Result<Json> geom_serialize_any(DataRef value) {
  if (const T* concrete = value.downcast_ref<T>()) return geom_to_json(*concrete);
  std::optional<T> rebuilt = geom_rebuild<T>(value);
  if (!rebuilt) {
    exec_graph_toolbox::invariant_failed(
        fmt::format("{} cannot serialise a value that does not rebuild as it: {}",
                    GeomInfo<T>::type_path, value.debug_text()));
  }
  return geom_to_json(*rebuilt);
}

template <GeomType T>
std::optional<ApplyError> geom_option_try_apply(std::optional<T>& target, DataRef source) {
  if (source.kind() != ReflectKind::Enum) {
    return exec_graph_runner::detail::mismatched_kinds(source, ReflectKind::Enum);
  }
  const std::string_view offered = source.variant_name();
  const std::string_view current = target ? "Some" : "None";
  if (offered == current) {
    // Same variant: only a held value with a field 0 to take from changes.
    if (target) {
      DataRef inner = source.variant_field(0);
      if (inner) return geom_try_apply(*target, inner);
    }
    return std::nullopt;
  }
  if (offered == "None") {
    target.reset();
    return std::nullopt;
  }
  if (offered == "Some") {
    DataRef inner = source.variant_field(0);
    if (!inner) return ApplyError{ApplyError::Kind::MissingEnumField, "Some", ".0"};
    std::optional<T> rebuilt = geom_rebuild<T>(inner);
    if (!rebuilt) {
      return ApplyError{ApplyError::Kind::MismatchedTypes, std::string(inner.type_path()),
                        std::string(GeomInfo<T>::type_path)};
    }
    target = *rebuilt;
    return std::nullopt;
  }
  return ApplyError{ApplyError::Kind::UnknownVariant,
                    std::string(type_table<std::optional<T>>()->type_path()), std::string(offered)};
}

template <GeomType T>
std::optional<std::optional<T>> geom_option_rebuild(DataRef source) {
  if (source.kind() != ReflectKind::Enum) return std::nullopt;
  const std::string_view variant = source.variant_name();
  if (variant == "None") return std::optional<T>{};
  if (variant != "Some") return std::nullopt;
  DataRef inner = source.variant_field(0);
  if (!inner) return std::nullopt;
  std::optional<T> rebuilt = geom_rebuild<T>(inner);
  if (!rebuilt) return std::nullopt;
  return std::optional<T>(*rebuilt);
}

#define EGR_GEOM_INSTANTIATE(T)                                                            \
  template std::optional<bool> geom_partial_eq<T>(const T&, DataRef);                      \
  template std::optional<ApplyError> geom_try_apply<T>(T&, DataRef);                       \
  template void geom_apply<T>(T&, DataRef);                                                \
  template std::optional<T> geom_rebuild<T>(DataRef);                                      \
  template Data geom_to_dynamic<T>(const T&);                                              \
  template Result<Json> geom_serialize_any<T>(DataRef);                                    \
  template std::optional<ApplyError> geom_option_try_apply<T>(std::optional<T>&, DataRef); \
  template std::optional<std::optional<T>> geom_option_rebuild<T>(DataRef);

EGR_GEOM_INSTANTIATE(Vec2)
EGR_GEOM_INSTANTIATE(Vec3)
EGR_GEOM_INSTANTIATE(Vec4)
EGR_GEOM_INSTANTIATE(Bivec2)
EGR_GEOM_INSTANTIATE(Bivec3)
EGR_GEOM_INSTANTIATE(Rotor2)
EGR_GEOM_INSTANTIATE(Rotor3)

#undef EGR_GEOM_INSTANTIATE

}  // namespace exec_graph_runner::geom::types
