// User-defined data types: names, declarations, wanted identifiers, and what the
// structure, enumeration and bit-mask registrations add, in which order.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"
#include "registry_test_support.hpp"

namespace exec_graph_runner {
namespace {

using testing_support::declare;
using testing_support::fake_node;
namespace tb = exec_graph_toolbox;

struct EqRecord {};

// Records every step the registration asks of the user type support.
struct SupportLog {
  std::vector<std::string> steps;

  UserTypeSupport support() {
    UserTypeSupport s;
    auto factory = [this](std::string kind) {
      UserTypeSupport::NodeFactory f;
      f.make_node = [this, kind](const UserTypeInfo& info) {
        steps.push_back(kind + " node " + info.name);
        return fake_node();
      };
      f.docs = [kind](const UserTypeInfo& info) {
        NodeType docs;
        docs.set_label(kind + " " + info.name).set_description("docs of " + kind);
        return docs;
      };
      return f;
    };
    s.struct_make = factory("make");
    s.struct_break = factory("break");
    s.enum_switch = factory("switch");
    s.bitmask_make = factory("bmake");
    s.bitmask_break = factory("bbreak");
    s.struct_records = [this](Registry&, const UserTypeInfo& info, bool d, bool ser, bool de) {
      steps.push_back("struct records " + info.name + (d ? " D" : "") + (ser ? " S" : "") +
                      (de ? " De" : ""));
    };
    s.enum_operator_records = [this](Registry& r, const UserTypeInfo& info) {
      steps.push_back("enum operators");
      r.insert_impl(info.type_ref, EqRecord{});
    };
    s.enum_value_records = [this](Registry&, const UserTypeInfo&) {
      steps.push_back("enum values");
    };
    s.bitmask_operator_records = [this](Registry&, const UserTypeInfo&) {
      steps.push_back("bitmask operators");
    };
    s.bitmask_value_records = [this](Registry&, const UserTypeInfo&) {
      steps.push_back("bitmask values");
    };
    return s;
  }
};

class UserTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.set_user_type_support(log.support());
    testing_support::register_builtin_trait_names(registry);
    registry.register_trait_name<EqRecord>("Eq");
    f64 = declare(registry, "f64");
    registry.insert_impl(concrete(f64), DefaultImpl{});
    registry.insert_impl(concrete(f64), SerializeImpl{});
    registry.insert_impl(concrete(f64), DeserializeImpl{});
  }

  // Everything a refused registration must leave as it was.
  struct Snapshot {
    std::size_t rows, docs, nodes;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const {
    return {registry.types().types.size(), registry.all_data_type_docs().size(),
            registry.node_type_count()};
  }

  SupportLog log;
  Registry registry;
  ScalarDataTypeId f64 = 0;
};

TEST_F(UserTypesTest, AllocationNameRules) {
  const std::string_view kEmpty = "identifier cannot be empty";
  const std::string_view kChar = "identifier can only contain A-Z, a-z, 0-9, `_` and `-`";
  struct Case {
    std::string_view name;
    std::string_view reason;  // empty: accepted
  };
  const Case cases[] = {
      {"", kEmpty},   {"pkg/Type", ""}, {"pkg/", kEmpty},       {"a//b", kEmpty},
      {"/a", kEmpty}, {"a b", kChar},   {"caf\xC3\xA9", kChar}, {"under_score-1", ""},
  };
  for (const auto& c : cases) {
    auto id = registry.allocate_type_id(c.name);
    if (c.reason.empty()) {
      EXPECT_TRUE(id) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message, fmt::format("invalid name `{}`: `{}`", c.name, c.reason));
    }
  }
  EXPECT_EQ(*registry.allocate_type_id("next"), 4u) << "ids count up from the last row";
}

