#pragma once
// Raw loopback HTTP clients for the fault benchmarks: slow ones that never finish their
// request head, idle ones that keep a finished connection open, and a timed GET.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace faults {

using Clock = std::chrono::steady_clock;

inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response (head and a Content-Length body) until `deadline`; its status or nullopt.
inline std::optional<int> read_response(int fd, Clock::time_point deadline) {
  std::string in;
  std::size_t need = std::string::npos;
  for (;;) {
    const auto head = in.find("\r\n\r\n");
    if (head != std::string::npos && need == std::string::npos) {
      std::size_t length = 0;
      std::string lower = in.substr(0, head);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (auto at = lower.find("content-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 15));
      need = head + 4 + length;
    }
    if (need != std::string::npos && in.size() >= need) {
      if (in.size() < 12) return std::nullopt;
      return std::stoi(in.substr(9, 3));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::string get_request(int port, const std::string& path, bool keep_alive = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// A GET on a fresh connection: milliseconds to the whole answer, or nullopt without one
// within `timeout`.
inline std::optional<double> timed_get(int port, const std::string& path, std::chrono::milliseconds timeout,
                                       int* status = nullptr) {
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<int> answer;
  if (send_all(fd, get_request(port, path, false))) answer = read_response(fd, start + timeout);
  ::close(fd);
  if (!answer) return std::nullopt;
  if (status) *status = *answer;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Connections held against a server: `slow` ones send a request head one line per
// `interval` and never finish it (or, with `bodies`, a whole head and then their body a byte
// per `interval`); `idle` ones finish one request and then stay open.
class HeldClients {
 public:
  HeldClients(int port, int slow, int idle, std::chrono::milliseconds interval = std::chrono::seconds(1),
              bool bodies = false)
      : interval_(interval) {
    for (int i = 0; i < idle; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0 && send_all(fd, get_request(port, "/"))) idle_.push_back(fd);
    }
    for (int i = 0; i < slow; ++i) {
      const int fd = connect_loopback(port);
      const std::string start =
          bodies ? "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                       "4000\r\n\r\nquery="
                 : std::string("GET / HTTP/1.1\r\n");
      if (fd >= 0 && send_all(fd, start)) slow_.push_back(fd);
    }
    trickle_ = std::thread([this, bodies] {
      for (int line = 0; !stop_; ++line) {
        const auto next = Clock::now() + interval_;
        while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int fd : slow_)
          send_all(fd, bodies ? std::string("a") : "X-Slow-" + std::to_string(line) + ": still typing\r\n");
      }
    });
    // The idle ones' first answers, as far as they come within a few seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (int fd : idle_) answered_ += read_response(fd, deadline).has_value();
  }
  ~HeldClients() {
    stop_ = true;
    trickle_.join();
    for (int fd : slow_) ::close(fd);
    for (int fd : idle_) ::close(fd);
  }
  int idle_answered() const { return answered_; }

 private:
  std::chrono::milliseconds interval_;
  std::vector<int> slow_, idle_;
  int answered_ = 0;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

}  // namespace faults
