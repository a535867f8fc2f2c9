#include "exec_graph_runner/values/data.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "exec_graph_runner/values/enum_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/uuid.hpp"

namespace {

struct Point {
  double x = 0;
  double y = 0;
};

// Counts destructor runs of values that were really built (not moved-from).
struct Tracked {
  std::atomic<int>* drops = nullptr;
  explicit Tracked(std::atomic<int>* d) : drops(d) {}
  Tracked(Tracked&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
  Tracked(const Tracked& o) : drops(o.drops) {}
  ~Tracked() {
    if (drops != nullptr) drops->fetch_add(1);
  }
};

struct alignas(64) Wide {
  std::uint64_t word = 7;
  bool operator==(const Wide&) const = default;
};

}  // namespace

namespace exec_graph_runner {
template <>
struct ValueType<Point> {
  static constexpr std::string_view type_path = "test::shapes::Point";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr std::array fields = {field<&Point::x>("x"), field<&Point::y>("y")};
};
template <>
struct ValueType<Tracked> {
  static constexpr std::string_view type_path = "test::Tracked";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const Tracked&, std::string& out, bool) { out += "Tracked"; }
};
template <>
struct ValueType<Wide> {
  static constexpr std::string_view type_path = "test::Wide";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const Wide& w, std::string& out, bool) { debug_u64(w.word, out); }
};
}  // namespace exec_graph_runner

