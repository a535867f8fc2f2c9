// Data and DataRef exports: making, sharing, releasing and reading engine values.
#include <cstdio>
#include <cstring>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "ffi.hpp"
#include "opaque_type.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;
using er::Data;
using er::DataRef;

namespace vastrel_engine {

void debug_opaque(const FFIOpaqueType& value, std::string& out, bool pretty) {
  if (value.debug == nullptr) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", value.ptr);
    if (pretty) {
      out += "FFIOpaqueType(\n    ";
      out += address;
      out += ",\n)";
    } else {
      out += "FFIOpaqueType(";
      out += address;
      out += ")";
    }
    return;
  }
  VSR_StringFreeFn free_fn = nullptr;
  char* text = value.debug(value.ptr, pretty, &free_fn);
  // A failed debug callback leaves the form empty; it never stops the caller.
  if (text == nullptr) return;
  out += text_in(text);
  if (free_fn != nullptr) free_fn(text);
}

}  // namespace vastrel_engine

namespace {

template <class T>
VSR_Data make(T value) {
  return ve::guarded([&] { return ve::data_out(Data::make<T>(std::move(value))); });
}

template <class T>
const T* as(VSR_DataRef data) {
  return ve::ref_in(data).downcast_ref<T>();
}

template <class C, class G>
C geometry_out(const G* value) {
  if (value == nullptr) return C{};
  static_assert(sizeof(C) == sizeof(G));
  C out;
  std::memcpy(&out, value, sizeof out);
  return out;
}

template <class G, class C>
G geometry_in(const C& value) {
  static_assert(sizeof(C) == sizeof(G));
  G out;
  std::memcpy(static_cast<void*>(&out), &value, sizeof out);
  return out;
}

// Structure views only: tuple structures, lists and options have no fields here.
bool has_fields(DataRef ref) { return ref && ref.kind() == er::ReflectKind::Struct; }

}  // namespace

