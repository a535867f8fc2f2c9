#include "vastrel_engine/engine/data.hpp"

namespace vastrel_engine {

VSR_Bivec3 to_engine_bivec3(const Bivector3& value) {
  return VSR_Bivec3{.yz = value.yz, .zx = -value.xz, .xy = value.xy};
}

Rotor3 from_engine_rotor3(const VSR_Rotor3& value) {
  return Rotor3{.s = value.s, .xy = value.xy, .xz = -value.zx, .yz = value.yz};
}

Data& Data::operator=(const Data& other) {
  if (this != &other) {
    VSR_Data copy = VSR_Data_clone(&other.raw_);
    VSR_Data_free(raw_);
    raw_ = copy;
  }
  return *this;
}

Data& Data::operator=(Data&& other) noexcept {
  if (this != &other) {
    VSR_Data_free(raw_);
    raw_ = std::exchange(other.raw_, VSR_Data{});
  }
  return *this;
}

Data Data::checked(VSR_Data made) {
  Data data(made);
  if (!data.has_value()) fatal("the engine made no value");
  return data;
}

Data Data::from_boolean(bool value) { return checked(VSR_Data_from_boolean(value)); }
Data Data::from_float(double value) { return checked(VSR_Data_from_float(value)); }
Data Data::from_string(std::string_view text) {
  return checked(VSR_Data_from_string(engine_text(text).c_str()));
}
Data Data::from_vec3(const Vector3& value) {
  return checked(VSR_Data_from_vec3(VSR_Vec3{value.x, value.y, value.z}));
}
Data Data::from_bivec3(const Bivector3& value) {
  return checked(VSR_Data_from_bivec3(to_engine_bivec3(value)));
}

DataRef Data::ref() const { return DataRef(VSR_Data_ref(&raw_)); }

std::string Data::debug_text(bool pretty) const { return ref().debug_text(pretty); }

std::optional<bool> DataRef::get_boolean() const {
  if (!VSR_DataRef_is_boolean(raw_)) return std::nullopt;
  return VSR_DataRef_get_boolean(raw_);
}

std::optional<double> DataRef::get_float() const {
  if (!VSR_DataRef_is_float(raw_)) return std::nullopt;
  return VSR_DataRef_get_float(raw_);
}

std::optional<std::int64_t> DataRef::get_integer() const {
  if (!VSR_DataRef_is_integer(raw_)) return std::nullopt;
  return VSR_DataRef_get_integer(raw_);
}

std::optional<std::string> DataRef::get_string() const {
  if (!VSR_DataRef_is_string(raw_)) return std::nullopt;
  auto text = take_engine_string(VSR_DataRef_get_string(raw_));
  if (!text) fatal("string value without text");
  return text;
}

std::optional<Vector3> DataRef::get_vec3() const {
  if (!VSR_DataRef_is_vec3(raw_)) return std::nullopt;
  const VSR_Vec3 value = VSR_DataRef_get_vec3(raw_);
  return Vector3{value.x, value.y, value.z};
}

std::optional<Rotor3> DataRef::get_rotor3() const {
  if (!VSR_DataRef_is_rotor3(raw_)) return std::nullopt;
  return from_engine_rotor3(VSR_DataRef_get_rotor3(raw_));
}

std::string DataRef::debug_text(bool pretty) const {
  return take_engine_string(VSR_DataRef_debug_fmt(raw_, pretty)).value_or("0x0");
}

}  // namespace vastrel_engine