namespace exec_graph_runner {
namespace {

TEST(DataHandle, NullHandleClonesAndReleasesQuietly) {
  Data null;
  Data copy = null.clone();
  EXPECT_TRUE(copy.is_null());
  EXPECT_FALSE(copy.type_id().has_value());
  EXPECT_FALSE(copy.is<std::int64_t>());
  EXPECT_EQ(copy.downcast_ref<std::int64_t>(), nullptr);
  EXPECT_EQ(null.ref().field_count(), 0u);
  EXPECT_EQ(null.debug_text(), "");
  copy.reset();
  null.reset();
}

TEST(DataHandle, CloneSharesTheValueAndCountsReferences) {
  Data a = Data::make(std::int64_t{42});
  EXPECT_EQ(a.strong_count(), 1u);
  Data b = a.clone();
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.strong_count(), 2u);
  DataRef r = b;
  EXPECT_EQ(a.strong_count(), 2u);  // borrowing changes no count
  EXPECT_EQ(*r.downcast_ref<std::int64_t>(), 42);
  b.reset();
  EXPECT_EQ(a.strong_count(), 1u);
}

TEST(DataHandle, RawRoundTripKeepsTheReference) {
  Data a = Data::make(std::string("x"));
  Data b = a.clone();
  Data::Raw raw = std::move(b).into_raw();
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(a.strong_count(), 2u);
  Data back = Data::from_raw(raw);
  EXPECT_EQ(*back.downcast_ref<std::string>(), "x");
}

TEST(DataHandle, LastReleaseDropsTheValueExactlyOnce) {
  std::atomic<int> drops{0};
  {
    Data a = Data::make(Tracked(&drops));
    Data b = a.clone();
    Data c = b.clone();
    a.reset();
    b.reset();
    EXPECT_EQ(drops.load(), 0);
  }
  EXPECT_EQ(drops.load(), 1);
}

TEST(DataHandle, ClonesAndReleasesFromManyThreadsDropOnce) {
  std::atomic<int> drops{0};
  {
    Data root = Data::make(Tracked(&drops));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&root] {
        for (int i = 0; i < 2000; ++i) {
          Data c = root.clone();
          Data d = c.clone();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(root.strong_count(), 1u);
    EXPECT_EQ(drops.load(), 0);
  }
  EXPECT_EQ(drops.load(), 1);
}

TEST(DataHandle, InlineScalarsCopyAndMatchSharedOnes) {
  Data a = Data::make_inline(2.5);
  ASSERT_TRUE(a.is_inline());
  Data b = a.clone();
  EXPECT_NE(a.value(), b.value()) << "an inline clone is a copy, not a shared block";
  EXPECT_EQ(a.strong_count(), 1u);
  EXPECT_EQ(*b.downcast_ref<double>(), 2.5);
  EXPECT_EQ(a.table(), Data::make(2.5).table());
  EXPECT_EQ(a.ref().partial_eq(Data::make(2.5)), std::optional<bool>(true));
  EXPECT_EQ(a.debug_text(), "2.5");

  // Values that do not fit stay in a shared block.
  Data text = Data::make_inline(std::string("abc"));
  EXPECT_FALSE(text.is_inline());
  EXPECT_EQ(text.clone().value(), text.value());

  // The C interface's record always names a block, which reads back.
  Data::Raw raw = std::move(b).into_raw();
  EXPECT_TRUE(b.is_null());
  Data back = Data::from_raw(raw);
  EXPECT_FALSE(back.is_inline());
  EXPECT_EQ(*back.downcast_ref<double>(), 2.5);
  back.make_compact();
  EXPECT_TRUE(back.is_inline());
  EXPECT_EQ(*back.downcast_ref<double>(), 2.5);
}

TEST(DataHandle, BorrowedHandlesOwnNoCountButTheirClonesDo) {
  Data owner = Data::make(std::string("abc"));
  {
    Data view = owner.borrow();
    EXPECT_TRUE(view.is_borrowed());
    EXPECT_EQ(view.value(), owner.value());
    EXPECT_EQ(owner.strong_count(), 1u);
    EXPECT_EQ(view.downcast_mut_if_unique<std::string>(), nullptr) << "a view never writes";
    Data kept = view.clone();
    EXPECT_FALSE(kept.is_borrowed());
    EXPECT_EQ(owner.strong_count(), 2u);
    Data moved = std::move(view);
    moved.reset();
    EXPECT_EQ(owner.strong_count(), 2u) << "releasing a view released a count";
    Data::Raw raw = owner.borrow().into_raw();
    EXPECT_EQ(owner.strong_count(), 3u) << "a C record owns its count";
    Data::from_raw(raw).reset();
  }
  EXPECT_EQ(owner.strong_count(), 1u);
  EXPECT_FALSE(Data::make_inline(1.0).borrow().is_borrowed());
}

TEST(DataHandle, StoreWritesInPlaceUnlessShared) {
  Data slot;
  slot.store<std::int64_t>(4);
  EXPECT_TRUE(slot.is_inline());
  slot.store<bool>(true);
  EXPECT_EQ(*slot.downcast_ref<bool>(), true);

  slot.store(std::string("one"));
  const void* block = slot.value();
  slot.store(std::string("two"));
  EXPECT_EQ(slot.value(), block) << "a unique block is reused";
  Data shared = slot.clone();
  slot.store(std::string("three"));
  EXPECT_NE(slot.value(), block) << "a shared value never changes";
  EXPECT_EQ(*shared.downcast_ref<std::string>(), "two");
  EXPECT_EQ(*slot.downcast_ref<std::string>(), "three");
  slot.store(1.0);
  EXPECT_TRUE(slot.is_inline());
  EXPECT_EQ(*shared.downcast_ref<std::string>(), "two");
}

TEST(DataHandle, OverAlignedValuesAreAligned) {
  Data a = Data::make(Wide{9});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.value()) % 64, 0u);
  Data b = a.clone();
  EXPECT_EQ(b.downcast_ref<Wide>()->word, 9u);
}

TEST(TypeTest, ExactTypeOnlyNeverConverts) {
  Data i = Data::make(std::int64_t{5});
  EXPECT_TRUE(i.is<std::int64_t>());
  EXPECT_FALSE(i.is<std::uint64_t>());
  EXPECT_FALSE(i.is<std::int32_t>());
  Data small = Data::make(std::uint8_t{5});
  EXPECT_EQ(small.downcast_ref<std::int64_t>(), nullptr);
  Data f = Data::make(1.0f);
  EXPECT_EQ(f.downcast_ref<double>(), nullptr);

  Data s = Data::make(std::string("a"));
  Data t = Data::make(Text{"a"});
  EXPECT_FALSE(s.is<Text>());
  EXPECT_FALSE(t.is<std::string>());
  EXPECT_TRUE(t.is<Text>());
}

