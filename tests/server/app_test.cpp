// The HTTP application in-process, on an ephemeral loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "db/database.h"
#include "loopback_server.h"
#include "server.h"
#include "test_support.h"

using namespace lumaret::server;

namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(log_.logger);
    std::filesystem::create_directories(resources_.path() / "static");
    std::ofstream(resources_ / "static/style.css") << "body{}";
    std::ofstream(resources_ / "static/style.css.map") << "{}";
    std::filesystem::create_directories(resources_.path() / "templates");
    std::ofstream(resources_ / "templates/index.html")
        << "<title>lumaret - Your Personal Web Archive</title>{{n_indexed}}";
    Settings settings;
    settings.appdata = appdata_.path().string();
    settings.database_path = appdata_ / "lumaret.sqlite";
    settings.resource_dir = resources_.path().string();
    auto app = create_app(settings);
    app->Get("/boom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("partial", "text/plain");
      throw std::runtime_error("boom");
    });
    server_.start(std::move(app));
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    server_.stop();
    spdlog::set_default_logger(previous_);
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  // Sends raw bytes and returns the answer's status line and headers.
  std::string raw(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!write(fd, request.data(), request.size());
      char buf[4096];
      for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  }

  CapturedLog log_{spdlog::level::info};
  std::shared_ptr<spdlog::logger> previous_;
  TempFolder appdata_, resources_;
  LoopbackServer server_;
  int port_ = 0;
};

}  // namespace

TEST_F(AppTest, EveryResponseForbidsFramingAndSetsNoCookie) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/", 200},
      {"POST", "/", -1},  // whatever the search page answers to an empty form
      {"GET", "/static/style.css", 200},
      {"GET", "/static/missing.css", 404},
      {"GET", "/static/../server.log", 404},
      {"GET", "/nowhere", 404},
      {"GET", "/screenshots/../../etc/passwd", 404},
      {"DELETE", "/", 405},
      {"PUT", "/static/style.css", 405},
      {"POST", "/screenshots/a.webp", 405},
      {"GET", "/boom", 500},
  };
  auto cli = client();
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    if (c.status != -1) {
      EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    }
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << c.method << " " << c.path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.method << " " << c.path;
  }
  // Requests that are no proper HTTP still get the header.
  for (const char* request : {"NONSENSE\r\n\r\n", "BREW / HTTP/1.1\r\n\r\n"}) {
    const std::string answer = raw(request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << answer;
  }
}

TEST_F(AppTest, StaticFilesComeFromTheResourceFolder) {
  auto res = client().Get("/static/style.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "body{}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css");
  auto map = client().Get("/static/style.css.map");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->status, 200);
  EXPECT_EQ(map->get_header_value("Content-Type"), "application/json");
}

TEST_F(AppTest, FailuresAreContainedPerRequestAndLogged) {
  auto cli = client();
  auto boom = cli.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body.find("partial"), std::string::npos);
  EXPECT_FALSE(boom->has_header("EXCEPTION_WHAT"));  // no internals leak to the client
  auto after = cli.Get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // The access record is written just after the answer went out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_.text().find("\"GET / HTTP/1.1\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const std::string text = log_.text();
  EXPECT_NE(text.find("error: Exception on /boom [GET]: boom"), std::string::npos) << text;
  EXPECT_NE(text.find("error: 127.0.0.1 \"GET /boom HTTP/1.1\" 500"), std::string::npos) << text;
  EXPECT_NE(text.find("info: 127.0.0.1 \"GET / HTTP/1.1\" 200"), std::string::npos) << text;
}

