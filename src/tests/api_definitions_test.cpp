// Definition records of the spawns and of the vehicle builder, from JSON and from scripts.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/records/definitions.hpp"
#include "api_script_fixture.hpp"

using namespace records;
using namespace script_fixture;

TEST(RobotDefinitions, JsonAndScript) {
  const auto r = from_json_data<RobotDefinition>(R"({"robot_id": 3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->robot_id, 3u);
  EXPECT_FALSE(r->position);
  EXPECT_FALSE(r->rotation);
  EXPECT_TRUE(from_json_data<RobotDefinition>("[3, null, null]"));
  EXPECT_EQ(
      from_json_data<RobotDefinition>(R"({"robot_id": 3, "position": [1, 2]})").value().position,
      (EnuVec3{1, 2, 0}));
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "invalid type: null, expected struct RobotDefinition"},
           {R"({"position": {"x": 1}})", "missing field `robot_id`"},
           {"[3]", "invalid length 1, expected struct RobotDefinition with 3 elements"},
           {R"({"robot_id": 1, "robot_id": 2})", "duplicate field `robot_id`"},
           {R"({"robot_id": -1})", "invalid value: integer `-1`, expected u32"},
           {R"({"robot_id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"robot_id": 1.5})", "invalid type: floating point `1.5`, expected u32"},
           {R"({"robot_id": 1.0})", "invalid type: floating point `1.0`, expected u32"},
           {R"({"robot_id": 1, "rotation": 5})",
            "invalid type: integer `5`, expected struct EnuBivec3"},
       }) {
    EXPECT_EQ(json_error<RobotDefinition>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(from_script_value<RobotDefinition>(T({{"robot_id", N(7.0)}, {"extra", I(1)}}))
                .value()
                .robot_id,
            7u);
  const auto turned = from_script_value<RobotDefinition>(
      T({{"robot_id", I(1)}, {"rotation", T({{"xy", N(1.5)}})}}));
  EXPECT_EQ(turned.value().rotation, (EnuBivec3{0, 0, 1.5f}));
  EXPECT_EQ(from_script_value<RobotDefinition>(
                T({{"robot_id", I(1)}, {"rotation", T({{"roll", N(1.5)}})}}))
                .value()
                .rotation,
            (EnuBivec3{}));
  struct ScriptCase {
    ScriptValue value;
    const char* error;
  };
  for (const ScriptCase& c : std::initializer_list<ScriptCase>{
           {T({{"robot_id", I(-1)}}), "invalid value: integer `-1`, expected u32"},
           {T({{"robot_id", I(4294967296)}}),
            "invalid type: floating point `4294967296.0`, expected u32"},
           {T({{"robot_id", N(1.5)}}), "invalid type: floating point `1.5`, expected u32"},
           {L({I(3)}), "invalid type: integer `1`, expected field identifier"},
           {S("drone"), "invalid type: string, expected table"},
           {T({{"robot_id", I(1)}, {"position", S("here")}}),
            "invalid type: string, expected table"},
       }) {
    EXPECT_EQ(script_error<RobotDefinition>(c.value), c.error);
  }
}

TEST(SpawnDefinitions, ObjectsGoalsRoadsUrdf) {
  const auto o = from_json_data<ObjectDefinition>(R"({"mesh": "models/box.glb", "scale": 0})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->scale, 0.0f);
  EXPECT_EQ(o->effective_scale(), 1.0f);
  for (float s : {-2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ((ObjectDefinition{"m", {}, {}, s}.effective_scale()), 1.0f);
  }
  EXPECT_EQ((ObjectDefinition{"m", {}, {}, 2.5f}.effective_scale()), 2.5f);
  EXPECT_EQ(json_error<ObjectDefinition>(R"({"position": {}})"), "missing field `mesh`");
  EXPECT_EQ(json_error<ObjectDefinition>(R"(["m.glb", null, null])"),
            "invalid length 3, expected struct ObjectDefinition with 4 elements");
  EXPECT_EQ(script_error<ObjectDefinition>(T({{"mesh", I(5)}})),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(
      script_error<ObjectDefinition>(T({{"mesh", S("m.glb")}, {"position", T({{"x", S("a")}})}})),
      "invalid type: string \"a\", expected f32");
  EXPECT_EQ(script_error<ObjectDefinition>(T({{"mesh", S("a\xff")}})),
            "invalid value: byte array, expected a string");

  for (const char* empty : {"{}", "[null, null, null, null, null]"}) {
    const auto g = from_json_data<GoalDefinition>(empty);
    ASSERT_TRUE(g) << empty;
    EXPECT_FALSE(g->radius || g->height || g->active || g->position || g->rotation);
  }
  EXPECT_TRUE(from_script_value<GoalDefinition>(T()));
  EXPECT_EQ(json_error<GoalDefinition>("[null, null, null, null]"),
            "invalid length 4, expected struct GoalDefinition with 5 elements");
  EXPECT_EQ(json_error<GoalDefinition>(R"({"active": 1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(script_error<GoalDefinition>(T({{"active", I(1)}})),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(from_json_data<GoalDefinition>(R"({"active": false})").value().active, false);

  const auto road = from_json_data<RoadDefinition>(R"({"src": {"x": 0, "y": 0}, "dst": [10, 0]})");
  ASSERT_TRUE(road);
  EXPECT_EQ(road->dst.x, 10);
  EXPECT_FALSE(road->highway);
  EXPECT_EQ(json_error<RoadDefinition>(R"({"src": {"x": 0}, "dst": [10, 0]})"),
            "missing field `y`");
  EXPECT_EQ(json_error<RoadDefinition>(R"({"src": [1, 2]})"), "missing field `dst`");
  EXPECT_EQ(json_error<RoadDefinition>(R"({"src": [1], "dst": [1, 2]})"),
            "invalid length 1, expected struct RoadPosition with 2 elements");
  EXPECT_EQ(json_error<RoadDefinition>(R"({"src": 1, "dst": [1, 2]})"),
            "invalid type: integer `1`, expected struct RoadPosition");
  EXPECT_EQ(script_error<RoadDefinition>(T({{"src", L({I(1), I(2)})}, {"dst", T()}})),
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(script_error<RoadDefinition>(T({{"src", I(1)}})),
            "invalid type: integer, expected table");

  const auto urdf = from_json_data<UrdfRobotDefinition>(
      R"({"robot_id": 2, "urdf_path": "robots/arm.urdf", "mesh_dir": "robots/meshes"})");
  ASSERT_TRUE(urdf) << urdf.error();
  EXPECT_EQ(json_error<UrdfRobotDefinition>(R"({"robot_id": 2, "urdf_path": "a.urdf"})"),
            "missing field `mesh_dir`");
}

TEST(SpawnDefinitions, AssetPathsStayInsideTheAssetFolder) {
  struct Case {
    const char* text;
    const char* path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"mesh": "../secret.glb"})", "../secret.glb"},
           {R"({"mesh": "/etc/passwd"})", "/etc/passwd"},
           {R"({"mesh": "models/../../x.glb"})", "models/../../x.glb"},
       }) {
    const std::string e = json_error<ObjectDefinition>(c.text);
    EXPECT_NE(e.find(fmt::format("`{}` is outside the asset folder", c.path)), std::string::npos)
        << e;
    // The refusal names the path as given, never where this machine keeps its assets.
    EXPECT_EQ(e.find(std::filesystem::current_path().string()), std::string::npos) << e;
  }
  const std::string e = script_error<UrdfRobotDefinition>(
      T({{"robot_id", I(1)}, {"urdf_path", S("a.urdf")}, {"mesh_dir", S("../../home")}}));
  EXPECT_NE(e.find("`../../home` is outside the asset folder"), std::string::npos) << e;
  EXPECT_TRUE(from_json_data<ObjectDefinition>(R"({"mesh": "models/./box.glb"})"));
}

TEST(SpawnDefinitions, Cameras) {
  for (const char* text : {"{}", "[]", R"([null, null, {"w": 640, "h": 480}])"}) {
    const auto c = from_json_data<CameraDefinition>(text);
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_FALSE(c->format);
    EXPECT_FALSE(c->depth_camera);
  }
  const auto full = from_json_data<CameraDefinition>(
      R"({"size": {"w": 640, "h": 480}, "fov": 1, "format": "image/jpeg", "parent": "7v1",
          "depth_camera": true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size->w, 640u);
  EXPECT_EQ(full->format, ImageFormat::Jpeg);
  EXPECT_EQ(full->parent, (ObjectId{7, 1}));
  EXPECT_FALSE(from_json_data<CameraDefinition>(R"({"format": null})").value().format);
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"size": {"w": 640}})", "missing field `h`"},
           {R"({"size": {"w": 640.0, "h": 480}})",
            "invalid type: floating point `640.0`, expected u32"},
           {R"({"format": "IMAGE/JPEG"})", "invalid image format: IMAGE/JPEG"},
           {R"({"format": "jpeg"})", "invalid image format: jpeg"},
           {R"({"parent": "7"})", "invalid value: string \"7\", expected Entity"},
           {R"({"size": {"w": 100000, "h": 100000}})",
            "camera size 100000x100000 is out of range: each side must be 1 to 4096 pixels"},
           {R"({"size": {"w": 0, "h": 480}})",
            "camera size 0x480 is out of range: each side must be 1 to 4096 pixels"},
           {"[null, null, null, null, null, null, null, null]",
            "invalid length 8, expected fewer elements in array"},
       }) {
    EXPECT_EQ(json_error<CameraDefinition>(c.text), c.error) << c.text;
  }
  // Every text of the table selects its format; camera frames are written in all of them.
  using F = ImageFormat;
  for (const auto& [mime, format] : std::initializer_list<std::pair<const char*, ImageFormat>>{
           {"image/png", F::Png},
           {"image/jpeg", F::Jpeg},
           {"image/gif", F::Gif},
           {"image/webp", F::WebP},
           {"image/x-portable-bitmap", F::Pnm},
           {"image/x-portable-graymap", F::Pnm},
           {"image/x-portable-pixmap", F::Pnm},
           {"image/x-portable-anymap", F::Pnm},
           {"image/tiff", F::Tiff},
           {"image/x-targa", F::Tga},
           {"image/x-tga", F::Tga},
           {"image/vnd-ms.dds", F::Dds},
           {"image/bmp", F::Bmp},
           {"image/x-icon", F::Ico},
           {"image/vnd.microsoft.icon", F::Ico},
           {"image/vnd.radiance", F::Hdr},
           {"image/x-exr", F::OpenExr},
           {"image/avif", F::Avif},
           {"image/x-qoi", F::Qoi},
           {"image/x-pcx", F::Pcx},
           {"image/vnd.zbrush.pcx", F::Pcx}}) {
    EXPECT_EQ(image_format_from_mime(mime), format) << mime;
  }
  EXPECT_EQ(image_format_from_mime("image/x-dds").error(), "invalid image format: image/x-dds");
  struct ScriptCase {
    ScriptValue value;
    const char* error;
  };
  for (const ScriptCase& c : std::initializer_list<ScriptCase>{
           {T({{"size", T({{"w", I(640)}})}}), "missing field `h`"},
           {T({{"size", T({{"w", I(-1)}, {"h", I(1)}})}}),
            "invalid value: integer `-1`, expected u32"},
           {T({{"size", T({{"w", N(640.5)}, {"h", I(1)}})}}),
            "invalid type: floating point `640.5`, expected u32"},
           {T({{"format", S("image/jpg")}}), "invalid image format: image/jpg"},
           {T({{"parent", S("12v0")}}), "invalid value: string \"12v0\", expected Entity"},
           {T({{"parent", Fn()}}), "unsupported value type `function`"},
       }) {
    EXPECT_EQ(script_error<CameraDefinition>(c.value), c.error);
  }
  EXPECT_EQ(from_script_value<CameraDefinition>(T({{"parent", S("+12v+3")}})).value().parent,
            (ObjectId{12, 3}));
}

