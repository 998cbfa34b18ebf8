// The supervisor's decisions, with the system's answers scripted: what the two port queries print,
// and a record of every process the supervisor launches instead of launching it. The real
// processes and the real port are exercised in supervisor_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "supervisor/port_queries.h"
#include "supervisor_world.h"

namespace lumaret {
namespace {

using platform::Data;
using platform::Path;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SupervisorWorld;

class ScriptedProcesses final : public platform::Processes {
 public:
  struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
    bool pipedOutput = false;
  };

  // What the next "/bin/sh" runs print, first to last; a shell with nothing queued prints nothing.
  void queueShellOutput(std::string output) { outputs_.push_back(std::move(output)); }
  // Runs inside every successful launch, after it is recorded.
  std::function<void(const Launch&)> onLaunch;
  // Launches of this executable fail with EACCES.
  void failLaunchOf(std::string executable) { failing_ = std::move(executable); }
  const std::vector<Launch>& launches() const { return launches_; }

  std::unique_ptr<platform::Process> makeProcess() override {
    return std::make_unique<ScriptedProcess>(*this);
  }
  std::shared_ptr<platform::Pipe> makePipe() override { return std::make_shared<ScriptedPipe>(); }

 private:
  struct ScriptedPipe final : platform::Pipe {
    Data readDataToEndOfFile() override { return std::exchange(data, {}); }
    Data data;
  };

  class ScriptedProcess final : public platform::Process {
   public:
    explicit ScriptedProcess(ScriptedProcesses& owner) : owner_(owner) {}
    void setExecutableURL(const Path& url) override { launch_.executable = url.string(); }
    void setArguments(std::vector<std::string> arguments) override {
      launch_.arguments = std::move(arguments);
    }
    void setStandardOutput(std::shared_ptr<platform::Pipe> pipe) override {
      pipe_ = std::static_pointer_cast<ScriptedPipe>(pipe);
      launch_.pipedOutput = pipe_ != nullptr;
    }
    Status launch() override {
      if (launch_.executable == owner_.failing_) return Unexpected(platform::posixError(EACCES));
      owner_.launches_.push_back(launch_);
      if (launch_.executable == "/bin/sh" && pipe_ && !owner_.outputs_.empty()) {
        std::string output = owner_.outputs_.front();
        owner_.outputs_.pop_front();
        pipe_->data.assign(output.begin(), output.end());
      }
      pid_ = 4242;
      if (owner_.onLaunch) owner_.onLaunch(launch_);
      return Status();
    }
    void waitUntilExit() override {}
    int processIdentifier() const override { return pid_; }

   private:
    ScriptedProcesses& owner_;
    Launch launch_;
    std::shared_ptr<ScriptedPipe> pipe_;
    int pid_ = 0;
  };

