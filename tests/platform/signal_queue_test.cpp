// The POSIX signal queue: a signal reaches its source's handler on the queue's thread, and
// a queue that ends stops its thread and gives the signal its default action back.
#include "platform/posix/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.h"

namespace lumaret::platform {
namespace {

TEST(PosixSignalQueue, RunsTheHandlerOffTheSignalThenEndsCleanly) {
  std::atomic<int> received{0};
  std::atomic<bool> onOtherThread{false};
  const auto testThread = std::this_thread::get_id();
  {
    PosixSignalQueue queue;
    queue.addSignalSource(SIGUSR1, [&](int signal) {
      onOtherThread = std::this_thread::get_id() != testThread;
      received = signal;
    });
    ASSERT_EQ(::raise(SIGUSR1), 0);
    lumaret::testing::eventually([&] { return received != 0; });
    EXPECT_EQ(received, SIGUSR1);
    EXPECT_TRUE(onOtherThread);
  }
  // The queue joined its thread (no handler can run on a destroyed queue) and the signal
  // has its default action again.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace lumaret::platform