TEST(VehicleDefinitions, WheelsPropellersLimits) {
  const ScriptValue v3 = T({{"x", I(1)}});
  const auto wheel = from_script_value<WheelDefinition>(T({{"chassis_connection_cs", v3},
                                                           {"direction_cs", T()},
                                                           {"axle_cs", T()},
                                                           {"suspension_rest_length", N(0.3)},
                                                           {"radius", I(1)}}));
  ASSERT_TRUE(wheel) << wheel.error();
  EXPECT_EQ(wheel->chassis_connection_cs, (EnuVec3{1, 0, 0}));
  EXPECT_FALSE(wheel->friction_slip);
  EXPECT_EQ(
      script_error<WheelDefinition>(T({{"chassis_connection_cs", v3}, {"direction_cs", S("cw")}})),
      "invalid type: string, expected table");

  auto propeller = [&](ScriptValue dir) {
    return T({{"chassis_connection_cs", v3},
              {"direction_cs", dir},
              {"axle_cs", T()},
              {"thrust_constant", N(1e-5)},
              {"torque_constant", N(1e-7)},
              {"max_velocity", I(800)},
              {"max_torque", I(1)}});
  };
  EXPECT_EQ(from_script_value<PropellerDefinition>(propeller(S("ccw"))).value().direction_cs,
            PropellerDirection::CounterClockwise);
  EXPECT_EQ(spin_sign(PropellerDirection::Clockwise), -1.0f);
  struct Case {
    ScriptValue value;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {propeller(S("CW")), "unknown variant `CW`, expected `cw` or `ccw`"},
           {propeller(I(0)), "bad enum value"},
           {propeller(T()), "invalid value: map, expected map with a single key"},
           {propeller(T({{"cw", T()}})), "invalid type: newtype variant, expected unit variant"},
           {propeller(v3), "unknown variant `x`, expected `cw` or `ccw`"},
           {T({{"chassis_connection_cs", v3}}), "missing field `direction_cs`"},
       }) {
    EXPECT_EQ(script_error<PropellerDefinition>(c.value), c.error);
  }
  ScriptValue no_torque = propeller(S("cw"));
  no_torque.entries.pop_back();
  EXPECT_EQ(script_error<PropellerDefinition>(no_torque), "missing field `max_torque`");

  const auto limits = from_script_value<RobotLimits>(T({{"max_linvel", I(20)}}));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->max_linvel, 20.0f);
  EXPECT_FALSE(limits->max_force || limits->max_angvel);
  EXPECT_TRUE(from_script_value<RobotLimits>(T()));
}

