// The loop on its background task: the simulated clock only moves when a test moves it,
// and waitForIdle() returns once the loop sleeps or has ended.
#include <gtest/gtest.h>

#include "capture_test_support.h"

namespace lumaret::testing {
namespace {

using platform::LogLevel;
using ::testing::ElementsAre;

constexpr const char* kSleepFailed = "Error starting screen capture: The operation was cancelled.";

class CaptureLoopTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    desktop.addWindow(makeWindow(1, kChromePid, "a"));
  }
  void waitForLoopEnd() {
    captureTask()->wait();
    desktop.waitForIdle();
  }
};

TEST_F(CaptureLoopTest, PassesRepeatAfterTheFiveSecondPause) {
  startCapturing();
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 1);
  desktop.advance(std::chrono::nanoseconds(4'999'999'999));
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 1);
  desktop.advance(std::chrono::nanoseconds(1));
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(desktop.tasks().liveTasks(), 1);
}

TEST_F(CaptureLoopTest, PauseDuringTheSleepEndsTheLoopWithOneQuietLine) {
  startCapturing();
  desktop.waitForIdle();
  pauseCapturing();
  waitForLoopEnd();
  EXPECT_EQ(passes(), 1);
  EXPECT_EQ(countMessages(kSleepFailed), 1);
  // The user asked for it: a line of the full log, not an error.
  EXPECT_TRUE(logged("Lumaret App", LogLevel::Default, kSleepFailed));
  EXPECT_FALSE(logged("Lumaret App", LogLevel::Error, kSleepFailed));
  EXPECT_TRUE(captureTask()->isFinished());  // the handle stays in the slot
}

TEST_F(CaptureLoopTest, PauseDuringAPassFinishesEveryWindowFirst) {
  desktop.addWindow(makeWindow(2, kSafariPid, "b"));
  desktop.addWindow(makeWindow(3, kFirefoxPid, "c"));
  desktop.onShareableContent([] { pauseCapturing(); });
  startCapturing();
  waitForLoopEnd();
  EXPECT_THAT(archivedNumbers(), ElementsAre(1, 2, 3));
  EXPECT_EQ(passes(), 1);
  EXPECT_EQ(countMessages(kSleepFailed), 1);
  EXPECT_EQ(messages({}).back(), kSleepFailed);
}

TEST_F(CaptureLoopTest, StartRightAfterPauseNeverRunsTwoLoops) {
  // Pause and Start while the first pass is under way: the old loop finishes its pass
  // and ends; the new one starts after it, and passes keep their pause.
  bool once = true;
  desktop.onShareableContent([&] {
    if (!std::exchange(once, false)) return;
    pauseCapturing();
    startCapturing();
  });
  startCapturing();
  desktop.waitForIdle();
  EXPECT_EQ(countMessages(kSleepFailed), 1);
  EXPECT_EQ(passes(), 2);  // the old loop's pass, then the new loop's first
  EXPECT_EQ(desktop.tasks().liveTasks(), 1);
  desktop.advance(std::chrono::seconds(5));
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 3);
  desktop.advance(std::chrono::seconds(5));
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 4);
}

TEST_F(CaptureLoopTest, StartWhileRunningKeepsTheRunningLoop) {
  // The permission watcher starts capturing without looking at the flag.
  startCapturing();
  desktop.waitForIdle();
  platform::TaskHandle first = captureTask();
  startCapturing();
  desktop.waitForIdle();
  EXPECT_EQ(captureTask(), first);
  EXPECT_EQ(passes(), 1);
  desktop.advance(std::chrono::seconds(5));
  desktop.waitForIdle();
  EXPECT_EQ(passes(), 2);
}

TEST_F(CaptureLoopTest, ResumedLoopPrunesOldRecordsAndKeepsTheOthers) {
  desktop.addWindow(makeWindow(2, kChromePid, "b"));
  onArchive = [](const ArchiverCall& call) -> ArchiveResult {
    if (call.record->prevImage.empty()) call.record->prevImage = {static_cast<std::uint8_t>(call.handed.id)};
    return {};
  };
  startCapturing();
  desktop.waitForIdle();
  pauseCapturing();
  waitForLoopEnd();
  ASSERT_THAT(recordNumbers(), ElementsAre(1, 2));  // the table survives the pause

  desktop.removeWindow(2);
  startCapturing();
  desktop.waitForIdle();
  EXPECT_TRUE(
      logged("Capturer", LogLevel::Default, "WindowID 2 is no longer active, removing from gWindows"));
  EXPECT_THAT(recordNumbers(), ElementsAre(1));
  EXPECT_EQ(gWindows.at(1)->prevImage, platform::Data{1});
}

TEST_F(CaptureLoopTest, PauseBeforeTheTaskRunsEndsWithoutAPass) {
  desktop.onShareableContent(nullptr);
  gIsCapturing = false;
  startCapturing();
  pauseCapturing();
  waitForLoopEnd();
  // Either the loop saw the flag down at its head, or its first sleep failed.
  EXPECT_LE(passes(), 1);
  EXPECT_LE(countMessages(kSleepFailed), 1);
  EXPECT_EQ(desktop.tasks().liveTasks(), 0);
}

}  // namespace
}  // namespace lumaret::testing
