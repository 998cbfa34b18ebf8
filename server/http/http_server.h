#pragma once
// The archive's HTTP server: the library's routing and request handling, with a connection
// loop of its own in front. One thread waits on every connection that has no complete
// request head yet (idle kept-alive connections, slow clients) and reads heads as their
// bytes arrive; a worker only gets a connection whose head is complete, so neither idle
// nor slow clients can hold the workers, and a head that takes too long is dropped. The same
// goes for a request's body: it is read whole by that thread, within the head's time, before
// a worker sees the request.
#include <httplib.h>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaret::server {

class ArchiveHttpServer : public httplib::Server {
 public:
  // How long a request head (and its body) may take from its first byte, how long a kept-alive connection
  // may idle between requests, and how many requests it may carry.
  static constexpr std::chrono::seconds HEAD_TIMEOUT{10};
  static constexpr std::chrono::seconds IDLE_TIMEOUT{30};
  static constexpr std::size_t REQUESTS_PER_CONNECTION = 1000;
  // Requests being answered at once; a browser opens 6 connections per host.
  static constexpr int WORKERS = 16;
  // Connections the kernel queues before they are accepted.
  static constexpr int LISTEN_BACKLOG = 512;
  // Connections waited on at once; beyond that new ones stay in the listen queue.
  static constexpr std::size_t MAX_CONNECTIONS = 1024;
  // A head larger than this is handed on as it is, for the library to refuse.
  static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
  // The largest request body any route takes (a search's form is a few hundred bytes, the
  // Privacy view's forms hardly more); a larger one is refused (413) unread.
  static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

  ArchiveHttpServer();
  ~ArchiveHttpServer() override;

  // These hide the library's own: the same contracts, served by the loop described above.
  bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  bool listen_after_bind();
  bool listen(const std::string& host, int port, int socket_flags = 0);
  bool is_running() const { return running_; }
  // Ends listen_after_bind() from any thread; it returns once every worker has finished.
  void stop();
  // On a worker's thread: whether the client of the request being served has gone away (it
  // closed the connection or reset it), so that its answer need not be worked out.
  static bool client_gone();
  // Hides the library's: a request whose body is past MAX_BODY_BYTES is refused (413) and
  // its connection closed before `handler` or the library read any of the body.
  httplib::Server& set_pre_routing_handler(HandlerWithResponse handler);

 private:
  struct Connection;
  int bind_socket(const std::string& host, int port);
  void wait_loop();
  void worker_loop(int index);
  void serve(Connection& connection);
  void park(Connection* connection);
  void wake();

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  // Each worker waits on its own condition, and a connection wakes the worker that went idle
  // last: the few workers a light load needs keep serving it, with their database connection's
  // pages still cached, instead of every worker in turn starting cold.
  std::condition_variable wakeups_[WORKERS];
  std::vector<int> idle_;              // waiting workers, the most recently idle last
  std::deque<Connection*> ready_;      // heads complete, waiting for a worker
  std::vector<Connection*> returned_;  // served and kept alive, back to the waiting thread
  std::size_t closed_in_service_ = 0;  // served and closed since the waiting thread last looked
  std::vector<std::thread> workers_;
};

// A request the server failed: logged as "Exception on PATH [METHOD]: why" and answered 500
// with an empty body, which the error handler fills with its own page.
void answer_failed_request(const httplib::Request& req, httplib::Response& res, spdlog::logger& log,
                           std::string_view why);

}  // namespace lumaret::server
