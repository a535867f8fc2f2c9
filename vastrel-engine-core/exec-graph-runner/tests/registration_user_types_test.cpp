#include <gtest/gtest.h>

#include <string>

#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registration/user_type_records.hpp"
#include "exec_graph_runner/values/enum_value.hpp"
#include "registration_test_support.hpp"

namespace exec_graph_runner {
namespace {

using namespace registration;

class UserTypeRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = testing::filled_type_registry();
    UserTypeSupport support;
    install_user_type_value_records(support);
    registry_.set_user_type_support(std::move(support));
    auto f64 = registry_.get_type_id("f64");
    auto string = registry_.get_type_id("string");
    std::vector<StructField> fields = {StructField("a", *f64), StructField("b", *string)};
    auto s = registry_.register_struct_type(std::nullopt, "my_struct", "", std::move(fields),
                                            DataTypeCategory::Custom);
    ASSERT_TRUE(s.has_value());
    structure_ = concrete(*s);
    auto e = registry_.register_enum_type(std::nullopt, "my_enum", "",
                                          {enum_variant("B", 7), enum_variant("A", 3)},
                                          DataTypeCategory::Custom);
    ASSERT_TRUE(e.has_value());
    enumeration_ = concrete(*e);
    auto b = registry_.register_bitmask_type(std::nullopt, "my_mask", "",
                                             {enum_variant("X", 1), enum_variant("Y", 2)},
                                             DataTypeCategory::Custom);
    ASSERT_TRUE(b.has_value());
    bitmask_ = concrete(*b);
  }

  std::string write(const PinDataType& type, DataRef value) {
    auto json = registry_.serialize_value(type, value);
    return json ? json->dump() : "error: " + json.error().message;
  }
  std::string read_write(const PinDataType& type, const char* text) {
    auto value = registry_.deserialize_value(type, Json::parse(text));
    if (!value) return "error: " + value.error().message;
    return write(type, *value);
  }

  Registry registry_;
  PinDataType structure_;
  PinDataType enumeration_;
  PinDataType bitmask_;
};

TEST_F(UserTypeRecords, Structures) {
  auto made = registry_.default_value(structure_);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->table(), type_table<DynamicStruct>());
  EXPECT_EQ(write(structure_, *made), R"({"a":0.0,"b":""})");
  EXPECT_EQ(read_write(structure_, R"({"b": "x", "a": 1, "c": true})"), R"({"a":1.0,"b":"x"})");
  EXPECT_EQ(read_write(structure_, R"({"a": 1})"), "error: field `b` not found");
  EXPECT_EQ(read_write(structure_, R"([1, "x"])"), "error: expected object");
  EXPECT_EQ(write(structure_, Data::make(std::string("s"))), "error: expected struct");
  DynamicStruct partial;
  partial.insert("a", Data::make(1.0));
  EXPECT_EQ(write(structure_, Data::make(std::move(partial))), "error: field `b` not found");
}

TEST_F(UserTypeRecords, EnumerationsAndBitmasks) {
  auto made = registry_.default_value(enumeration_);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->downcast_ref<EnumValue>()->value, 3u);
  EXPECT_EQ(read_write(enumeration_, "5"), "5");
  EXPECT_EQ(read_write(enumeration_, "-1"), "error: invalid enum: -1");
  EXPECT_EQ(read_write(enumeration_, "1.5"), "error: invalid enum: 1.5");
  EXPECT_EQ(read_write(enumeration_, R"("3")"), "error: expected number");
  EXPECT_EQ(read_write(bitmask_, "4294967295"), "4294967295");
  EXPECT_EQ(read_write(bitmask_, "4294967296"), "error: invalid bitmask: 4294967296");
  auto mask = registry_.default_value(bitmask_);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->downcast_ref<BitmaskValue>()->bits, 0u);

  Data enum_value = *registry_.deserialize_value(enumeration_, Json(7));
  Data mask_value = *registry_.deserialize_value(bitmask_, Json(3));
  EXPECT_EQ(write(bitmask_, enum_value), "error: expected bitmask");
  EXPECT_EQ(write(enumeration_, mask_value), "error: expected enum");

  const ReflectToString* text = registry_.get_impl<ReflectToString>(enumeration_);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text->to_string(enum_value), "B");
  const ReflectToString* mask_text = registry_.get_impl<ReflectToString>(bitmask_);
  ASSERT_NE(mask_text, nullptr);
  EXPECT_EQ(*mask_text->to_string(mask_value), "X | Y");

  const ReflectOrd* ord = registry_.get_impl<ReflectOrd>(bitmask_);
  ASSERT_NE(ord, nullptr);
  Data one = *registry_.deserialize_value(bitmask_, Json(1));
  EXPECT_TRUE(*ord->gt(mask_value, one));
  EXPECT_TRUE(*ord->ge(mask_value, one));
  EXPECT_FALSE(*ord->lt(mask_value, one));
  const ReflectEq* enum_eq = registry_.get_impl<ReflectEq>(enumeration_);
  ASSERT_NE(enum_eq, nullptr);
  EXPECT_EQ(enum_eq->eq(mask_value, enum_value).error().message, "invalid type");
  EXPECT_TRUE(exec_graph_toolbox::registry_type_implements(
      registry_.types(), std::get<exec_graph_toolbox::PinConcrete>(enumeration_).scalar, "Ord"));
}

}  // namespace
}  // namespace exec_graph_runner
