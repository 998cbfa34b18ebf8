#pragma once
// An HTTP application served on an ephemeral loopback port from a thread of its own, for
// the tests that speak real HTTP to it.
#include <memory>
#include <thread>

#include "http/http_server.h"

namespace lumaret::server {

class LoopbackServer {
 public:
  ~LoopbackServer() { stop(); }

  // Serves `app` once it has bound a port; port() stays 0 when none could be bound.
  void start(std::unique_ptr<ArchiveHttpServer> app) {
    app_ = std::move(app);
    port_ = app_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { app_->listen_after_bind(); });
    while (!app_->is_running()) std::this_thread::yield();
  }
  void stop() {
    if (app_) app_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<ArchiveHttpServer> app_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lumaret::server
