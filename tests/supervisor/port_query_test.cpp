// The two port queries against real listeners and clients on the real port 5000.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "port_support.h"
#include "supervisor/port_queries.h"

namespace {

using lumaret::kPortOccupantQuery;
using lumaret::kPortProcessQuery;
using lumaret::testing::Peers;
using lumaret::testing::PortLock;

std::string query(const char* commandLine) { return lumaret::testing::shell(commandLine); }

std::string executableOf(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
}

class PortQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held());
    ASSERT_TRUE(lumaret::testing::portIsFree(5000)) << "port 5000 is taken by a process outside this test";
  }
  PortLock lock_;
  Peers peers_{PORT_PEER};
};

TEST_F(PortQueryTest, ListsTheListenerButNeverItsConnectedClient) {
  EXPECT_EQ(query(kPortOccupantQuery), "");

  pid_t listener = peers_.start("listen", "127.0.0.1", 5000);
  ASSERT_GT(listener, 0);
  pid_t client = peers_.start("connect", "127.0.0.1", 5000);
  ASSERT_GT(client, 0);

  EXPECT_EQ(query(kPortOccupantQuery), executableOf(listener) + "\n");
  EXPECT_EQ(query(kPortProcessQuery), std::to_string(listener) + "\n");

  peers_.stop(listener);
  EXPECT_EQ(query(kPortOccupantQuery), "");
  EXPECT_EQ(query(kPortProcessQuery), "");
}

TEST_F(PortQueryTest, ListsEveryListeningProcessOncePerProcess) {
  pid_t v4 = peers_.start("listen", "127.0.0.1", 5000);
  pid_t v6 = peers_.start("listen", "::1", 5000);
  pid_t shared = peers_.start("listen", "127.0.0.1", 5000);
  ASSERT_GT(v4, 0);
  ASSERT_GT(v6, 0);
  ASSERT_GT(shared, 0);

  std::string pids = query(kPortProcessQuery);
  for (pid_t pid : {v4, v6, shared}) {
    EXPECT_NE(pids.find(std::to_string(pid) + "\n"), std::string::npos) << pids;
  }
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 3) << pids;

  std::string path = executableOf(v4);
  EXPECT_EQ(query(kPortOccupantQuery), path + "\n" + path + "\n" + path + "\n");
}

TEST_F(PortQueryTest, PrintsExecutablePathsByteForByte) {
  // A folder name outside ASCII, as in a user's own Applications folder.
  lumaret::testing::TempFolder scratch("lumaret-zo\xc3\xab");
  std::filesystem::path folder = scratch.path() / "Lumaret.app";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PORT_PEER, folder / "server");
  Peers server((folder / "server").string());
  ASSERT_GT(server.start("listen", "127.0.0.1", 5000), 0);
  EXPECT_EQ(query(kPortOccupantQuery), (folder / "server").string() + "\n");
}

TEST_F(PortQueryTest, IgnoresListenersOnOtherPorts) {
  // Port 0: a free port the kernel picks. A fixed one above 32768 lies in the range the kernel
  // gives outgoing connections, and on a busy machine one of them may hold it.
  ASSERT_GT(peers_.start("listen", "127.0.0.1", 0), 0);
  EXPECT_EQ(query(kPortOccupantQuery), "");
  EXPECT_EQ(query(kPortProcessQuery), "");
}

}  // namespace
