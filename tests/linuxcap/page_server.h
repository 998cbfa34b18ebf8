// Serves fixed pages over HTTP on 127.0.0.1 at a free port, from a thread of this process.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <thread>

namespace lumaret::testing {

class PageServer {
 public:
  ~PageServer() { stop(); }

  // Path ("/a.html") to HTML text; pages may be replaced while serving.
  void set(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = html;
  }

  // On a free port, or on `port` when one is given.
  bool start(int port = 0) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(it->second, "text/html; charset=utf-8");
    });
    if (port > 0) {
      if (!server_.bind_to_port("127.0.0.1", port)) return false;
      port_ = port;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lumaret::testing
