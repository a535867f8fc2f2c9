#pragma once
// The simulator's own data types inside the engine: their value records, the JSON and debug
// forms the engine asks for through its opaque-type callbacks, and their registration.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/entity.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::types {

// One entity in its 64-bit form: index in bits 0-31, generation in bits 32-62, bit 63 a kind
// flag that is 0 for entities.
struct SimEntity {
  static constexpr std::uint64_t kPlaceholderBits = 0x1'FFFF'FFFFull;
  std::uint64_t bits = kPlaceholderBits;

  static SimEntity from_entity(framework::Entity e);
  framework::Entity entity() const;
  bool operator==(const SimEntity&) const = default;
};
// Valid identifiers only: a zero generation or a set kind flag is refused.
std::expected<SimEntity, std::string> sim_entity_from_bits(std::uint64_t bits);

struct SimStatus {
  std::uint32_t agents = 0;
  // 0 paused or stepping, the factor while running, -1 for an unlimited factor.
  float speed = 0.0f;
  bool operator==(const SimStatus&) const = default;
};

// The agent execution graph a vehicle is to run; none when no graph is named.
struct SimGraphHandle {
  std::optional<std::string> graph;
  bool operator==(const SimGraphHandle&) const = default;
};

using Vec3f = std::array<float, 3>;

// ENU vectors of one vehicle (see the sensor sender).
struct SimSensors {
  float cont = 0.0f;
  Vec3f pos{}, att{}, lvel{}, avel{}, acc{};
  bool operator==(const SimSensors&) const = default;
};

enum class CameraImageFormat : std::uint8_t { Png = 0, Jpeg = 1, Webp = 2, Tiff = 3, Bmp = 4 };
// "png", "jpeg", "webp", "tiff", "bmp".
std::string_view image_format_name(CameraImageFormat f);

struct CameraImage {
  std::string data;  // a whole encoded image file
  CameraImageFormat format = CameraImageFormat::Tiff;
  bool operator==(const CameraImage&) const = default;
};

// JSON texts (compact) and their readers, exactly as the engine's callbacks use them.
std::string to_json(const SimEntity& v);
std::string to_json(const SimStatus& v);
std::string to_json(const SimGraphHandle& v);
std::string to_json(const SimSensors& v);
std::string to_json(const CameraImage& v);
template <class T>
std::expected<T, std::string> from_json(std::string_view text);
template <>
std::expected<SimEntity, std::string> from_json<SimEntity>(std::string_view text);
template <>
std::expected<SimStatus, std::string> from_json<SimStatus>(std::string_view text);
template <>
std::expected<SimGraphHandle, std::string> from_json<SimGraphHandle>(std::string_view text);
template <>
std::expected<SimSensors, std::string> from_json<SimSensors>(std::string_view text);
template <>
std::expected<CameraImage, std::string> from_json<CameraImage>(std::string_view text);

// Debug texts: one line, or with `pretty` one field per line indented by four spaces.
std::string debug(const SimEntity& v, bool pretty);
std::string debug(const SimStatus& v, bool pretty);
std::string debug(const SimGraphHandle& v, bool pretty);
std::string debug(const SimSensors& v, bool pretty);
std::string debug(const CameraImage& v, bool pretty);

// Registration into a registry; the result is the new type identifier.
using vastrel_engine::EngineResult;
using vastrel_engine::FfiDataType;
EngineResult<FfiDataType> register_entity_type(const vastrel_engine::Registry& registry);
EngineResult<FfiDataType> register_agent_type(const vastrel_engine::Registry& registry);
EngineResult<FfiDataType> register_image_type(const vastrel_engine::Registry& registry);
EngineResult<FfiDataType> register_sim_status_type(const vastrel_engine::Registry& registry);
EngineResult<FfiDataType> register_sim_sensors_type(const vastrel_engine::Registry& registry);

}  // namespace vastrel::types

namespace vastrel_engine {
#define VSR_SIM_OPAQUE_TRAITS(T)                                                         \
  template <>                                                                            \
  struct OpaqueTraits<vastrel::types::T> {                                               \
    static vastrel::types::T default_value() { return {}; }                              \
    static std::expected<vastrel::types::T, std::string> from_json(std::string_view s) { \
      return vastrel::types::from_json<vastrel::types::T>(s);                            \
    }                                                                                    \
    static std::string debug(const vastrel::types::T& v, bool pretty) {                  \
      return vastrel::types::debug(v, pretty);                                           \
    }                                                                                    \
  };
VSR_SIM_OPAQUE_TRAITS(SimEntity)
VSR_SIM_OPAQUE_TRAITS(SimStatus)
VSR_SIM_OPAQUE_TRAITS(SimGraphHandle)
VSR_SIM_OPAQUE_TRAITS(SimSensors)
VSR_SIM_OPAQUE_TRAITS(CameraImage)
#undef VSR_SIM_OPAQUE_TRAITS
}  // namespace vastrel_engine
