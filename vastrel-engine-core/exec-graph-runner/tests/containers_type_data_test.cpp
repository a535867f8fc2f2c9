#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "exec_graph_runner/containers/type_data.hpp"
#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/uuid.hpp"
#include "exec_graph_runner/values/var_name.hpp"

namespace exec_graph_runner::containers {
namespace {

Result<bool> always_true(DataRef, DataRef) { return true; }

TEST(TypeDataTest, ContainerRecordsSitOnTheForms) {
  Registry registry;
  register_container_type_data<Vec3>(registry);
  const TypeId single = type_id_of<Vec3>();
  const TypeId option = type_id_of<std::optional<Vec3>>();
  const TypeId array = type_id_of<std::vector<Vec3>>();
  EXPECT_NE(find_type_data<ReflectArray>(registry, array), nullptr);
  EXPECT_NE(find_type_data<ReflectOption>(registry, option), nullptr);
  EXPECT_EQ(find_type_data<ReflectArray>(registry, single), nullptr);
  EXPECT_EQ(find_type_data<ReflectOption>(registry, single), nullptr);
  EXPECT_EQ(find_type_data<ReflectArray>(registry, option), nullptr);
  // Dependencies are registered too: the element type and the f64 components.
  EXPECT_NE(registry.reflection_registration(type_id_of<double>()), nullptr);
  EXPECT_EQ(find_type_data<ReflectEq>(registry, single), nullptr);
  EXPECT_EQ(find_type_data<ReflectArray>(registry, type_id_of<std::vector<Text>>()), nullptr);

  // The record found works on the array form it sits on.
  const ReflectArray* ops = find_type_data<ReflectArray>(registry, array);
  Data values = Data::make(std::vector<Vec3>{{1, 2, 3}});
  EXPECT_EQ(*ops->len(values), 1u);
}

TEST(TypeDataTest, AttachingAgainReplacesTheRecord) {
  Registry registry;
  register_reflected_type<std::string>(registry);
  registry.reflection_registration_mut(type_id_of<std::string>())
      .insert(ReflectEq{&always_true, &always_true});
  Data a = Data::make<std::string>("a");
  Data b = Data::make<std::string>("b");
  EXPECT_TRUE(*find_type_data<ReflectEq>(registry, type_id_of<std::string>())->eq(a, b));
  register_type_data<std::string, ReflectOrd>(registry);
  register_type_data<std::string, ReflectEq>(registry);
  register_type_data<std::string, ReflectEq>(registry);
  const TypeRegistration* reg = registry.reflection_registration(type_id_of<std::string>());
  EXPECT_EQ(reg->data.size(), 2u);
  EXPECT_FALSE(*find_type_data<ReflectEq>(registry, type_id_of<std::string>())->eq(a, b));
  EXPECT_TRUE(*find_type_data<ReflectOrd>(registry, type_id_of<std::string>())->lt(a, b));
}

TEST(TypeDataTest, OperatorRecordsOfEachKind) {
  Registry registry;
  register_reflected_type<double>(registry);
  register_reflected_type<Rotor2>(registry);
  register_type_data<double, ReflectCheckNaN>(registry);
  register_type_data<double, ReflectLerp>(registry);
  register_type_data<double, ReflectToString>(registry);
  register_type_data<Rotor2, ReflectSlerp>(registry);
  EXPECT_NE(find_type_data<ReflectCheckNaN>(registry, type_id_of<double>()), nullptr);
  EXPECT_NE(find_type_data<ReflectSlerp>(registry, type_id_of<Rotor2>()), nullptr);
  EXPECT_EQ(find_type_data<ReflectLerp>(registry, type_id_of<Rotor2>()), nullptr);
  Result<std::string> text =
      find_type_data<ReflectToString>(registry, type_id_of<double>())->to_string(Data::make(2.5));
  EXPECT_EQ(*text, "2.5");
}

void attach_eq_to_unregistered_uuid() {
  Registry registry;
  register_type_data<Uuid, ReflectEq>(registry);
}
void attach_array_to_unregistered_form() {
  Registry registry;
  register_reflected_type<Vec2>(registry);
  register_type_data<std::vector<Vec2>, ReflectArray>(registry);
}

TEST(TypeDataDeathTest, AttachingToAnUnregisteredTypeStops) {
  EXPECT_DEATH(attach_eq_to_unregistered_uuid(),
               "exec_graph_runner::nodes::operators::eq::ReflectEq.*exec_graph_runner::core::Uuid");
  EXPECT_DEATH(attach_array_to_unregistered_form(), "ReflectArray");
}

TEST(TypeDataTest, NodeLookupMapsPinTypesToRecords) {
  Registry plain;
  auto index = exec_graph_toolbox::registry_declare_type(plain.types(), "f64");
  ASSERT_TRUE(index);
  plain.insert_value_type(type_id_of<double>(), concrete(*index));
  plain.insert_value_type(type_id_of<std::vector<double>>(), concrete(*index, PinContainer::Array));
  register_container_type_data<double>(plain);
  SharedRegistry shared(std::move(plain));
  Result<ReflectArray> found =
      resolve_type_data<ReflectArray>(shared, concrete(*index, PinContainer::Array), "missing");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->len(Data::make(std::vector<double>{1, 2})), 2u);
  EXPECT_EQ(resolve_type_data<ReflectArray>(shared, concrete(*index), "missing").error().message,
            "missing");
  EXPECT_EQ(
      resolve_type_data<ReflectArray>(shared, concrete(*index, PinContainer::Option), "missing")
          .error()
          .message,
      "unknown type");
}

// The records of the built-in value types, attached the way the registrations do.
template <class T, class... Records>
std::size_t attach_all(Registry& registry) {
  register_container_type_data<T>(registry);
  (register_type_data<T, Records>(registry), ...);
  const TypeRegistration* single = registry.reflection_registration(type_id_of<T>());
  EXPECT_EQ(single->data.size(), sizeof...(Records)) << type_table<T>()->type_path();
  return sizeof...(Records);
}

template <class... T>
std::size_t integers(Registry& registry) {
  return (attach_all<T, ReflectEq, ReflectOrd, ReflectToString, ReflectLerp>(registry) + ...);
}

TEST(TypeDataTest, EveryBuiltinValueTypeGetsItsRecords) {
  Registry registry;
  std::size_t operators = 0;
  operators += attach_all<bool, ReflectEq, ReflectOrd, ReflectToString>(registry);
  operators += attach_all<std::string, ReflectEq, ReflectOrd, ReflectToString>(registry);
  operators += attach_all<Text, ReflectEq, ReflectToString>(registry);
  operators += attach_all<VarName, ReflectEq, ReflectToString>(registry);
  operators += attach_all<JsonValue, ReflectEq, ReflectToString>(registry);
  operators += attach_all<Uuid>(registry);
  operators += integers<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                        std::int32_t, std::uint64_t, std::int64_t, u128, i128>(registry);
  operators +=
      attach_all<float, ReflectEq, ReflectOrd, ReflectCheckNaN, ReflectToString, ReflectLerp>(
          registry);
  operators +=
      attach_all<double, ReflectEq, ReflectOrd, ReflectCheckNaN, ReflectToString, ReflectLerp>(
          registry);
  operators += attach_all<Vec2, ReflectEq, ReflectToString, ReflectLerp>(registry);
  operators += attach_all<Vec3, ReflectEq, ReflectToString, ReflectLerp>(registry);
  operators += attach_all<Vec4, ReflectEq, ReflectToString, ReflectLerp>(registry);
  operators += attach_all<Bivec2, ReflectEq, ReflectToString, ReflectLerp>(registry);
  operators += attach_all<Bivec3, ReflectEq, ReflectToString, ReflectLerp>(registry);
  operators += attach_all<Rotor2, ReflectEq, ReflectToString, ReflectSlerp>(registry);
  operators += attach_all<Rotor3, ReflectEq, ReflectToString, ReflectSlerp>(registry);
  EXPECT_EQ(operators, 83u);

  // Container records work on every form: a uuid array and a u128 option.
  const ReflectArray* uuids =
      find_type_data<ReflectArray>(registry, type_id_of<std::vector<Uuid>>());
  ASSERT_NE(uuids, nullptr);
  Uuid id;
  id.bytes[0] = 7;
  Data list = Data::make(std::vector<Uuid>{Uuid{}, id});
  EXPECT_EQ(*uuids->find(list, Data::make(id)), 1);
  const ReflectOption* wide =
      find_type_data<ReflectOption>(registry, type_id_of<std::optional<u128>>());
  ASSERT_NE(wide, nullptr);
  Result<Data> some = wide->some(Data::make<u128>(~u128{0}));
  EXPECT_TRUE(*some->downcast_ref<std::optional<u128>>() == std::optional<u128>(~u128{0}));
}

}  // namespace
}  // namespace exec_graph_runner::containers