TEST_F(UserTypesTest, DeclaringANameTwiceIsRefused) {
  auto first =
      registry.declare_data_type(std::nullopt, "image", "An image.", DataTypeCategory::Custom);
  ASSERT_TRUE(first);
  const DataTypeDocs* docs = registry.data_type_docs_of(*first);
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->name, "image");
  EXPECT_EQ(docs->description, "An image.");
  EXPECT_EQ(docs->theme, Theme::Red);
  EXPECT_TRUE(std::holds_alternative<data_type_kind::Plain>(docs->kind));

  auto before = snapshot();
  auto second =
      registry.register_struct_type(std::nullopt, "image", "", {}, DataTypeCategory::Custom);
  EXPECT_EQ(second.error().message, "data type `image` already registered");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(registry.has_node_type("struct/image/make"));
}

TEST_F(UserTypesTest, WantedIdentifiersTable) {
  ScalarDataTypeId allocated = *registry.allocate_type_id("opaque");
  struct Case {
    std::optional<PinDataType> wanted;
    std::string_view name;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {concrete(allocated, PinContainer::Option), "opaque", "invalid container"},
      {concrete(allocated, PinContainer::Array), "opaque", "invalid container"},
      {flow(), "opaque", "unexpected flow"},
      {wildcard(1), "opaque", "unexpected wildcard"},
      {concrete(0), "opaque", "data type id 0 was not allocated"},
      {concrete(99), "opaque", "data type id 99 was not allocated"},
      {concrete(allocated), "other",
       fmt::format("data type id {} was allocated for `opaque`, "
                   "not `other`",
                   allocated)},
      {concrete(allocated), "opaque", ""},
      {concrete(allocated), "opaque", "data type `opaque` already registered"},
  };
  for (const auto& c : cases) {
    auto before = snapshot();
    auto id = registry.declare_data_type(c.wanted, c.name, "", DataTypeCategory::Custom);
    if (c.expected.empty()) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, allocated);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.expected);
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST_F(UserTypesTest, StructureRegistersNodesThenDocsThenRecords) {
  auto opaque = *registry.declare_data_type(std::nullopt, "blob", "", DataTypeCategory::Custom);
  registry.insert_impl(concrete(opaque), DefaultImpl{});
  registry.insert_impl(concrete(opaque), DeserializeImpl{});

  std::vector<StructField> fields{StructField("a", concrete(f64)),
                                  StructField("b", concrete(opaque)).with_description("B")};
  auto id = registry.register_struct_type(std::nullopt, "pkg/Pair", "A pair.", fields,
                                          DataTypeCategory::ROS2);
  ASSERT_TRUE(id);
  // The field "b" has Default and Deserialize but no Serialize.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"make node pkg/Pair", "break node pkg/Pair",
                                                 "struct records pkg/Pair D De"}));
  const NodeType* make = registry.get_node_docs("struct/pkg/Pair/make");
  ASSERT_NE(make, nullptr);
  EXPECT_EQ(make->label, "make pkg/Pair");
  EXPECT_EQ(make->description, "docs of make");
  EXPECT_EQ(make->category, NodeCategory(CoreCategory::Utilities_Struct));
  EXPECT_EQ(registry.get_node_docs("struct/pkg/Pair/break")->category,
            NodeCategory(CoreCategory::Utilities_Struct));

  const DataTypeDocs* docs = registry.data_type_docs_of(*id);
  ASSERT_NE(docs, nullptr);
  const auto* structure = std::get_if<data_type_kind::Structure>(&docs->kind);
  ASSERT_NE(structure, nullptr);
  EXPECT_EQ(*structure->fields, fields);
  EXPECT_EQ(docs->theme, Theme::Red);
  EXPECT_EQ(docs->category, DataTypeCategory::ROS2);
}

TEST_F(UserTypesTest, EmptyStructureGetsEveryRecord) {
  ASSERT_TRUE(
      registry.register_struct_type(std::nullopt, "unit", "", {}, DataTypeCategory::Custom));
  EXPECT_EQ(log.steps.back(), "struct records unit D S De");
}

