#include "exec_graph_connector/ros2/message.hpp"

#include <cstdint>

#include "exec_graph_runner/values/value_types.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

namespace er = exec_graph_runner;
using exec_graph_toolbox::fail;
using exec_graph_toolbox::PinConcrete;
using exec_graph_toolbox::PinContainer;

namespace {

// Nested messages deeper than this are refused rather than followed.
constexpr int kMaxDepth = 64;

template <class T>
bool write_if(CdrWriter& out, DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return false;
  if constexpr (std::is_same_v<T, bool>) {
    out.write_bool(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.write_string(*v);
  } else {
    out.write(*v);
  }
  return true;
}

template <class... Ts>
bool write_primitive(CdrWriter& out, DataRef value) {
  return (write_if<Ts>(out, value) || ...);
}

Result<void> write_value(CdrWriter& out, DataRef value, int depth) {
  if (depth > kMaxDepth) return fail("message nesting too deep");
  switch (value.kind().value_or(er::ReflectKind::Opaque)) {
    case er::ReflectKind::Struct:
    case er::ReflectKind::TupleStruct:
      for (std::size_t i = 0; i < value.field_count(); ++i) {
        if (auto written = write_value(out, value.field_at(i), depth + 1); !written) return written;
      }
      return {};
    case er::ReflectKind::List: {
      const std::size_t count = value.list_len();
      if (count > 0xFFFFFFFFu) return fail("sequence too long for CDR");
      out.write(static_cast<std::uint32_t>(count));
      for (std::size_t i = 0; i < count; ++i) {
        if (auto written = write_value(out, value.list_at(i), depth + 1); !written) return written;
      }
      return {};
    }
    default:
      if (write_primitive<bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                          std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, float, double,
                          std::string>(out, value)) {
        return {};
      }
      return fail(fmt::format("a value of type `{}` has no ROS2 message form", value.type_path()));
  }
}

template <class T>
bool read_if(CdrReader& in, const er::TypeId& id, Result<Data>& out) {
  if (!(id == er::type_id_of<T>())) return false;
  Result<T> value;
  if constexpr (std::is_same_v<T, bool>) {
    value = in.read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = in.read_string();
  } else {
    value = in.template read<T>();
  }
  if (!value) {
    out = std::unexpected(std::move(value.error()));
  } else {
    out = Data::make<T>(std::move(*value));
  }
  return true;
}

template <class... Ts>
bool read_primitive(CdrReader& in, const er::TypeId& id, Result<Data>& out) {
  return (read_if<Ts>(in, id, out) || ...);
}

// A new value of the value type behind `table`; structures and lists are read into their
// dynamic mirrors and rebuilt as the concrete type.
Result<Data> read_table(CdrReader& in, const er::TypeTable* table, int depth,
                        std::optional<std::uint32_t> fixed = std::nullopt) {
  if (depth > kMaxDepth) return fail("message nesting too deep");
  const er::TypeInfo& info = table->type_info();
  Data mirror;
  switch (table->kind) {
    case er::ReflectKind::Struct: {
      er::DynamicStruct fields{table, {}};
      for (const er::FieldInfo& field : info.fields) {
        Result<Data> value = read_table(in, field.type, depth + 1);
        if (!value) return value;
        fields.fields.emplace_back(std::string(field.name), std::move(*value));
      }
      mirror = Data::make(std::move(fields));
      break;
    }
    case er::ReflectKind::TupleStruct: {
      er::DynamicTupleStruct fields{table, {}};
      for (const er::FieldInfo& field : info.fields) {
        Result<Data> value = read_table(in, field.type, depth + 1);
        if (!value) return value;
        fields.fields.push_back(std::move(*value));
      }
      mirror = Data::make(std::move(fields));
      break;
    }
    case er::ReflectKind::List: {
      if (info.element == nullptr) return fail("unable to get value");
      // A fixed-size array goes without a count.
      Result<std::uint32_t> count = fixed ? Result<std::uint32_t>(*fixed) : in.read_length();
      if (!count) return std::unexpected(std::move(count.error()));
      er::DynamicList elements{table, {}};
      elements.elements.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        Result<Data> value = read_table(in, info.element, depth + 1);
        if (!value) return value;
        elements.elements.push_back(std::move(*value));
      }
      mirror = Data::make(std::move(elements));
      break;
    }
    default: {
      std::optional<er::TypeId> id = table->concrete_type_id();
      Result<Data> out = fail("");
      if (id && read_primitive<bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                               std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, float,
                               double, std::string>(in, *id, out)) {
        return out;
      }
      return fail(fmt::format("a value of type `{}` has no ROS2 message form", table->type_path()));
    }
  }
  Data rebuilt = table->from_reflect(mirror);
  if (!rebuilt) return fail("unable to get value");
  return rebuilt;
}

const er::StructFields* user_struct_fields(const er::Registry& registry, const PinConcrete& type) {
  const er::DataTypeDocs* docs = registry.data_type_docs_of(type.scalar);
  if (docs == nullptr) return nullptr;
  const auto* structure = std::get_if<er::data_type_kind::Structure>(&docs->kind);
  return structure ? &structure->fields : nullptr;
}

// The fields of a structure registered from a field list (no value type of its own).
const er::StructFields* dynamic_struct_fields(const er::Registry& registry,
                                              const PinConcrete& type) {
  if (registry.type_id_of_data_type(er::concrete(type.scalar))) return nullptr;
  const er::StructFields* fields = user_struct_fields(registry, type);
  return fields != nullptr && *fields != nullptr ? fields : nullptr;
}

std::string field_label(std::string_view name) {
  return name.empty() ? std::string("the message") : fmt::format("field `{}`", name);
}

// A count against what the field's definition allows.
Result<void> check_length(const er::ArrayBound& bound, std::string_view name, std::size_t count) {
  if (bound.kind == er::ArrayBound::Kind::Fixed && count != bound.size) {
    return fail(fmt::format("{} is a fixed array of {} elements, got {}", field_label(name),
                            bound.size, count));
  }
  if (bound.kind == er::ArrayBound::Kind::Bounded && count > bound.size) {
    return fail(fmt::format("{} holds at most {} elements, got {}", field_label(name), bound.size,
                            count));
  }
  return {};
}

// Writing by the data type where it says more than the value: fixed arrays without a count,
// bounds checked, structures from field lists in their definition order.
Result<void> write_typed(const er::Registry& registry, CdrWriter& out, const PinDataType& type,
                         const er::ArrayBound& bound, std::string_view name, DataRef value,
                         int depth) {
  if (depth > kMaxDepth) return fail("message nesting too deep");
  const auto* concrete = std::get_if<PinConcrete>(&type);
  if (concrete == nullptr) return write_value(out, value, depth);
  const er::StructFields* fields = dynamic_struct_fields(registry, *concrete);
  if (concrete->container == PinContainer::Array) {
    if (value.kind() != er::ReflectKind::List) {
      return fail(fmt::format("{} is not a list", field_label(name)));
    }
    const std::size_t count = value.list_len();
    if (auto checked = check_length(bound, name, count); !checked) return checked;
    if (count > 0xFFFFFFFFu) return fail("sequence too long for CDR");
    if (bound.kind != er::ArrayBound::Kind::Fixed) out.write(static_cast<std::uint32_t>(count));
    const PinDataType element = er::concrete(concrete->scalar);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto written = write_typed(registry, out, element, {}, name, value.list_at(i), depth + 1);
          !written) {
        return written;
      }
    }
    return {};
  }
  if (concrete->container != PinContainer::Single || fields == nullptr) {
    return write_value(out, value, depth);
  }
  if (value.kind() != er::ReflectKind::Struct) {
    return fail(fmt::format("{} is not a structure", field_label(name)));
  }
  for (const er::StructField& field : **fields) {
    DataRef member = value.field(field.name);
    if (member.is_null()) return fail(fmt::format("field `{}` not found", field.name));
    if (auto written = write_typed(registry, out, field.data_type, field.bound, field.name, member,
                                   depth + 1);
        !written) {
      return written;
    }
  }
  return {};
}

