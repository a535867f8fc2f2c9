#pragma once
// Definition records: what the map namespace's spawns place (vehicles, URDF robots, static
// objects, goals, cameras, road segments) and what vehicle scripts hand the vehicle builder
// (wheels, propellers, colliders, limits). Absent optional fields stay none here; the
// operations apply the defaults named below.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/records/types.hpp"

namespace records {

// Asset paths in records (meshes, URDF files, mesh folders) must stay inside this folder once
// canonicalised.
inline constexpr std::string_view kAssetFolder = "assets";

struct RobotDefinition {
  std::uint32_t robot_id = 0;
  std::optional<EnuVec3> position;    // none: the map origin
  std::optional<EnuBivec3> rotation;  // none: unrotated
};

struct UrdfRobotDefinition {
  std::uint32_t robot_id = 0;
  std::optional<EnuVec3> position;
  std::optional<EnuBivec3> rotation;
  std::string urdf_path;
  std::string mesh_dir;
};

struct ObjectDefinition {
  std::string mesh;
  std::optional<EnuVec3> position;
  std::optional<EnuBivec3> rotation;
  std::optional<float> scale;
  // The scale spawn uses: 1 when absent or not greater than 0 (NaN included).
  float effective_scale() const { return scale && *scale > 0 ? *scale : 1.0f; }
};

struct GoalDefinition {
  std::optional<EnuVec3> position;
  std::optional<EnuBivec3> rotation;  // only xy is applied
  std::optional<float> radius;        // none: 1.0
  std::optional<float> height;        // none: 2.0
  std::optional<bool> active;         // none: true
};

struct CameraSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
// Largest side of a camera image; larger sizes are refused while reading.
inline constexpr std::uint32_t kMaxCameraSide = 4096;

enum class ImageFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Avif,
  Qoi,
  Pcx,
};
// The format a MIME type selects (exact, case-sensitive); "invalid image format: <text>"
// otherwise.
std::expected<ImageFormat, std::string> image_format_from_mime(std::string_view mime);

struct CameraDefinition {
  std::optional<EnuVec3> position = std::nullopt;
  std::optional<EnuBivec3> rotation = std::nullopt;
  std::optional<CameraSize> size = std::nullopt;     // none: 768 x 576
  std::optional<float> fov = std::nullopt;           // none: pi/4
  std::optional<ImageFormat> format = std::nullopt;  // none: TIFF
  std::optional<ObjectId> parent = std::nullopt;     // attached to this object
  std::optional<bool> depth_camera = std::nullopt;   // none: false
};

struct RoadPosition {
  float x = 0;
  float y = 0;
};

struct RoadDefinition {
  RoadPosition src;
  RoadPosition dst;
  std::optional<bool> highway;  // none: false
};

// ---- Vehicle builder records (script values only) -------------------------------------

struct WheelDefinition {
  EnuVec3 chassis_connection_cs;
  EnuVec3 direction_cs;
  EnuVec3 axle_cs;
  float suspension_rest_length = 0;
  float radius = 0;
  std::optional<float> suspension_stiffness;     // none: 5.88
  std::optional<float> suspension_compression;   // none: 0.83
  std::optional<float> suspension_damping;       // none: 0.88
  std::optional<float> max_suspension_travel;    // none: 5.0
  std::optional<float> side_friction_stiffness;  // none: 1.0
  std::optional<float> friction_slip;            // none: 10.5
  std::optional<float> max_suspension_force;     // none: 6000.0
};

enum class PropellerDirection : std::uint8_t { Clockwise = 0, CounterClockwise = 1 };
// -1 for clockwise, +1 for counter-clockwise.
inline float spin_sign(PropellerDirection d) {
  return d == PropellerDirection::Clockwise ? -1.0f : 1.0f;
}

struct PropellerDefinition {
  EnuVec3 chassis_connection_cs;
  PropellerDirection direction_cs = PropellerDirection::Clockwise;
  EnuVec3 axle_cs;
  float thrust_constant = 0;
  float torque_constant = 0;
  float max_velocity = 0;
  float max_torque = 0;
};

struct RobotLimits {
  std::optional<float> max_force;
  std::optional<float> max_linvel;
  std::optional<float> max_angvel;
};

enum class ShapeAxis : std::uint8_t { X = 0, Y = 1, Z = 2 };

struct ShapeBall {
  float radius = 0;
};
struct ShapeCylinder {
  float half_height = 0;
  float radius = 0;
  std::optional<float> border_radius;
};
struct ShapeCone {
  float half_height = 0;
  float radius = 0;
  std::optional<float> border_radius;
};
struct ShapeCuboid {
  float hx = 0, hy = 0, hz = 0;
  std::optional<float> border_radius;
};
struct ShapeCapsule {
  float half_height = 0;
  float radius = 0;
  ShapeAxis direction = ShapeAxis::Y;
};

