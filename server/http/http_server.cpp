#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace lumaret::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once its head is complete, a request's body must arrive within this time, each piece
// within READ_TIMEOUT; a response's every write within WRITE_TIMEOUT.
constexpr std::chrono::seconds BODY_TIMEOUT{30};
constexpr std::chrono::seconds READ_TIMEOUT{5};
constexpr std::chrono::seconds WRITE_TIMEOUT{5};

// Waits until `fd` is ready for `events`, at most `timeout`; false on timeout or error.
bool wait_for(int fd, short events, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// Where a request head ends, or npos while it is incomplete.
std::size_t head_end(const std::string& bytes) {
  const auto crlf = bytes.find("\r\n\r\n");
  if (crlf != std::string::npos) return crlf + 4;
  const auto lf = bytes.find("\n\n");
  return lf == std::string::npos ? lf : lf + 2;
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first line of a head (`head` ends after its blank line) naming header `name`: where the
// line starts and ends, and the value, trimmed; nullopt without one.
struct HeaderLine {
  std::size_t start, end;
  std::string_view value;
};
std::optional<HeaderLine> find_header(std::string_view head, std::string_view name) {
  std::size_t line = head.find('\n');
  while (line != std::string_view::npos && line + 1 < head.size()) {
    const std::size_t start = line + 1;
    const std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view text = head.substr(start, end - start);
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && same_letters(text.substr(0, colon), name)) {
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
      return HeaderLine{start, end + 1, value};
    }
    line = end;
  }
  return std::nullopt;
}

// Where a chunked body that starts at `at` ends (after its trailers), or npos while it is
// incomplete; `limit` when its chunks already add up to more than a body may hold.
std::size_t chunked_end(const std::string& bytes, std::size_t at, std::size_t body_limit) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t eol = bytes.find('\n', at);
    if (eol == std::string::npos) return std::string::npos;
    std::size_t size = 0;
    bool digits = false;
    for (std::size_t i = at; i < eol && std::isxdigit(static_cast<unsigned char>(bytes[i])); ++i) {
      const int c = std::tolower(static_cast<unsigned char>(bytes[i]));
      size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      digits = true;
      if (size > body_limit) return bytes.size();
    }
    if (!digits) return bytes.size();  // not chunked framing: the library refuses it
    total += size;
    if (total > body_limit) return bytes.size();
    at = eol + 1;
    if (size == 0) {
      // Trailers, if any, up to an empty line.
      for (;;) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) return std::string::npos;
        const bool empty = end == at || (end == at + 1 && bytes[at] == '\r');
        at = end + 1;
        if (empty) return at;
      }
    }
    at += size;
    const std::size_t after = bytes.find('\n', at);
    if (after == std::string::npos) return std::string::npos;
    at = after + 1;
  }
}

// The library reads a request through this: first the bytes the waiting thread received,
// then the socket, within the body's time limit.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(int fd, std::string buffer)
      : fd_(fd), buffer_(std::move(buffer)), deadline_(Clock::now() + BODY_TIMEOUT) {}

  bool is_readable() const override { return offset_ < buffer_.size() || wait_for(fd_, POLLIN, read_wait()); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, WRITE_TIMEOUT); }

  ssize_t read(char* ptr, size_t size) override {
    while (offset_ >= buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
      if (!wait_for(fd_, POLLIN, read_wait())) return -1;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t k = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, k);
    offset_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait_for(fd_, POLLOUT, WRITE_TIMEOUT)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // What arrived beyond the request: the beginning of the next one.
  std::string leftover() const { return buffer_.substr(offset_); }

 private:
  milliseconds read_wait() const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    return std::clamp(left, milliseconds(0), milliseconds(READ_TIMEOUT));
  }

  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  Clock::time_point deadline_;
};

}  // namespace

