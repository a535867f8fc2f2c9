// Opaque and struct data types described by a host and registered in a registry, and the
// seeds through which values of opaque types are made and read.
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "ffi.hpp"
#include "opaque_type.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;

struct VSR_OpaqueDataType {
  std::string name;
  std::string description = "User-defined opaque data type.";
  std::optional<tb::PinDataType> wanted;
  VSR_OpaqueDefaultFn default_fn = nullptr;
  VSR_OpaqueSerializeFn serialize_fn = nullptr;
  VSR_OpaqueDeserializeFn deserialize_fn = nullptr;
  VSR_OpaqueDebugFn debug_fn = nullptr;
  VSR_OpaqueDisposeFn dispose_fn = nullptr;
};

struct VSR_StructDataType {
  std::string name;
  std::string description = "User-defined struct.";
  std::vector<er::StructField> fields;
  std::optional<tb::PinDataType> wanted;
};

namespace vastrel_engine {
namespace {

// Kept with an opaque data type: what its values are made with.
struct OpaqueTypeRecord {
  VSR_OpaqueDisposeFn dispose = nullptr;
  std::uint64_t type_identity = 0;
  VSR_OpaqueDebugFn debug = nullptr;
};

FFIOpaqueType wrap(void* object, const OpaqueTypeRecord& record) {
  return FFIOpaqueType(object, record.dispose, record.type_identity, record.debug);
}

// Copies a host string and releases it through the callback the host stored, if any.
std::optional<std::string> take_host_string(char* text, VSR_StringFreeFn free_fn) {
  std::string copy = text_in(text);
  if (free_fn == nullptr) return std::nullopt;
  free_fn(text);
  return copy;
}

void store_opaque_records(er::Registry& registry, const tb::PinDataType& type,
                          const VSR_OpaqueDataType& d, const OpaqueTypeRecord& record) {
  registry.insert_impl<OpaqueTypeRecord>(type, record);
  if (d.default_fn != nullptr) {
    VSR_OpaqueDefaultFn make = d.default_fn;
    registry.insert_impl<er::DefaultImpl>(
        type, er::DefaultImpl{[make, record](const er::Registry&) -> Result<er::Data> {
          void* object = make();
          if (object == nullptr) return tb::fail("default function returned null");
          return er::Data::make<FFIOpaqueType>(wrap(object, record));
        }});
  }
  if (d.serialize_fn != nullptr) {
    VSR_OpaqueSerializeFn serialize = d.serialize_fn;
    registry.insert_impl<er::SerializeImpl>(
        type, er::SerializeImpl{
                  [serialize, record](er::DataRef value, const er::Registry&) -> Result<er::Json> {
                    const auto* opaque = value.downcast_ref<FFIOpaqueType>();
                    if (opaque == nullptr || opaque->type_identity != record.type_identity) {
                      return tb::fail("data type mismatch");
                    }
                    VSR_StringFreeFn free_fn = nullptr;
                    char* text = serialize(opaque->ptr, &free_fn);
                    if (text == nullptr)
                      return tb::fail("serialization failed: " + take_last_error_message());
                    std::optional<std::string> copy = take_host_string(text, free_fn);
                    if (!copy) return tb::fail("dispose function is not set");
                    auto json = tb::parse_json(*copy);
                    if (!json) return tb::fail("invalid JSON: " + json.error().message);
                    return std::move(*json);
                  }});
  }
  if (d.deserialize_fn != nullptr) {
    VSR_OpaqueDeserializeFn deserialize = d.deserialize_fn;
    registry.insert_impl<er::DeserializeImpl>(
        type, er::DeserializeImpl{
                  [deserialize, record](er::Json json, const er::Registry&) -> Result<er::Data> {
                    std::string text = tb::write_json(json);
                    void* object = deserialize(text.c_str());
                    if (object == nullptr) {
                      return tb::fail("deserialization failed: " + take_last_error_message());
                    }
                    return er::Data::make<FFIOpaqueType>(wrap(object, record));
                  }});
  }
}

}  // namespace
}  // namespace vastrel_engine

namespace {

using ScalarIdx = tb::ScalarDataTypeIdx;

// Differs between registrations in one process: two addresses of this registration and
// the new index, hashed.
std::uint64_t make_type_identity(const void* description, ScalarIdx index) {
  int local = 0;
  er::GraphHasher hasher;
  hasher.write_u64(reinterpret_cast<std::uintptr_t>(description));
  hasher.write_u64(reinterpret_cast<std::uintptr_t>(&local));
  hasher.write_u64(index);
  static std::atomic<std::uint64_t> registrations{0};
  hasher.write_u64(registrations.fetch_add(1));
  return hasher.finish();
}

}  // namespace