TEST(TypeTest, DynamicMirrorIsNotTheConcreteType) {
  DynamicStruct mirror{type_table<Point>(), {}};
  mirror.insert("x", Data::make(1.0));
  mirror.insert("y", Data::make(2.0));
  Data dynamic = Data::make(std::move(mirror));
  Data point = Data::make(Point{1, 2});
  EXPECT_TRUE(point.is<Point>());
  EXPECT_FALSE(dynamic.is<Point>());
  EXPECT_FALSE(dynamic.type_id().has_value());
  EXPECT_EQ(dynamic.ref().represented_type(), type_table<Point>());
  // Same shape: reflection equality holds both ways.
  EXPECT_EQ(point.ref().partial_eq(dynamic), std::optional<bool>(true));
  EXPECT_EQ(dynamic.ref().partial_eq(point), std::optional<bool>(true));
  // And it rebuilds into the concrete type.
  Data rebuilt = type_table<Point>()->from_reflect(dynamic);
  ASSERT_TRUE(rebuilt.is<Point>());
  EXPECT_EQ(rebuilt.downcast_ref<Point>()->y, 2.0);
}

TEST(StructureViews, FieldsByNameAndIndexOnlyForStructures) {
  Data p = Data::make(Point{3, 4});
  DataRef r = p;
  EXPECT_EQ(r.field_count(), 2u);
  EXPECT_EQ(*r.field("y").downcast_ref<double>(), 4.0);
  EXPECT_TRUE(r.field("Y").is_null());  // exact, case-sensitive
  EXPECT_EQ(r.field_name_at(0), "x");
  EXPECT_EQ(*r.field_at(0).downcast_ref<double>(), 3.0);
  EXPECT_TRUE(r.field_at(2).is_null());

  Data b = Data::make(true);
  EXPECT_EQ(b.ref().field_count(), 0u);
  EXPECT_TRUE(b.ref().field("x").is_null());
  Data list = Data::make(std::vector<Point>{{1, 2}});
  EXPECT_EQ(list.ref().field_count(), 0u);
  EXPECT_TRUE(list.ref().field("x").is_null());
  EXPECT_EQ(list.ref().list_len(), 1u);
  EXPECT_EQ(*list.ref().list_at(0).field("x").downcast_ref<double>(), 1.0);
}

TEST(TypeIdentity, NamesOfTheValueTypes) {
  struct Row {
    const TypeTable* table;
    std::string_view path;
    std::string_view short_path;
    std::optional<std::string_view> module;
  };
  const Row rows[] = {
      {type_table<bool>(), "bool", "bool", std::nullopt},
      {type_table<std::uint8_t>(), "u8", "u8", std::nullopt},
      {type_table<std::int8_t>(), "i8", "i8", std::nullopt},
      {type_table<std::uint16_t>(), "u16", "u16", std::nullopt},
      {type_table<std::int16_t>(), "i16", "i16", std::nullopt},
      {type_table<std::uint32_t>(), "u32", "u32", std::nullopt},
      {type_table<std::int32_t>(), "i32", "i32", std::nullopt},
      {type_table<std::uint64_t>(), "u64", "u64", std::nullopt},
      {type_table<std::int64_t>(), "i64", "i64", std::nullopt},
      {type_table<u128>(), "u128", "u128", std::nullopt},
      {type_table<i128>(), "i128", "i128", std::nullopt},
      {type_table<float>(), "f32", "f32", std::nullopt},
      {type_table<double>(), "f64", "f64", std::nullopt},
      {type_table<Text>(), "exec_graph_runner::core::Text", "Text", "exec_graph_runner::core"},
      {type_table<Uuid>(), "exec_graph_runner::core::Uuid", "Uuid", "exec_graph_runner::core"},
      {type_table<EnumValue>(), "exec_graph_runner::node::EnumValue", "EnumValue",
       "exec_graph_runner::node"},
      {type_table<BitmaskValue>(), "exec_graph_runner::node::BitmaskValue", "BitmaskValue",
       "exec_graph_runner::node"},
      {type_table<std::optional<Text>>(), "core::option::Option<exec_graph_runner::core::Text>",
       "Option<Text>", "core::option"},
      {type_table<std::vector<std::uint8_t>>(), "alloc::vec::Vec<u8>", "Vec<u8>", "alloc::vec"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.table->type_path(), row.path);
    EXPECT_EQ(row.table->short_path(), row.short_path);
    EXPECT_EQ(row.table->module_path(), row.module);
    if (row.module) {
      EXPECT_EQ(row.table->package_name(), package_name_of(*row.module));
    } else {
      EXPECT_FALSE(row.table->package_name().has_value());
    }
    EXPECT_EQ(row.table->type_info().type_path, row.path);
  }
  EXPECT_EQ(type_table<Text>()->package_name(),
            std::optional<std::string_view>("exec_graph_runner"));
  EXPECT_EQ(type_table<Text>()->bare_name(), std::optional<std::string_view>("Text"));
  // Through a value, as through the type.
  EXPECT_EQ(Data::make(Uuid{}).type_path(), "exec_graph_runner::core::Uuid");
}

