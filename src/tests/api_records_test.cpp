// Object identifiers, the shared value records, control, session and script records: their
// JSON and script readers and writers, and the frame conventions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "api_script_fixture.hpp"
#include "platform/records/object_id.hpp"
#include "platform/records/params.hpp"
#include "platform/records/types.hpp"
#include "platform/utils/base64.hpp"

using namespace records;
using namespace script_fixture;

TEST(ObjectId, ParsesAndRefusesAsTheTextFormSays) {
  struct Good {
    const char* text;
    std::uint32_t index, generation;
  };
  for (const Good& c : std::initializer_list<Good>{{"12v1", 12, 1},
                                                   {"+12v+1", 12, 1},
                                                   {"0012v01", 12, 1},
                                                   {"12v2147483647", 12, 2147483647},
                                                   {"4294967295v3", 4294967295u, 3},
                                                   {"0v1", 0, 1}}) {
    auto id = parse_object_id(c.text);
    ASSERT_TRUE(id) << c.text << ": " << id.error();
    EXPECT_EQ(id->index, c.index) << c.text;
    EXPECT_EQ(id->generation, c.generation) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {"12", "invalid object id"},
           {"", "invalid object id"},
           {"12v0", "invalid entity"},
           {"12v2147483648", "invalid entity"},
           {"12v", "cannot parse integer from empty string"},
           {"v1", "cannot parse integer from empty string"},
           {"12v1v", "invalid digit found in string"},
           {"12v-1", "invalid digit found in string"},
           {"-1v1", "invalid digit found in string"},
           {"+v1", "invalid digit found in string"},
           {"1 v1", "invalid digit found in string"},
           {"4294967296v1", "number too large to fit in target type"},
           {"1v4294967296", "number too large to fit in target type"},
           // Both parts are read before the generation's range is tested.
           {"xv0", "invalid digit found in string"},
           // The generation is read first.
           {"xv", "cannot parse integer from empty string"},
       }) {
    auto id = parse_object_id(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error(), c.error) << c.text;
  }
  EXPECT_EQ(serialize_object_id({12, 1}), "12v1");
  EXPECT_EQ(to_json_text(ObjectId{7, 3}), "\"7v3\"");
  EXPECT_EQ(to_script_value(ObjectId{7, 3}).text, "7v3");
}

TEST(ObjectId, ReadersOfBothFrontEndsReportTheEntityMessage) {
  EXPECT_EQ(from_json_data<ObjectId>("\"+12v+3\""), (ObjectId{12, 3}));
  EXPECT_EQ(json_error<ObjectId>("\"7\""), "invalid value: string \"7\", expected Entity");
  EXPECT_EQ(json_error<ObjectId>("7"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(from_script_value<ObjectId>(S("12v1")), (ObjectId{12, 1}));
  for (const char* text : {"12v0", "12v2147483648", "-1v1", "12"}) {
    EXPECT_EQ(script_error<ObjectId>(S(text)),
              fmt::format("invalid value: string \"{}\", expected Entity", text));
  }
  EXPECT_EQ(script_error<ObjectId>(I(12)), "invalid type: integer `12`, expected a string");
}

TEST(SharedRecords, JsonForms) {
  EXPECT_EQ(from_json_data<EnuVec3>("{}"), (EnuVec3{0, 0, 0}));
  EXPECT_EQ(from_json_data<EnuVec3>("[1]"), (EnuVec3{1, 0, 0}));
  EXPECT_EQ(from_json_data<EnuVec3>("[1, 2]"), (EnuVec3{1, 2, 0}));
  EXPECT_EQ(from_json_data<EnuVec3>(R"({"x": 1, "w": 5})"), (EnuVec3{1, 0, 0}));
  EXPECT_EQ(from_json_data<EnuBivec3>(R"({"xy": 0.5, "yz": -1e1})"), (EnuBivec3{-10, 0, 0.5f}));
  EXPECT_EQ(from_json_data<GpsCoords>(R"({"lat": 48.1, "lon": 11.5})"), (GpsCoords{48.1, 11.5, 0}));
  EXPECT_EQ(from_json_data<GpsCoords>("[50.8, 4.3]"), (GpsCoords{50.8, 4.3, 0}));
  EXPECT_EQ(from_json_data<Quaternion>("[0, 0, 0, 1]"), (Quaternion{0, 0, 0, 1}));
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {json_error<EnuVec3>, R"({"x": 1, "x": 2})", "duplicate field `x`"},
           {json_error<EnuVec3>, "[1, 2, 3, 4]",
            "invalid length 4, expected fewer elements in array"},
           {json_error<EnuVec3>, R"({"x": "1"})", "invalid type: string \"1\", expected f32"},
           {json_error<EnuVec3>, "", "invalid type: null, expected struct EnuVec3"},
           {json_error<GpsCoords>, "[50.8]",
            "invalid length 1, expected struct GpsCoords with 3 elements"},
           {json_error<GpsCoords>, R"({"lat": 50.8})", "missing field `lon`"},
           {json_error<GpsCoords>, R"({"lon": 11.5})", "missing field `lat`"},
           {json_error<Quaternion>, "[0, 0, 1]", "invalid length 3, expected an array of length 4"},
       }) {
    EXPECT_EQ(c.read(c.text), c.error) << c.text;
  }
}