TEST(VehicleDefinitions, CollidersAndShapes) {
  const auto ball = from_script_value<ColliderDefinition>(
      T({{"shape", T({{"type", S("ball")}, {"radius", N(0.5)}})}}));
  ASSERT_TRUE(ball) << ball.error();
  EXPECT_EQ(std::get<ShapeBall>(ball->shape.shape).radius, 0.5f);
  EXPECT_FALSE(ball->position || ball->rotation || ball->friction || ball->restitution ||
               ball->mass || ball->density);
  const auto both = from_script_value<ColliderDefinition>(
      T({{"shape", T({{"radius", I(1)}, {"type", S("ball")}})},
         {"mass", I(2)},
         {"density", I(500)}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->mass, 2.0f);
  EXPECT_EQ(both->density, 500.0f);

  auto shape = [](ScriptValue s) { return from_script_value<ShapeDefinition>(s); };
  const auto cyl = shape(T({{"type", S("cylinder")}, {"half_height", I(1)}, {"radius", N(0.5)}}));
  ASSERT_TRUE(cyl);
  EXPECT_FALSE(std::get<ShapeCylinder>(cyl->shape).border_radius);
  const auto seq = shape(L({S("cylinder"), I(1), N(0.5), N(0.1)}));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(std::get<ShapeCylinder>(seq->shape).border_radius, 0.1f);
  const auto capsule = shape(
      T({{"type", S("capsule")}, {"half_height", I(1)}, {"radius", I(1)}, {"direction", S("z")}}));
  ASSERT_TRUE(capsule);
  EXPECT_EQ(std::get<ShapeCapsule>(capsule->shape).direction, ShapeAxis::Z);
  EXPECT_EQ(std::get<ShapeCapsule>(shape(T({{"type", S("capsule")},
                                            {"half_height", I(1)},
                                            {"radius", I(1)},
                                            {"direction", T({{"x", T()}})}}))
                                       ->shape)
                .direction,
            ShapeAxis::X);
  EXPECT_TRUE(shape(L({S("cuboid"), I(1), I(2), I(3), N(0.1)})));

  struct Case {
    ScriptValue value;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {S("ball"),
            "invalid type: string \"ball\", expected internally tagged enum ShapeDefinition"},
           {T(), "missing field `type`"},
           {T({{"radius", I(1)}}), "missing field `type`"},
           {T({{"type", S("Ball")}, {"radius", I(1)}}),
            "unknown variant `Ball`, expected one of `ball`, `cylinder`, `cone`, `cuboid`, "
            "`capsule`"},
           {T({{"type", I(0)}}), "invalid type: integer `0`, expected variant identifier"},
           {T({{"type", S("ball")}, {"Radius", I(1)}}), "missing field `radius`"},
           {T({{"type", S("ball")}, {"radius", S("1")}}),
            "invalid type: string \"1\", expected f32"},
           {T({{"type", S("ball")}, {"radius", I(1)}, {"f", Fn()}}),
            "unsupported value type `function`"},
           {L({S("cylinder"), I(1), N(0.5)}),
            "invalid length 2, expected struct variant ShapeDefinition::Cylinder with 3 elements"},
           {L({S("ball")}),
            "invalid length 0, expected struct variant ShapeDefinition::Ball with 1 element"},
           {L({S("ball"), I(1), I(2)}), "invalid length 2, expected fewer elements in array"},
           {T({{"type", S("capsule")}, {"half_height", I(1)}, {"radius", I(1)}}),
            "missing field `direction`"},
           {T({{"type", S("capsule")},
               {"half_height", I(1)},
               {"radius", I(1)},
               {"direction", S("Z")}}),
            "unknown variant `Z`, expected one of `x`, `y`, `z`"},
       }) {
    auto r = shape(c.value);
    EXPECT_EQ(r ? std::string("<read>") : r.error(), c.error);
  }
  EXPECT_EQ(script_error<ColliderDefinition>(T({{"friction", N(0.5)}})), "missing field `shape`");
  EXPECT_EQ(script_error<ColliderDefinition>(T({{"shape", S("ball")}})),
            "invalid type: string \"ball\", expected internally tagged enum ShapeDefinition");
  ScriptValue with_sequence = T({{"shape", T({{"type", S("ball")}, {"radius", I(1)}})}});
  with_sequence.entries.push_back({I(1), I(5)});
  EXPECT_EQ(script_error<ColliderDefinition>(with_sequence),
            "invalid type: integer `1`, expected field identifier");
}
