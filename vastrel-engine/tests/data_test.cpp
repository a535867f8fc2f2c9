// Values both ways, component orders, opaque values and the opaque type callbacks.
#include <gtest/gtest.h>

#include <charconv>

#include "test_support.hpp"

using namespace vastrel_engine;

namespace {

std::atomic<int> beacon_drops{0};

struct Beacon {
  int id = 0;
  std::shared_ptr<int> token = binding_test::counted_token(beacon_drops);
};
struct Other {
  int unused = 0;
};

}  // namespace

template <>
struct vastrel_engine::OpaqueTraits<Beacon> {
  static Beacon default_value() { return Beacon{.id = 7}; }
  static std::expected<Beacon, std::string> from_json(std::string_view json) {
    int id = 0;
    const auto [end, error] = std::from_chars(json.data(), json.data() + json.size(), id);
    if (error != std::errc() || end != json.data() + json.size()) {
      return std::unexpected("expected an integer");
    }
    return Beacon{.id = id};
  }
  static std::string debug(const Beacon& value, bool pretty) {
    return pretty ? "Beacon {\n    id: " + std::to_string(value.id) + ",\n}"
                  : "Beacon(" + std::to_string(value.id) + ")";
  }
};

template <>
struct vastrel_engine::OpaqueTraits<Other> {
  static Other default_value() { return {}; }
  static std::expected<Other, std::string> from_json(std::string_view) { return Other{}; }
  static std::string debug(const Other&, bool) { throw std::runtime_error("debug refused"); }
};

namespace {

template <class T>
OpaqueDataTypeDescription opaque_description(std::string id) {
  return {.id = std::move(id),
          .description = "A test type.",
          .default_fn = opaque_default<T>,
          .deserialize_fn = opaque_deserialize<T>,
          .debug_fn = opaque_debug<T>,
          .dispose_fn = opaque_dispose<T>};
}

}  // namespace

TEST(DataTest, ValuesConvertBothWays) {
  EXPECT_EQ(Data::from_boolean(true).ref().get_boolean(), true);
  EXPECT_EQ(Data::from_boolean(false).ref().get_boolean(), false);
  EXPECT_EQ(Data::from_float(-2.5).ref().get_float(), -2.5);
  EXPECT_EQ(Data::from_string("r\xC3\xB6ver").ref().get_string(), "r\xC3\xB6ver");
  EXPECT_EQ(Data::from_vec3({1, 2, 3}).ref().get_vec3(), (Vector3{1, 2, 3}));
  const Data integer(VSR_Data_from_integer(-42));
  EXPECT_EQ(integer.ref().get_integer(), -42);

  // A text with a NUL inside keeps what follows it.
  EXPECT_EQ(Data::from_string(std::string("a\0b", 3)).ref().get_string(),
            "a\xEF\xBF\xBD"
            "b");

  // Bivectors go to the engine's (yz, zx, xy) order; rotors come back in (s, xy, xz, yz).
  const Data bivector = Data::from_bivec3({.xy = 1, .xz = 2, .yz = 3});
  const VSR_Bivec3 engine_bivector = VSR_DataRef_get_bivec3(bivector.ref().raw());
  EXPECT_EQ(engine_bivector.yz, 3);
  EXPECT_EQ(engine_bivector.zx, -2);
  EXPECT_EQ(engine_bivector.xy, 1);
  const Data rotor(VSR_Data_from_rotor3(VSR_Rotor3{.s = 1, .yz = 2, .zx = 3, .xy = 4}));
  EXPECT_EQ(rotor.ref().get_rotor3(), (Rotor3{.s = 1, .xy = 4, .xz = -3, .yz = 2}));
}

TEST(DataTest, WrongKindOrNoValueGivesNone) {
  const Data integer(VSR_Data_from_integer(3));
  const Data number = Data::from_float(3.0);
  EXPECT_EQ(integer.ref().get_float(), std::nullopt);
  EXPECT_EQ(number.ref().get_integer(), std::nullopt);
  EXPECT_EQ(number.ref().get_string(), std::nullopt);
  EXPECT_EQ(Data::from_string("true").ref().get_boolean(), std::nullopt);
  EXPECT_EQ(number.ref().get_vec3(), std::nullopt);
  EXPECT_EQ(number.ref().get_rotor3(), std::nullopt);

  const DataRef none;
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none.get_boolean(), std::nullopt);
  EXPECT_EQ(none.get_string(), std::nullopt);
  EXPECT_EQ(none.debug_text(), "0x0");
  EXPECT_EQ(Data().debug_text(), "0x0");
}