TEST(TypeIdentity, PackageNameIsComputedFromTheModulePath) {
  EXPECT_EQ(package_name_of("exec_graph_runner::geom::types"), "exec_graph_runner");
  EXPECT_EQ(package_name_of("plain"), "plain");
  EXPECT_EQ(package_name_of(":leading"), "");
}

TEST(TypeIdentity, IdentifiersAreDistinctPerForm) {
  std::vector<std::optional<TypeId>> ids = {
      type_table<Text>()->concrete_type_id(),
      type_table<std::optional<Text>>()->concrete_type_id(),
      type_table<std::vector<Text>>()->concrete_type_id(),
      type_table<std::string>()->concrete_type_id(),
      type_table<Uuid>()->concrete_type_id(),
      type_table<std::int64_t>()->concrete_type_id(),
      type_table<std::uint64_t>()->concrete_type_id(),
      type_table<Point>()->concrete_type_id(),
      type_table<EnumValue>()->concrete_type_id(),
      type_table<BitmaskValue>()->concrete_type_id(),
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(ids[i].has_value());
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(*ids[i], *ids[j]) << i << " " << j;
  }
  EXPECT_EQ(type_table<Text>()->concrete_type_id(), type_id_of<Text>());
  EXPECT_FALSE(type_table<DynamicStruct>()->concrete_type_id().has_value());
  // The record is built once and shared.
  EXPECT_EQ(&type_table<Point>()->type_info(), &type_table<Point>()->type_info());
  const TypeInfo& info = type_table<Point>()->type_info();
  ASSERT_EQ(info.fields.size(), 2u);
  EXPECT_EQ(info.fields[1].name, "y");
  EXPECT_EQ(info.fields[1].type, type_table<double>());
  EXPECT_EQ(type_table<std::vector<Text>>()->type_info().element, type_table<Text>());
}

TEST(DynamicOperations, EqualityAnswersPerType) {
  auto eq = [](const Data& a, const Data& b) { return a.ref().partial_eq(b); };
  const std::optional<bool> yes = true, no = false, none = std::nullopt;
  EXPECT_EQ(eq(Data::make(std::int8_t{1}), Data::make(std::int8_t{1})), yes);
  EXPECT_EQ(eq(Data::make(std::int8_t{1}), Data::make(std::int16_t{1})), no);
  EXPECT_EQ(eq(Data::make(std::nan("")), Data::make(std::nan(""))), no);
  EXPECT_EQ(eq(Data::make(std::string("a")), Data::make(std::string("a"))), yes);
  EXPECT_EQ(eq(Data::make(Text{"a"}), Data::make(Text{"a"})), yes);
  EXPECT_EQ(eq(Data::make(Text{"a"}), Data::make(Text{"b"})), no);
  EXPECT_EQ(eq(Data::make(Text{"a"}), Data::make(std::string("a"))), no);
  EXPECT_EQ(eq(Data::make(Uuid{}), Data::make(Uuid{})), none);
  EXPECT_EQ(eq(Data::make(std::vector<Uuid>{Uuid{}}), Data::make(std::vector<Uuid>{Uuid{}})), none);
  EXPECT_EQ(eq(Data::make(std::vector<Uuid>{}), Data::make(std::vector<Uuid>{})), yes);
  EXPECT_EQ(eq(Data::make(std::vector<int>{1, 2}), Data::make(std::vector<int>{1, 3})), no);
  EXPECT_EQ(eq(Data::make(std::vector<int>{1}), Data::make(std::vector<int>{1, 1})), no);
  EXPECT_EQ(eq(Data::make(std::optional<int>(1)), Data::make(std::optional<int>(1))), yes);
  EXPECT_EQ(eq(Data::make(std::optional<int>(1)), Data::make(std::optional<int>())), no);
}

