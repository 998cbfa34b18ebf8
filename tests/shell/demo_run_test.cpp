// The whole application on the demo scene, as real processes: Lumaret starts the real
// server from its bundle, captures the scene's windows, the indexer makes them searchable,
// and SIGTERM or SIGINT stops both, leaving port 5000 free.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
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

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 5000 is shared with other tests: hold the lock while using it.
class PortLock {
 public:
  PortLock() : fd_(::open("/tmp/lumaret-port5000.lock", O_CREAT | O_RDWR, 0666)) { ::flock(fd_, LOCK_EX); }
  ~PortLock() { ::close(fd_); }

 private:
  int fd_;
};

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
    root_ = fs::temp_directory_path() / ("lumaret-demo-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "support");
    const fs::path demo = LUMARET_DEMO_DIR;
    auto scene = nlohmann::json::parse(std::ifstream(demo / "scene.json"));
    for (auto& window : scene["windows"])
      window["pixels"]["png"] = (demo / window["pixels"]["png"].get<std::string>()).string();
    scene["applicationSupport"] = (root_ / "support").string();
    scene["bundle"]["path"] = LUMARET_BUNDLE_DIR;
    std::ofstream(root_ / "scene.json") << scene.dump(2);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void start() {
    std::string exe = std::string(LUMARET_BUNDLE_DIR) + "/Contents/MacOS/Lumaret";
    std::string scene = (root_ / "scene.json").string();
    std::string out = (root_ / "stdout.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {exe.data(), const_cast<char*>("--scene"), scene.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits for the application to end; its exit status, or -1.
  int waitForExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string standardOutput() {
    std::stringstream text;
    text << std::ifstream(root_ / "stdout.txt").rdbuf();
    return text.str();
  }

  bool waitForServer(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (portAnswers()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  PortLock lock_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(DemoRun, AWordOnlyInAScreenshotIsFoundThenSigtermStopsEverything) {
  start();
  ASSERT_TRUE(waitForServer(60s)) << standardOutput();

  // "zanzibarite" is only in the pixels of the Chrome window's screenshot.
  httplib::Params form{{"query", "zanzibarite"},          {"start-date", localDate(-1)},
                       {"end-date", localDate(1)},        {"sort", "latest"},
                       {"screenshot-ocr", "on"},          {"page-source", "on"}};
  bool found = false;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", 5000);
    auto res = client.Post("/", form);
    found = res && res->status == 200 && res->body.find("wildlife.example.org/notes/quokka") != std::string::npos;
    if (!found) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(found) << "the screenshot's word was not found in time";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(waitForExit(30s), 0);
  EXPECT_NE(standardOutput().find("Shutting down app and server gracefully\n"), std::string::npos);
  EXPECT_FALSE(portAnswers());
}

TEST_F(DemoRun, SigintStopsTheServerAndExitsZero) {
  start();
  ASSERT_TRUE(waitForServer(60s)) << standardOutput();
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(waitForExit(30s), 0);
  EXPECT_NE(standardOutput().find("app.lumaret.Lumaret\n"), std::string::npos);
  EXPECT_NE(standardOutput().find("Shutting down app and server gracefully\n"), std::string::npos);
  EXPECT_FALSE(portAnswers());
}

}  // namespace