// Another origin's page gets nothing but a top-level navigation to the search page; every
// answer, refusals too, forbids other origins to embed it.
TEST_F(AppTest, OtherOriginsAreRefusedButALinkToTheSearchPage) {
  struct Case {
    const char* method;
    const char* path;
    const char* site;  // Sec-Fetch-Site; "" without the header
    const char* mode;
    const char* dest;
    bool refused;
  } cases[] = {
      {"GET", "/", "", "", "", false},
      {"GET", "/", "none", "navigate", "document", false},
      {"GET", "/", "same-origin", "cors", "empty", false},
      {"GET", "/static/style.css", "same-origin", "no-cors", "style", false},
      {"GET", "/", "cross-site", "navigate", "document", false},
      {"GET", "/search?query=alpha", "cross-site", "navigate", "document", false},
      {"GET", "/search?query=alpha", "same-site", "navigate", "document", false},
      {"GET", "/search?query=alpha", "cross-site", "no-cors", "script", true},
      {"GET", "/search?query=alpha", "cross-site", "cors", "empty", true},
      {"GET", "/search?query=alpha", "same-site", "navigate", "iframe", true},
      {"GET", "/api/search?query=alpha", "same-site", "cors", "empty", true},
      {"GET", "/screenshots/20240501/a.example.webp", "cross-site", "no-cors", "image", true},
      {"GET", "/screenshots/20240501/a.example.webp", "same-site", "no-cors", "image", true},
      {"GET", "/static/style.css", "cross-site", "no-cors", "style", true},
      {"GET", "/privacy", "cross-site", "navigate", "document", true},
      {"POST", "/", "cross-site", "navigate", "document", true},
      {"POST", "/", "same-site", "no-cors", "empty", true},
      {"OPTIONS", "/", "cross-site", "cors", "empty", true},
  };
  auto cli = client();
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (*c.site)
      req.headers = {{"Sec-Fetch-Site", c.site}, {"Sec-Fetch-Mode", c.mode}, {"Sec-Fetch-Dest", c.dest}};
    if (req.method == "POST") req.set_header("Content-Type", "text/plain");
    auto res = cli.send(req);
    const std::string what = std::string(c.method) + " " + c.path + " " + c.site + " " + c.dest;
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status == 403, c.refused) << what << ": " << res->status;
    EXPECT_EQ(res->get_header_value("Cross-Origin-Resource-Policy"), "same-origin") << what;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << what;
  }
  httplib::Request twice;
  twice.method = "GET";
  twice.path = "/";
  twice.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}};
  auto res = cli.send(twice);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  const std::string answer = raw("NONSENSE\r\n\r\n");
  EXPECT_NE(answer.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos) << answer;
}

// A body larger than any form is refused at its head, unread: a page elsewhere cannot make
// the server take in megabytes.
TEST_F(AppTest, BodiesPastTheLimitAreRefusedUnread) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const char* path : {"/", "/privacy/exclusions", "/privacy/delete"}) {
    const std::string answer =
        raw(std::string("POST ") + path + " HTTP/1.1\r\n" + host +
            "Content-Type: text/plain\r\nContent-Length: 31457280\r\n\r\n" + std::string(1000, 'a'));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << path << ": " << answer;
  }
  auto fits = client().Post("/", std::string(ArchiveHttpServer::MAX_BODY_BYTES - 100, 'a'), "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_NE(fits->status, 413);
  // A chunked body says its size piece by piece: refused once the pieces pass the limit.
  const std::string chunked =
      raw("POST / HTTP/1.1\r\n" + host +
          "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(1000, 'a'));
  EXPECT_EQ(chunked.rfind("HTTP/1.1 413", 0), 0u) << chunked;
}

// Clients that send a head and then their body a trickle at a time hold no worker: with more
// of them than there are workers, a page is still answered while they all wait.
TEST_F(AppTest, TricklingBodiesHoldNoWorker) {
  std::vector<int> slow;
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nquery=";
  for (int i = 0; i < ArchiveHttpServer::WORKERS + 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // None of the slow ones was answered or dropped to make room.
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(fd);
  }
}

// A search whose statement runs past the limit is stopped and answered 503 with the reason,
// here with a limit short enough that any statement over a few thousand rows passes it.
TEST(StatementLimit, ASearchPastItIsAnswered503) {
  TempFolder appdata;
  Settings settings;
  settings.appdata = appdata.path().string();
  settings.database_path = appdata / "lumaret.sqlite";
  settings.search_statement_limit = std::chrono::milliseconds(0);
  {
    DatabaseManager db(settings.database_path);
    ASSERT_TRUE(db.begin(true));
    for (int i = 0; i < 3000; ++i)
      ASSERT_TRUE(db.insert_snapshot(Snapshot{
          "2024-05-01 10:00:00", "https://example.org/" + std::to_string(i), "example.org",
          "20240501/f" + std::to_string(i), "Title", "common words of page " + std::to_string(i), "common"}));
    ASSERT_TRUE(db.commit());
  }
  LoopbackServer server;
  server.start(create_app(settings));
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/api/search?query=common");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "10");
  EXPECT_NE(res->body.find("This search took longer than 0 ms and was stopped"), std::string::npos)
      << res->body;
  server.stop();
}

TEST(PreventCrossOrigins, SetsTheHeaderOnce) {
  httplib::Request req;
  httplib::Response res;
  prevent_cross_origins(req, res);
  prevent_cross_origins(req, res);
  EXPECT_EQ(res.get_header_value_count("X-Frame-Options"), 1u);
  EXPECT_EQ(res.get_header_value("X-Frame-Options"), "SAMEORIGIN");
}