  std::deque<std::string> outputs_;
  std::string failing_ = "\n";
  std::vector<Launch> launches_;
};

MATCHER_P2(LaunchOf, executable, arguments, "") {
  return arg.executable == executable && arg.arguments == std::vector<std::string>(arguments);
}

const std::vector<std::string> kOccupantQuery = {"-c", kPortOccupantQuery};
const std::vector<std::string> kProcessQuery = {"-c", kPortProcessQuery};

class SupervisorLogicTest : public ::testing::Test {
 protected:
  ScriptedProcesses processes;
  SupervisorWorld world{processes};
};

TEST_F(SupervisorLogicTest, FreePortStartsTheServerWithTheAppDataFolderAsItsOnlyArgument) {
  processes.queueShellOutput("");
  startServer();

  const std::string appData = world.appDataPath();
  const std::string server = world.serverPath();
  EXPECT_THAT(
      world.utilsLogWithLevels(),
      ElementsAre("default: appDataPath: " + appData, "default: Server executable found at: " + server,
                  "default: no current process using port 5000", "default: appDataPath: " + appData,
                  "default: Server executable found at: " + server,
                  "default: Server process (PID: 4242) started."));
  EXPECT_THAT(processes.launches(),
              ElementsAre(LaunchOf("/bin/sh", kOccupantQuery),
                          LaunchOf(server, std::vector<std::string>{"--appdata=" + appData})));
  EXPECT_TRUE(processes.launches()[1].pipedOutput);
  EXPECT_EQ(world.process.standardOutput(), appData + "\n");
  EXPECT_THAT(world.alerts.shown(), IsEmpty());
  ASSERT_TRUE(gServerProcess.load());
  EXPECT_EQ(gServerProcess.load()->processIdentifier(), 4242);
  EXPECT_TRUE(std::filesystem::is_directory(appData));
}

TEST_F(SupervisorLogicTest, OwnServerAloneOnThePortIsLeftRunning) {
  // Surrounding white space and line breaks do not matter; a second line does.
  for (const std::string& output : {world.serverPath() + "\n", "  " + world.serverPath() + " \r\n\n"}) {
    processes.queueShellOutput(output);
    EXPECT_EQ(checkPortOccupant(), PortCheckOutcome::alreadyRunning) << output;
  }
  processes.queueShellOutput(world.serverPath() + "\n");
  startServer();
  EXPECT_EQ(world.utilsLog().back(), "lumaret server is already running, skip");
  EXPECT_EQ(processes.launches().size(), 3u);  // the three queries, no server
  EXPECT_FALSE(gServerProcess.load());
  EXPECT_THAT(world.alerts.shown(), IsEmpty());
}

TEST(SupervisorLogicCases, ForeignOccupantIsKilledOnlyWhenTheUserSaysYes) {
  struct Case {
    std::string name;
    std::function<std::string(SupervisorWorld&)> occupants;
    platform::ModalResponse answer;
    PortCheckOutcome outcome;
  } cases[] = {
      {"yes", [](SupervisorWorld&) { return "/usr/bin/python3.11\n"; }, platform::NSAlertFirstButtonReturn,
       PortCheckOutcome::proceed},
      {"no", [](SupervisorWorld&) { return "/usr/bin/python3.11\n"; }, platform::NSAlertSecondButtonReturn,
       PortCheckOutcome::abort},
      {"closed", [](SupervisorWorld&) { return "/usr/bin/python3.11\n"; }, platform::NSModalResponseAbort,
       PortCheckOutcome::abort},
      // Two listeners are never our own server, even both with its path.
      {"own path twice", [](SupervisorWorld& w) { return w.serverPath() + "\n" + w.serverPath() + "\n"; },
       platform::NSAlertFirstButtonReturn, PortCheckOutcome::proceed},
      // Output that is only a line break is still an occupant.
      {"blank line", [](SupervisorWorld&) { return "\n"; }, platform::NSAlertSecondButtonReturn,
       PortCheckOutcome::abort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcesses processes;
    SupervisorWorld world(processes);
    processes.queueShellOutput(c.occupants(world));
    processes.queueShellOutput("301\n302\n");
    world.alerts.queueResponse(c.answer);

    EXPECT_EQ(checkPortOccupant(), c.outcome);

    auto shown = world.alerts.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "lumaret");
    EXPECT_EQ(shown[0].informativeText,
              "A process is running on port 5000. Do you want to kill it so lumaret can run?");
    EXPECT_THAT(shown[0].buttons, ElementsAre("Yes", "No"));
    EXPECT_EQ(shown[0].iconImageName, "AppIcon");
    if (c.outcome == PortCheckOutcome::proceed) {
      EXPECT_THAT(processes.launches(),
                  ElementsAre(LaunchOf("/bin/sh", kOccupantQuery), LaunchOf("/bin/sh", kProcessQuery),
                              LaunchOf("/bin/kill", std::vector<std::string>{"-9", "301"}),
                              LaunchOf("/bin/kill", std::vector<std::string>{"-9", "302"})));
      EXPECT_EQ(world.process.standardOutput(),
                "Killing process with PID: 301\nKilling process with PID: 302\n");
      EXPECT_EQ(world.utilsLog().back(), "killed the current process using port 5000");
    } else {
      EXPECT_EQ(processes.launches().size(), 1u) << "nothing is killed";
      EXPECT_EQ(world.process.standardOutput(), "");
    }
  }
}

TEST(SupervisorLogicCases, AbortsWithoutAskingWhenTheServerOrItsFolderIsMissingOrTheOutputIsNotUtf8) {
  struct Case {
    std::string name;
    std::function<void(SupervisorWorld&)> arrange;
    std::string occupants;
    std::function<std::vector<std::string>(SupervisorWorld&)> log;
  } cases[] = {
      {"no server file", [](SupervisorWorld& w) { std::filesystem::remove(w.serverPath()); }, "",
       [](SupervisorWorld& w) {
         return std::vector<std::string>{"default: appDataPath: " + w.appDataPath(),
                                         "default: Server executable not found at: " + w.serverPath(),
                                         "error: Server executable not found."};
       }},
      {"no application-support folder",
       [](SupervisorWorld& w) { w.desktop.failApplicationSupport(platform::posixError(EACCES)); }, "",
       [](SupervisorWorld&) {
         return std::vector<std::string>{
             "error: Error getting app support folder: Error Domain=NSPOSIXErrorDomain Code=13 \"Permission "
             "denied\"",
             "default: Unable to get application support folder URL.", "error: Server executable not found."};
       }},
      {"output not UTF-8", [](SupervisorWorld&) {}, "/opt/caf\xe9/server\n",
       [](SupervisorWorld& w) {
         return std::vector<std::string>{"default: appDataPath: " + w.appDataPath(),
                                         "default: Server executable found at: " + w.serverPath()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcesses processes;
    SupervisorWorld world(processes);
    c.arrange(world);
    processes.queueShellOutput(c.occupants);
    EXPECT_EQ(checkPortOccupant(), PortCheckOutcome::abort);
    EXPECT_EQ(world.utilsLogWithLevels(), c.log(world));
    EXPECT_THAT(world.alerts.shown(), IsEmpty());
    EXPECT_EQ(processes.launches().size(), 1u);
  }
}

TEST_F(SupervisorLogicTest, StopServerKillsEachListedProcessInOrderAndClearsTheHandle) {
  gServerProcess.store(processes.makeProcess());
  processes.queueShellOutput("12\n\n345\n7");
  stopServer();
  EXPECT_EQ(world.process.standardOutput(),
            "Killing process with PID: 12\nKilling process with PID: 345\nKilling process with PID: 7\n");
  EXPECT_THAT(processes.launches(), ElementsAre(LaunchOf("/bin/sh", kProcessQuery),
                                                LaunchOf("/bin/kill", std::vector<std::string>{"-9", "12"}),
                                                LaunchOf("/bin/kill", std::vector<std::string>{"-9", "345"}),
                                                LaunchOf("/bin/kill", std::vector<std::string>{"-9", "7"})));
  EXPECT_FALSE(gServerProcess.load());
}

TEST(SupervisorLogicCases, StopServerKillsNothingOnAFreePortOrUnreadableOutputButStillClearsTheHandle) {
  for (const std::string& output : {std::string(""), std::string("12\n\xff\xfe\n")}) {
    ScriptedProcesses processes;
    SupervisorWorld world(processes);
    gServerProcess.store(processes.makeProcess());
    processes.queueShellOutput(output);
    stopServer();
    EXPECT_EQ(world.process.standardOutput(), output.empty() ? "" : "Failed to get process list.\n");
    EXPECT_EQ(processes.launches().size(), 1u);
    EXPECT_FALSE(gServerProcess.load());
  }
}

TEST_F(SupervisorLogicTest, ServerThatCannotStartIsLoggedAndTheApplicationGoesOn) {
  processes.failLaunchOf(world.serverPath());
  processes.queueShellOutput("");
  startServer();
  EXPECT_EQ(
      world.utilsLogWithLevels().back(),
      "error: Error starting server process: Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\"");
  EXPECT_EQ(world.process.standardOutput(), world.appDataPath() + "\n");
}

TEST_F(SupervisorLogicTest, HandleClearedWhileTheServerStartsIsReportedNotRead) {
  // A termination signal's stopServer may run between the launch and the read of the handle.
  processes.onLaunch = [&](const ScriptedProcesses::Launch& launch) {
    if (launch.executable == world.serverPath()) {
      processes.queueShellOutput("");
      stopServer();
    }
  };
  processes.queueShellOutput("");
  startServer();
  EXPECT_EQ(world.utilsLogWithLevels().back(), "error: Failed to retrieve server process ID.");
  EXPECT_FALSE(gServerProcess.load());
}

}  // namespace
}  // namespace lumaret