extern "C" {

VSR_API VSR_Data VSR_Data_from_boolean(bool value) { return make<bool>(value); }
VSR_API VSR_Data VSR_Data_from_integer(int64_t value) { return make<std::int64_t>(value); }
VSR_API VSR_Data VSR_Data_from_float(double value) { return make<double>(value); }
VSR_API VSR_Data VSR_Data_from_string(const char* text) {
  return ve::guarded([&] { return ve::data_out(Data::make<std::string>(ve::text_in(text))); });
}
VSR_API VSR_Data VSR_Data_from_text(const char* text) {
  return ve::guarded(
      [&] { return ve::data_out(Data::make<er::Text>(er::Text{ve::text_in(text)})); });
}
VSR_API VSR_Data VSR_Data_from_vec2(VSR_Vec2 v) { return make(geometry_in<er::geom::Vec2>(v)); }
VSR_API VSR_Data VSR_Data_from_vec3(VSR_Vec3 v) { return make(geometry_in<er::geom::Vec3>(v)); }
VSR_API VSR_Data VSR_Data_from_vec4(VSR_Vec4 v) { return make(geometry_in<er::geom::Vec4>(v)); }
VSR_API VSR_Data VSR_Data_from_bivec2(VSR_Bivec2 v) {
  return make(geometry_in<er::geom::Bivec2>(v));
}
VSR_API VSR_Data VSR_Data_from_bivec3(VSR_Bivec3 v) {
  return make(geometry_in<er::geom::Bivec3>(v));
}
VSR_API VSR_Data VSR_Data_from_rotor2(VSR_Rotor2 v) {
  return make(geometry_in<er::geom::Rotor2>(v));
}
VSR_API VSR_Data VSR_Data_from_rotor3(VSR_Rotor3 v) {
  return make(geometry_in<er::geom::Rotor3>(v));
}

VSR_API VSR_Data VSR_Data_from_opaque_ptr(void* object, const VSR_OpaqueDataSeed* seed) {
  return ve::guarded([&]() -> VSR_Data {
    if (object == nullptr || seed == nullptr) return VSR_Data{};
    return ve::data_out(Data::make<ve::FFIOpaqueType>(
        ve::FFIOpaqueType(object, seed->dispose, seed->type_identity, seed->debug)));
  });
}

VSR_API VSR_Data VSR_Data_clone(const VSR_Data* data) {
  return ve::guarded([&]() -> VSR_Data {
    if (data == nullptr || data->type_table == nullptr) return VSR_Data{};
    // Borrow the caller's handle without taking its count over.
    Data borrowed = ve::data_in(*data);
    Data copy = borrowed.clone();
    (void)std::move(borrowed).into_raw();
    return ve::data_out(std::move(copy));
  });
}

VSR_API void VSR_Data_free(VSR_Data data) {
  ve::guarded([&] {
    if (data.type_table == nullptr) return;
    Data owned = ve::data_in(data);
  });
}

VSR_API VSR_DataRef VSR_Data_ref(const VSR_Data* data) {
  if (data == nullptr) return VSR_DataRef{};
  return VSR_DataRef{data->value, data->type_table};
}

VSR_API bool VSR_DataRef_is_boolean(VSR_DataRef d) { return as<bool>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_integer(VSR_DataRef d) { return as<std::int64_t>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_float(VSR_DataRef d) { return as<double>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_string(VSR_DataRef d) { return as<std::string>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_text(VSR_DataRef d) { return as<er::Text>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_vec2(VSR_DataRef d) { return as<er::geom::Vec2>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_vec3(VSR_DataRef d) { return as<er::geom::Vec3>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_vec4(VSR_DataRef d) { return as<er::geom::Vec4>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_bivec2(VSR_DataRef d) { return as<er::geom::Bivec2>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_bivec3(VSR_DataRef d) { return as<er::geom::Bivec3>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_rotor2(VSR_DataRef d) { return as<er::geom::Rotor2>(d) != nullptr; }
VSR_API bool VSR_DataRef_is_rotor3(VSR_DataRef d) { return as<er::geom::Rotor3>(d) != nullptr; }

VSR_API bool VSR_DataRef_get_boolean(VSR_DataRef d) {
  const bool* v = as<bool>(d);
  return v != nullptr && *v;
}
VSR_API int64_t VSR_DataRef_get_integer(VSR_DataRef d) {
  const std::int64_t* v = as<std::int64_t>(d);
  return v != nullptr ? *v : 0;
}
VSR_API double VSR_DataRef_get_float(VSR_DataRef d) {
  const double* v = as<double>(d);
  return v != nullptr ? *v : 0.0;
}
VSR_API VSR_Vec2 VSR_DataRef_get_vec2(VSR_DataRef d) {
  return geometry_out<VSR_Vec2>(as<er::geom::Vec2>(d));
}
VSR_API VSR_Vec3 VSR_DataRef_get_vec3(VSR_DataRef d) {
  return geometry_out<VSR_Vec3>(as<er::geom::Vec3>(d));
}
VSR_API VSR_Vec4 VSR_DataRef_get_vec4(VSR_DataRef d) {
  return geometry_out<VSR_Vec4>(as<er::geom::Vec4>(d));
}
VSR_API VSR_Bivec2 VSR_DataRef_get_bivec2(VSR_DataRef d) {
  return geometry_out<VSR_Bivec2>(as<er::geom::Bivec2>(d));
}
VSR_API VSR_Bivec3 VSR_DataRef_get_bivec3(VSR_DataRef d) {
  return geometry_out<VSR_Bivec3>(as<er::geom::Bivec3>(d));
}
VSR_API VSR_Rotor2 VSR_DataRef_get_rotor2(VSR_DataRef d) {
  return geometry_out<VSR_Rotor2>(as<er::geom::Rotor2>(d));
}
VSR_API VSR_Rotor3 VSR_DataRef_get_rotor3(VSR_DataRef d) {
  return geometry_out<VSR_Rotor3>(as<er::geom::Rotor3>(d));
}

VSR_API char* VSR_DataRef_get_string(VSR_DataRef d) {
  return ve::guarded([&]() -> char* {
    const std::string* v = as<std::string>(d);
    return v != nullptr ? ve::text_out(*v) : nullptr;
  });
}

VSR_API char* VSR_DataRef_get_text(VSR_DataRef d) {
  return ve::guarded([&]() -> char* {
    const er::Text* v = as<er::Text>(d);
    return v != nullptr ? ve::text_out(v->value) : nullptr;
  });
}

VSR_API char* VSR_DataRef_debug_fmt(VSR_DataRef d, bool pretty) {
  return ve::guarded([&]() -> char* {
    DataRef ref = ve::ref_in(d);
    if (!ref) return nullptr;
    return ve::text_out(ref.debug_text(pretty));
  });
}

VSR_API void* VSR_DataRef_get_opaque_ptr(VSR_DataRef d, const VSR_OpaqueDataSeed* seed) {
  return ve::guarded([&]() -> void* {
    DataRef ref = ve::ref_in(d);
    if (seed == nullptr || !ref) return nullptr;
    const auto* value = ref.downcast_ref<ve::FFIOpaqueType>();
    if (value == nullptr || value->type_identity != seed->type_identity) {
      ve::set_last_error(ve::Error("data type mismatch"));
      return nullptr;
    }
    return value->ptr;
  });
}

VSR_API VSR_DataRef VSR_DataRef_get_field(VSR_DataRef d, const char* name) {
  return ve::guarded([&]() -> VSR_DataRef {
    DataRef ref = ve::ref_in(d);
    if (name == nullptr || !has_fields(ref)) return VSR_DataRef{};
    std::string wanted = ve::text_in(name);
    for (std::size_t i = 0; i < ref.field_count(); ++i) {
      if (ref.field_name_at(i) == wanted) return ve::ref_out(ref.field_at(i));
    }
    return VSR_DataRef{};
  });
}

VSR_API VSR_DataRef VSR_DataRef_get_field_at(VSR_DataRef d, uint32_t position) {
  return ve::guarded([&]() -> VSR_DataRef {
    DataRef ref = ve::ref_in(d);
    if (!has_fields(ref) || position >= ref.field_count()) return VSR_DataRef{};
    return ve::ref_out(ref.field_at(position));
  });
}

VSR_API uint32_t VSR_DataRef_get_field_len(VSR_DataRef d) {
  return ve::guarded([&]() -> uint32_t {
    DataRef ref = ve::ref_in(d);
    if (!has_fields(ref)) return 0;
    return static_cast<uint32_t>(ref.field_count());
  });
}

}  // extern "C"
