#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "exec_graph_runner/containers/array_type.hpp"
#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner::nodes::containers::array {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
Data array_of(std::vector<T> values) {
  return Data::make<std::vector<T>>(std::move(values));
}

template <class T>
std::vector<T> elements(const Result<Data>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  if (!result) return {};
  const auto* v = result->downcast_ref<std::vector<T>>();
  EXPECT_NE(v, nullptr);
  return v ? *v : std::vector<T>{};
}

std::string error_of(const auto& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message;
}

const ReflectArray kI64 = make_reflect_array<std::int64_t>();
using V = std::vector<std::int64_t>;

TEST(ArrayTypeTest, FromValuesChecksEveryElementInOrder) {
  Data one = Data::make<std::int64_t>(1);
  Data two = Data::make<std::int64_t>(2);
  Data wrong = Data::make<std::int32_t>(3);
  Data text = Data::make<std::string>("x");
  EXPECT_EQ(elements<std::int64_t>(kI64.from_values({})), V{});
  EXPECT_EQ(elements<std::int64_t>(kI64.from_values({one, two, one})), (V{1, 2, 1}));
  EXPECT_EQ(error_of(kI64.from_values({one, two, wrong, text})), "invalid element at index 2");
  EXPECT_EQ(error_of(kI64.from_values({text})), "invalid element at index 0");
  EXPECT_EQ(error_of(kI64.from_values({Data::make<V>(V{1})})), "invalid element at index 0");
}

TEST(ArrayTypeTest, EditingOperationsCopyAndLeaveTheArgumentAlone) {
  Data abc = array_of<std::int64_t>({1, 2, 3});
  Data x = Data::make<std::int64_t>(9);
  struct Case {
    const char* name;
    Result<Data> result;
    V want;
  };
  Result<ArrayPush> pushed = kI64.push(abc, x);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->index, 3u);
  Result<ArrayRemove> removed = kI64.remove(abc, Data::make<std::int64_t>(2));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed);
  std::vector<Case> cases;
  cases.push_back({"push", std::move(pushed->array), {1, 2, 3, 9}});
  cases.push_back({"remove", std::move(removed->array), {1, 3}});
  cases.push_back({"append", kI64.append(abc, abc), {1, 2, 3, 1, 2, 3}});
  cases.push_back({"insert 0", kI64.insert(abc, x, 0), {9, 1, 2, 3}});
  cases.push_back({"insert 1", kI64.insert(abc, x, 1), {1, 9, 2, 3}});
  cases.push_back({"insert at length", kI64.insert(abc, x, 3), {1, 2, 3, 9}});
  cases.push_back({"remove_index 1", kI64.remove_index(abc, 1), {1, 3}});
  cases.push_back({"reverse", kI64.reverse(abc), {3, 2, 1}});
  cases.push_back({"set", kI64.set(abc, 1, x), {1, 9, 3}});
  cases.push_back({"swap", kI64.swap(abc, 0, 2), {3, 2, 1}});
  cases.push_back({"swap same", kI64.swap(abc, 1, 1), {1, 2, 3}});
  for (Case& c : cases) {
    EXPECT_EQ(elements<std::int64_t>(c.result), c.want) << c.name;
    if (c.result) {
      EXPECT_NE(c.result->value(), abc.value()) << c.name;
    }
  }
  EXPECT_EQ(*abc.downcast_ref<V>(), (V{1, 2, 3}));
  EXPECT_EQ(abc.strong_count(), 1u);
}

TEST(ArrayTypeTest, EmptyAndSmallArrays) {
  Data empty = array_of<std::int64_t>({});
  Data x = Data::make<std::int64_t>(5);
  Result<ArrayPush> pushed = kI64.push(empty, x);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->index, 0u);
  EXPECT_EQ(elements<std::int64_t>(std::move(pushed->array)), V{5});
  EXPECT_EQ(elements<std::int64_t>(kI64.append(empty, empty)), V{});
  EXPECT_EQ(elements<std::int64_t>(kI64.insert(empty, x, 0)), V{5});
  EXPECT_EQ(elements<std::int64_t>(kI64.remove_index(array_of<std::int64_t>({7}), 0)), V{});
  EXPECT_EQ(elements<std::int64_t>(kI64.reverse(empty)), V{});
  EXPECT_EQ(elements<std::int64_t>(kI64.reverse(array_of<std::int64_t>({1, 2, 3, 4}))),
            (V{4, 3, 2, 1}));
  EXPECT_TRUE(*kI64.equals(empty, array_of<std::int64_t>({})));
  EXPECT_FALSE(*kI64.equals(empty, array_of<std::int64_t>({1})));
  EXPECT_EQ(*kI64.find(empty, x), -1);
  EXPECT_EQ(*kI64.len(empty), 0u);
}

