#pragma once
// Parameter and result records of the object, session and script operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/types.hpp"

namespace records {

// Set points of the flight controller's modes; every field is required.
struct AttitudeControl {
  float z = 0;    // altitude to hold, m
  float vxy = 0;  // yaw rate, rad/s
  float zx = 0;   // pitch, rad
  float yz = 0;   // roll, rad
};

struct VelocityControl {
  float z = 0;    // altitude to hold, m
  float vxy = 0;  // yaw rate, rad/s
  float vx = 0;   // forward, m/s
  float vy = 0;   // left, m/s
};

struct PositionControl {
  float z = 0;   // altitude to hold, m
  float x = 0;   // east, m
  float y = 0;   // north, m
  float xy = 0;  // yaw, rad
};

// Raw actuator values in the vehicle's actuator order; a bare sequence of numbers.
struct ActuatorControl {
  std::vector<float> values;
};
// More values than any vehicle has actuators are refused while reading.
inline constexpr std::size_t kMaxActuatorValues = 1024;

// session.run: none runs at speed 1.0 (the empty form, null / nil).
struct RunParams {
  std::optional<float> speed;
};

// session.exit: none exits with code 0.
struct ExitParams {
  std::optional<std::uint8_t> code;
};

struct EvalParams {
  std::string code;
  std::optional<Json> args;  // the script's global ARGS
};

// A camera frame as encoded once; every request answered with it shares the bytes. Written as
// {time_us, data} with data the frame's data URL ("data:<mime>;base64,...").
struct ImageFrame {
  std::uint64_t time_us = 0;
  std::string mime;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // "data:<mime>;base64,<bytes>", written into `out`.
  void append_data_url(std::string& out) const;
  std::size_t data_url_size() const;
};

struct BoundingBox {
  EnuVec3 min;
  EnuVec3 max;
};

struct BoundingSphere {
  EnuVec3 center;
  float radius = 0;
};

struct SessionTiming {
  std::uint64_t time_us = 0;
  float speed = 0;
  float fps = 0;
  // Objects and vehicles of this world that failed to load ("title: message"); written as
  // "errors" only when there are any.
  std::vector<std::string> errors;
};

template <>
struct RecordDecl<AttitudeControl> {
  static constexpr std::string_view name = "AttitudeControl";
  static constexpr auto fields() {
    return std::tuple(
        required_field("z", &AttitudeControl::z), required_field("vxy", &AttitudeControl::vxy),
        required_field("zx", &AttitudeControl::zx), required_field("yz", &AttitudeControl::yz));
  }
};

template <>
struct RecordDecl<VelocityControl> {
  static constexpr std::string_view name = "VelocityControl";
  static constexpr auto fields() {
    return std::tuple(
        required_field("z", &VelocityControl::z), required_field("vxy", &VelocityControl::vxy),
        required_field("vx", &VelocityControl::vx), required_field("vy", &VelocityControl::vy));
  }
};

template <>
struct RecordDecl<PositionControl> {
  static constexpr std::string_view name = "PositionControl";
  static constexpr auto fields() {
    return std::tuple(
        required_field("z", &PositionControl::z), required_field("x", &PositionControl::x),
        required_field("y", &PositionControl::y), required_field("xy", &PositionControl::xy));
  }
};

template <>
struct RecordDecl<EvalParams> {
  static constexpr std::string_view name = "EvalParams";
  static constexpr auto fields() {
    return std::tuple(required_field("code", &EvalParams::code),
                      optional_field("args", &EvalParams::args));
  }
};

template <>
struct ApiWrite<ImageFrame> {
  static Json json(const ImageFrame& v) {
    std::string url;
    v.append_data_url(url);
    Json out = Json::object();
    out["time_us"] = ApiWrite<std::uint64_t>::json(v.time_us);
    out["data"] = std::move(url);
    return out;
  }
  static ScriptValue script(const ImageFrame& v) {
    std::string url;
    v.append_data_url(url);
    ScriptValue out = ScriptValue::table();
    out.entries.push_back(
        {ScriptValue::from_string("time_us"), ApiWrite<std::uint64_t>::script(v.time_us)});
    out.entries.push_back({ScriptValue::from_string("data"), ScriptValue::from_string(url)});
    return out;
  }
};

template <>
struct RecordDecl<BoundingBox> {
  static constexpr std::string_view name = "BoundingBox";
  static constexpr auto fields() {
    return std::tuple(required_field("min", &BoundingBox::min),
                      required_field("max", &BoundingBox::max));
  }
};

template <>
struct RecordDecl<BoundingSphere> {
  static constexpr std::string_view name = "BoundingSphere";
  static constexpr auto fields() {
    return std::tuple(required_field("center", &BoundingSphere::center),
                      required_field("radius", &BoundingSphere::radius));
  }
};

template <>
struct RecordDecl<SessionTiming> {
  static constexpr std::string_view name = "SessionTiming";
  static constexpr auto fields() {
    return std::tuple(required_field("time_us", &SessionTiming::time_us),
                      required_field("speed", &SessionTiming::speed),
                      required_field("fps", &SessionTiming::fps));
  }
};

template <>
struct ApiWrite<SessionTiming> {
  static Json json(const SessionTiming& v) {
    Json out = Json::object();
    out["time_us"] = ApiWrite<std::uint64_t>::json(v.time_us);
    out["speed"] = ApiWrite<float>::json(v.speed);
    out["fps"] = ApiWrite<float>::json(v.fps);
    if (!v.errors.empty()) out["errors"] = ApiWrite<std::vector<std::string>>::json(v.errors);
    return out;
  }
  static ScriptValue script(const SessionTiming& v) {
    ScriptValue out = ScriptValue::table();
    out.entries.push_back({ScriptValue::from_string("time_us"), ApiWrite<std::uint64_t>::script(v.time_us)});
    out.entries.push_back({ScriptValue::from_string("speed"), ApiWrite<float>::script(v.speed)});
    out.entries.push_back({ScriptValue::from_string("fps"), ApiWrite<float>::script(v.fps)});
    if (!v.errors.empty()) {
      out.entries.push_back(
          {ScriptValue::from_string("errors"), ApiWrite<std::vector<std::string>>::script(v.errors)});
    }
    return out;
  }
};

// Script forms of the records without a table of keys.
template <>
struct ScriptRead<ActuatorControl> {
  static Result<ActuatorControl> read(const ScriptValue& v);
};
// nil is the empty form, a table holding the one field the other; anything else fails with
// "data did not match any variant of untagged enum RunParams" (ExitParams).
template <>
struct ScriptRead<RunParams> {
  static Result<RunParams> read(const ScriptValue& v);
};
template <>
struct ScriptRead<ExitParams> {
  static Result<ExitParams> read(const ScriptValue& v);
};

}  // namespace records

namespace exec_graph_toolbox {
template <>
struct JsonRead<records::ActuatorControl> {
  static Result<records::ActuatorControl> read(Json& value);
};
template <>
struct JsonRead<records::RunParams> {
  static Result<records::RunParams> read(Json& value);
};
template <>
struct JsonRead<records::ExitParams> {
  static Result<records::ExitParams> read(Json& value);
};
}  // namespace exec_graph_toolbox
