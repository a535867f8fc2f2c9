#include "exec_graph_runner/values/uuid.hpp"

#include <gtest/gtest.h>

#include "exec_graph_runner/values/text.hpp"

namespace exec_graph_runner {
namespace {

TEST(UuidText, AllStandardFormsReadAsTheSameValue) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",       "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",   "67E5504410B1426F9247BB680E5FE0C8",
  };
  for (const char* form : forms) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id) << form << ": " << id.error().message;
    EXPECT_EQ(id->hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << form;
    EXPECT_EQ(id->bytes[0], 0x67);
    EXPECT_EQ(id->bytes[15], 0xc8);
  }
  EXPECT_EQ(Uuid::nil().hyphenated(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidText, MalformedTextFails) {
  struct Case {
    const char* text;
    const char* reason_start;
  };
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character"},
      {"67e5504410b1426f9247bb680e5fe0cz", "invalid character"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length"},
      {"", "invalid length"},
      {"67e55044-10b1-426f-9247", "invalid group count"},
      {"67e55044-10b1-426f-92478-b680e5fe0c8", "invalid group length"},
      {"67e5504410b1426f9247bb680e5fe0c8000", "invalid length"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid length"},
      {"67e55044-10b1-426f-9247-bb680e5fé0c", "invalid character"},
  };
  for (const Case& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_TRUE(
        id.error().message.starts_with(std::string("UUID parsing failed: ") + c.reason_start))
        << c.text << " -> " << id.error().message;
  }
  auto bad = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cg");
  EXPECT_NE(bad.error().message.find("`g` at 36"), std::string::npos) << bad.error().message;
}

TEST(UuidText, ByteSlicesOfSixteenOnly) {
  std::array<std::uint8_t, 16> raw{};
  raw[0] = 0xAB;
  auto id = Uuid::from_slice(raw);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->hyphenated().substr(0, 2), "ab");
  std::array<std::uint8_t, 15> short_raw{};
  EXPECT_TRUE(Uuid::from_slice(short_raw).error().message.starts_with("UUID parsing failed: "));
}

TEST(UuidValue, DebugFormAndOpaqueReflection) {
  Data id = Data::make(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_EQ(id.debug_text(), "Uuid(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ(id.ref().kind(), ReflectKind::Opaque);
  EXPECT_EQ(id.ref().field_count(), 0u);
  // Only a concrete Uuid rebuilds into one.
  EXPECT_TRUE(type_table<Uuid>()->from_reflect(id).is<Uuid>());
  EXPECT_TRUE(type_table<Uuid>()->from_reflect(Data::make(std::string("x"))).is_null());
}

TEST(TextValue, DisplayDebugAndConversions) {
  Text t{"line \"one\"\n\ttwo\\"};
  EXPECT_EQ(t.display(), "line \"one\"\n\ttwo\\");
  EXPECT_EQ(Data::make(t).debug_text(), "Text(\"line \\\"one\\\"\\n\\ttwo\\\\\")");
  EXPECT_EQ(Data::make(Text{"\x01"}).debug_text(), "Text(\"\\u{1}\")");

  DynamicTupleStruct empty;
  EXPECT_EQ(text_from_reflect(Data::make(std::move(empty)))->value, "");
  DynamicTupleStruct not_string;
  not_string.fields.push_back(Data::make(std::int32_t{1}));
  EXPECT_EQ(text_from_reflect(Data::make(std::move(not_string)))->value, "");
  DynamicStruct named;
  named.insert("0", Data::make(std::string("x")));
  EXPECT_FALSE(text_from_reflect(Data::make(std::move(named))).has_value());
  EXPECT_FALSE(text_from_reflect(Data::make(std::string("plain"))).has_value());

  Data copy = Data::make(Text{"abc"}).ref().clone_value();
  EXPECT_FALSE(copy.is<Text>());
  Data back = type_table<Text>()->from_reflect(copy);
  ASSERT_TRUE(back.is<Text>());
  EXPECT_EQ(*back.downcast_ref<Text>(), Text{"abc"});
  EXPECT_EQ(text_serializable_json(copy), Json("abc"));
  EXPECT_EQ(text_serializable_json(back), Json("abc"));
}

TEST(TextValueDeathTest, SerialisableViewOfAForeignValueStops) {
  EXPECT_DEATH(text_serializable_json(Data::make(std::int32_t{4})),
               "exec_graph_runner::core::Text");
}

}  // namespace
}  // namespace exec_graph_runner