TEST(SharedRecords, ScriptForms) {
  EXPECT_EQ(from_script_value<EnuVec3>(T()), (EnuVec3{0, 0, 0}));
  EXPECT_EQ(from_script_value<EnuVec3>(T({{"x", I(1)}, {"colour", T({{"r", I(1)}})}})),
            (EnuVec3{1, 0, 0}));
  EXPECT_EQ(from_script_value<EnuVec3>(T({{"X", I(1)}})), (EnuVec3{0, 0, 0}));
  EXPECT_EQ(from_script_value<GpsCoords>(T({{"lon", N(4.5)}, {"lat", I(50)}})),
            (GpsCoords{50, 4.5, 0}));
  EXPECT_EQ(from_script_value<EnuBivec3>(T({{"xy", N(std::numbers::pi / 2)}})).value().xy,
            static_cast<float>(std::numbers::pi / 2));

  ScriptValue self = T({{"x", I(1)}});
  self.entries.push_back({S("me"), ScriptValue::of_kind(ScriptValue::Kind::Recursive)});
  struct Case {
    ScriptValue value;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {L({I(1), I(2), I(3)}), "invalid type: integer `1`, expected field identifier"},
           {T({{"x", S("1")}}), "invalid type: string \"1\", expected f32"},
           {T({{"x", B(true)}}), "invalid type: boolean `true`, expected f32"},
           {T({{"x", I(1)}, {"colour", Fn()}}), "unsupported value type `function`"},
           {T({{"deep", T({{"f", Fn()}})}}), "unsupported value type `function`"},
           {self, "recursive table detected"},
           {S("east"), "invalid type: string, expected table"},
           {Nil(), "invalid type: nil, expected table"},
           {N(2.5), "invalid type: number, expected table"},
           {I(3), "invalid type: integer, expected table"},
           {Fn(), "invalid type: function, expected table"},
       }) {
    EXPECT_EQ(script_error<EnuVec3>(c.value), c.error);
  }
  EXPECT_EQ(script_error<GpsCoords>(T()), "missing field `lat`");
  EXPECT_EQ(script_error<GpsCoords>(T({{"lat", I(1)}})), "missing field `lon`");
  EXPECT_EQ(script_error<GpsCoords>(T({{"lat", N(1)}, {"lon", Nil()}})),
            "invalid type: unit value, expected f64");
}

TEST(SharedRecords, WritersGiveShortestFloatsAndNullForNonFinite) {
  EXPECT_EQ(to_json_text(EnuVec3{0.1f, 1, -2.5f}), R"({"x":0.1,"y":1.0,"z":-2.5})");
  EXPECT_EQ(to_json_text(EnuBivec3{std::numeric_limits<float>::quiet_NaN(), 0,
                                   std::numeric_limits<float>::infinity()}),
            R"({"yz":null,"zx":0.0,"xy":null})");
  EXPECT_EQ(to_json_text(GpsCoords{50.844967, 4.363814, 100}),
            R"({"lat":50.844967,"lon":4.363814,"alt":100.0})");
  EXPECT_EQ(to_json_text(Quaternion{0, 0, 0, 1}), "[0.0,0.0,0.0,1.0]");
  EXPECT_EQ(to_json_text(3.4028235e38f), "3.4028235e38");
  // Written values read back to the same 32-bit floats.
  for (float f : {0.1f, 1e-7f, 123456.79f, -0.3f, 1.17549435e-38f}) {
    EXPECT_EQ(from_json_data<EnuVec3>(to_json_text(EnuVec3{f, 0, 0})).value().x, f);
  }
  // Script tables hold the 32-bit value widened.
  const ScriptValue t = to_script_value(EnuVec3{0.1f, 2, 3});
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].key.text, "x");
  EXPECT_EQ(t.entries[0].value.number, 0.10000000149011612);
  EXPECT_FALSE(t.sequence);
}