extern "C" {

VSR_API VSR_OpaqueDataType* VSR_OpaqueDataType_new(const char* name) {
  return ve::guarded([&] {
    auto* d = new VSR_OpaqueDataType;
    d->name = ve::text_in(name);
    return d;
  });
}

VSR_API void VSR_OpaqueDataType_set_description(VSR_OpaqueDataType* type, const char* text) {
  ve::guarded([&] {
    if (type != nullptr) type->description = ve::text_in(text);
  });
}

VSR_API void VSR_OpaqueDataType_set_type_id(VSR_OpaqueDataType* type, VSR_FfiDataType id) {
  if (type != nullptr) type->wanted = ve::decode_data_type(id);
}

VSR_API void VSR_OpaqueDataType_set_default(VSR_OpaqueDataType* type, VSR_OpaqueDefaultFn fn) {
  if (type != nullptr) type->default_fn = fn;
}
VSR_API void VSR_OpaqueDataType_set_serialize(VSR_OpaqueDataType* type, VSR_OpaqueSerializeFn fn) {
  if (type != nullptr) type->serialize_fn = fn;
}
VSR_API void VSR_OpaqueDataType_set_deserialize(VSR_OpaqueDataType* type,
                                                VSR_OpaqueDeserializeFn fn) {
  if (type != nullptr) type->deserialize_fn = fn;
}
VSR_API void VSR_OpaqueDataType_set_debug(VSR_OpaqueDataType* type, VSR_OpaqueDebugFn fn) {
  if (type != nullptr) type->debug_fn = fn;
}
VSR_API void VSR_OpaqueDataType_set_dispose(VSR_OpaqueDataType* type, VSR_OpaqueDisposeFn fn) {
  if (type != nullptr) type->dispose_fn = fn;
}

VSR_API void VSR_OpaqueDataType_free(VSR_OpaqueDataType* type) {
  ve::guarded([&] { delete type; });
}

VSR_API void VSR_OpaqueDataSeed_free(VSR_OpaqueDataSeed* seed) {
  ve::guarded([&] { delete seed; });
}

VSR_API VSR_FfiDataType VSR_Registry_register_opaque_type(VSR_Registry* const* registry,
                                                          VSR_OpaqueDataType* description) {
  return ve::guarded([&]() -> VSR_FfiDataType {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr || description == nullptr) {
      ve::set_null_pointer_error();
      return 0;
    }
    std::unique_ptr<VSR_OpaqueDataType> d(description);
    auto guard = ve::write_registry(*shared);
    if (!guard) return 0;
    auto id = (*guard)->declare_data_type(d->wanted, d->name, d->description,
                                          er::DataTypeCategory::Custom);
    if (!id) {
      ve::set_last_error(std::move(id.error()));
      return 0;
    }
    if (d->dispose_fn == nullptr) {
      // The name stays registered; only the records are missing.
      ve::set_last_error(ve::Error("dispose function is not set"));
      return 0;
    }
    tb::PinDataType type = er::concrete(*id);
    ve::OpaqueTypeRecord record{d->dispose_fn, make_type_identity(d.get(), *id), d->debug_fn};
    ve::store_opaque_records(**guard, type, *d, record);
    return ve::encode_data_type(type);
  });
}

VSR_API VSR_OpaqueDataSeed* VSR_Registry_get_data_seed(VSR_Registry* const* registry,
                                                       VSR_FfiDataType type) {
  return ve::guarded([&]() -> VSR_OpaqueDataSeed* {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    std::optional<tb::PinDataType> decoded = ve::decode_data_type(type);
    if (shared == nullptr || !decoded) return nullptr;
    auto guard = ve::read_registry(*shared);
    const auto* record = guard->get_impl<ve::OpaqueTypeRecord>(*decoded);
    if (record == nullptr) return nullptr;
    return new VSR_OpaqueDataSeed{record->dispose, record->type_identity, record->debug};
  });
}

VSR_API VSR_StructDataType* VSR_StructDataType_new(const char* name) {
  return ve::guarded([&] {
    auto* d = new VSR_StructDataType;
    d->name = ve::text_in(name);
    return d;
  });
}

VSR_API void VSR_StructDataType_set_description(VSR_StructDataType* type, const char* text) {
  ve::guarded([&] {
    if (type != nullptr) type->description = ve::text_in(text);
  });
}

VSR_API void VSR_StructDataType_set_type_id(VSR_StructDataType* type, VSR_FfiDataType id) {
  if (type != nullptr) type->wanted = ve::decode_data_type(id);
}

VSR_API void VSR_StructDataType_add_field(VSR_StructDataType* type, const char* name,
                                          VSR_FfiDataType field_type) {
  ve::guarded([&] {
    if (type == nullptr) return;
    std::optional<tb::PinDataType> decoded = ve::decode_data_type(field_type);
    if (!decoded) return;
    type->fields.emplace_back(ve::text_in(name), *decoded);
  });
}

VSR_API void VSR_StructDataType_free(VSR_StructDataType* type) {
  ve::guarded([&] { delete type; });
}

VSR_API uint32_t VSR_Registry_register_struct_type(VSR_Registry* const* registry,
                                                   VSR_StructDataType* description) {
  return ve::guarded([&]() -> uint32_t {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr || description == nullptr) {
      ve::set_null_pointer_error();
      return 0;
    }
    std::unique_ptr<VSR_StructDataType> d(description);
    auto guard = ve::write_registry(*shared);
    if (!guard) return 0;
    auto id = (*guard)->register_struct_type(d->wanted, d->name, d->description, std::move(d->fields),
                                          er::DataTypeCategory::Custom);
    if (!id) {
      ve::set_last_error(std::move(id.error()));
      return 0;
    }
    return *id;
  });
}

}  // extern "C"
