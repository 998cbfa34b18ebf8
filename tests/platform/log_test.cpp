#include "platform/log.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace lumaret::platform {
namespace {

using Args = std::vector<LogArgument>;

TEST(LogFormatTest, PrivacyMarksAndConversions) {
  struct Case {
    const char* format;
    Args args;
    const char* clear;
    const char* redacted;
  } cases[] = {
      {"WindowID %{public}u is no longer active", {std::uint64_t(42)}, "WindowID 42 is no longer active",
       "WindowID 42 is no longer active"},
      {"Found %ld active browser windows", {std::int64_t(0)}, "Found 0 active browser windows",
       "Found 0 active browser windows"},
      {"%s already exists", {std::string("/a/b")}, "/a/b already exists", "<private> already exists"},
      {"Unsupported browser application: %{public}s", {std::string("opera")},
       "Unsupported browser application: opera", "Unsupported browser application: opera"},
      {"Error: %@", {std::string("E")}, "Error: E", "Error: <private>"},
      {"%{private}d of %lld", {std::int64_t(-3), std::int64_t(10)}, "-3 of 10", "<private> of 10"},
      {"100%% %{public, name=x}s", {std::string("done")}, "100% done", "100% done"},
      {"%u", {std::int64_t(-1)}, "4294967295", "4294967295"},
      {"missing %s and %d", {}, "missing  and ", "missing <private> and "},
      {"unknown %k stays", {}, "unknown %k stays", "unknown %k stays"},
      {"trailing %", {}, "trailing %", "trailing %"},
  };
  for (const Case& c : cases) {
    FormattedMessage out = formatLogMessage(c.format, c.args);
    EXPECT_EQ(out.message, c.clear) << c.format;
    EXPECT_EQ(out.redactedMessage, c.redacted) << c.format;
  }
}

TEST(LogFormatTest, LoggerRecordsSubsystemCategoryAndLevel) {
  sim::SimDesktop desktop;
  desktop.install();
  appLogger("Capturer").log("a %s", "b");
  desktop.setBundleIdentifier(std::nullopt);
  appLogger("Utils").error("c");
  auto records = desktop.log().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "app.lumaret.Lumaret");
  EXPECT_EQ(records[0].category, "Capturer");
  EXPECT_EQ(records[0].level, LogLevel::Default);
  EXPECT_EQ(records[0].message, "a b");
  EXPECT_EQ(records[0].redactedMessage, "a <private>");
  EXPECT_EQ(records[1].subsystem, kFallbackSubsystem);
  EXPECT_EQ(records[1].level, LogLevel::Error);
}

}  // namespace
}  // namespace lumaret::platform