TEST(DynamicOperations, HashesExistOnlyWhereEveryPartHasOne) {
  EXPECT_TRUE(Data::make(std::int32_t{3}).ref().hash().has_value());
  EXPECT_TRUE(Data::make(std::string("s")).ref().hash().has_value());
  EXPECT_FALSE(Data::make(1.5).ref().hash().has_value());
  EXPECT_FALSE(Data::make(Text{"t"}).ref().hash().has_value());
  EXPECT_FALSE(Data::make(Uuid{}).ref().hash().has_value());
  EXPECT_FALSE(Data::make(std::vector<double>{1.0}).ref().hash().has_value());
  auto h1 = Data::make(std::vector<std::int32_t>{0}).ref().hash();
  auto h2 = Data::make(std::vector<std::int32_t>{0, 0}).ref().hash();
  auto h3 = Data::make(std::vector<std::int32_t>{1}).ref().hash();
  ASSERT_TRUE(h1 && h2 && h3);
  EXPECT_NE(*h1, *h2);
  EXPECT_NE(*h1, *h3);
}

TEST(DynamicOperations, CloneGivesMirrorsForTupleStructuresAndLists) {
  Data text = Data::make(Text{"src"});
  Data copy = text.ref().clone_value();
  EXPECT_FALSE(copy.is<Text>());
  EXPECT_EQ(copy.ref().kind(), ReflectKind::TupleStruct);
  EXPECT_EQ(copy.ref().represented_type(), type_table<Text>());
  std::optional<Text> back = text_from_reflect(copy);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, "src");

  Data list = Data::make(std::vector<std::int32_t>{1, 2});
  Data list_copy = list.ref().clone_value();
  EXPECT_FALSE(list_copy.is<std::vector<std::int32_t>>());
  EXPECT_EQ(list_copy.ref().list_len(), 2u);
  EXPECT_EQ(list_copy.ref().represented_type(), type_table<std::vector<std::int32_t>>());
  Data rebuilt = type_table<std::vector<std::int32_t>>()->from_reflect(list_copy);
  ASSERT_TRUE(rebuilt.is<std::vector<std::int32_t>>());
  EXPECT_EQ(*rebuilt.downcast_ref<std::vector<std::int32_t>>(), (std::vector<std::int32_t>{1, 2}));

  Data uuid = Data::make(Uuid{{1, 2, 3}});
  Data uuid_copy = uuid.ref().clone_value();
  ASSERT_TRUE(uuid_copy.is<Uuid>());
  EXPECT_EQ(*uuid_copy.downcast_ref<Uuid>(), *uuid.downcast_ref<Uuid>());
}