TEST(ArrayTypeTest, BoundsAndTypeErrors) {
  Data abc = array_of<std::int64_t>({1, 2, 3});
  Data empty = array_of<std::int64_t>({});
  Data x = Data::make<std::int64_t>(9);
  Data wrong_array = array_of<std::int32_t>({1});
  Data wrong_element = Data::make<std::int32_t>(9);
  Data option = Data::make<std::optional<V>>(V{1});
  const std::string oob = "index out of bounds";
  const std::string bad = "invalid type";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"get -1", error_of(kI64.get(abc, -1)), oob},
      {"get len", error_of(kI64.get(abc, 3)), oob},
      {"get min", error_of(kI64.get(abc, INT64_MIN)), oob},
      {"get empty", error_of(kI64.get(empty, 0)), oob},
      {"insert past", error_of(kI64.insert(abc, x, 4)), oob},
      {"insert -1", error_of(kI64.insert(abc, x, -1)), oob},
      {"remove_index len", error_of(kI64.remove_index(abc, 3)), oob},
      {"remove_index -1", error_of(kI64.remove_index(abc, -1)), oob},
      {"set len", error_of(kI64.set(abc, 3, x)), oob},
      {"swap -1", error_of(kI64.swap(abc, 0, -1)), oob},
      {"swap len", error_of(kI64.swap(abc, 3, 0)), oob},
      // Type checks come first, whatever the index.
      {"get wrong array", error_of(kI64.get(wrong_array, 99)), bad},
      {"set wrong element", error_of(kI64.set(abc, 99, wrong_element)), bad},
      {"insert wrong element", error_of(kI64.insert(abc, wrong_element, -5)), bad},
      {"push element as array", error_of(kI64.push(x, x)), bad},
      {"push wrong element", error_of(kI64.push(abc, wrong_element)), bad},
      {"append second", error_of(kI64.append(abc, wrong_array)), bad},
      {"contains option", error_of(kI64.contains(option, x)), bad},
      {"find wrong", error_of(kI64.find(abc, wrong_element)), bad},
      {"equals", error_of(kI64.equals(wrong_array, abc)), bad},
      {"len", error_of(kI64.len(x)), bad},
      {"remove", error_of(kI64.remove(abc, wrong_element)), bad},
      {"reverse", error_of(kI64.reverse(DataRef{})), bad},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(*kI64.get(abc, 2)->downcast_ref<std::int64_t>(), 3);
}

TEST(ArrayTypeTest, SearchAndRemoveUseElementEquality) {
  Data dup = array_of<std::int64_t>({4, 1, 4, 2, 4});
  Data four = Data::make<std::int64_t>(4);
  EXPECT_EQ(*kI64.find(dup, four), 0);
  EXPECT_EQ(*kI64.find(dup, Data::make<std::int64_t>(2)), 3);
  EXPECT_TRUE(*kI64.contains(dup, four));
  Result<ArrayRemove> all = kI64.remove(dup, four);
  EXPECT_EQ(elements<std::int64_t>(std::move(all->array)), (V{1, 2}));
  EXPECT_TRUE(all->removed);
  Result<ArrayRemove> none = kI64.remove(dup, Data::make<std::int64_t>(7));
  EXPECT_FALSE(none->removed);
  EXPECT_EQ(elements<std::int64_t>(std::move(none->array)), (V{4, 1, 4, 2, 4}));
  Result<ArrayRemove> every = kI64.remove(array_of<std::int64_t>({4, 4}), four);
  EXPECT_EQ(elements<std::int64_t>(std::move(every->array)), V{});
}

TEST(ArrayTypeTest, FloatsFollowIeeeEquality) {
  const ReflectArray f64 = make_reflect_array<double>();
  Data a = array_of<double>({1.0, kNaN, -0.0});
  Data nan = Data::make<double>(kNaN);
  EXPECT_FALSE(*f64.contains(a, nan));
  EXPECT_EQ(*f64.find(a, nan), -1);
  EXPECT_FALSE(f64.remove(a, nan)->removed);
  EXPECT_FALSE(*f64.equals(a, a));  // no shortcut for the same array
  Result<ArrayRemove> zero = f64.remove(a, Data::make<double>(0.0));
  EXPECT_TRUE(zero->removed);
  EXPECT_EQ(zero->array.downcast_ref<std::vector<double>>()->size(), 2u);
  // Copies keep the bits: the NaN stays NaN, -0 keeps its sign.
  EXPECT_TRUE(std::isnan(*f64.get(a, 1)->downcast_ref<double>()));
  EXPECT_TRUE(std::signbit(*f64.get(a, 2)->downcast_ref<double>()));
  const ReflectArray v3 = make_reflect_array<Vec3>();
  Data vs = array_of<Vec3>({{1, 2, 3}, {0, kNaN, 0}});
  EXPECT_EQ(*v3.find(vs, Data::make(Vec3{1, 2, 3})), 0);
  EXPECT_EQ(*v3.find(vs, Data::make(Vec3{0, kNaN, 0})), -1);
}

