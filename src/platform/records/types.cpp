#include "platform/records/types.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace records {

Result<Quaternion> ScriptRead<Quaternion>::read(const ScriptValue& v) {
  if (v.kind != ScriptValue::Kind::Table) return fail(script_not_table(v));
  const auto items = v.sequence_items();
  float q[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= items.size()) return fail(tb::json_invalid_length(i, "an array of length 4"));
    auto c = read_script_element<float>(*items[i]);
    if (!c) return fail(std::move(c.error()));
    q[i] = *c;
  }
  if (items.size() > 4)
    return fail(tb::json_invalid_length(items.size(), "fewer elements in array"));
  return Quaternion{q[0], q[1], q[2], q[3]};
}

Json ApiWrite<Quaternion>::json(const Quaternion& q) {
  return Json::array({f32_json(q.x), f32_json(q.y), f32_json(q.z), f32_json(q.w)});
}

ScriptValue ApiWrite<Quaternion>::script(const Quaternion& q) {
  return ScriptValue::list({ScriptValue::from_number(q.x), ScriptValue::from_number(q.y),
                            ScriptValue::from_number(q.z), ScriptValue::from_number(q.w)});
}

Result<vastrel_sim::SpawnedObject> ScriptRead<vastrel_sim::SpawnedObject>::read(
    const ScriptValue& v) {
  auto text = ScriptRead<std::string>::read(v);
  if (!text) return fail(std::move(text.error()));
  auto group = vastrel_sim::spawned_object_from_name(*text);
  if (!group) return fail(Error(std::move(group.error())));
  return *group;
}

EnuVec3 enu_from_world(framework::Vec3 v) { return {-v.z, -v.x, v.y}; }

framework::Vec3 world_from_enu(EnuVec3 v) { return {-v.y, v.z, -v.x}; }

EnuBivec3 enu_angular_from_world(framework::Vec3 w) { return {-w.z, -w.x, w.y}; }

Quaternion quat_from_world(framework::Quat q) { return {-q.z, -q.x, q.y, q.w}; }

framework::Quat world_from_quat(Quaternion q) { return {-q.y, q.z, -q.x, q.w}; }

EnuBivec3 angles_from_world(framework::Quat world) {
  const Quaternion q = quat_from_world(world);
  const float roll =
      std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
  const float pitch = std::asin(std::clamp(2.0f * (q.w * q.y - q.z * q.x), -1.0f, 1.0f));
  const float yaw =
      std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
  return {roll, pitch, yaw};
}

framework::Quat world_from_angles(EnuBivec3 a) {
  const float cy = std::cos(a.xy / 2), sy = std::sin(a.xy / 2);
  const float cp = std::cos(a.zx / 2), sp = std::sin(a.zx / 2);
  const float cr = std::cos(a.yz / 2), sr = std::sin(a.yz / 2);
  const Quaternion q{sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                     cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy};
  return world_from_quat(q);
}

std::optional<std::string> gps_error(const GpsCoords& gps) {
  // Beyond these the geodesy answers NaN, which would leave as nulls.
  if (!(gps.lat >= -90 && gps.lat <= 90)) {
    return "invalid value for field `lat`: expected a latitude from -90 to 90 degrees";
  }
  if (!(gps.lon >= -180 && gps.lon <= 180)) {
    return "invalid value for field `lon`: expected a longitude from -180 to 180 degrees";
  }
  if (!std::isfinite(gps.alt)) return "invalid value for field `alt`: expected a finite altitude";
  return std::nullopt;
}

std::expected<GpsCoords, std::string> gps_from_enu(const utils::MapCenter* center,
                                                   EnuVec3 enu) {
  if (!center) return std::unexpected(std::string("map center not set"));
  const auto g = center->enu_to_gps(enu.x, enu.y, enu.z);
  return GpsCoords{g.lat, g.lon, narrow_f32(center->alt + enu.z)};
}

std::expected<EnuVec3, std::string> enu_from_gps(const utils::MapCenter* center,
                                                 GpsCoords gps) {
  if (!center) return std::unexpected(std::string("map center not set"));
  if (auto error = gps_error(gps)) return std::unexpected(std::move(*error));
  const auto e = center->gps_to_enu(gps.lat, gps.lon, gps.alt);
  return EnuVec3{narrow_f32(e.east), narrow_f32(e.north), narrow_f32(gps.alt - center->alt)};
}

}  // namespace records

namespace exec_graph_toolbox {

Result<vastrel_sim::SpawnedObject> JsonRead<vastrel_sim::SpawnedObject>::read(Json& value) {
  auto text = JsonRead<std::string>::read(value);
  if (!text) return fail(std::move(text.error()));
  auto group = vastrel_sim::spawned_object_from_name(*text);
  if (!group) return fail(std::move(group.error()));
  return *group;
}

Result<records::Quaternion> JsonRead<records::Quaternion>::read(Json& value) {
  auto q = JsonRead<std::array<float, 4>>::read(value);
  if (!q) return fail(std::move(q.error()));
  return records::Quaternion{(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
}

}  // namespace exec_graph_toolbox
