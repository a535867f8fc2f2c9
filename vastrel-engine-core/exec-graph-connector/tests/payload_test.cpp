// Network message values as engine values, and ROS 2 primitive names as data types.

#include "exec_graph_connector/payload.hpp"

#include <gtest/gtest.h>

#include "exec_graph_connector/registration.hpp"

namespace exec_graph_connector {
namespace {

namespace er = exec_graph_runner;

class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = new_connector_registry();
    ASSERT_TRUE(registry);
    registry_ = *registry;
  }
  er::PinDataType type(const char* name) { return *registry_.read()->get().get_type_id(name); }
  er::ScalarDataTypeId scalar(const char* name) {
    return std::get<exec_graph_toolbox::PinConcrete>(type(name)).scalar;
  }
  er::SharedRegistry registry_;
};

TEST_F(Payload, DecodesOneValuePerType) {
  auto guard = registry_.read();
  const er::Registry& registry = guard->get();
  struct Case {
    std::vector<er::Json> values;
    std::vector<er::PinDataType> types;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{er::Json(3), er::Json("x")}, {type("i64"), type("string")}, ""},
      {{er::Json(1), er::Json(2), er::Json(3)},
       {type("i64"), type("i64")},
       "data length mismatch, 2 != 3"},
      {{er::Json(1)}, {}, "data length mismatch, 0 != 1"},
      {{er::Json(1), er::Json("not a number"), er::Json(3)},
       {type("i64"), type("i64"), type("i64")},
       "?"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_payload_values(c.values, c.types, registry);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(decoded->size(), c.values.size());
    } else {
      ASSERT_FALSE(decoded.has_value());
      if (c.error != "?") {
        EXPECT_EQ(decoded.error().message, c.error);
      }
    }
  }
  auto decoded = decode_payload_values(std::vector<er::Json>{er::Json(3), er::Json("x")},
                                       std::vector{type("i64"), type("string")}, registry);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_NE((*decoded)[0].downcast_ref<std::int64_t>(), nullptr);
  EXPECT_EQ(*(*decoded)[0].downcast_ref<std::int64_t>(), 3);
  // The second value's failure is the registry's own error.
  auto refused = decode_payload_values(std::vector<er::Json>{er::Json(1), er::Json("x")},
                                       std::vector{type("i64"), type("i64")}, registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), registry.deserialize_value(type("i64"), er::Json("x")).error());
}

TEST_F(Payload, PrimitiveNamesResolve) {
  auto guard = registry_.read();
  const er::Registry& registry = guard->get();
  const std::map<std::string, er::ScalarDataTypeId> known = {
      {"bool", 901}, {"", 902}, {"pose", 903}};
  const std::vector<std::pair<const char*, er::ScalarDataTypeId>> resolved = {
      {"float64", scalar("f64")},
      {"float32", scalar("f32")},
      {"uint8", scalar("u8")},
      {"char", scalar("u8")},
      {"byte", scalar("i8")},
      {"int8", scalar("i8")},
      {"int16", scalar("i16")},
      {"uint16", scalar("u16")},
      {"int32", scalar("i32")},
      {"uint32", scalar("u32")},
      {"int64", scalar("i64")},
      {"uint64", scalar("u64")},
      {"string", scalar("string")},
      {"bool", scalar("boolean")},
      {"Bool", 901},
      {"", 902},
      {"Pose", 903},
  };
  for (const auto& [name, expected] : resolved) {
    SCOPED_TRACE(name);
    auto found = scalar_type_by_name(name, registry, known);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, expected);
  }
  auto unknown = scalar_type_by_name("Twist", registry, known);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown type: Twist");
  auto capital = scalar_type_by_name("Bool", registry, {});
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().message, "unknown type: Bool");
}

TEST(PayloadRegistry, PrimitiveMissingOrNotSingle) {
  // A registry without "boolean" sends "bool" to the known names.
  er::Registry empty;
  auto found = scalar_type_by_name("bool", empty, {{"bool", 5}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 5u);
}

}  // namespace
}  // namespace exec_graph_connector
