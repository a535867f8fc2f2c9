#pragma once
// Reflected values: a record declares its fields once (Reflect<T>), and gets dynamic copies,
// field access by name or position, apply and build from a dynamic value, comparison and a
// default, plus a type-erased entry that inspectors find by type path.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/math.hpp"
#include "framework/reflect.hpp"
#include "framework/world.hpp"

namespace framework {

struct DynamicField;

// A value seen through reflection.
struct Dynamic {
  enum class Kind { Bool, F32, F64, I64, U64, String, Struct, TupleStruct, Enum, List };
  std::string type_path;
  Kind kind = Kind::Bool;
  bool boolean = false;
  double number = 0;     // F32, F64
  std::int64_t i64 = 0;  // I64
  std::uint64_t u64 = 0;
  std::string text;  // String; the variant name of an Enum
  // Struct (named); TupleStruct and List items ("0", "1", ...)
  std::vector<DynamicField> fields;

  const Dynamic* field(std::string_view name) const;
};
struct DynamicField {
  std::string name;
  Dynamic value;
};
bool operator==(const Dynamic& a, const Dynamic& b);
inline bool operator==(const DynamicField& a, const DynamicField& b) {
  return a.name == b.name && a.value == b.value;
}

template <class C, class M>
struct Member {
  std::string_view name;
  M C::*ptr;
};
template <class C, class M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

// Specialise for each reflected type:
//   struct: `path`, `short_name`, `members` (a tuple of member(...)), optional `tuple_struct`;
//   enum:   `path`, `short_name`, `variants` (an array of {name, value}).
template <class T>
struct Reflect;

namespace reflect_detail {

template <class T, class = void>
struct IsReflected : std::false_type {};
template <class T>
struct IsReflected<T, std::void_t<decltype(Reflect<T>::path)>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T, class = void>
struct IsTuple : std::false_type {};
template <class T>
struct IsTuple<T, std::void_t<decltype(Reflect<T>::tuple_struct)>>
    : std::bool_constant<Reflect<T>::tuple_struct> {};

template <class T>
std::string leaf_path() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "String";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return fmt::format("i{}", sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>)
    return fmt::format("u{}", sizeof(T) * 8);
  else if constexpr (IsVector<T>::value)
    return fmt::format("Vec<{}>", leaf_path<typename T::value_type>());
  else if constexpr (IsOptional<T>::value)
    return fmt::format("Option<{}>", leaf_path<typename T::value_type>());
  else
    return std::string(Reflect<T>::path);
}

}  // namespace reflect_detail

template <class T>
std::string reflect_type_path() {
  return reflect_detail::leaf_path<T>();
}

template <class T>
Dynamic to_dynamic(const T& v) {
  Dynamic d;
  d.type_path = reflect_type_path<T>();
  if constexpr (std::is_same_v<T, bool>) {
    d.kind = Dynamic::Kind::Bool;
    d.boolean = v;
  } else if constexpr (std::is_same_v<T, float>) {
    d.kind = Dynamic::Kind::F32;
    d.number = v;
  } else if constexpr (std::is_same_v<T, double>) {
    d.kind = Dynamic::Kind::F64;
    d.number = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = Dynamic::Kind::String;
    d.text = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    d.kind = Dynamic::Kind::I64;
    d.i64 = v;
  } else if constexpr (std::is_integral_v<T>) {
    d.kind = Dynamic::Kind::U64;
    d.u64 = v;
  } else if constexpr (std::is_enum_v<T>) {
    d.kind = Dynamic::Kind::Enum;
    for (const auto& [name, value] : Reflect<T>::variants)
      if (value == v) d.text = std::string(name);
  } else if constexpr (reflect_detail::IsOptional<T>::value) {
    // An optional value reads as an enumeration: None, or Some with the value as field "0".
    d.kind = Dynamic::Kind::Enum;
    d.text = v ? "Some" : "None";
    if (v) d.fields.push_back({"0", to_dynamic(*v)});
  } else if constexpr (reflect_detail::IsVector<T>::value) {
    d.kind = Dynamic::Kind::List;
    for (std::size_t i = 0; i < v.size(); ++i)
      d.fields.push_back({std::to_string(i), to_dynamic(typename T::value_type(v[i]))});
  } else {
    d.kind = reflect_detail::IsTuple<T>::value ? Dynamic::Kind::TupleStruct : Dynamic::Kind::Struct;
    std::apply(
        [&](const auto&... m) {
          (d.fields.push_back({std::string(m.name), to_dynamic(v.*(m.ptr))}), ...);
        },
        Reflect<T>::members);
  }
  return d;
}

// Writes `d` into `v`; false (and `v` unchanged) when a type does not match.
template <class T>
bool apply_dynamic(T& v, const Dynamic& d) {
  if (d.type_path != reflect_type_path<T>()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    v = d.boolean;
  } else if constexpr (std::is_floating_point_v<T>) {
    v = static_cast<T>(d.number);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = d.text;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    v = static_cast<T>(d.i64);
  } else if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(d.u64);
  } else if constexpr (std::is_enum_v<T>) {
    for (const auto& [name, value] : Reflect<T>::variants) {
      if (name == d.text) {
        v = value;
        return true;
      }
    }
    return false;
  } else if constexpr (reflect_detail::IsOptional<T>::value) {
    if (d.text == "None") {
      v.reset();
      return true;
    }
    const Dynamic* inner = d.field("0");
    if (d.text != "Some" || !inner) return false;
    typename T::value_type value = v.value_or(typename T::value_type{});
    if (!apply_dynamic(value, *inner)) return false;
    v = std::move(value);
  } else if constexpr (reflect_detail::IsVector<T>::value) {
    T items;
    for (const auto& f : d.fields) {
      typename T::value_type item{};
      if (!apply_dynamic(item, f.value)) return false;
      items.push_back(item);
    }
    v = std::move(items);
  } else {
    T copy = v;
    for (const auto& f : d.fields) {
      bool known = false, ok = true;
      std::apply(
          [&](const auto&... m) {
            ((m.name == f.name ? (known = true, ok = ok && apply_dynamic(copy.*(m.ptr), f.value))
                               : false),
             ...);
          },
          Reflect<T>::members);
      if (!known || !ok) return false;
    }
    v = std::move(copy);
  }
  return true;
}