TEST(DynamicOperations, TryApplyRules) {
  std::int8_t small = 1;
  auto err = try_apply_value(small, Data::make(std::int16_t{2}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ApplyError::Kind::MismatchedTypes);
  EXPECT_EQ(err->first, "i16");
  EXPECT_EQ(err->second, "i8");
  EXPECT_FALSE(try_apply_value(small, Data::make(std::int8_t{9})));
  EXPECT_EQ(small, 9);

  Uuid id{{7}};
  err = try_apply_value(id, Data::make(std::string("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "`alloc::string::String` is not `exec_graph_runner::core::Uuid`");
  EXPECT_EQ(id.bytes[0], 7);

  Text text{"old"};
  DynamicTupleStruct two{nullptr, {}};
  two.fields.push_back(Data::make(std::string("first")));
  two.fields.push_back(Data::make(std::string("second")));
  EXPECT_FALSE(try_apply_value(text, Data::make(std::move(two))));
  EXPECT_EQ(text.value, "first");
  err = try_apply_value(text, Data::make(std::string("plain")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ApplyError::Kind::MismatchedKinds);
  EXPECT_EQ(err->second, "tuple struct");

  std::vector<std::int32_t> one{1};
  EXPECT_FALSE(try_apply_value(one, Data::make(std::vector<std::int32_t>{7, 8, 9})));
  EXPECT_EQ(one, (std::vector<std::int32_t>{7, 8, 9}));
  std::vector<std::int32_t> three{1, 2, 3};
  EXPECT_FALSE(try_apply_value(three, Data::make(std::vector<std::int32_t>{5})));
  EXPECT_EQ(three, (std::vector<std::int32_t>{5, 2, 3}));
  // Strings cannot be appended to an integer array: the whole apply fails.
  err = try_apply_value(three, Data::make(std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ApplyError::Kind::MismatchedTypes);

  std::optional<std::int32_t> opt;
  EXPECT_FALSE(try_apply_value(opt, Data::make(std::optional<std::int32_t>(4))));
  EXPECT_EQ(opt, 4);
}

TEST(DebugText, StandardForms) {
  EXPECT_EQ(Data::make(true).debug_text(), "true");
  EXPECT_EQ(Data::make(std::int8_t{-5}).debug_text(), "-5");
  EXPECT_EQ(Data::make(static_cast<i128>(-1) << 100).debug_text(),
            "-1267650600228229401496703205376");
  EXPECT_EQ(Data::make(1.0).debug_text(), "1.0");
  EXPECT_EQ(Data::make(0.1f).debug_text(), "0.1");
  EXPECT_EQ(Data::make(std::string("a\"b\n")).debug_text(), "\"a\\\"b\\n\"");
  EXPECT_EQ(Data::make(Text{"say \"hi\""}).debug_text(), "Text(\"say \\\"hi\\\"\")");
  EXPECT_EQ(Data::make(Point{1, 2.5}).debug_text(), "Point { x: 1.0, y: 2.5 }");
  EXPECT_EQ(Data::make(Point{1, 2}).debug_text(true), "Point {\n    x: 1.0,\n    y: 2.0,\n}");
  EXPECT_EQ(Data::make(std::vector<std::int32_t>{1, 2}).debug_text(), "[1, 2]");
  EXPECT_EQ(Data::make(std::vector<std::int32_t>{}).debug_text(), "[]");
  EXPECT_EQ(Data::make(std::optional<std::int32_t>(3)).debug_text(), "Some(3)");
  EXPECT_EQ(Data::make(std::optional<std::int32_t>()).debug_text(), "None");
}

TEST(OptionForm, EnumerationViews) {
  Data some = Data::make(std::optional<std::string>("v"));
  EXPECT_EQ(some.ref().kind(), ReflectKind::Enum);
  EXPECT_EQ(some.ref().variant_name(), "Some");
  EXPECT_EQ(*some.ref().variant_field(0).downcast_ref<std::string>(), "v");
  Data none = Data::make(std::optional<std::string>());
  EXPECT_EQ(none.ref().variant_name(), "None");
  EXPECT_TRUE(none.ref().variant_field(0).is_null());
  EXPECT_FALSE(some.is<std::string>());
}

TEST(ArrayForm, BooleanArraysHaveElementViews) {
  Data bits = Data::make(std::vector<bool>{true, false, true});
  EXPECT_EQ(bits.ref().list_len(), 3u);
  EXPECT_EQ(*bits.ref().list_at(0).downcast_ref<bool>(), true);
  EXPECT_EQ(*bits.ref().list_at(1).downcast_ref<bool>(), false);
  EXPECT_EQ(bits.debug_text(), "[true, false, true]");
  std::vector<bool> target{false};
  EXPECT_FALSE(try_apply_value(target, bits));
  EXPECT_EQ(target, (std::vector<bool>{true, false, true}));
}

TEST(DefaultValues, EachFormHasItsOwn) {
  Data d = type_table<double>()->default_value();
  EXPECT_EQ(*d.downcast_ref<double>(), 0.0);
  Data o = type_table<std::optional<Uuid>>()->default_value();
  EXPECT_FALSE(o.downcast_ref<std::optional<Uuid>>()->has_value());
  Data a = type_table<std::vector<Text>>()->default_value();
  EXPECT_TRUE(a.downcast_ref<std::vector<Text>>()->empty());
  Data t = type_table<Text>()->default_value();
  EXPECT_EQ(t.downcast_ref<Text>()->value, "");
  Data u = type_table<Uuid>()->default_value();
  EXPECT_TRUE(u.downcast_ref<Uuid>()->is_nil());
}

}  // namespace
}  // namespace exec_graph_runner