Result<Data> read_typed(const er::Registry& registry, CdrReader& in, const PinDataType& type,
                        int depth, const er::ArrayBound& bound = {}, std::string_view name = {});

// The element count of an array field: fixed, or read and checked against its bound.
Result<std::uint32_t> read_count(CdrReader& in, const er::ArrayBound& bound,
                                 std::string_view name) {
  if (bound.kind == er::ArrayBound::Kind::Fixed) return bound.size;
  Result<std::uint32_t> count = in.read_length();
  if (!count) return count;
  if (auto checked = check_length(bound, name, *count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return count;
}

// Structures registered from a field list have no value type of their own: their values
// are dynamic structures (and lists of them dynamic lists), read field by field.
std::optional<Result<Data>> read_user_struct(const er::Registry& registry, CdrReader& in,
                                             const PinDataType& type, int depth,
                                             const er::ArrayBound& bound, std::string_view name) {
  const auto* concrete = std::get_if<PinConcrete>(&type);
  if (concrete == nullptr || registry.type_id_of_data_type(type)) return std::nullopt;
  const er::StructFields* fields = user_struct_fields(registry, *concrete);
  if (fields == nullptr || *fields == nullptr) return std::nullopt;
  if (concrete->container == PinContainer::Single) {
    er::DynamicStruct out;
    out.fields.reserve((*fields)->size());
    for (const er::StructField& field : **fields) {
      Result<Data> value =
          read_typed(registry, in, field.data_type, depth + 1, field.bound, field.name);
      if (!value) return value;
      out.fields.emplace_back(field.name, std::move(*value));
    }
    return Data::make(std::move(out));
  }
  if (concrete->container != PinContainer::Array) return std::nullopt;
  Result<std::uint32_t> count = read_count(in, bound, name);
  if (!count) return std::unexpected(std::move(count.error()));
  er::DynamicList out;
  out.elements.reserve(*count);
  const PinDataType element = er::concrete(concrete->scalar);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Result<Data> value = read_typed(registry, in, element, depth + 1);
    if (!value) return value;
    out.elements.push_back(std::move(*value));
  }
  return Data::make(std::move(out));
}

Result<Data> read_typed(const er::Registry& registry, CdrReader& in, const PinDataType& type,
                        int depth, const er::ArrayBound& bound, std::string_view name) {
  if (depth > kMaxDepth) return fail("message nesting too deep");
  if (auto user = read_user_struct(registry, in, type, depth, bound, name)) {
    return std::move(*user);
  }
  std::optional<er::TypeId> id = registry.type_id_of_data_type(type);
  if (!id) return fail("unable to get type id");
  if (registry.reflection_registration(*id) == nullptr) return fail("unable to get registration");
  // The value type's table comes with a value of it: the data type's default.
  const auto* make = registry.get_impl<er::DefaultImpl>(type);
  if (make == nullptr) return fail("unable to get registration");
  Result<Data> sample = make->make_default(registry);
  if (!sample || !sample->table() || !(sample->type_id() == id)) {
    return fail("unable to get registration");
  }
  const auto* concrete = std::get_if<PinConcrete>(&type);
  if (concrete != nullptr && concrete->container == PinContainer::Array &&
      bound.kind != er::ArrayBound::Kind::Unbounded) {
    if (sample->table()->kind != er::ReflectKind::List) return fail("unable to get value");
    Result<std::uint32_t> count = read_count(in, bound, name);
    if (!count) return std::unexpected(std::move(count.error()));
    return read_table(in, sample->table(), depth, *count);
  }
  return read_table(in, sample->table(), depth);
}

Result<er::RegistryReadGuard> read_lock(const SharedRegistry& registry) {
  auto guard = registry.read();
  if (!guard) return fail(kRegistryLockPoisoned);
  return guard;
}

}  // namespace

Result<void> RosDataSerialize::serialize(CdrWriter& out) const {
  auto guard = read_lock(registry);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (data_type) return write_typed(guard->get(), out, *data_type, {}, {}, value, 0);
  return write_value(out, value, 0);
}

Result<void> RosFieldsSerialize::serialize(CdrWriter& out) const {
  auto guard = read_lock(registry);
  if (!guard) return std::unexpected(std::move(guard.error()));
  for (const auto& [name, value] : values) {
    if (auto written = write_value(out, value, 0); !written) return written;
  }
  return {};
}

Result<Data> RosDataSeed::deserialize(CdrReader& in) const {
  auto guard = read_lock(registry);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return read_typed(guard->get(), in, data_type, 0);
}

Result<std::vector<Data>> RosFieldsSeed::deserialize(CdrReader& in) const {
  std::vector<Data> out;
  if (!fields) return out;
  out.reserve(fields->size());
  for (const RosField& field : *fields) {
    Result<Data> value = RosDataSeed{registry, field.data_type}.deserialize(in);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace exec_graph_connector::ros2
