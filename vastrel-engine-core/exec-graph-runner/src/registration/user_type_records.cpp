#include "exec_graph_runner/registration/user_type_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/values/enum_value.hpp"
#include "exec_graph_runner/values/value_types.hpp"

namespace exec_graph_runner::registration {

namespace {

namespace tb = exec_graph_toolbox;
using nodes::operators::kInvalidType;

// A non-negative integer below 2^32, else none.
std::optional<std::uint32_t> u32_of(const Json& json) {
  if (json.is_number_unsigned()) {
    auto v = json.get<std::uint64_t>();
    if (v <= 0xFFFF'FFFFull) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (json.is_number_integer()) {
    auto v = json.get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFF'FFFFll) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

template <class V>
std::uint32_t number_of(const V& v) {
  if constexpr (std::is_same_v<V, EnumValue>) {
    return v.value;
  } else {
    return v.bits;
  }
}

template <class V>
Result<std::pair<std::uint32_t, std::uint32_t>> numbers(DataRef a, DataRef b) {
  const V* x = a.downcast_ref<V>();
  if (x == nullptr) return tb::fail(kInvalidType);
  const V* y = b.downcast_ref<V>();
  if (y == nullptr) return tb::fail(kInvalidType);
  return std::pair{number_of(*x), number_of(*y)};
}

template <class V, bool (*Cmp)(std::uint32_t, std::uint32_t)>
Result<bool> compare(DataRef a, DataRef b) {
  auto n = numbers<V>(a, b);
  if (!n) return std::unexpected(std::move(n.error()));
  return Cmp(n->first, n->second);
}

bool eq(std::uint32_t a, std::uint32_t b) { return a == b; }
bool ne(std::uint32_t a, std::uint32_t b) { return a != b; }
bool lt(std::uint32_t a, std::uint32_t b) { return a < b; }
bool le(std::uint32_t a, std::uint32_t b) { return a <= b; }
bool gt(std::uint32_t a, std::uint32_t b) { return a > b; }
bool ge(std::uint32_t a, std::uint32_t b) { return a >= b; }

template <class V>
Result<std::string> text(DataRef value) {
  const V* v = value.downcast_ref<V>();
  if (v == nullptr) return tb::fail(kInvalidType);
  return v->text();
}

template <class V>
void operator_records(Registry& registry, const UserTypeInfo& info) {
  registry.insert_impl(info.type_ref, ReflectToString{&text<V>});
  registry.insert_impl(info.type_ref, ReflectOrd{&compare<V, lt>, &compare<V, le>, &compare<V, gt>,
                                                 &compare<V, ge>});
  registry.insert_impl(info.type_ref, ReflectEq{&compare<V, eq>, &compare<V, ne>});
}

const EnumVariants& variants_of(const UserTypeInfo& info) {
  if (const auto* e = std::get_if<data_type_kind::Enumeration>(&info.definition)) {
    return e->variants;
  }
  if (const auto* b = std::get_if<data_type_kind::Bitmask>(&info.definition)) return b->flags;
  tb::invariant_failed("value records of a type without variants");
}

const StructFields& fields_of(const UserTypeInfo& info) {
  const auto* s = std::get_if<data_type_kind::Structure>(&info.definition);
  if (s == nullptr) tb::invariant_failed("structure records of a non-structure");
  return s->fields;
}

Result<Data> read_number(const Json& json, std::string_view invalid,
                         const std::function<Data(std::uint32_t)>& make) {
  if (!json.is_number()) return tb::fail(kExpectedNumber);
  std::optional<std::uint32_t> number = u32_of(json);
  if (!number) return tb::fail(fmt::format("{}{}", invalid, json.dump()));
  return make(*number);
}

// An array field whose array type has no record of its own (arrays of structures and of
// enumerations) is read, written and made element by element.
const tb::PinConcrete* element_array(const StructField& field) {
  const auto* c = std::get_if<tb::PinConcrete>(&field.data_type);
  return c != nullptr && c->container == PinContainer::Array ? c : nullptr;
}

bool fixed(const StructField& field) {
  return element_array(field) != nullptr && field.bound.kind == ArrayBound::Kind::Fixed;
}

Result<Data> field_default(const StructField& field, const Registry& registry) {
  const DefaultImpl* own = registry.get_impl<DefaultImpl>(field.data_type);
  const tb::PinConcrete* array = element_array(field);
  if (array == nullptr || (own != nullptr && !fixed(field))) {
    auto impl = require_default(own, registry, field.data_type);
    if (!impl) return std::unexpected(std::move(impl.error()));
    return (*impl)->make_default(registry);
  }
  // An array of fixed size starts with that many default elements.
  DynamicList elements;
  if (fixed(field)) {
    const PinDataType element = concrete(array->scalar);
    auto impl = require_default(registry.get_impl<DefaultImpl>(element), registry, element);
    if (!impl) return std::unexpected(std::move(impl.error()));
    elements.elements.reserve(field.bound.size);
    for (std::uint32_t i = 0; i < field.bound.size; ++i) {
      Result<Data> value = (*impl)->make_default(registry);
      if (!value) return value;
      elements.elements.push_back(std::move(*value));
    }
  }
  if (own == nullptr) return Data::make(std::move(elements));
  // Rebuilt as the array type's own value (a vector of numbers, say).
  Result<Data> sample = own->make_default(registry);
  if (!sample || sample->table() == nullptr) return sample;
  elements.represented = sample->table();
  Data rebuilt = sample->table()->from_reflect(Data::make(std::move(elements)));
  if (!rebuilt) return tb::fail(fmt::format("field `{}`: unable to make its default", field.name));
  return rebuilt;
}

Result<Json> field_serialize(const StructField& field, DataRef member, const Registry& registry) {
  const SerializeImpl* own = registry.get_impl<SerializeImpl>(field.data_type);
  const tb::PinConcrete* array = element_array(field);
  if (own != nullptr || array == nullptr) {
    auto impl = require_serialize(own, registry, field.data_type);
    if (!impl) return std::unexpected(std::move(impl.error()));
    return (*impl)->serialize(member, registry);
  }
  const PinDataType element = concrete(array->scalar);
  auto impl = require_serialize(registry.get_impl<SerializeImpl>(element), registry, element);
  if (!impl) return std::unexpected(std::move(impl.error()));
  if (member.kind() != ReflectKind::List) {
    return tb::fail(fmt::format("field `{}` is not a list", field.name));
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < member.list_len(); ++i) {
    Result<Json> written = (*impl)->serialize(member.list_at(i), registry);
    if (!written) return written;
    out.push_back(std::move(*written));
  }
  return out;
}

Result<Data> field_deserialize(const StructField& field, const Json& json,
                               const Registry& registry) {
  if (fixed(field) && json.is_array() && json.size() != field.bound.size) {
    return tb::fail(fmt::format("field `{}`: invalid length {}, expected an array of length {}",
                                field.name, json.size(), field.bound.size));
  }
  const DeserializeImpl* own = registry.get_impl<DeserializeImpl>(field.data_type);
  const tb::PinConcrete* array = element_array(field);
  if (own != nullptr || array == nullptr) {
    auto impl = require_deserialize(own, registry, field.data_type);
    if (!impl) return std::unexpected(std::move(impl.error()));
    return (*impl)->deserialize(json, registry);
  }
  const PinDataType element = concrete(array->scalar);
  auto impl = require_deserialize(registry.get_impl<DeserializeImpl>(element), registry, element);
  if (!impl) return std::unexpected(std::move(impl.error()));
  if (!json.is_array()) {
    return tb::fail(fmt::format("invalid type: {}, expected a sequence", json.type_name()));
  }
  DynamicList out;
  out.elements.reserve(json.size());
  for (const Json& item : json) {
    Result<Data> value = (*impl)->deserialize(item, registry);
    if (!value) return value;
    out.elements.push_back(std::move(*value));
  }
  return Data::make(std::move(out));
}

}  // namespace

Result<Data> struct_default(const StructFields& fields, const Registry& registry) {
  DynamicStruct out;
  out.fields.reserve(fields->size());
  for (const StructField& field : *fields) {
    Result<Data> value = field_default(field, registry);
    if (!value) return value;
    out.fields.emplace_back(field.name, std::move(*value));
  }
  return Data::make<DynamicStruct>(std::move(out));
}

Result<Json> struct_serialize(const StructFields& fields, DataRef value, const Registry& registry) {
  if (value.kind() != ReflectKind::Struct) return tb::fail(kExpectedStruct);
  Json out = Json::object();
  for (const StructField& field : *fields) {
    DataRef member = value.field(field.name);
    // A value built outside the structure nodes may lack a field: refuse it plainly.
    if (member.is_null()) return tb::fail(fmt::format("field `{}` not found", field.name));
    Result<Json> written = field_serialize(field, member, registry);
    if (!written) return written;
    out[field.name] = std::move(*written);
  }
  return out;
}

Result<Data> struct_deserialize(const StructFields& fields, const Json& json,
                                const Registry& registry) {
  if (!json.is_object()) return tb::fail(kExpectedObject);
  DynamicStruct out;
  out.fields.reserve(fields->size());
  for (const StructField& field : *fields) {
    auto it = json.find(field.name);
    auto member = require_struct_field(it == json.end() ? nullptr : &*it, field);
    if (!member) return std::unexpected(std::move(member.error()));
    Result<Data> value = field_deserialize(field, **member, registry);
    if (!value) return value;
    out.fields.emplace_back(field.name, std::move(*value));
  }
  return Data::make<DynamicStruct>(std::move(out));
}

// Pins and documents hold enumeration values as numbers; a name there is a common slip,
// answered with the number it stands for.
Error named_variant_error(const EnumVariants& variants, const std::string& text) {
  auto same = [&](const std::string& name) {
    return name.size() == text.size() &&
           std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (variants) {
    for (const EnumVariant& variant : *variants) {
      if (same(variant.name)) {
        return Error(fmt::format("{}, got the name `{}`: give its number, {}", kExpectedNumber,
                                 text, variant.value));
      }
    }
  }
  return Error(kExpectedNumber);
}

Result<Data> enum_deserialize(const EnumVariants& variants, const Json& json) {
  if (json.is_string()) return std::unexpected(named_variant_error(variants, json.get<std::string>()));
  return read_number(json, "invalid enum: ", [&](std::uint32_t n) {
    return Data::make(EnumValue{variants, n});
  });
}

Result<Data> bitmask_deserialize(const EnumVariants& flags, const Json& json) {
  return read_number(json, "invalid bitmask: ", [&](std::uint32_t n) {
    return Data::make(BitmaskValue{flags, n});
  });
}

void install_user_type_value_records(UserTypeSupport& support) {
  support.struct_records = [](Registry& registry, const UserTypeInfo& info, bool with_default,
                              bool with_serialize, bool with_deserialize) {
    StructFields fields = fields_of(info);
    if (with_default) {
      registry.insert_impl(info.type_ref, DefaultImpl{[fields](const Registry& r) {
                             return struct_default(fields, r);
                           }});
    }
    if (with_serialize) {
      registry.insert_impl(info.type_ref, SerializeImpl{[fields](DataRef value, const Registry& r) {
                             return struct_serialize(fields, value, r);
                           }});
    }
    if (with_deserialize) {
      registry.insert_impl(info.type_ref, DeserializeImpl{[fields](Json json, const Registry& r) {
                             return struct_deserialize(fields, json, r);
                           }});
    }
  };
  support.enum_operator_records = &operator_records<EnumValue>;
  support.bitmask_operator_records = &operator_records<BitmaskValue>;
  support.enum_value_records = [](Registry& registry, const UserTypeInfo& info) {
    EnumVariants variants = variants_of(info);
    registry.insert_impl(info.type_ref, DefaultImpl{[variants](const Registry&) -> Result<Data> {
                           std::uint32_t first = variants->empty() ? 0 : variants->front().value;
                           return Data::make(EnumValue{variants, first});
                         }});
    registry.insert_impl(info.type_ref,
                         SerializeImpl{[](DataRef value, const Registry&) -> Result<Json> {
                           const EnumValue* v = value.downcast_ref<EnumValue>();
                           if (v == nullptr) return tb::fail(kExpectedEnum);
                           return Json(v->value);
                         }});
    registry.insert_impl(info.type_ref, DeserializeImpl{[variants](Json json, const Registry&) {
                           return enum_deserialize(variants, json);
                         }});
  };
  support.bitmask_value_records = [](Registry& registry, const UserTypeInfo& info) {
    EnumVariants flags = variants_of(info);
    registry.insert_impl(info.type_ref, DefaultImpl{[flags](const Registry&) -> Result<Data> {
                           return Data::make(BitmaskValue{flags, 0});
                         }});
    registry.insert_impl(info.type_ref,
                         SerializeImpl{[](DataRef value, const Registry&) -> Result<Json> {
                           const BitmaskValue* v = value.downcast_ref<BitmaskValue>();
                           if (v == nullptr) return tb::fail(kExpectedBitmask);
                           return Json(v->bits);
                         }});
    registry.insert_impl(info.type_ref, DeserializeImpl{[flags](Json json, const Registry&) {
                           return bitmask_deserialize(flags, json);
                         }});
  };
}

}  // namespace exec_graph_runner::registration
