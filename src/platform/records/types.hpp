#pragma once
// The API's shared value records and its frame conventions.
//
// The world's axes have y up; the API's vectors are east-north-up: a world vector (x, y, z) is
// (east -z, north -x, up y), and an API vector (e, n, u) is the world vector (-n, u, -e). The
// mapping is a proper rotation, so it applies unchanged to angular velocities and to the
// vector part of quaternions. Orientation angles are {yz roll, zx pitch, xy yaw} composed as
// Rz(xy) * Ry(zx) * Rx(yz) in ENU axes.

#include <expected>
#include <optional>
#include <string>

#include "framework/math.hpp"
#include "platform/records/record.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/geo.hpp"

namespace records {

struct EnuVec3 {
  float x = 0;  // east
  float y = 0;  // north
  float z = 0;  // up
  friend bool operator==(const EnuVec3&, const EnuVec3&) = default;
};

struct EnuBivec3 {
  float yz = 0;  // about east (roll)
  float zx = 0;  // about north (pitch)
  float xy = 0;  // about up (yaw)
  friend bool operator==(const EnuBivec3&, const EnuBivec3&) = default;
};

// Latitude and longitude keep 64 bits: at 32 bits a degree steps by some 0.4 m.
struct GpsCoords {
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  float alt = 0;   // metres
  friend bool operator==(const GpsCoords&, const GpsCoords&) = default;
};

// An orientation in ENU axes; its text form is always the sequence [x, y, z, w].
struct Quaternion {
  float x = 0, y = 0, z = 0, w = 1;
  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

template <>
struct RecordDecl<EnuVec3> {
  static constexpr std::string_view name = "EnuVec3";
  static constexpr auto fields() {
    return std::tuple(defaulted_field("x", &EnuVec3::x), defaulted_field("y", &EnuVec3::y),
                      defaulted_field("z", &EnuVec3::z));
  }
};

template <>
struct RecordDecl<EnuBivec3> {
  static constexpr std::string_view name = "EnuBivec3";
  static constexpr auto fields() {
    return std::tuple(defaulted_field("yz", &EnuBivec3::yz), defaulted_field("zx", &EnuBivec3::zx),
                      defaulted_field("xy", &EnuBivec3::xy));
  }
};

template <>
struct RecordDecl<GpsCoords> {
  static constexpr std::string_view name = "GpsCoords";
  static constexpr auto fields() {
    return std::tuple(required_field("lat", &GpsCoords::lat),
                      required_field("lon", &GpsCoords::lon),
                      defaulted_field("alt", &GpsCoords::alt));
  }
};

template <>
struct ScriptRead<Quaternion> {
  static Result<Quaternion> read(const ScriptValue& v);
};
template <>
struct ApiWrite<Quaternion> {
  static Json json(const Quaternion& q);
  static ScriptValue script(const Quaternion& q);
};

// An object's group as its text ("terrain", "obstacle", "vehicle", "goal"); other texts are
// an unknown variant naming the four.
template <>
struct ScriptRead<vastrel_sim::SpawnedObject> {
  static Result<vastrel_sim::SpawnedObject> read(const ScriptValue& v);
};
template <>
struct ApiWrite<vastrel_sim::SpawnedObject> {
  static Json json(vastrel_sim::SpawnedObject g) {
    return Json(std::string(vastrel_sim::spawned_object_name(g)));
  }
  static ScriptValue script(vastrel_sim::SpawnedObject g) {
    return ScriptValue::from_string(std::string(vastrel_sim::spawned_object_name(g)));
  }
};

// ---- Frames -------------------------------------------------------------------------------

EnuVec3 enu_from_world(framework::Vec3 v);
framework::Vec3 world_from_enu(EnuVec3 v);
// Angular velocities map like vectors: (wx, wy, wz) -> {yz -wz, zx -wx, xy wy}.
EnuBivec3 enu_angular_from_world(framework::Vec3 w);
Quaternion quat_from_world(framework::Quat q);
framework::Quat world_from_quat(Quaternion q);
// Tait-Bryan decomposition of a world rotation (yaw and roll in [-pi, pi], pitch in
// [-pi/2, pi/2]), and the rotation composed from the three angles.
EnuBivec3 angles_from_world(framework::Quat q);
framework::Quat world_from_angles(EnuBivec3 angles);

// Why a geodetic position is not one (latitude beyond +-90, longitude beyond +-180, an altitude
// that is not finite), naming the field; nothing when it is.
std::optional<std::string> gps_error(const GpsCoords& gps);
// Geodetic position of an ENU point about the map centre, computed in 64 bits; the altitude is
// the centre's plus up. Without a centre: "map center not set".
std::expected<GpsCoords, std::string> gps_from_enu(const utils::MapCenter* center,
                                                   EnuVec3 enu);
// ENU point of a geodetic position; up is the altitude minus the centre's.
std::expected<EnuVec3, std::string> enu_from_gps(const utils::MapCenter* center,
                                                 GpsCoords gps);

}  // namespace records

namespace exec_graph_toolbox {
template <>
struct JsonRead<vastrel_sim::SpawnedObject> {
  static Result<vastrel_sim::SpawnedObject> read(Json& value);
};
// Exactly four numbers x, y, z, w.
template <>
struct JsonRead<records::Quaternion> {
  static Result<records::Quaternion> read(Json& value);
};
}  // namespace exec_graph_toolbox
