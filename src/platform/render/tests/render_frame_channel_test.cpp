// The read-back frame channel between the render thread and the simulation, and the
// generation-checked slots behind renderer handles.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/render/frame_channel.hpp"
#include "platform/render/slot_map.hpp"

namespace render {
namespace {

TEST(FrameChannel, ReaderOnAnotherThreadSeesWholeFramesInOrder) {
  auto [sender, receiver] = make_frame_channel();
  constexpr int kFrames = 250;  // one byte holds the frame number
  std::thread writer([s = std::move(sender)]() mutable {
    for (int f = 1; f <= kFrames; ++f)
      s.publish(64, 32, PixelFormat::Rgba8, [&](Image& image) {
        std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t(f));
      });
  });
  int last = 0;
  while (!receiver.is_closed() || receiver.has_changed()) {
    if (!receiver.has_changed()) continue;
    receiver.read([&](const Image& image) {
      ASSERT_EQ(image.pixels.size(), 64u * 32u * 4u);
      int value = image.pixels.front();
      // Every byte from the same frame, and frames never go backwards.
      for (auto b : image.pixels) ASSERT_EQ(b, value);
      EXPECT_GT(value, last);
      last = value;
    });
  }
  writer.join();
  EXPECT_EQ(last, kFrames);
  EXPECT_TRUE(receiver.is_closed());
}

TEST(FrameChannel, ClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_frame_channel();
  FrameSender copy = sender;
  { auto gone = std::move(sender); }
  EXPECT_FALSE(receiver.is_closed());
  copy = FrameSender();
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_FALSE(receiver.has_changed());
}

TEST(SlotMap, RemovedKeysStayDeadAfterReuse) {
  SlotMap<int> map;
  auto a = map.insert(1);
  auto b = map.insert(2);
  EXPECT_EQ(*map.get(a.index, a.generation), 1);
  ASSERT_TRUE(map.remove(a.index, a.generation));
  EXPECT_EQ(map.get(a.index, a.generation), nullptr);
  EXPECT_FALSE(map.remove(a.index, a.generation));
  auto c = map.insert(3);
  EXPECT_EQ(c.index, a.index);
  EXPECT_NE(c.generation, a.generation);
  EXPECT_EQ(map.get(a.index, a.generation), nullptr);
  EXPECT_EQ(*map.get(c.index, c.generation), 3);
  EXPECT_EQ(*map.get(b.index, b.generation), 2);
  EXPECT_EQ(map.get(99, 1), nullptr);
}

}  // namespace
}  // namespace render