TEST_F(UserTypesTest, TakenNodeIdentifierRefusesTheWholeType) {
  registry.register_node("struct/pose/break", fake_node());
  auto before = snapshot();
  auto id = registry.register_struct_type(std::nullopt, "pose", "", {}, DataTypeCategory::Custom);
  EXPECT_EQ(id.error().message, "node with name `struct/pose/break` already registered");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(registry.get_type_id("pose"));
  EXPECT_FALSE(registry.has_node_type("struct/pose/make"));
  EXPECT_TRUE(log.steps.empty());

  // The same through an allocated identifier: the second registration under it is refused.
  ScalarDataTypeId allocated = *registry.allocate_type_id("point");
  ASSERT_TRUE(registry.register_struct_type(concrete(allocated), "point", "", {},
                                            DataTypeCategory::Custom));
  before = snapshot();
  auto again =
      registry.register_struct_type(concrete(allocated), "point", "", {}, DataTypeCategory::Custom);
  ASSERT_FALSE(again);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(UserTypesTest, EnumerationOrderTraitsAndTheme) {
  auto id = registry.register_enum_type(std::nullopt, "mavlink/enums/MODE", "Modes.",
                                        {enum_variant("three", 3), enum_variant("one", 1)},
                                        DataTypeCategory::MAVLink);
  ASSERT_TRUE(id);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"enum operators", "switch node mavlink/enums/MODE",
                                                 "enum values"}));
  EXPECT_NE(registry.get_impl<EnumMarker>(concrete(*id)), nullptr);
  const auto& traits = tb::registry_type_traits(registry.types(), *id);
  EXPECT_TRUE(traits.contains("Enum"));
  EXPECT_TRUE(traits.contains("Eq"));
  EXPECT_EQ(registry.get_node_docs("enum/mavlink/enums/MODE/switch")->category,
            NodeCategory(CoreCategory::Utilities_Enum));

  const DataTypeDocs* docs = registry.data_type_docs_of(*id);
  EXPECT_EQ(docs->theme, Theme::Green);
  const auto& variants = *std::get<data_type_kind::Enumeration>(docs->kind).variants;
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0].name, "one");
  EXPECT_EQ(variants[1].name, "three");
}

TEST_F(UserTypesTest, BitmaskWithoutFlagsChangesNothing) {
  auto before = snapshot();
  auto id = registry.register_bitmask_type(std::nullopt, "flags", "", {}, DataTypeCategory::Custom);
  EXPECT_EQ(id.error().message, "enum must have at least one variant");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(registry.get_type_id("flags"));
}

TEST_F(UserTypesTest, BitmaskRegistersMarkerNodesAndLimeTheme) {
  auto id = registry.register_bitmask_type(std::nullopt, "flags", "",
                                           {enum_variant("b", 2), enum_variant("a", 1)},
                                           DataTypeCategory::Custom);
  ASSERT_TRUE(id);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"bitmask operators", "bmake node flags",
                                                 "bbreak node flags", "bitmask values"}));
  EXPECT_NE(registry.get_impl<BitmaskMarker>(concrete(*id)), nullptr);
  EXPECT_EQ(registry.get_impl<EnumMarker>(concrete(*id)), nullptr);
  EXPECT_TRUE(tb::registry_type_traits(registry.types(), *id).contains("Bitmask"));
  EXPECT_EQ(registry.data_type_docs_of(*id)->theme, Theme::Lime);
  EXPECT_EQ(registry.get_node_docs("bitmask/flags/break")->category,
            NodeCategory(CoreCategory::Utilities_Bitmask));
}

TEST(UserTypesWithoutSupportTest, RegistersTypeWithoutNodes) {
  Registry registry;
  registry.set_user_type_support({});
  auto id = registry.register_enum_type(std::nullopt, "e", "", {enum_variant("a", 0)},
                                        DataTypeCategory::Custom);
  ASSERT_TRUE(id);
  EXPECT_EQ(registry.node_type_count(), 0u);
  EXPECT_NE(registry.get_impl<EnumMarker>(concrete(*id)), nullptr);
}

}  // namespace
}  // namespace exec_graph_runner