TEST(SharedRecords, ObjectGroupsAsText) {
  using vastrel_sim::SpawnedObject;
  EXPECT_EQ(from_json_data<SpawnedObject>("\"goal\""), SpawnedObject::Goal);
  EXPECT_EQ(from_script_value<SpawnedObject>(S("terrain")), SpawnedObject::Terrain);
  const char* unknown =
      "unknown variant `Goal`, expected one of `terrain`, `obstacle`, `vehicle`, `goal`";
  EXPECT_EQ(json_error<SpawnedObject>("\"Goal\""), unknown);
  EXPECT_EQ(script_error<SpawnedObject>(S("Goal")), unknown);
  EXPECT_EQ(to_json_text(SpawnedObject::Vehicle), "\"vehicle\"");
  EXPECT_EQ(to_script_value(SpawnedObject::Obstacle).text, "obstacle");
}

TEST(Frames, AxesRotationsAndGeography) {
  // World (1, 2, 3) is ENU (-3, -1, 2); ENU (1, 2, 3) is world (-2, 3, -1).
  EXPECT_EQ(enu_from_world({1, 2, 3}), (EnuVec3{-3, -1, 2}));
  const framework::Vec3 w = world_from_enu({1, 2, 3});
  EXPECT_EQ(w.x, -2);
  EXPECT_EQ(w.y, 3);
  EXPECT_EQ(w.z, -1);
  EXPECT_EQ(quat_from_world({}), (Quaternion{-0.0f, -0.0f, 0, 1}));
  EXPECT_EQ(angles_from_world({}), (EnuBivec3{0, 0, 0}));
  const auto quarter = framework::Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(angles_from_world(quarter).xy, std::numbers::pi / 2, 1e-6);
  // A positive yaw turns east toward north.
  const auto east = world_from_enu({1, 0, 0});
  const auto turned =
      enu_from_world(world_from_angles({0, 0, std::numbers::pi_v<float> / 2}).rotate(east));
  EXPECT_NEAR(turned.x, 0, 1e-6);
  EXPECT_NEAR(turned.y, 1, 1e-6);
  // Composition and decomposition agree away from the pitch singularity.
  for (const EnuBivec3 a : {EnuBivec3{0.3f, -0.4f, 2.5f}, EnuBivec3{-2.9f, 1.2f, -0.1f}}) {
    const EnuBivec3 back = angles_from_world(world_from_angles(a));
    EXPECT_NEAR(back.yz, a.yz, 1e-5);
    EXPECT_NEAR(back.zx, a.zx, 1e-5);
    EXPECT_NEAR(back.xy, a.xy, 1e-5);
  }
  EXPECT_EQ(gps_from_enu(nullptr, {}).error(), "map center not set");
  EXPECT_EQ(enu_from_gps(nullptr, {1, 2, 3}).error(), "map center not set");
  const utils::MapCenter center{50.844968, 4.363814, 30};
  const GpsCoords origin = gps_from_enu(&center, {}).value();
  EXPECT_NEAR(origin.lat, 50.844968, 1e-12);
  EXPECT_NEAR(origin.lon, 4.363814, 1e-12);
  EXPECT_EQ(origin.alt, 30);
  const GpsCoords raised = gps_from_enu(&center, enu_from_world({0, 10, 0})).value();
  EXPECT_NEAR(raised.lat, 50.844968, 1e-12);
  EXPECT_EQ(raised.alt, 40);
  // The centre itself, and points about it, convert back to within a millimetre.
  const EnuVec3 at_center = enu_from_gps(&center, {50.844968, 4.363814, 30}).value();
  EXPECT_EQ(at_center, (EnuVec3{0, 0, 0}));
  for (const EnuVec3 there :
       {EnuVec3{120.5f, -310.25f, 7}, EnuVec3{0.001f, -0.002f, 0}, EnuVec3{-450, 250.5f, -3}}) {
    const EnuVec3 back = enu_from_gps(&center, gps_from_enu(&center, there).value()).value();
    EXPECT_NEAR(back.x, there.x, 1e-3);
    EXPECT_NEAR(back.y, there.y, 1e-3);
    EXPECT_EQ(back.z, there.z);
  }
}

