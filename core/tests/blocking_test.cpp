#include "korvel_sign_core/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvel_sign_core {
namespace {

class ThreadPerJob : public BlockingPool {
 public:
  void submit(std::function<void()> job) override { std::thread(std::move(job)).detach(); }
};

// Destroys the job unrun when submit returns, which the waiting caller must see as cancellation
// instead of blocking forever.
class DroppingPool : public BlockingPool {
 public:
  void submit(std::function<void()>) override {}
};

TEST(BlockingTest, YieldsTheJobsResultOrWhyItDidNotComplete) {
  ThreadPerJob pool;
  auto ok = run_blocking<int>(pool, [] { return 42; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);

  auto thrown = run_blocking<int>(pool, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "task panicked: boom");

  DroppingPool dropping;
  auto dropped = run_blocking<int>(dropping, [] { return 1; });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "task was cancelled");
}

}  // namespace
}  // namespace korvel_sign_core