// A new value from `d`: a struct needs every field with the right type.
template <class T>
std::optional<T> from_dynamic(const Dynamic& d) {
  T v{};
  if constexpr (reflect_detail::IsReflected<T>::value && !std::is_enum_v<T>) {
    bool all = true;
    std::apply([&](const auto&... m) { ((all = all && d.field(m.name) != nullptr), ...); },
               Reflect<T>::members);
    if (!all || d.fields.size() != std::tuple_size_v<decltype(Reflect<T>::members)>)
      return std::nullopt;
  }
  if (!apply_dynamic(v, d)) return std::nullopt;
  return v;
}

template <class T>
bool reflect_equal(const T& a, const T& b) {
  return to_dynamic(a) == to_dynamic(b);
}

// Field access by name or position; nothing for an unknown field.
template <class T>
std::optional<Dynamic> get_field(const T& v, std::string_view name) {
  const Dynamic d = to_dynamic(v);
  const Dynamic* f = d.field(name);
  return f ? std::optional<Dynamic>(*f) : std::nullopt;
}
template <class T>
std::optional<Dynamic> get_field(const T& v, std::size_t index) {
  Dynamic d = to_dynamic(v);
  if (index >= d.fields.size()) return std::nullopt;
  return std::move(d.fields[index].value);
}
template <class T>
bool set_field(T& v, std::string_view name, const Dynamic& value) {
  Dynamic patch;
  patch.type_path = reflect_type_path<T>();
  patch.fields.push_back({std::string(name), value});
  return apply_dynamic(v, patch);
}
template <class T>
bool set_field(T& v, std::size_t index, const Dynamic& value) {
  const Dynamic d = to_dynamic(v);
  if (index >= d.fields.size()) return false;
  return set_field(v, d.fields[index].name, value);
}

// The framework's math types, field by field.
template <>
struct Reflect<Vec3> {
  static constexpr std::string_view path = "framework::Vec3";
  static constexpr std::string_view short_name = "Vec3";
  static constexpr auto members =
      std::make_tuple(member("x", &Vec3::x), member("y", &Vec3::y), member("z", &Vec3::z));
};
template <>
struct Reflect<Quat> {
  static constexpr std::string_view path = "framework::Quat";
  static constexpr std::string_view short_name = "Quat";
  static constexpr auto members = std::make_tuple(member("x", &Quat::x), member("y", &Quat::y),
                                                  member("z", &Quat::z), member("w", &Quat::w));
};
template <>
struct Reflect<Transform> {
  static constexpr std::string_view path = "framework::Transform";
  static constexpr std::string_view short_name = "Transform";
  static constexpr auto members =
      std::make_tuple(member("translation", &Transform::translation),
                      member("rotation", &Transform::rotation), member("scale", &Transform::scale));
};

// What an inspector needs of a registered type, without knowing it.
struct Reflection {
  TypeInfo info;
  std::vector<std::string> field_types;  // type paths of the fields, in order
  std::function<Dynamic(const void*)> to_dynamic;
  std::function<bool(void*, const Dynamic&)> apply;
  std::function<Dynamic()> default_value;
  // The resource in a world, when the type is used as one; null otherwise.
  std::function<void*(World&)> resource;
};

class ReflectRegistry {
 public:
  void add(Reflection r) { types_.try_emplace(r.info.type_path, std::move(r)); }
  const Reflection* get(std::string_view type_path) const {
    const auto it = types_.find(std::string(type_path));
    return it == types_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Reflection>& all() const { return types_; }

 private:
  std::map<std::string, Reflection> types_;
};

// Registers T with the world's type registries (as a resource type when `resource`).
template <class T>
void register_reflected(World& world, bool resource) {
  Reflection r;
  r.info.type_path = reflect_type_path<T>();
  r.info.short_name = std::string(Reflect<T>::short_name);
  r.info.resource = resource;
  if constexpr (std::is_enum_v<T>) {
    r.info.kind = TypeInfo::Kind::Enum;
    for (const auto& [name, value] : Reflect<T>::variants) r.info.names.emplace_back(name);
  } else {
    r.info.kind = TypeInfo::Kind::Struct;
    std::apply(
        [&](const auto&... m) {
          (r.info.names.emplace_back(m.name), ...);
          (r.field_types.push_back(
               reflect_type_path<std::remove_cvref_t<decltype(std::declval<T>().*(m.ptr))>>()),
           ...);
        },
        Reflect<T>::members);
  }
  r.to_dynamic = [](const void* p) { return framework::to_dynamic(*static_cast<const T*>(p)); };
  r.apply = [](void* p, const Dynamic& d) { return apply_dynamic(*static_cast<T*>(p), d); };
  r.default_value = [] { return framework::to_dynamic(T{}); };
  if (resource) r.resource = [](World& w) -> void* { return w.get_resource<T>(); };
  world.init_resource<TypeRegistry>().add(r.info);
  world.init_resource<ReflectRegistry>().add(std::move(r));
}

}  // namespace framework