struct ArchiveHttpServer::Connection {
  explicit Connection(int f) : fd(f), since(Clock::now()) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The deadline of the wait it is in: for the rest of a request once its first byte came,
  // else for the next request.
  Clock::time_point deadline() const { return since + (buffer.empty() ? IDLE_TIMEOUT : HEAD_TIMEOUT); }
  // Whether the request is all there, head and body, or as much of it as a worker should see:
  // a head too large or a body past the limit go on as they are, for the library to refuse.
  bool request_complete() {
    const std::size_t head = head_end(buffer);
    if (head == std::string::npos) return buffer.size() >= MAX_HEAD_BYTES;
    const std::string_view head_text(buffer.data(), head);
    if (!continued) {
      // The client waits for a go-ahead before it sends the body; given here, once, since the
      // body is read here. The library would give it again after the body.
      if (auto expect = find_header(head_text, "Expect");
          expect && same_letters(expect->value, "100-continue")) {
        static constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] ssize_t n = ::send(fd, go_ahead.data(), go_ahead.size(), MSG_NOSIGNAL);
        buffer.erase(expect->start, expect->end - expect->start);
        continued = true;
        return request_complete();
      }
    }
    if (auto coding = find_header(head_text, "Transfer-Encoding")) {
      const std::size_t end = chunked_end(buffer, head, MAX_BODY_BYTES);
      oversized = end == buffer.size() && buffer.size() > head;
      return end != std::string::npos;
    }
    auto length = find_header(head_text, "Content-Length");
    if (!length) return true;
    std::size_t bytes = 0;
    auto [end, ec] =
        std::from_chars(length->value.data(), length->value.data() + length->value.size(), bytes);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && bytes > MAX_BODY_BYTES))
      oversized = true;
    if (ec != std::errc() || end != length->value.data() + length->value.size() || oversized) return true;
    return buffer.size() >= head + bytes;
  }

  int fd;
  std::string buffer;  // received and not yet handed to the library
  Clock::time_point since;
  std::size_t requests = 0;
  bool continued = false;  // this request's "100 Continue" was sent
  bool oversized = false;  // its body is past the limit: refused, and the connection closed
};

namespace {
// Whether the request a worker is serving has a body past the limit (read by the
// pre-routing handler, on the same thread).
thread_local bool serving_oversized = false;
// The connection a worker is serving, -1 between requests.
thread_local int serving_fd = -1;
}  // namespace

bool ArchiveHttpServer::client_gone() {
  if (serving_fd < 0) return false;
  pollfd p{serving_fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ArchiveHttpServer::ArchiveHttpServer() {
  // What the responses advertise in "Keep-Alive".
  set_keep_alive_timeout(IDLE_TIMEOUT.count());
  set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
  set_payload_max_length(MAX_BODY_BYTES);
  set_pre_routing_handler(nullptr);
}

httplib::Server& ArchiveHttpServer::set_pre_routing_handler(HandlerWithResponse handler) {
  return httplib::Server::set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (serving_oversized) {
          // The library would read (and drop) the whole body first, however large.
          res.status = 413;
          res.set_header("Connection", "close");
          return HandlerResponse::Handled;
        }
        return handler ? handler(req, res) : HandlerResponse::Unhandled;
      });
}

ArchiveHttpServer::~ArchiveHttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
}

int ArchiveHttpServer::bind_socket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port silently.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0) break;
    error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) errno = error;
  return fd;
}

bool ArchiveHttpServer::bind_to_port(const std::string& host, int port, int) {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = bind_socket(host, port);
  return listen_fd_ >= 0;
}

int ArchiveHttpServer::bind_to_any_port(const std::string& host, int) {
  if (!bind_to_port(host, 0)) return -1;
  std::string ip;
  int port = -1;
  address_of(listen_fd_, false, ip, port);
  return port;
}

bool ArchiveHttpServer::listen(const std::string& host, int port, int socket_flags) {
  return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

void ArchiveHttpServer::wake() {
  if (wake_fds_[1] < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &byte, 1);
}

void ArchiveHttpServer::stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& wakeup : wakeups_) wakeup.notify_all();
  }
  wake();
}

