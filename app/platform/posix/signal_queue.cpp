#include "platform/posix/signal_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lumaret::platform {

namespace {
int gSignalPipe[2] = {-1, -1};

void forwardSignal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(gSignalPipe[1], &number, 1);
  errno = saved;
}
}  // namespace

PosixSignalQueue::PosixSignalQueue() {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0) std::perror("signal queue pipe");
  thread_ = std::thread([this] { run(); });
}

PosixSignalQueue::~PosixSignalQueue() {
  // The sources' signals get their default actions back, then the reader is told to end
  // (signal number 0). A handler that ends the process runs on the reader itself: that
  // thread cannot wait for itself, and ends with the process.
  {
    std::lock_guard lock(mutex_);
    for (const auto& [signal, handler] : handlers_) ::signal(signal, SIG_DFL);
  }
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
    return;
  }
  unsigned char stop = 0;
  if (::write(gSignalPipe[1], &stop, 1) == 1) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void PosixSignalQueue::addSignalSource(int signal, std::function<void(int)> handler) {
  {
    std::lock_guard lock(mutex_);
    handlers_[signal] = std::move(handler);
  }
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void PosixSignalQueue::run() {
  for (;;) {
    unsigned char number = 0;
    ssize_t got = ::read(gSignalPipe[0], &number, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || number == 0) return;
    std::function<void(int)> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(number);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) handler(number);
  }
}

}  // namespace lumaret::platform
