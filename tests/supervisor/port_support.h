// Helpers for tests that use the real port 5000 and real processes (the port lock, waits and
// temporary folders come from the shared test support).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/process.h"
#include "support/locks.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace lumaret::testing {

// Whether no socket listens on TCP `port`, whichever process (namespace) holds it: the kernel's
// socket tables, not the listener queries, which see only this process namespace.
inline bool portIsFree(int port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0) return false;
    }
  }
  return true;
}

// True once `pid` is gone or only a zombie waiting to be reaped.
inline bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// What `commandLine` prints when run with "/bin/sh -c", as the supervisor runs its queries.
inline std::string shell(const std::string& commandLine) {
  auto ends = platform::posix::openPipe();
  auto launched = platform::posix::ChildProcess::launch("/bin/sh", {"-c", commandLine}, ends.writing.get());
  ends.writing.reset();
  if (!launched.process) return "<shell failed>";
  std::string output = platform::posix::readToEnd(ends.reading.get());
  launched.process->waitUntilExit();
  return output;
}

// The command-line arguments of a running process, without argv[0].
inline std::vector<std::string> processArguments(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// Test peers (tests/supervisor/port_peer.cpp) that listen on or connect to a port, each killed and
// reaped when the set goes.
class Peers {
 public:
  explicit Peers(std::string program) : program_(std::move(program)) {}
  ~Peers() {
    for (auto& peer : peers_) {
      ::kill(peer->processIdentifier(), SIGKILL);
      peer->waitUntilExit();
    }
  }

  // Starts one peer and returns its process number once its socket is set, or -1.
  pid_t start(const std::string& mode, const std::string& address, int port) {
    auto ends = platform::posix::openPipe();
    auto launched = platform::posix::ChildProcess::launch(program_, {mode, address, std::to_string(port)},
                                                          ends.writing.get());
    ends.writing.reset();
    if (!launched.process) return -1;
    pid_t pid = launched.process->processIdentifier();
    peers_.push_back(std::move(launched.process));
    // The peer writes one line once its socket is set, then waits; a peer that failed closes
    // its end instead.
    std::string line;
    char c;
    while (line.size() < 16 && ::read(ends.reading.get(), &c, 1) == 1 && c != '\n') line += c;
    return line == "ready" ? pid : -1;
  }

  // Kills one peer now and reaps it.
  void stop(pid_t pid) {
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if ((*it)->processIdentifier() == pid) {
        ::kill(pid, SIGKILL);
        (*it)->waitUntilExit();
        peers_.erase(it);
        return;
      }
    }
  }

 private:
  std::string program_;
  std::vector<std::unique_ptr<platform::posix::ChildProcess>> peers_;
};

}  // namespace lumaret::testing
