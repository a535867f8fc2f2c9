// Typed resources in an engine resource set.
#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

using namespace vastrel_engine;

namespace {

std::atomic<int> releases{0};

struct WorldPointer {
  int world = 0;
  std::shared_ptr<int> token = binding_test::counted_token(releases);
};
struct CameraList {
  std::vector<int> cameras;
};
// Shares WorldPointer's key on purpose: reading it must not reinterpret a WorldPointer.
struct Impostor {
  double value = 0;
};

}  // namespace

template <>
struct vastrel_engine::ResourceKeyOf<Impostor> {
  static constexpr ResourceKey value = ResourceKeyOf<WorldPointer>::value;
};

struct ResourceSetTest : ::testing::Test {
  Registry registry = Registry::init();
  binding_test::LoadedGraph graph{binding_test::graph_json({}), registry};
  ResourceSet set = graph.resources();
  void SetUp() override { releases = 0; }
};

TEST_F(ResourceSetTest, KeysDifferPerTypeAndStayTheSame) {
  EXPECT_NE(ResourceKeyOf<WorldPointer>::value, ResourceKeyOf<CameraList>::value);
  EXPECT_EQ(ResourceKeyOf<CameraList>::value, ResourceKeyOf<CameraList>::value);
}

TEST_F(ResourceSetTest, MissingTypesReadAsNone) {
  const auto missing = set.read<WorldPointer>();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(set.contains<WorldPointer>());
  set.remove<WorldPointer>();  // nothing there: nothing happens
  EXPECT_EQ(binding_test::take_message(), "<empty>");
}

TEST_F(ResourceSetTest, InsertReplaceRemoveReleaseOnce) {
  set.insert(WorldPointer{.world = 1});
  EXPECT_TRUE(set.contains<WorldPointer>());
  EXPECT_FALSE(set.contains<CameraList>());
  set.insert(WorldPointer{.world = 2});
  EXPECT_EQ(releases, 1);  // the first one, exactly once
  {
    auto view = set.read<WorldPointer>();
    ASSERT_TRUE(view && view->has_value());
    EXPECT_EQ((**view)->world, 2);
  }
  set.remove<WorldPointer>();
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(set.contains<WorldPointer>());

  set.insert(WorldPointer{.world = 3});
  {
    binding_test::LoadedGraph other{binding_test::graph_json({}), registry};
    other.resources().insert(WorldPointer{.world = 4});
  }
  EXPECT_EQ(releases, 3);  // a set dropped with its state releases what it holds
}

TEST_F(ResourceSetTest, WriteViewsHoldTheLockUntilDropped) {
  set.insert(CameraList{});
  {
    auto view = set.write<CameraList>();
    ASSERT_TRUE(view && view->has_value());
    (**view)->cameras.push_back(7);
    // Another thread waits for the write view to go.
    std::atomic<bool> read{false};
    std::thread reader([&] {
      auto theirs = set.read<CameraList>();
      read = theirs && theirs->has_value() && (**theirs)->cameras.size() == 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(read);
    view->reset();
    reader.join();
    EXPECT_TRUE(read);
  }
  auto again = set.read<CameraList>();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((**again)->cameras, std::vector<int>{7});
}

TEST_F(ResourceSetTest, WrongTypeIsAnErrorNotAReinterpretation) {
  set.insert(WorldPointer{.world = 5});
  const auto wrong = set.read<Impostor>();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().display().find("holds another type"), std::string::npos);
  EXPECT_FALSE(set.write<Impostor>());
  // The lock was released: the right type still reads.
  auto right = set.write<WorldPointer>();
  ASSERT_TRUE(right && right->has_value());
  EXPECT_EQ((**right)->world, 5);
}

TEST_F(ResourceSetTest, ResourcesOfOtherOrigins) {
  // An engine-side resource (no host object) reads as none; a host object that the binding
  // did not store is refused.
  const VSR_ResourceKey key = detail::to_engine_key(ResourceKeyOf<CameraList>::value);
  VSR_ResourceSet_insert(set.raw(), &key, VSR_Resource_new(nullptr, nullptr));
  const auto engine_side = set.read<CameraList>();
  ASSERT_TRUE(engine_side);
  EXPECT_FALSE(engine_side->has_value());

  int foreign = 0;
  VSR_ResourceSet_insert(set.raw(), &key, VSR_Resource_new(&foreign, nullptr));
  EXPECT_FALSE(set.read<CameraList>());
}