// Tagged by the key "type": "ball", "cylinder", "cone", "cuboid", "capsule".
struct ShapeDefinition {
  std::variant<ShapeBall, ShapeCylinder, ShapeCone, ShapeCuboid, ShapeCapsule> shape;
};

struct ColliderDefinition {
  ShapeDefinition shape;
  std::optional<EnuVec3> position;
  std::optional<EnuBivec3> rotation;
  std::optional<float> friction;
  std::optional<float> restitution;
  std::optional<float> mass;
  std::optional<float> density;
};

// ---- Declarations ---------------------------------------------------------------------

template <>
struct RecordDecl<RobotDefinition> {
  static constexpr std::string_view name = "RobotDefinition";
  static constexpr auto fields() {
    return std::tuple(required_field("robot_id", &RobotDefinition::robot_id),
                      optional_field("position", &RobotDefinition::position),
                      optional_field("rotation", &RobotDefinition::rotation));
  }
};

template <>
struct RecordDecl<UrdfRobotDefinition> {
  static constexpr std::string_view name = "UrdfRobotDefinition";
  static constexpr auto fields() {
    return std::tuple(required_field("robot_id", &UrdfRobotDefinition::robot_id),
                      optional_field("position", &UrdfRobotDefinition::position),
                      optional_field("rotation", &UrdfRobotDefinition::rotation),
                      required_field("urdf_path", &UrdfRobotDefinition::urdf_path),
                      required_field("mesh_dir", &UrdfRobotDefinition::mesh_dir));
  }
  static std::optional<Error> check(const UrdfRobotDefinition& v);
};

template <>
struct RecordDecl<ObjectDefinition> {
  static constexpr std::string_view name = "ObjectDefinition";
  static constexpr auto fields() {
    return std::tuple(required_field("mesh", &ObjectDefinition::mesh),
                      optional_field("position", &ObjectDefinition::position),
                      optional_field("rotation", &ObjectDefinition::rotation),
                      optional_field("scale", &ObjectDefinition::scale));
  }
  static std::optional<Error> check(const ObjectDefinition& v);
};

template <>
struct RecordDecl<GoalDefinition> {
  static constexpr std::string_view name = "GoalDefinition";
  static constexpr auto fields() {
    return std::tuple(optional_field("position", &GoalDefinition::position),
                      optional_field("rotation", &GoalDefinition::rotation),
                      optional_field("radius", &GoalDefinition::radius),
                      optional_field("height", &GoalDefinition::height),
                      optional_field("active", &GoalDefinition::active));
  }
};

template <>
struct RecordDecl<CameraSize> {
  static constexpr std::string_view name = "CameraSize";
  static constexpr auto fields() {
    return std::tuple(required_field("w", &CameraSize::w), required_field("h", &CameraSize::h));
  }
  static std::optional<Error> check(const CameraSize& v);
};

// Every field may be left out, also from the end of the JSON array form.
template <>
struct RecordDecl<CameraDefinition> {
  static constexpr std::string_view name = "CameraDefinition";
  static constexpr auto fields() {
    return std::tuple(defaulted_field("position", &CameraDefinition::position),
                      defaulted_field("rotation", &CameraDefinition::rotation),
                      defaulted_field("size", &CameraDefinition::size),
                      defaulted_field("fov", &CameraDefinition::fov),
                      defaulted_field("format", &CameraDefinition::format),
                      defaulted_field("parent", &CameraDefinition::parent),
                      defaulted_field("depth_camera", &CameraDefinition::depth_camera));
  }
  static std::optional<Error> check(const CameraDefinition& v);
};

template <>
struct RecordDecl<RoadPosition> {
  static constexpr std::string_view name = "RoadPosition";
  static constexpr auto fields() {
    return std::tuple(required_field("x", &RoadPosition::x), required_field("y", &RoadPosition::y));
  }
};

template <>
struct RecordDecl<RoadDefinition> {
  static constexpr std::string_view name = "RoadDefinition";
  static constexpr auto fields() {
    return std::tuple(required_field("src", &RoadDefinition::src),
                      required_field("dst", &RoadDefinition::dst),
                      optional_field("highway", &RoadDefinition::highway));
  }
};

