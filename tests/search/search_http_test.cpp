// The search routes through the real HTTP application on a loopback port: how paths and
// Host headers arrive after httplib has parsed and decoded them.
#include <fstream>
#include "loopback_server.h"
#include "lumaret_version.h"
#include "search_fixture.h"
#include "server.h"

using namespace search_test;

namespace {

class SearchHttpTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    fs::create_directories(appdata_ / "20240501");
    std::ofstream(appdata_ / "20240501" / "a.webp") << "RIFF-webp";
    outside_ = appdata_.string() + "-outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret.webp") << "secret";
    // The real resource folder: the template from the tree, the static folder of its own.
    resources_ = appdata_.string() + "-resources";
    fs::create_directories(resources_ / "static");
    fs::create_symlink(fs::path(LUMARET_SERVER_SOURCE_DIR) / "templates", resources_ / "templates");
    std::ofstream(resources_ / "static" / "bootstrap.min.css") << "body{}";
    Settings settings = settings_;
    settings.resource_dir = resources_.string();
    server_.start(create_app(settings));
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(outside_);
    fs::remove_all(resources_);
    ArchiveTest::TearDown();
  }

  httplib::Result get(const std::string& path, const std::string& host = "") {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (!host.empty()) headers.emplace("Host", host);
    return client.Get(path.c_str(), headers);
  }

  fs::path outside_, resources_;
  LoopbackServer server_;
  int port_ = 0;
};

}  // namespace

TEST_F(SearchHttpTest, ScreenshotPathsCannotClimbOutHoweverSpelled) {
  const std::string out = outside_.filename().string();
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/screenshots/20240501/a.webp", 200},
      {"/screenshots/20240501%2Fa.webp", 200},
      {"/screenshots/../" + out + "/secret.webp", 404},
      {"/screenshots/%2e%2e/" + out + "/secret.webp", 404},
      {"/screenshots/%2E%2E%2F" + out + "%2Fsecret.webp", 404},
      {"/screenshots/20240501/..%2F..%2F" + out + "/secret.webp", 404},
      {"/screenshots/%252e%252e/" + out + "/secret.webp", 404},
      {"/screenshots/" + outside_.string() + "/secret.webp", 404},
      {"/screenshots/%2F" + outside_.string().substr(1) + "/secret.webp", 404},
      {"/screenshots/20240501/a.webp%00.png", 404},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/webp");
      EXPECT_EQ(res->body, "RIFF-webp");
    } else {
      EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.path;
    }
  }
}

TEST_F(SearchHttpTest, ForeignHostNamesAreRefusedOnEveryRoute) {
  const std::string port = std::to_string(port_);
  for (const std::string path : {"/", "/screenshots/20240501/a.webp", "/static/bootstrap.min.css"}) {
    auto ok = get(path);  // the client names the server as 127.0.0.1:<port>
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << path;
    EXPECT_EQ(get(path, "localhost:" + port)->status, 200) << path;
    for (const std::string& host : std::vector<std::string>{"rebind.attacker.example:" + port, "127.0.0.1", "127.0.0.2:" + port}) {
      auto refused = get(path, host);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403) << path << " " << host;
      EXPECT_EQ(refused->get_header_value("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(refused->body.find("lumaret"), std::string::npos);
    }
  }
  httplib::Client client("127.0.0.1", port_);
  auto post = client.Post("/", {{"Host", "evil.example:" + port}}, "query=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
}

TEST_F(SearchHttpTest, APostedSearchComesBackAsThePage) {
  insert("2024-05-01 12:00:00", "https://a.example/", "Alpha page", "alpha beta");
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/?page=1", form_encode(search_form("Alpha")), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("Alpha page"), std::string::npos);
  EXPECT_NE(res->body.find("<mark>alpha</mark>"), std::string::npos);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
}

TEST_F(SearchHttpTest, TheFooterNamesTheVersionOnEveryPage) {
  insert("2024-05-01 12:00:00", "https://a.example/", "Alpha page", "alpha beta");
  httplib::Client client("127.0.0.1", port_);
  std::vector<httplib::Result> pages;
  pages.push_back(get("/"));
  for (const char* query : {"Alpha", "nowhere"})
    pages.push_back(client.Post("/", form_encode(search_form(query)), "application/x-www-form-urlencoded"));
  for (const httplib::Result& res : pages) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(">Lumaret " LUMARET_VERSION "</footer>"), std::string::npos);
  }
}