TEST(ArrayTypeTest, TextsJsonAndBooleans) {
  const ReflectArray strings = make_reflect_array<std::string>();
  Data words = array_of<std::string>({"abc", "Abc"});
  EXPECT_EQ(*strings.find(words, Data::make<std::string>("Abc")), 1);
  EXPECT_FALSE(*strings.contains(words, Data::make<std::string>("ABC")));
  EXPECT_FALSE(*strings.contains(words, Data::make<std::string>("abc ")));
  // `text` elements are not `string` elements.
  EXPECT_EQ(error_of(strings.contains(words, Data::make(Text{"abc"}))), "invalid type");

  const ReflectArray json = make_reflect_array<JsonValue>();
  auto parse = [](std::string_view t) { return JsonValue{*exec_graph_toolbox::parse_json(t)}; };
  Data docs = array_of<JsonValue>({parse("1"), parse(R"({"a":1,"b":2})")});
  EXPECT_FALSE(*json.contains(docs, Data::make(parse("1.0"))));
  EXPECT_EQ(*json.find(docs, Data::make(parse(R"({"b":2,"a":1})"))), 1);
  Result<Data> copy = json.get(docs, 1);
  ASSERT_TRUE(copy);
  EXPECT_NE(&copy->downcast_ref<JsonValue>()->value,
            &docs.downcast_ref<std::vector<JsonValue>>()->at(1).value);

  const ReflectArray bools = make_reflect_array<bool>();
  Data flags = array_of<bool>({true, false, false});
  EXPECT_EQ(elements<bool>(bools.swap(flags, 0, 2)), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(elements<bool>(bools.reverse(flags)), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(*bools.find(flags, Data::make(false)), 1);
  EXPECT_EQ(*bools.get(flags, 0)->downcast_ref<bool>(), true);
  EXPECT_EQ(elements<bool>(bools.set(flags, 2, Data::make(true))),
            (std::vector<bool>{true, false, true}));
}

// An element type whose values never compare equal, as a frame type does.
struct Opaque {
  std::vector<std::uint8_t> bytes;
};

}  // namespace
}  // namespace exec_graph_runner::nodes::containers::array

template <>
struct exec_graph_runner::ValueType<exec_graph_runner::nodes::containers::array::Opaque> {
  static constexpr std::string_view type_path = "tests::Opaque";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const nodes::containers::array::Opaque&, std::string& out, bool) {
    out += "Opaque";
  }
};
template <>
struct exec_graph_runner::containers::ElementTraits<
    exec_graph_runner::nodes::containers::array::Opaque> {
  static bool equal(const nodes::containers::array::Opaque&,
                    const nodes::containers::array::Opaque&) {
    return false;
  }
};

namespace exec_graph_runner::nodes::containers::array {
namespace {

TEST(ArrayTypeTest, ElementsThatEqualNothing) {
  const ReflectArray ops = make_reflect_array<Opaque>();
  Data frames = array_of<Opaque>({Opaque{{1, 2}}, Opaque{{3}}});
  Result<Data> first = ops.get(frames, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->downcast_ref<Opaque>()->bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(*ops.contains(frames, *first));
  EXPECT_EQ(*ops.find(frames, *first), -1);
  EXPECT_FALSE(ops.remove(frames, *first)->removed);
  EXPECT_FALSE(*ops.equals(frames, frames));
  EXPECT_TRUE(*ops.equals(array_of<Opaque>({}), array_of<Opaque>({})));
}

TEST(ArrayTypeTest, ConnectorElements) {
  using connector::MavlinkFrameOrPayload;
  using connector::TaskId;
  const ReflectArray frames = make_reflect_array<MavlinkFrameOrPayload>();
  Data list = array_of<MavlinkFrameOrPayload>({MavlinkFrameOrPayload{}});
  EXPECT_FALSE(*frames.contains(list, Data::make(MavlinkFrameOrPayload{})));
  EXPECT_FALSE(*frames.equals(list, list));
  const ReflectArray tasks = make_reflect_array<TaskId>();
  Data ids = array_of<TaskId>({TaskId{std::nullopt}, TaskId{std::string("")}});
  EXPECT_EQ(*tasks.find(ids, Data::make(TaskId{std::nullopt})), 0);
  EXPECT_EQ(*tasks.find(ids, Data::make(TaskId{std::string("")})), 1);
}

}  // namespace
}  // namespace exec_graph_runner::nodes::containers::array
