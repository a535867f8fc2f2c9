// Every registered data type, in each of its forms, read from JSON of every shape: a
// wrong shape is an error, never a thrown exception; a default value written and read
// back equals itself.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "registration_test_support.hpp"

namespace exec_graph_runner {
namespace {

Json parse(std::string_view text) {
  auto j = exec_graph_toolbox::parse_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

constexpr std::string_view kShapes[] = {
    "null",
    "true",
    "0",
    "-1",
    "18446744073709551615",
    "-9223372036854775808",
    "1.5",
    "-1e300",
    "\"\"",
    "\"x\"",
    "[]",
    "[null]",
    "[1, \"a\", {}]",
    "[[1]]",
    "{}",
    "{\"a\": 1}",
    "{\"x\": \"1\", \"y\": null}",
    "{\"Task\": null}",
    "{\"0\": {\"1\": []}}",
};

TEST(ValueJsonSweep, AnyShapeIsAnErrorOrAValue) {
  Registry registry = testing::filled_type_registry();
  ASSERT_FALSE(registry.all_data_type_docs().empty());
  for (const auto& [scalar, docs] : registry.all_data_type_docs()) {
    for (PinContainer container :
         {PinContainer::Single, PinContainer::Option, PinContainer::Array}) {
      PinDataType type = concrete(scalar, container);
      for (std::string_view shape : kShapes) {
        try {
          Result<Data> value = registry.deserialize_value(type, parse(shape));
          if (value) {
            EXPECT_FALSE(value->is_null()) << docs.name << " <- " << shape;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << docs.name << " (" << static_cast<int>(container) << ") <- " << shape
                        << " threw " << e.what();
        }
      }
    }
  }
}

TEST(ValueJsonSweep, DefaultsReadBack) {
  Registry registry = testing::filled_type_registry();
  for (const auto& [scalar, docs] : registry.all_data_type_docs()) {
    for (PinContainer container :
         {PinContainer::Single, PinContainer::Option, PinContainer::Array}) {
      PinDataType type = concrete(scalar, container);
      try {
        Result<Data> value = registry.default_value(type);
        if (!value) continue;
        Result<Json> written = registry.serialize_value(type, *value);
        if (!written) continue;
        Result<Data> read = registry.deserialize_value(type, *written);
        ASSERT_TRUE(read.has_value())
            << docs.name << " (" << static_cast<int>(container) << "): " << read.error().message;
        Result<Json> again = registry.serialize_value(type, *read);
        ASSERT_TRUE(again.has_value()) << docs.name;
        EXPECT_EQ(*again, *written) << docs.name;
      } catch (const std::exception& e) {
        ADD_FAILURE() << docs.name << " threw " << e.what();
      }
    }
  }
}

// User types registered from outside, read from JSON of every shape, and their defaults.
TEST(ValueJsonSweep, UserTypesAnyShapeAndDefaults) {
  Result<SharedRegistry> made = catalogue::default_shared_registry();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto writer = made->write();
  ASSERT_TRUE(writer.has_value());
  Registry& registry = writer->get();
  std::vector<EnumVariant> modes{{.description = {}, .name = "idle", .value = 0},
                                 {.description = {}, .name = "busy", .value = 7}};
  auto mode =
      registry.register_enum_type(std::nullopt, "app/Mode", "", modes, DataTypeCategory::Custom);
  ASSERT_TRUE(mode.has_value()) << mode.error().message;
  auto bits =
      registry.register_bitmask_type(std::nullopt, "app/Bits", "", modes, DataTypeCategory::Custom);
  ASSERT_TRUE(bits.has_value()) << bits.error().message;
  auto f64 = registry.get_type_id("f64");
  ASSERT_TRUE(f64.has_value());
  auto inner = registry.register_struct_type(
      std::nullopt, "app/Inner", "", {StructField("x", *f64), StructField("m", concrete(*mode))},
      DataTypeCategory::Custom);
  ASSERT_TRUE(inner.has_value()) << inner.error().message;
  auto outer = registry.register_struct_type(
      std::nullopt, "app/Outer", "",
      {StructField("inner", concrete(*inner)), StructField("b", concrete(*bits)),
       StructField("list", concrete(std::get<exec_graph_toolbox::PinConcrete>(*f64).scalar,
                                    PinContainer::Array))},
      DataTypeCategory::Custom);
  ASSERT_TRUE(outer.has_value()) << outer.error().message;

  for (ScalarDataTypeId id : {*mode, *bits, *inner, *outer}) {
    PinDataType type = concrete(id);
    for (std::string_view shape : kShapes) {
      try {
        (void)registry.deserialize_value(type, parse(shape));
      } catch (const std::exception& e) {
        ADD_FAILURE() << id << " <- " << shape << " threw " << e.what();
      }
    }
    Result<Data> value = registry.default_value(type);
    ASSERT_TRUE(value.has_value()) << id << ": " << value.error().message;
    Result<Json> written = registry.serialize_value(type, *value);
    ASSERT_TRUE(written.has_value()) << id << ": " << written.error().message;
    Result<Data> read = registry.deserialize_value(type, *written);
    ASSERT_TRUE(read.has_value()) << id << ": " << read.error().message;
    EXPECT_EQ(registry.serialize_value(type, *read).value(), *written) << id;
    // A value of another type is refused, not misread.
    Result<Json> wrong = registry.serialize_value(type, Data::make(std::int64_t{3}));
    EXPECT_FALSE(wrong.has_value()) << id;
  }
}

// A policy given a string that is not UTF-8 is refused with an error, never an exception.
TEST(ValueJsonSweep, QosPolicyOfInvalidUtf8IsRefused) {
  Json policies = Json::object();
  policies["reliability"] = std::string("\xff\xfe");
  std::optional<Result<Data>> qos;
  EXPECT_NO_THROW(qos = deserialize_value<connector::QosPolicies>(policies));
  ASSERT_TRUE(qos.has_value());
  ASSERT_FALSE(qos->has_value());
  EXPECT_NE(qos->error().message.find("expected internally tagged enum Reliability"),
            std::string::npos)
      << qos->error().message;
}

}  // namespace
}  // namespace exec_graph_runner
