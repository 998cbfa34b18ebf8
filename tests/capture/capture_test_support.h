#pragma once
// A simulated desktop with three browsers installed, a scratch application-support
// folder, and archivers that record what the capture pass hands them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_cycle.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_scene.h"
#include "support/temp_folder.h"

namespace lumaret::testing {

using platform::Path;
using platform::sim::makeWindow;
using platform::sim::SimDesktop;

inline constexpr pid_t kChromePid = 501;
inline constexpr pid_t kSafariPid = 502;
inline constexpr pid_t kFirefoxPid = 503;

struct ArchiverCall {
  ArchiverVariant variant;
  platform::BrowserWindow handed;
  std::string dateText;
  Path dayFolder;
  std::shared_ptr<LumaretWindow> record;
  std::optional<platform::BrowserWindow> recordWindow;  // the record's window during the call
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.setApplicationSupportFolder(support.path());
    desktop.addApplication({"Google Chrome", kChromePid, "com.google.Chrome"});
    desktop.addApplication({"Safari", kSafariPid, "com.apple.Safari"});
    desktop.addApplication({"Firefox", kFirefoxPid, "org.mozilla.firefox"});
    desktop.install();
    gWindows.clear();
    setWindowArchiversForTesting(recorder(ArchiverVariant::chrome), recorder(ArchiverVariant::safari));
  }

  void TearDown() override {
    pauseCapturing();
    if (platform::TaskHandle task = captureTask()) task->wait();
    desktop.tasks().cancelAll();
    gCaptureTask = nullptr;
    gIsCapturing = false;
    gWindows.clear();
    setWindowArchiversForTesting(nullptr, nullptr);
  }

  WindowArchiver recorder(ArchiverVariant variant) {
    return [this, variant](const platform::BrowserWindow& handed, const std::string& dateText,
                           const Path& dayFolder, std::shared_ptr<LumaretWindow> record) -> ArchiveResult {
      std::function<ArchiveResult(const ArchiverCall&)> action;
      ArchiverCall call{variant, handed, dateText, dayFolder, record, record->window};
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        action = onArchive;
      }
      EXPECT_EQ(++archiversRunning_, 1) << "two archivers ran at once";
      struct Leave {
        std::atomic<int>& running;
        ~Leave() { --running; }
      } leave{archiversRunning_};
      return action ? action(call) : ArchiveResult();
    };
  }

  std::vector<ArchiverCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint32_t> archivedNumbers() {
    std::vector<std::uint32_t> numbers;
    for (const ArchiverCall& call : calls()) numbers.push_back(call.handed.id);
    return numbers;
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::vector<std::string> messages(std::string_view category) { return desktop.log().messages(category); }
  int countMessages(std::string_view text) {
    auto all = messages({});
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  bool logged(std::string_view category, platform::LogLevel level, std::string_view text) {
    for (const auto& record : desktop.log().records())
      if (record.category == category && record.level == level && record.message == text) return true;
    return false;
  }
  int passes() { return countMessages("Start Screen Capturing from logger"); }
  std::vector<std::uint32_t> recordNumbers() {
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, record] : gWindows) numbers.push_back(number);
    return numbers;
  }
  Path appData() { return support.path() / "lumaret" / "AppData"; }

  TempFolder support;
  SimDesktop desktop;
  // Runs inside each archiver call, on the capture task (set it before the pass).
  std::function<ArchiveResult(const ArchiverCall&)> onArchive;

 private:
  std::mutex mutex_;
  std::vector<ArchiverCall> calls_;
  std::atomic<int> archiversRunning_{0};
};

}  // namespace lumaret::testing
