// The paused gate around an operation whose polls are counted.

#include "exec_graph_connector/utils.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace exec_graph_connector {
namespace {

// Ready with `value` once `ready` is set; counts its polls; notes when it is released.
struct Probe {
  int polls = 0;
  bool ready = false;
  bool released = false;
};
class ProbeFuture {
 public:
  using Output = int;
  explicit ProbeFuture(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ProbeFuture(ProbeFuture&&) noexcept = default;
  ~ProbeFuture() {
    if (probe_) probe_->released = true;
  }
  async::Poll<int> poll(async::Context&) {
    ++probe_->polls;
    if (probe_->ready) return 42;
    return async::Pending;
  }

 private:
  std::shared_ptr<Probe> probe_;
};

class PausedGateTest : public ::testing::Test {
 protected:
  async::Waker waker_ = async::noop_waker();
  async::Context cx_{waker_};
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(PausedGateTest, HeldWhilePausedThenPassesTheResultThrough) {
  auto [flag, rx] = async::watch::channel(true);
  auto gate = paused_gate(rx, ProbeFuture(probe_));
  probe_->ready = true;
  EXPECT_FALSE(gate.poll(cx_).has_value());
  EXPECT_FALSE(gate.poll(cx_).has_value());
  EXPECT_EQ(probe_->polls, 0);
  // Paused and running again between two polls: only the latest value counts.
  flag.send(false);
  flag.send(true);
  flag.send(false);
  auto out = gate.poll(cx_);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, 42);
  EXPECT_TRUE(probe_->released);
}

TEST_F(PausedGateTest, PausingLeavesTheOperationUntouched) {
  auto [flag, rx] = async::watch::channel(false);
  auto gate = paused_gate(rx, ProbeFuture(probe_));
  EXPECT_FALSE(gate.poll(cx_).has_value());
  EXPECT_EQ(probe_->polls, 1);
  flag.send(true);
  EXPECT_FALSE(gate.poll(cx_).has_value());
  const int polls = probe_->polls;
  EXPECT_FALSE(gate.poll(cx_).has_value());
  EXPECT_EQ(probe_->polls, polls);
  EXPECT_FALSE(probe_->released);
}

TEST_F(PausedGateTest, ClosedFlagEndsWithNothingAndReleasesTheOperation) {
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    auto probe = std::make_shared<Probe>();
    auto [flag, rx] = async::watch::channel(paused);
    auto gate = paused_gate(std::move(rx), ProbeFuture(probe));
    EXPECT_FALSE(gate.poll(cx_).has_value());
    const int polls = probe->polls;
    { auto gone = std::move(flag); }
    auto out = gate.poll(cx_);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_TRUE(probe->released);
    if (paused) {
      EXPECT_EQ(probe->polls, polls);
    }
  }
}

}  // namespace
}  // namespace exec_graph_connector