template <>
struct RecordDecl<WheelDefinition> {
  static constexpr std::string_view name = "WheelDefinition";
  static constexpr auto fields() {
    using W = WheelDefinition;
    return std::tuple(required_field("chassis_connection_cs", &W::chassis_connection_cs),
                      required_field("direction_cs", &W::direction_cs),
                      required_field("axle_cs", &W::axle_cs),
                      required_field("suspension_rest_length", &W::suspension_rest_length),
                      required_field("radius", &W::radius),
                      optional_field("suspension_stiffness", &W::suspension_stiffness),
                      optional_field("suspension_compression", &W::suspension_compression),
                      optional_field("suspension_damping", &W::suspension_damping),
                      optional_field("max_suspension_travel", &W::max_suspension_travel),
                      optional_field("side_friction_stiffness", &W::side_friction_stiffness),
                      optional_field("friction_slip", &W::friction_slip),
                      optional_field("max_suspension_force", &W::max_suspension_force));
  }
};

template <>
struct RecordDecl<PropellerDefinition> {
  static constexpr std::string_view name = "PropellerDefinition";
  static constexpr auto fields() {
    using P = PropellerDefinition;
    return std::tuple(required_field("chassis_connection_cs", &P::chassis_connection_cs),
                      required_field("direction_cs", &P::direction_cs),
                      required_field("axle_cs", &P::axle_cs),
                      required_field("thrust_constant", &P::thrust_constant),
                      required_field("torque_constant", &P::torque_constant),
                      required_field("max_velocity", &P::max_velocity),
                      required_field("max_torque", &P::max_torque));
  }
};

template <>
struct RecordDecl<RobotLimits> {
  static constexpr std::string_view name = "RobotLimits";
  static constexpr auto fields() {
    return std::tuple(optional_field("max_force", &RobotLimits::max_force),
                      optional_field("max_linvel", &RobotLimits::max_linvel),
                      optional_field("max_angvel", &RobotLimits::max_angvel));
  }
};

template <>
struct RecordDecl<ColliderDefinition> {
  static constexpr std::string_view name = "ColliderDefinition";
  static constexpr auto fields() {
    using C = ColliderDefinition;
    return std::tuple(required_field("shape", &C::shape), optional_field("position", &C::position),
                      optional_field("rotation", &C::rotation),
                      optional_field("friction", &C::friction),
                      optional_field("restitution", &C::restitution),
                      optional_field("mass", &C::mass), optional_field("density", &C::density));
  }
};

template <>
struct RecordDecl<ShapeBall> {
  static constexpr std::string_view name = "variant ShapeDefinition::Ball";
  static constexpr auto fields() {
    return std::tuple(required_field("radius", &ShapeBall::radius));
  }
};
template <>
struct RecordDecl<ShapeCylinder> {
  static constexpr std::string_view name = "variant ShapeDefinition::Cylinder";
  static constexpr auto fields() {
    return std::tuple(required_field("half_height", &ShapeCylinder::half_height),
                      required_field("radius", &ShapeCylinder::radius),
                      optional_field("border_radius", &ShapeCylinder::border_radius));
  }
};
template <>
struct RecordDecl<ShapeCone> {
  static constexpr std::string_view name = "variant ShapeDefinition::Cone";
  static constexpr auto fields() {
    return std::tuple(required_field("half_height", &ShapeCone::half_height),
                      required_field("radius", &ShapeCone::radius),
                      optional_field("border_radius", &ShapeCone::border_radius));
  }
};
template <>
struct RecordDecl<ShapeCuboid> {
  static constexpr std::string_view name = "variant ShapeDefinition::Cuboid";
  static constexpr auto fields() {
    return std::tuple(required_field("hx", &ShapeCuboid::hx),
                      required_field("hy", &ShapeCuboid::hy),
                      required_field("hz", &ShapeCuboid::hz),
                      optional_field("border_radius", &ShapeCuboid::border_radius));
  }
};
template <>
struct RecordDecl<ShapeCapsule> {
  static constexpr std::string_view name = "variant ShapeDefinition::Capsule";
  static constexpr auto fields() {
    return std::tuple(required_field("half_height", &ShapeCapsule::half_height),
                      required_field("radius", &ShapeCapsule::radius),
                      required_field("direction", &ShapeCapsule::direction));
  }
};

// Script readers of the enumerations and the shape.
template <>
struct ScriptRead<ImageFormat> {
  static Result<ImageFormat> read(const ScriptValue& v);
};
template <>
struct ScriptRead<PropellerDirection> {
  static Result<PropellerDirection> read(const ScriptValue& v);
};
template <>
struct ScriptRead<ShapeAxis> {
  static Result<ShapeAxis> read(const ScriptValue& v);
};
template <>
struct ScriptRead<ShapeDefinition> {
  static Result<ShapeDefinition> read(const ScriptValue& v);
};

}  // namespace records

namespace exec_graph_toolbox {
template <>
struct JsonRead<records::ImageFormat> {
  static Result<records::ImageFormat> read(Json& value);
};
}  // namespace exec_graph_toolbox
