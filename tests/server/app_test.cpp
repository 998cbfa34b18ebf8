// The HTTP application in-process, on an ephemeral loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

TEST(PreventCrossOrigins, SetsTheHeaderOnce) {
  httplib::Request req;
  httplib::Response res;
  prevent_cross_origins(req, res);
  prevent_cross_origins(req, res);
  EXPECT_EQ(res.get_header_value_count("X-Frame-Options"), 1u);
  EXPECT_EQ(res.get_header_value("X-Frame-Options"), "SAMEORIGIN");
}