TEST(ControlRecords, EveryFieldRequired) {
  EXPECT_EQ(from_json_data<PositionControl>("[1.5, 10, 20, 0]").value().x, 10);
  const auto v = from_json_data<VelocityControl>(R"({"z":1,"vxy":0,"vx":2,"vy":0,"mode":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->vx, 2);
  EXPECT_EQ(from_json_data<AttitudeControl>("[1, 0, 0, 0]").value().z, 1);
  EXPECT_EQ(json_error<AttitudeControl>(R"({"z":1,"vxy":0,"yz":0})"), "missing field `zx`");
  EXPECT_EQ(json_error<VelocityControl>(R"({"z":1,"vxy":0,"vx":0})"), "missing field `vy`");
  EXPECT_EQ(json_error<AttitudeControl>("[1, 2, 3]"),
            "invalid length 3, expected struct AttitudeControl with 4 elements");
  EXPECT_EQ(json_error<AttitudeControl>("\"1\""),
            "invalid type: string \"1\", expected struct AttitudeControl");
  EXPECT_EQ(json_error<PositionControl>(R"({"z":1,"x":0,"y":0,"xy":0,"x":1})"),
            "duplicate field `x`");
  EXPECT_EQ(script_error<PositionControl>(T({{"z", I(1)}, {"x", I(0)}, {"y", N(0.5)}})),
            "missing field `xy`");
  EXPECT_EQ(from_script_value<VelocityControl>(
                T({{"vy", I(0)}, {"vx", N(1.5)}, {"vxy", I(0)}, {"z", I(2)}, {"yaw", I(9)}}))
                .value()
                .vx,
            1.5f);

  EXPECT_EQ(from_json_data<ActuatorControl>("[1, 1, 1, 1]").value().values,
            (std::vector<float>{1, 1, 1, 1}));
  EXPECT_TRUE(from_json_data<ActuatorControl>("[]").value().values.empty());
  EXPECT_EQ(json_error<ActuatorControl>(R"({"0": 0.1})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(json_error<ActuatorControl>(""), "invalid type: null, expected a sequence");
  EXPECT_EQ(from_script_value<ActuatorControl>(L({I(1), N(0.5)})).value().values,
            (std::vector<float>{1, 0.5f}));
  EXPECT_TRUE(from_script_value<ActuatorControl>(T()).value().values.empty());
  EXPECT_EQ(script_error<ActuatorControl>(T({{"a", I(1)}})),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(script_error<ActuatorControl>(L({I(1), S("2")})),
            "invalid type: string \"2\", expected f32");
  // A list longer than any vehicle's actuators is refused before anything is allocated.
  std::string many = "[";
  for (std::size_t i = 0; i <= kMaxActuatorValues; ++i) many += i ? ",0" : "0";
  many += "]";
  EXPECT_EQ(json_error<ActuatorControl>(many), "invalid length 1025, expected at most 1024 values");
}

TEST(SessionAndScriptRecords, UntaggedFormsAndEval) {
  EXPECT_FALSE(from_json_data<RunParams>("").value().speed);
  EXPECT_FALSE(from_json_data<RunParams>("null").value().speed);
  EXPECT_EQ(from_json_data<RunParams>(R"({"speed": 2})").value().speed, 2.0f);
  EXPECT_EQ(from_json_data<RunParams>(R"({"speed": -0.5, "x": true})").value().speed, -0.5f);
  for (const char* bad : {"{}", "[2]", "2", R"({"speed": "fast"})", R"({"speed":1,"speed":2})"}) {
    EXPECT_EQ(json_error<RunParams>(bad),
              "data did not match any variant of untagged enum RunParams")
        << bad;
  }
  EXPECT_EQ(from_json_data<ExitParams>(R"({"code": 255})").value().code, 255);
  EXPECT_FALSE(from_json_data<ExitParams>("null").value().code);
  for (const char* bad :
       {R"({"code": 256})", R"({"code": -1})", R"({"code": 1.5})", R"({"code": 3.0})", "[3]"}) {
    EXPECT_EQ(json_error<ExitParams>(bad),
              "data did not match any variant of untagged enum ExitParams: code must be a whole "
              "number from 0 to 255")
        << bad;
  }
  EXPECT_FALSE(from_script_value<RunParams>(Nil()).value().speed);
  EXPECT_EQ(from_script_value<RunParams>(T({{"speed", I(3)}})).value().speed, 3.0f);
  EXPECT_EQ(from_script_value<ExitParams>(T({{"code", N(3.0)}})).value().code, 3);
  for (const ScriptValue& bad : {T(), L({I(2)}), I(2)}) {
    EXPECT_EQ(script_error<RunParams>(bad),
              "data did not match any variant of untagged enum RunParams");
  }
  EXPECT_EQ(script_error<ExitParams>(T({{"code", I(256)}})),
            "data did not match any variant of untagged enum ExitParams: code must be a whole "
            "number from 0 to 255");

  const auto e = from_json_data<EvalParams>(R"({"code": "x", "args": {"a": [1, 2]}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "x");
  EXPECT_EQ(tb::write_json(*e->args), R"({"a":[1,2]})");
  EXPECT_FALSE(from_json_data<EvalParams>(R"({"code": "return 1"})").value().args);
  EXPECT_FALSE(from_json_data<EvalParams>(R"({"code": "x", "args": null})").value().args);
  EXPECT_TRUE(from_json_data<EvalParams>(R"(["return 1", null])"));
  EXPECT_EQ(json_error<EvalParams>(R"({"args": 1})"), "missing field `code`");
  EXPECT_EQ(json_error<EvalParams>(R"(["return 1"])"),
            "invalid length 1, expected struct EvalParams with 2 elements");
}

TEST(ResultRecords, WrittenInDeclarationOrder) {
  EXPECT_EQ(to_json_text(SessionTiming{1500000, 1, 60, {}}),
            R"({"time_us":1500000,"speed":1.0,"fps":60.0})");
  // Objects that failed to load are listed only when there are some.
  EXPECT_EQ(to_json_text(SessionTiming{0, 0, 0, {"Load Error: x"}}),
            R"({"time_us":0,"speed":0.0,"fps":0.0,"errors":["Load Error: x"]})");
  EXPECT_EQ(to_json_text(BoundingSphere{{1, 2, 3}, std::numeric_limits<float>::quiet_NaN()}),
            R"({"center":{"x":1.0,"y":2.0,"z":3.0},"radius":null})");
  EXPECT_EQ(to_json_text(BoundingBox{{-1, -1, 0}, {1, 1, 2}}),
            R"({"min":{"x":-1.0,"y":-1.0,"z":0.0},"max":{"x":1.0,"y":1.0,"z":2.0}})");
  EXPECT_EQ(to_json_text(ImageFrame{42, "image/png",
                                    std::make_shared<const std::vector<std::uint8_t>>(1, 0)}),
            R"({"time_us":42,"data":"data:image/png;base64,AA=="})");
  EXPECT_EQ(to_json_text(std::monostate{}), "null");
  EXPECT_EQ(to_script_value(std::monostate{}).kind, ScriptValue::Kind::Nil);
  const ScriptValue s = to_script_value(SessionTiming{5, 0.5f, 0, {}});
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].value.integer, 5);
  EXPECT_EQ(s.entries[1].value.number, 0.5);
}

// Invalid bytes must be found wherever they fall against the eight-byte ASCII scan.
TEST(Utf8Text, InvalidBytesFoundAtEveryOffset) {
  struct Case {
    std::string bad;
    std::string mended;
  };
  const Case cases[] = {
      {"\xff", "\xEF\xBF\xBD"},
      {"\xc3", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'A');
        const std::string tail(after, 'z');
        const std::string text = head + c.bad + tail;
        EXPECT_FALSE(is_valid_utf8(text)) << before << "+" << after;
        EXPECT_EQ(to_valid_utf8(text), head + c.mended + tail) << before << "+" << after;
        const std::string good = head + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + tail;
        EXPECT_TRUE(is_valid_utf8(good)) << before << "+" << after;
        EXPECT_EQ(to_valid_utf8(good), good);
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(4096, '+')));
}

// Camera frames skip the JSON value on the way out, base64-ing the bytes straight into the
// reply; their text must not change. Every remainder of three and a long frame.
TEST(ResultRecords, ImageFrameTextIsTheRecordWritersText) {
  const auto bytes = [](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
  };
  const ImageFrame frames[] = {
      {0, "image/tiff", nullptr},
      {0, "image/tiff", bytes(0)},
      {1234567890123ull, "image/png", bytes(1)},
      {5, "image/vnd-ms.dds", bytes(2)},
      {18446744073709551615ull, "image/x-exr", bytes(3)},
      {7, "image/jpeg", bytes(100003)},
  };
  for (const ImageFrame& frame : frames) {
    const std::string text = to_json_text(frame);
    EXPECT_EQ(text, tb::write_json(ApiWrite<ImageFrame>::json(frame)));
    const std::string prefix = "\"data\":\"data:" + frame.mime + ";base64,";
    const auto at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 80);
    auto decoded = utils::base64_decode(
        std::string_view(text).substr(at + prefix.size(), text.size() - at - prefix.size() - 2));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->size(), frame.bytes ? frame.bytes->size() : 0u);
    if (frame.bytes) {
      EXPECT_TRUE(std::equal(frame.bytes->begin(), frame.bytes->end(), decoded->begin(),
                             [](std::uint8_t a, char b) { return a == std::uint8_t(b); }));
    }
  }
}