TEST(DataTest, CopiesShareTheValueAndReleaseOnEachOwn) {
  Data first = Data::from_string("shared");
  Data second = first;
  EXPECT_EQ(second.ref().get_string(), "shared");
  first = Data::from_float(1.0);  // releases its reference; the copy stays valid
  EXPECT_EQ(second.ref().get_string(), "shared");
  Data moved = std::move(second);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(moved.ref().get_string(), "shared");
  EXPECT_EQ(moved.debug_text(), "\"shared\"");
}

TEST(DataTest, OpaqueValuesCarrySimulatorObjects) {
  beacon_drops = 0;
  {
    const Registry registry = Registry::init();
    const auto beacon_type = registry.register_opaque_type(opaque_description<Beacon>("beacon"));
    ASSERT_TRUE(beacon_type) << beacon_type.error();
    const auto other_type = registry.register_opaque_type(opaque_description<Other>("other"));
    ASSERT_TRUE(other_type) << other_type.error();
    EXPECT_EQ(registry.type_id("beacon"), *beacon_type);
    const auto beacon_seed = registry.data_seed(*beacon_type);
    const auto other_seed = registry.data_seed(*other_type);
    ASSERT_TRUE(beacon_seed && other_seed);
    EXPECT_FALSE(registry.data_seed(*registry.type_id("f64")));

    Data value = Data::from_opaque(Beacon{.id = 5}, *beacon_seed);
    Data copy = value;
    ASSERT_NE(value.ref().get_opaque<Beacon>(*beacon_seed), nullptr);
    EXPECT_EQ(copy.ref().get_opaque<Beacon>(*beacon_seed)->id, 5);
    EXPECT_EQ(value.debug_text(), "Beacon(5)");
    EXPECT_NE(value.debug_text(true).find("id: 5"), std::string::npos);

    // Asking with the seed of another type: the binding refuses a seed that is not T's,
    // the engine refuses a value that is not of the seed's type.
    EXPECT_EQ(value.ref().get_opaque<Beacon>(*other_seed), nullptr);
    EXPECT_EQ(value.ref().get_opaque<Other>(*other_seed), nullptr);
    EXPECT_FALSE(last_engine_error().message().empty());
    EXPECT_EQ(Data::from_float(1).ref().get_opaque<Beacon>(*beacon_seed), nullptr);
    EXPECT_EQ(last_engine_error().message(), "data type mismatch");

    // A debug callback that throws does not unwind into the engine.
    const Data other = Data::from_opaque(Other{}, *other_seed);
    (void)other.debug_text();

    EXPECT_EQ(beacon_drops, 0);
    value = Data();
    EXPECT_EQ(beacon_drops, 0);  // the copy still holds it
    copy = Data();
    EXPECT_EQ(beacon_drops, 1);  // disposed by the engine exactly once
  }
}

TEST(DataTest, OpaqueCallbacksReportThroughTheSlot) {
  beacon_drops = 0;
  void* box = opaque_deserialize<Beacon>("12");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(static_cast<Beacon*>(box)->id, 12);
  opaque_dispose<Beacon>(box);
  EXPECT_EQ(beacon_drops, 1);

  EXPECT_EQ(opaque_deserialize<Beacon>("\xFF"), nullptr);
  EXPECT_EQ(last_engine_error().message(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(opaque_deserialize<Beacon>("twelve"), nullptr);
  EXPECT_EQ(last_engine_error().message(), "expected an integer");

  void* fallback = opaque_default<Beacon>();
  EXPECT_EQ(static_cast<Beacon*>(fallback)->id, 7);
  VSR_StringFreeFn release = nullptr;
  char* text = opaque_debug<Beacon>(fallback, false, &release);
  EXPECT_STREQ(text, "Beacon(7)");
  EXPECT_EQ(release, &free_host_string);
  release(text);
  opaque_dispose<Beacon>(fallback);

  Other other;
  release = nullptr;
  EXPECT_EQ(opaque_debug<Other>(&other, false, &release), nullptr);
  EXPECT_EQ(last_engine_error().message(), "debug refused");
}
