// The whole application on the demo scene, as real processes: Lumaret starts the real
// server from its bundle, captures the scene's windows, the indexer makes them searchable,
// and SIGTERM or SIGINT stops both, leaving port 5000 free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/locks.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool portAnswers() {
  httplib::Client client("127.0.0.1", 5000);
  client.set_connection_timeout(1);
  auto res = client.Get("/");
  return res && res->status == 200;
}

std::string localDate(int dayOffset) {
  std::time_t t = std::time(nullptr) + dayOffset * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(portAnswers()) << "port 5000 is in use by something else";
    fs::create_directories(root_ / "support");
    const fs::path demo = LUMARET_DEMO_DIR;
    auto scene = nlohmann::json::parse(std::ifstream(demo / "scene.json"));
    for (auto& window : scene["windows"])
      window["pixels"]["png"] = (demo / window["pixels"]["png"].get<std::string>()).string();
    scene["applicationSupport"] = (root_ / "support").string();
    scene["bundle"]["path"] = LUMARET_BUNDLE_DIR;
    std::ofstream(root_ / "scene.json") << scene.dump(2);
  }

  void start() {
    lumaret::testing::SpawnOptions options;
    options.output = root_ / "stdout.txt";
    options.errorsToTest = true;
    app_ = lumaret::testing::Process({std::string(LUMARET_BUNDLE_DIR) + "/Contents/MacOS/Lumaret", "--scene",
                                      (root_ / "scene.json").string()},
                                     options);
    ASSERT_TRUE(app_.started());
  }

  // Waits for the application to end; its exit status, or -1.
  int waitForExit(std::chrono::seconds limit) { return app_.wait(limit).value_or(-1); }

  std::string standardOutput() { return lumaret::testing::readFile(root_ / "stdout.txt"); }

  bool waitForServer(std::chrono::seconds limit) {
    return lumaret::testing::eventually(portAnswers, limit, 200ms);
  }

  lumaret::testing::PortLock lock_;
  lumaret::testing::TempFolder scratch_{"lumaret-demo"};
  fs::path root_ = scratch_.path();
  lumaret::testing::Process app_;
};

TEST_F(DemoRun, AWordOnlyInAScreenshotIsFoundThenSigtermStopsEverything) {
  start();
  ASSERT_TRUE(waitForServer(60s)) << standardOutput();

  // "zanzibarite" is only in the pixels of the Chrome window's screenshot.
  httplib::Params form{{"query", "zanzibarite"}, {"start-date", localDate(-1)}, {"end-date", localDate(1)},
                       {"sort", "latest"},       {"screenshot-ocr", "on"},      {"page-source", "on"}};
  bool found = false;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", 5000);
    auto res = client.Post("/", form);
    found =
        res && res->status == 200 && res->body.find("wildlife.example.org/notes/quokka") != std::string::npos;
    if (!found) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(found) << "the screenshot's word was not found in time";

  ASSERT_EQ(::kill(app_.pid(), SIGTERM), 0);
  EXPECT_EQ(waitForExit(30s), 0);
  EXPECT_NE(standardOutput().find("Shutting down app and server gracefully\n"), std::string::npos);
  EXPECT_FALSE(portAnswers());
}

TEST_F(DemoRun, SigintStopsTheServerAndExitsZero) {
  start();
  ASSERT_TRUE(waitForServer(60s)) << standardOutput();
  ASSERT_EQ(::kill(app_.pid(), SIGINT), 0);
  EXPECT_EQ(waitForExit(30s), 0);
  EXPECT_NE(standardOutput().find("app.lumaret.Lumaret\n"), std::string::npos);
  EXPECT_NE(standardOutput().find("Shutting down app and server gracefully\n"), std::string::npos);
  EXPECT_FALSE(portAnswers());
}

}  // namespace
