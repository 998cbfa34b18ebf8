#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/posix/system_clock.h"
#include "platform/sim/manual_clock.h"

namespace lumaret::platform {
namespace {

class TasksTest : public ::testing::Test {
 protected:
  ManualClock clock{Date(std::chrono::seconds(1000))};
  ThreadTaskRuntime runtime{clock};
};

TEST_F(TasksTest, SleepEndsWhenTheClockReachesItsDeadline) {
  std::atomic<int> woke{0};
  runtime.detach(TaskPriority::background, [&] {
    EXPECT_TRUE(runtime.sleep(std::chrono::seconds(5)).has_value());
    ++woke;
  });
  runtime.waitForIdle();
  clock.advance(std::chrono::milliseconds(4999));
  runtime.waitForIdle();
  EXPECT_EQ(woke, 0);
  clock.advance(std::chrono::milliseconds(1));
  runtime.waitForIdle();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(runtime.liveTasks(), 0);
}

TEST_F(TasksTest, CancelledSleepFailsAtOnceAndStaysFailing) {
  std::vector<bool> results;
  TaskHandle task = runtime.detach(TaskPriority::background, [&] {
    Status first = runtime.sleep(std::chrono::hours(1));
    EXPECT_EQ(first.error().localizedDescription, cancellationError().localizedDescription);
    results.push_back(first.has_value());
    results.push_back(runtime.sleep(std::chrono::nanoseconds(1)).has_value());
    results.push_back(isCurrentTaskCancelled());
  });
  runtime.waitForIdle();
  task->cancel();
  task->wait();
  EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(task->isFinished());
}

TEST_F(TasksTest, WaitingForAnotherTaskCountsAsIdle) {
  TaskHandle sleeper =
      runtime.detach(TaskPriority::background, [&] { (void)runtime.sleep(std::chrono::seconds(1)); });
  std::atomic<bool> after{false};
  runtime.detach(TaskPriority::background, [&] {
    sleeper->wait();
    after = true;
  });
  runtime.waitForIdle();
  EXPECT_FALSE(after);
  clock.advance(std::chrono::seconds(1));
  runtime.waitForIdle();
  EXPECT_TRUE(after);
}

TEST_F(TasksTest, DestroyingTheRuntimeCancelsAndJoins) {
  std::atomic<bool> cancelled{false};
  {
    ThreadTaskRuntime local(clock);
    local.detach(TaskPriority::background,
                 [&] { cancelled = !local.sleep(std::chrono::hours(24)).has_value(); });
    local.waitForIdle();
  }
  EXPECT_TRUE(cancelled);
}

TEST(SystemClockTest, CancellationWakesARealSleep) {
  SystemClock clock;
  Cancellation cancellation;
  std::thread canceller([&] { cancellation.cancel(); });
  EXPECT_FALSE(clock.sleepUntil(clock.now() + std::chrono::hours(1), cancellation));
  canceller.join();
  Cancellation none;
  EXPECT_TRUE(clock.sleepUntil(clock.now() + std::chrono::milliseconds(1), none));
}

}  // namespace
}  // namespace lumaret::platform
