// Engine values: owned `Data`, borrowed `DataRef`, the simulator's geometry forms and the
// C callbacks that every opaque data type of the simulator hands to the engine.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vastrel_engine.h"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/handle.hpp"

namespace vastrel_engine {

// Simulator-side geometry, all components 64-bit floats, in the simulator's order.
struct Vector3 {
  double x = 0, y = 0, z = 0;
  bool operator==(const Vector3&) const = default;
};
struct Bivector3 {
  double xy = 0, xz = 0, yz = 0;
  bool operator==(const Bivector3&) const = default;
};
struct Rotor3 {
  double s = 1, xy = 0, xz = 0, yz = 0;
  bool operator==(const Rotor3&) const = default;
};

// The engine's component orders.
VSR_Bivec3 to_engine_bivec3(const Bivector3& value);
Rotor3 from_engine_rotor3(const VSR_Rotor3& value);

// The seed of one opaque data type (VSR_Registry_get_data_seed); owned, move-only.
class OpaqueDataSeed {
 public:
  explicit OpaqueDataSeed(VSR_OpaqueDataSeed* seed) : seed_(seed) {}
  const VSR_OpaqueDataSeed* raw() const { return seed_.get(); }

 private:
  detail::UniqueHandle<VSR_OpaqueDataSeed, VSR_OpaqueDataSeed_free> seed_;
};

class DataRef;

// One reference to a shared engine value (both words zero: no value). Copies go through
// VSR_Data_clone, each copy is released on its own.
class Data {
 public:
  Data() = default;
  // Takes one reference over.
  explicit Data(VSR_Data adopted) : raw_(adopted) {}
  Data(const Data& other) : raw_(VSR_Data_clone(&other.raw_)) {}
  Data& operator=(const Data& other);
  Data(Data&& other) noexcept : raw_(std::exchange(other.raw_, VSR_Data{})) {}
  Data& operator=(Data&& other) noexcept;
  ~Data() { VSR_Data_free(raw_); }

  static Data from_boolean(bool value);
  static Data from_float(double value);
  static Data from_string(std::string_view text);
  static Data from_vec3(const Vector3& value);
  static Data from_bivec3(const Bivector3& value);
  // Moves the value into a heap box that the engine owns from then on; the seed must be
  // the seed of T's registered type (made with opaque_dispose<T>).
  template <class T>
  static Data from_opaque(T value, const OpaqueDataSeed& seed);

  bool has_value() const { return raw_.value != nullptr || raw_.type_table != nullptr; }
  DataRef ref() const;
  const VSR_Data& raw() const { return raw_; }
  // Gives the reference up to the caller (for exports that take a value over).
  VSR_Data release() { return std::exchange(raw_, VSR_Data{}); }
  std::string debug_text(bool pretty = false) const;

 private:
  static Data checked(VSR_Data made);
  VSR_Data raw_{};
};

// A borrowed view of an engine value; valid while the value it views lives.
class DataRef {
 public:
  DataRef() = default;
  explicit DataRef(VSR_DataRef raw) : raw_(raw) {}

  bool has_value() const { return raw_.value != nullptr || raw_.type_table != nullptr; }
  std::optional<bool> get_boolean() const;
  std::optional<double> get_float() const;
  std::optional<std::int64_t> get_integer() const;
  std::optional<std::string> get_string() const;
  std::optional<Vector3> get_vec3() const;
  std::optional<Rotor3> get_rotor3() const;
  // The simulator object inside an opaque value of the seed's type; null when there is no
  // value, it is not of that type (the engine leaves its error in the last-error slot) or
  // the seed does not belong to T.
  template <class T>
  T* get_opaque(const OpaqueDataSeed& seed) const;
  // VSR_DataRef_debug_fmt; "0x0" for no value.
  std::string debug_text(bool pretty = false) const;

  const VSR_DataRef& raw() const { return raw_; }

 private:
  VSR_DataRef raw_{};
};

// What an opaque data type of the simulator provides; specialise for each type.
//   static T default_value();
//   static std::expected<T, std::string> from_json(std::string_view json);
//   static std::string debug(const T& value, bool pretty);
template <class T>
struct OpaqueTraits;

template <class T>
concept OpaqueValue = requires(const T& value, std::string_view json) {
  { OpaqueTraits<T>::default_value() } -> std::convertible_to<T>;
  { OpaqueTraits<T>::from_json(json) } -> std::same_as<std::expected<T, std::string>>;
  { OpaqueTraits<T>::debug(value, true) } -> std::convertible_to<std::string>;
};

// The engine gives a box back with this when its last reference goes.
template <class T>
void opaque_dispose(void* object) noexcept {
  delete static_cast<T*>(object);
}

// A new box with T's default value.
template <OpaqueValue T>
void* opaque_default() noexcept {
  return guard_callback<void*>(nullptr, [] { return new T(OpaqueTraits<T>::default_value()); });
}

// A new box read from JSON text, or null with the reason in the last-error slot.
template <OpaqueValue T>
void* opaque_deserialize(const char* json) noexcept {
  return guard_callback<void*>(nullptr, [json]() -> void* {
    const std::string_view bytes = json ? std::string_view(json) : std::string_view();
    if (auto valid = check_utf8(bytes); !valid) {
      set_engine_error(valid.error());
      return nullptr;
    }
    auto value = OpaqueTraits<T>::from_json(bytes);
    if (!value) {
      set_engine_error(value.error());
      return nullptr;
    }
    return new T(*std::move(value));
  });
}

// The value's debug text, released by the engine through free_host_string.
template <OpaqueValue T>
char* opaque_debug(void* object, bool pretty, VSR_StringFreeFn* free_slot) noexcept {
  return guard_callback<char*>(nullptr, [&] {
    char* text = make_host_string(OpaqueTraits<T>::debug(*static_cast<const T*>(object), pretty));
    if (free_slot != nullptr) *free_slot = free_host_string;
    return text;
  });
}

template <class T>
Data Data::from_opaque(T value, const OpaqueDataSeed& seed) {
  if (seed.raw() == nullptr || seed.raw()->dispose != &opaque_dispose<T>) {
    fatal("opaque value made with the seed of another type");
  }
  T* box = new T(std::move(value));
  return checked(VSR_Data_from_opaque_ptr(box, seed.raw()));
}

template <class T>
T* DataRef::get_opaque(const OpaqueDataSeed& seed) const {
  if (seed.raw() == nullptr || seed.raw()->dispose != &opaque_dispose<T>) return nullptr;
  return static_cast<T*>(VSR_DataRef_get_opaque_ptr(raw_, seed.raw()));
}

}  // namespace vastrel_engine
