// Waiting on events with a deadline: the deadline is a safety net for a test that would
// otherwise hang, never a measure, so it is generous and a busy machine only makes the wait
// longer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace lumaret::testing {

// Checks `condition` every `every` until it holds (true) or `limit` has passed (false).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool portAccepts(int port);

// Waits until 127.0.0.1:`port` accepts connections.
bool waitForPort(int port, std::chrono::milliseconds limit);
// Waits until the file exists.
bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit);
// Waits until the file holds `text` (a log line, say).
bool waitForText(const std::filesystem::path& path, const std::string& text, std::chrono::milliseconds limit);

}  // namespace lumaret::testing