bool ArchiveHttpServer::listen_after_bind() {
  if (listen_fd_ < 0) return false;
  if (wake_fds_[0] < 0 && ::pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  running_ = true;
  for (int i = 0; i < WORKERS; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
  wait_loop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& wakeup : wakeups_) wakeup.notify_all();
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
  for (Connection* c : ready_) delete c;
  for (Connection* c : returned_) delete c;
  ready_.clear();
  returned_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  running_ = false;
  return true;
}

void ArchiveHttpServer::park(Connection* connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.push_back(connection);
  }
  wake();
}

void ArchiveHttpServer::wait_loop() {
  std::vector<Connection*> waiting;
  std::size_t in_service = 0;  // handed to the workers and not yet back
  std::vector<pollfd> fds;
  auto hand_over = [&](Connection* c) {
    ++in_service;
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(c);
    if (!idle_.empty()) {
      wakeups_[idle_.back()].notify_one();
      idle_.pop_back();
    }
  };
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_service -= closed_in_service_;
      closed_in_service_ = 0;
      for (Connection* c : returned_) {
        --in_service;
        waiting.push_back(c);
      }
      returned_.clear();
    }
    // A connection may come back with the next request already in its buffer.
    std::erase_if(waiting, [&](Connection* c) {
      if (c->buffer.empty() || !c->request_complete()) return false;
      hand_over(c);
      return true;
    });

    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (Connection* c : waiting) next = std::min(next, c->deadline());
    fds.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    const bool accepting = waiting.size() + in_service < MAX_CONNECTIONS;
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (Connection* c : waiting) fds.push_back({c->fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 && errno != EINTR)
      break;
    if (stopping_) break;

    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }
    const std::size_t polled = waiting.size();
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;  // EAGAIN: none left; EMFILE and the like: tried again next round
        // A response leaves in two writes (head, then body): with Nagle's algorithm on, the
        // body waits for the client's delayed ACK, 40 ms per request on a kept-alive connection.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        waiting.push_back(new Connection(fd));
        if (waiting.size() + in_service >= MAX_CONNECTIONS) break;
      }
    }

    const auto after = Clock::now();
    std::vector<Connection*> still;
    still.reserve(waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Connection* c = waiting[i];
      bool closed = false;
      if (i < polled && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[4096];
        for (;;) {
          const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            if (c->buffer.empty()) c->since = after;  // the head's clock starts with its first byte
            c->buffer.append(chunk, static_cast<std::size_t>(n));
            if (c->buffer.size() >= MAX_HEAD_BYTES + MAX_BODY_BYTES) break;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (!closed && c->request_complete()) {
        hand_over(c);
        continue;
      }
      if (closed || after >= c->deadline()) {
        delete c;
        continue;
      }
      still.push_back(c);
    }
    waiting.swap(still);
  }
  for (Connection* c : waiting) delete c;
}

void ArchiveHttpServer::worker_loop(int index) {
  for (;;) {
    Connection* c = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && ready_.empty()) {
        idle_.push_back(index);
        wakeups_[index].wait(lock);
        std::erase(idle_, index);  // still listed after a spurious wake-up
      }
      if (stopping_) return;
      c = ready_.front();
      ready_.pop_front();
    }
    serve(*c);
  }
}

void ArchiveHttpServer::serve(Connection& connection) {
  BufferedStream stream(connection.fd, std::move(connection.buffer));
  connection.buffer.clear();
  const bool last = ++connection.requests >= REQUESTS_PER_CONNECTION || connection.oversized;
  bool closed = false;
  serving_oversized = connection.oversized;
  serving_fd = connection.fd;
  const bool answered = process_request(stream, last, closed, nullptr);
  serving_fd = -1;
  serving_oversized = false;
  if (!answered || closed || last || stopping_) {
    delete &connection;
    // The waiting thread counts it as in service until it hears back.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closed_in_service_;
    }
    wake();
    return;
  }
  connection.buffer = stream.leftover();
  connection.since = Clock::now();
  connection.continued = false;
  park(&connection);
}

void answer_failed_request(const httplib::Request& req, httplib::Response& res, spdlog::logger& log,
                           std::string_view why) {
  log.error("Exception on {} [{}]: {}", log_excerpt(req.path), log_excerpt(req.method), why);
  res.status = 500;
  res.body.clear();
}

}  // namespace lumaret::server
