#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix/log_sinks.h"
#include "platform/sim/sim_desktop.h"
#include "startup.h"
#include "support/small_disk.h"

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
      {"WindowID %{public}u is no longer active",
       {std::uint64_t(42)},
       "WindowID 42 is no longer active",
       "WindowID 42 is no longer active"},
      {"Found %ld active browser windows",
       {std::int64_t(0)},
       "Found 0 active browser windows",
       "Found 0 active browser windows"},
      {"%s already exists", {std::string("/a/b")}, "/a/b already exists", "<private> already exists"},
      {"Unsupported browser application: %{public}s",
       {std::string("opera")},
       "Unsupported browser application: opera",
       "Unsupported browser application: opera"},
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

LogRecord record(LogLevel level, std::string clear, std::string redacted) {
  return LogRecord{"app.lumaret.Lumaret", "Capturer", level, std::move(clear), std::move(redacted)};
}

TEST(ApplicationLogTest, StandardErrorLinesCarryTheLocalTimeAndOnlyErrorsUnlessVerbose) {
  const char* zone = std::getenv("TZ");
  const std::string savedZone = zone ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-05-01 09:30:05.042 UTC
  EXPECT_EQ(
      StandardErrorLogSink::line(record(LogLevel::Error, "a /x", "a <private>"), 1714555805, 42'900'000),
      "2024-05-01 09:30:05.042 app.lumaret.Lumaret [Capturer] error: a <private>\n");
  EXPECT_EQ(StandardErrorLogSink::line(record(LogLevel::Default, "b", "b"), 1714555805, 0),
            "2024-05-01 09:30:05.000 app.lumaret.Lumaret [Capturer] default: b\n");
  if (zone)
    ::setenv("TZ", savedZone.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    ApplicationLogSink sink(verbose);
    ::testing::internal::CaptureStderr();
    sink.write(record(LogLevel::Default, "Start Screen Capturing from logger",
                      "Start Screen Capturing from logger"));
    sink.write(record(LogLevel::Error, "Error saving screenshot: /home/u/x.png",
                      "Error saving screenshot: <private>"));
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("Start Screen Capturing") != std::string::npos, verbose) << out;
    EXPECT_NE(out.find("[Capturer] error: Error saving screenshot: <private>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("/home/u"), std::string::npos) << "a hidden argument left the process";
  }
}

TEST(ApplicationLogTest, RunsOfTheProgramKeepNoRecordInMemory) {
  StartupOptions options;
  options.sceneFile = LUMARET_DEMO_SCENE;
  auto run = RunPlatform::assemble(options);
  ASSERT_TRUE(run) << run.error().localizedDescription;
  InstalledPlatform installed((*run)->platform());
  EXPECT_NE(dynamic_cast<ApplicationLogSink*>(&logSink()), nullptr);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) appLogger("Capturer").log("Start Screen Capturing from logger");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE((*run)->scene()->log().records().empty());
}

// journald's socket is a fixed path: a test listener stands in for it, on an empty /run of
// this test's own (a tmpfs in a private mount namespace), whether or not a journal runs here.
TEST(ApplicationLogTest, JournalGetsEveryRecordRedactedWithItsCategory) {
  lumaret::testing::SmallDisk run("/run", 1);
  if (!run.mounted()) GTEST_SKIP() << run.error();
  const std::filesystem::path socketPath = "/run/systemd/journal/socket";
  std::filesystem::create_directories(socketPath.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeListener{listener};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);

  ApplicationLogSink sink(false);
  if (!sink.journal()) GTEST_SKIP() << "built without libsystemd";
  ::testing::internal::CaptureStderr();
  sink.write(record(LogLevel::Default, "Screenshot saved at: /home/u/a.png (journal test)",
                    "Screenshot saved at: <private> (journal test)"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "default records stay off standard error";
  // The stand-in is this test's alone; the record is the datagram that names it.
  std::string datagram;
  char buffer[8192];
  for (ssize_t got; datagram.empty() && (got = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    std::string one(buffer, static_cast<size_t>(got));
    if (one.find("(journal test)") != std::string::npos) datagram = std::move(one);
  }
  ASSERT_FALSE(datagram.empty()) << "the record did not reach the journal";
  EXPECT_NE(datagram.find("MESSAGE=Screenshot saved at: <private> (journal test)\n"), std::string::npos)
      << datagram;
  EXPECT_NE(datagram.find("PRIORITY=5\n"), std::string::npos);
  EXPECT_NE(datagram.find("SYSLOG_IDENTIFIER=Lumaret\n"), std::string::npos);
  EXPECT_NE(datagram.find("LUMARET_CATEGORY=Capturer\n"), std::string::npos);
  EXPECT_EQ(datagram.find("/home/u"), std::string::npos);
}

}  // namespace
}  // namespace lumaret::platform
