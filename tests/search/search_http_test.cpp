// The search routes through the real HTTP application on a loopback port: how paths and
// Host headers arrive after httplib has parsed and decoded them.
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_server.h"
#include "lumaret_version.h"
#include "search_fixture.h"
#include "server.h"

using namespace lumaret::server;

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

// A Range gets its part (206), one past the end 416, none the whole file.
TEST_F(SearchHttpTest, ScreenshotRangesGetTheirPart) {
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"", 200, "RIFF-webp", ""},
      {"bytes=0-3", 206, "RIFF", "bytes 0-3/9"},
      {"bytes=5-", 206, "webp", "bytes 5-8/9"},
      {"bytes=-2", 206, "bp", "bytes 7-8/9"},
      {"bytes=100-200", 416, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (*c.range) headers.emplace("Range", c.range);
    auto res = client.Get("/screenshots/20240501/a.webp", headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.range;
      EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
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
    for (const std::string& host :
         std::vector<std::string>{"rebind.attacker.example:" + port, "127.0.0.1", "127.0.0.2:" + port}) {
      auto refused = get(path, host);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403) << path << " " << host;
      EXPECT_EQ(refused->get_header_value("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(refused->body.find("lumaret"), std::string::npos);
    }
  }
  httplib::Client client("127.0.0.1", port_);
  auto post =
      client.Post("/", {{"Host", "evil.example:" + port}}, "query=x", "application/x-www-form-urlencoded");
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

TEST_F(SearchHttpTest, AnswersAreNeverCompressedOnLoopback) {
  insert("2024-05-01 12:00:00", "https://a.example/", "Alpha page", "alpha beta");
  httplib::Client client("127.0.0.1", port_);
  const httplib::Headers accept = {{"Accept-Encoding", "gzip, deflate, br"}};
  for (const std::string path :
       {"/", "/static/bootstrap.min.css", "/search?query=alpha&range=any&page-source=on"}) {
    auto res = client.Get(path.c_str(), accept);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << path;
  }
}

TEST_F(SearchHttpTest, StaticFilesAreCachedAndRevalidated) {
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    std::string path, cache_control;
  } cases[] = {
      {"/static/bootstrap.min.css?v=1", "public, max-age=31536000, immutable"},
      {"/static/bootstrap.min.css", "no-cache"},
  };
  for (const auto& c : cases) {
    auto first = client.Get(c.path.c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "body{}");
    EXPECT_EQ(first->get_header_value("Cache-Control"), c.cache_control);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    for (const std::string& validator : {etag, "\"other\", " + etag, "W/" + etag, std::string("*")}) {
      auto again = client.Get(c.path.c_str(), {{"If-None-Match", validator}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304) << validator;
      EXPECT_TRUE(again->body.empty());
      EXPECT_EQ(again->get_header_value("ETag"), etag);
    }
    auto stale = client.Get(c.path.c_str(), {{"If-None-Match", "\"stale\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
  }
  // A changed file gets a new validator and a new version in the page's links.
  auto page_before = client.Get("/");
  const std::string etag_before = client.Get("/static/bootstrap.min.css")->get_header_value("ETag");
  std::ofstream(resources_ / "static" / "bootstrap.min.css") << "body{color:red}";
  EXPECT_NE(client.Get("/static/bootstrap.min.css")->get_header_value("ETag"), etag_before);
  auto version = [](const std::string& html) {
    auto at = html.find("bootstrap.min.css?v=");
    return at == std::string::npos ? std::string() : html.substr(at, 28);
  };
  EXPECT_NE(version(page_before->body), "");
  // The folder is looked at again within a second of the last look.
  std::string version_after;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    version_after = version(client.Get("/")->body);
    if (version_after != version(page_before->body)) break;
  }
  EXPECT_NE(version_after, version(page_before->body));
}

TEST_F(SearchHttpTest, TheIconIsServed) {
  std::ofstream(resources_ / "static" / "favicon.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  httplib::Client client("127.0.0.1", port_);
  for (const char* path : {"/favicon.ico", "/static/favicon.svg"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml") << path;
    EXPECT_FALSE(res->get_header_value("Cache-Control").empty()) << path;
  }
}

TEST_F(SearchHttpTest, AnEncodedScreenshotAddressLoadsItsFile) {
  const std::string name = "user%40mail:pw@host.example.2024-05-01T10:00:00Z #1?";
  std::ofstream(appdata_ / "20240501" / (name + ".webp")) << "RIFF-odd";
  Snapshot s;
  s.timestamp = "2024-05-01 10:00:00";
  s.url = "https://user%40mail:pw@host.example/";
  s.filename = "20240501/" + name;
  s.ocr_text = "encoded";
  ASSERT_TRUE(db_->insert_snapshot(s));
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/search?query=encoded&range=any&screenshot-ocr=on");
  ASSERT_TRUE(page);
  const auto at = page->body.find("src=\"screenshots/");
  ASSERT_NE(at, std::string::npos);
  const std::string src = page->body.substr(at + 5, page->body.find('"', at + 5) - at - 5);
  auto shot = client.Get(("/" + src).c_str());
  ASSERT_TRUE(shot) << src;
  EXPECT_EQ(shot->status, 200) << src;
  EXPECT_EQ(shot->body, "RIFF-odd");
}

TEST_F(SearchHttpTest, TheJsonFormGivesTheSameSearchAsData) {
  for (int i = 0; i < 152; ++i)
    insert("2024-05-01 12:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
               (i % 60 < 10 ? "0" : "") + std::to_string(i % 60),
           "https://j.example/" + std::to_string(i), "Json <page>", "jay son words");
  httplib::Client client("127.0.0.1", port_);
  const std::string query =
      "query=jay&start-date=2024-05-01&end-date=2024-05-01&sort=oldest&screenshot-ocr=on&page=2";
  for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
           {"/api/search?" + query, {}},
           {"/search?" + query + "&format=json", {}},
           {"/search?" + query, {{"Accept", "application/json"}}}}) {
    auto res = client.Get(path.c_str(), headers);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    auto json = nlohmann::json::parse(res->body);
    EXPECT_EQ(json["total_matches"], 152) << path;
    EXPECT_EQ(json["total_pages"], 2);
    EXPECT_EQ(json["page"], 2);
    ASSERT_EQ(json["results"].size(), 2u);
    const auto& r = json["results"][0];
    EXPECT_EQ(r["url"], "https://j.example/150");
    EXPECT_EQ(r["title"], "Json <page>");
    EXPECT_EQ(r["timestamp"], "2024-05-01 12:02:30");
    EXPECT_EQ(r["domain"], "j.example");
    EXPECT_EQ(r["snippet"], "jay son words");
    EXPECT_TRUE(r["id"].is_number());
    EXPECT_EQ(r["screenshot_url"].get<std::string>().rfind("/screenshots/2024-05-01/j.example.", 0), 0u);
  }
  // How the search forgave is data too.
  auto corrected = client.Get("/api/search?query=jay%20wrods&range=any");
  ASSERT_TRUE(corrected);
  auto forgiven = nlohmann::json::parse(corrected->body);
  EXPECT_EQ(forgiven["corrected_query"], "jay words") << corrected->body;
  EXPECT_EQ(forgiven["partial_matches"], false);
  EXPECT_EQ(forgiven["word_forms"], false);
  auto forms = nlohmann::json::parse(client.Get("/api/search?query=jay%20wording&range=any")->body);
  EXPECT_EQ(forms["word_forms"], true);
  EXPECT_EQ(forms["total_matches"], 152);
  EXPECT_EQ(forgiven["total_matches"], 152);
  auto partial = nlohmann::json::parse(client.Get("/api/search?query=jay%20kettle&range=any")->body);
  EXPECT_FALSE(partial.contains("corrected_query"));
  EXPECT_EQ(partial["partial_matches"], true);
  auto bad = client.Get("/api/search?query=jay&start-date=2024-05-01&end-date=soon&page-source=on");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_TRUE(nlohmann::json::parse(bad->body)["errors"].contains("end_date"));
  auto foreign = client.Get("/api/search?query=jay", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}
