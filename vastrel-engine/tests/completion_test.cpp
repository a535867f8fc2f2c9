// The one-shot channel between an engine completion callback and the waiting task.
#include "vastrel_engine/engine/completion.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace vastrel_engine;
using namespace std::chrono_literals;

TEST(CompletionTest, OutcomeArrivesFromAnotherThread) {
  auto [sender, completion] = make_completion<int>("agent init cancelled");
  EXPECT_FALSE(completion.try_take());
  EXPECT_FALSE(completion.wait_for(1ms));
  std::thread engine([sender = std::move(sender)]() mutable { sender.send(42); });
  const auto outcome = completion.wait();
  engine.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 42);
}

TEST(CompletionTest, ClosedWithoutOutcomeIsCancelled) {
  auto [sender, completion] = make_completion<int>("connector init cancelled");
  { auto dropped = std::move(sender); }
  const auto outcome = completion.try_take();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().display(), "connector init cancelled");
}

TEST(CompletionTest, AnOutcomeNobodyWaitsForIsDropped) {
  auto [sender, completion] = make_completion<void>("plugin load cancelled");
  { auto gone = std::move(completion); }
  set_engine_error("late failure");
  sender.send(std::unexpected(last_engine_error()));  // released with the channel
  sender.send({});                                    // a second send changes nothing
}
