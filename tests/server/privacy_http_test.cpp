// The Privacy view and its changing routes over real HTTP, in-process on a loopback port,
// with the real template.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/server_log.h"
#include "base/text.h"
#include "db/database.h"
#include "index/archive_lock.h"
#include "loopback_server.h"
#include "privacy/privacy.h"
#include "privacy/privacy_delete.h"
#include "privacy_settings.h"
#include "server.h"
#include "support/raw_sql.h"
#include "support/small_disk.h"
#include "test_support.h"
#include "timestamps.h"

using namespace lumaret::server;
using lumaret::load_privacy_settings;
using lumaret::LoadedSettings;
using lumaret::SettingsState;

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PrivacyHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(log_.logger);
    fs::create_directories(resources_.path() / "templates");
    fs::copy_file(fs::path(TEMPLATES_DIR) / "privacy.html", resources_.path() / "templates" / "privacy.html");
    Settings settings = make_settings(appdata_.path().string());
    settings.resource_dir = resources_.path().string();
    settings_ = settings;
    server_.start(create_app(settings));
    ASSERT_GT(server_.port(), 0);
    origin_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    server_.stop();
    spdlog::set_default_logger(previous_);
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", server_.port()); }

  // The token the view hands its forms.
  std::string token_from_page() {
    auto res = client().Get("/privacy");
    EXPECT_TRUE(res);
    if (!res) return {};
    std::smatch m;
    EXPECT_TRUE(std::regex_search(res->body, m, std::regex(R"re(name="token" value="([0-9a-f]+)")re")));
    return m.size() > 1 ? m[1].str() : std::string();
  }

  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers) {
    return client().Post(path, headers, body, "application/x-www-form-urlencoded");
  }

  TempFolder appdata_, resources_;
  Settings settings_;
  CapturedLog log_;
  std::shared_ptr<spdlog::logger> previous_;
  LoopbackServer server_;
  std::string origin_;
};

// A site added on the page is in the file for the next capture pass, and the view then
// offers to delete what was captured of it.
TEST_F(PrivacyHttp, SettingsEditedFromThePageAreWrittenToTheFile) {
  const std::string token = token_from_page();
  auto res = post("/privacy/exclusions",
                  "token=" + token + "&list=sites&action=add&value=https%3A%2F%2FNews.Example.org%2Fa%2F",
                  {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/privacy?excluded=news.example.org/a");
  res = post("/privacy/exclusions", "token=" + token + "&list=apps&action=add&value=Firefox",
             {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(res);
  res = post("/privacy/retention", "token=" + token + "&retention_days=30&storage_budget_gb=2",
             {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);

  const LoadedSettings loaded = load_privacy_settings(appdata_.path());
  ASSERT_EQ(loaded.state, SettingsState::read);
  EXPECT_EQ(loaded.settings.excluded_sites, std::vector<std::string>{"news.example.org/a"});
  EXPECT_EQ(loaded.settings.excluded_apps, std::vector<std::string>{"Firefox"});
  EXPECT_EQ(loaded.settings.retention_days, 30);
  EXPECT_EQ(loaded.settings.storage_budget_gb, 2);

  auto view = client().Get("/privacy?excluded=news.example.org/a");
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find("id=\"offer-delete\""), std::string::npos);
  EXPECT_NE(view->body.find("<span class=\"site\">news.example.org/a</span>"), std::string::npos);
  EXPECT_EQ(view->get_header_value("Cache-Control"), "no-store");

  res = post("/privacy/exclusions", "token=" + token + "&list=sites&action=remove&value=news.example.org%2Fa",
             {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(load_privacy_settings(appdata_.path()).settings.excluded_sites.empty());
}

// Retention and budget past their bounds are refused with the bounds named, and the file
// keeps what it held; the bounds themselves are taken.
TEST_F(PrivacyHttp, RetentionAndBudgetPastTheirBoundsAreRefused) {
  const std::string token = token_from_page();
  const std::pair<const char*, int> cases[] = {
      {"retention_days=36500&storage_budget_gb=100000", 303},
      {"retention_days=36501&storage_budget_gb=0", 400},
      {"retention_days=999999&storage_budget_gb=0", 400},
      {"retention_days=1e300&storage_budget_gb=0", 400},
      {"retention_days=0&storage_budget_gb=1e10", 400},
      {"retention_days=-1&storage_budget_gb=0", 400},
  };
  for (const auto& [fields, status] : cases) {
    auto res = post("/privacy/retention", "token=" + token + "&" + fields, {{"Origin", origin_}});
    ASSERT_TRUE(res) << fields;
    EXPECT_EQ(res->status, status) << fields;
    if (status == 400) {
      EXPECT_TRUE(res->body.find("from 0 to 36500") != std::string::npos ||
                  res->body.find("from 0 to 100000") != std::string::npos)
          << fields;
    }
    const LoadedSettings loaded = load_privacy_settings(appdata_.path());
    EXPECT_EQ(loaded.settings.retention_days, 36500) << fields;
    EXPECT_EQ(loaded.settings.storage_budget_gb, 100000) << fields;
  }
}

// A change that would delete captures shows how many and which first, and saves (and so
// deletes) only once confirmed; a change that deletes nothing saves at once.
TEST_F(PrivacyHttp, RetentionThatWouldDeleteAsksFirst) {
  const auto now = std::chrono::system_clock::now();
  {
    DatabaseManager db(settings_.database_path);
    for (int days : {10, 5, 1}) {
      const std::string when = lumaret::local_timestamp(now - std::chrono::hours(24 * days));
      ASSERT_TRUE(db.insert_snapshot({when, "https://a.example/" + std::to_string(days), "a.example",
                                      "20240501/a.example." + std::to_string(days), "t", "o", "x"}));
    }
  }
  const std::string token = token_from_page();
  auto res = post("/privacy/retention", "token=" + token + "&retention_days=3&storage_budget_gb=0",
                  {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("id=\"retention-confirm\""), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("Saving this deletes 2 captures</strong>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find(R"(<input type="hidden" name="retention_days" value="3">)"), std::string::npos);
  EXPECT_NE(res->body.find(R"(id="retention-days")"), std::string::npos);
  EXPECT_EQ(load_privacy_settings(appdata_.path()).settings.retention_days, 0) << "saved before confirming";

  // Longer than the oldest capture: nothing to delete, saved at once.
  res = post("/privacy/retention", "token=" + token + "&retention_days=30&storage_budget_gb=0",
             {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(load_privacy_settings(appdata_.path()).settings.retention_days, 30);

  res = post("/privacy/retention", "token=" + token + "&retention_days=3&storage_budget_gb=0&confirm=1",
             {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(load_privacy_settings(appdata_.path()).settings.retention_days, 3);
}

// Every mistake in a Privacy form gives the page again, the field holding what was typed
// and the message beside it, with status 400; nothing is saved.
TEST_F(PrivacyHttp, FormMistakesShowThePageWithTheMessageBesideTheField) {
  const std::string token = token_from_page();
  struct Case {
    const char* path;
    const char* body;
    const char* field;  // the input's id
    const char* typed;  // as the field shows it again
  };
  const Case cases[] = {
      {"/privacy/retention", "retention_days=1.5&storage_budget_gb=0", "retention-days", "1.5"},
      {"/privacy/retention", "retention_days=abc&storage_budget_gb=0", "retention-days", "abc"},
      {"/privacy/retention", "retention_days=99999999&storage_budget_gb=0", "retention-days", "99999999"},
      {"/privacy/retention", "retention_days=-1&storage_budget_gb=0", "retention-days", "-1"},
      {"/privacy/retention", "retention_days=7&storage_budget_gb=2.5", "storage-budget", "2.5"},
      {"/privacy/exclusions", "list=sites&action=add&value=*.example.org", "site-value", "*.example.org"},
      {"/privacy/exclusions", "list=sites&action=add&value=%3Cb%3E", "site-value", "&lt;b&gt;"},
      {"/privacy/exclusions", "list=apps&action=add&value=+", "app-value", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post(c.path, "token=" + token + "&" + c.body, {{"Origin", origin_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The field, marked invalid, described by its message, holding what was typed.
    std::smatch input;
    ASSERT_TRUE(std::regex_search(res->body, input,
                                  std::regex(std::string("<input[^>]*id=\"") + c.field + "\"[^>]*>")));
    const std::string tag = input.str();
    EXPECT_NE(tag.find("is-invalid"), std::string::npos) << tag;
    EXPECT_NE(tag.find(std::string("value=\"") + c.typed + "\""), std::string::npos) << tag;
    std::smatch described;
    ASSERT_TRUE(std::regex_search(tag, described, std::regex(R"re(aria-describedby="([^"]+)")re"))) << tag;
    EXPECT_NE(res->body.find("<div class=\"invalid-feedback\" id=\"" + described[1].str() + "\">"),
              std::string::npos);
  }
  const auto saved = load_privacy_settings(appdata_.path()).settings;
  EXPECT_EQ(saved.retention_days, 0);
  EXPECT_TRUE(saved.excluded_sites.empty());
  EXPECT_TRUE(saved.excluded_apps.empty());
}

// Every way a request can fail to be the page's own is refused, and changes nothing.
TEST_F(PrivacyHttp, ChangesFromAnythingButThePageAreRefused) {
  {
    DatabaseManager db(settings_.database_path);
    ASSERT_TRUE(db.insert_snapshot(
        {"2024-05-01 10:00:00", "https://a.example/", "a.example", "20240501/a", "t", "o", "x"}));
  }
  const std::string token = token_from_page();
  const std::string foreign = "http://127.0.0.1:" + std::to_string(server_.port() + 1);
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
  } cases[] = {
      {"no token", "range=everything", {{"Origin", origin_}}},
      {"a wrong token", "token=" + std::string(64, '0') + "&range=everything", {{"Origin", origin_}}},
      {"another origin", "token=" + token + "&range=everything", {{"Origin", foreign}}},
      {"another site by fetch metadata",
       "token=" + token + "&range=everything",
       {{"Origin", origin_}, {"Sec-Fetch-Site", "same-site"}}},
      {"an opaque origin without fetch metadata",
       "token=" + token + "&range=everything",
       {{"Origin", "null"}}},
      {"no origin at all", "token=" + token + "&range=everything", {}},
  };
  for (const Case& c : cases) {
    auto res = post("/privacy/delete", c.body, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    res = post("/privacy/exclusions", c.body + "&list=sites&action=add&value=a.example", c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  auto get = client().Get("/privacy/exclusions?token=" + token + "&list=sites&action=add&value=a.example");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  DatabaseManager db(settings_.database_path);
  EXPECT_EQ(db.count_snapshots(), 1);
  EXPECT_FALSE(fs::exists(appdata_.path() / "privacy.json"));

  // The same deletion from the page goes through.
  auto res = post("/privacy/delete", "token=" + token + "&range=everything", {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  ASSERT_TRUE(wait_for_deletion(std::chrono::minutes(5)));
  EXPECT_EQ(db.count_snapshots(), 0);
}

// A deletion answers at once and runs on: the view shows it under way, a second request
// meanwhile is refused and deletes nothing, and the page the request led to ends with the
// counts. The archive's write lock, held here, keeps the first deletion from its first batch.
// A deletion asked for from the page reaches up to the moment it is asked, never beyond: a
// capture dated later (a clock set wrong, a visit after the request) stays, whatever it names.
TEST_F(PrivacyHttp, DeletionsNeverReachPastTheMomentTheyAreAskedFor) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string token = token_from_page();
  for (const char* what :
       {"range=15min", "range=hour", "range=today", "range=everything", "site=a.example"}) {
    {
      DatabaseManager db(settings_.database_path);
      ASSERT_TRUE(RawSql::run(db, "DELETE FROM snapshots", {}, true));
      const std::pair<system_clock::time_point, const char*> rows[] = {
          {now, "gone"}, {now + hours(2), "kept"}, {now + days(400), "kept"}};
      for (const auto& [when, word] : rows)
        ASSERT_TRUE(db.insert_snapshot({lumaret::local_timestamp(when), "https://a.example/", "a.example",
                                        "20240501/a.example", word, word, word}));
    }
    auto res = post("/privacy/delete", "token=" + token + "&" + what, {{"Origin", origin_}});
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, 303) << what;
    ASSERT_TRUE(wait_for_deletion(std::chrono::minutes(5)));
    DatabaseManager db(settings_.database_path);
    auto left = std::get<Rows>(*RawSql::run(db, "SELECT title FROM snapshots ORDER BY id"));
    ASSERT_EQ(left.size(), 2u) << what;
    for (const Row& row : left) EXPECT_EQ(std::get<std::string>(row[0]), "kept") << what;
  }
}

TEST_F(PrivacyHttp, DeletionRunsOnAfterItsAnswerAndRefusesASecond) {
  {
    DatabaseManager db(settings_.database_path);
    for (const char* domain : {"a.example", "a.example", "b.example"})
      ASSERT_TRUE(db.insert_snapshot({"2024-05-01 10:00:00", std::string("https://") + domain + "/", domain,
                                      std::string("20240501/") + domain, "t", "o", "x"}));
  }
  const std::string token = token_from_page();
  std::unique_lock<std::mutex> writing(archive_write_mutex());
  auto res = post("/privacy/delete", "token=" + token + "&site=a.example", {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/privacy?deletion=1");
  res = client().Get("/privacy?deletion=1");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("id=\"deletion-running\""), std::string::npos);
  EXPECT_EQ(res->body.find("http-equiv=\"refresh\""), std::string::npos) << "a reload loses what is typed";
  EXPECT_NE(res->body.find("/privacy/progress"), std::string::npos)
      << "the page follows the deletion in place";
  res = client().Get("/privacy/progress");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"running\":true"), std::string::npos) << res->body;

  res = post("/privacy/delete", "token=" + token + "&site=b.example", {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("id=\"deletion-refused\""), std::string::npos);

  writing.unlock();
  ASSERT_TRUE(wait_for_deletion(std::chrono::minutes(5)));
  res = client().Get("/privacy?deletion=1");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Deleted 2 captures"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("http-equiv=\"refresh\""), std::string::npos);
  DatabaseManager db(settings_.database_path);
  EXPECT_EQ(db.count_snapshots(), 1) << "the refused deletion deleted nothing";
  EXPECT_NE(log_.text().find("[PRIVACY] deleted 2 captures"), std::string::npos);
  EXPECT_EQ(log_.text().find("a.example"), std::string::npos) << "the log gets counts only";
}

// A settings file that cannot be read is shown on the view and set aside, never silently
// replaced.
TEST_F(PrivacyHttp, BrokenSettingsFileIsKeptAsideAndReported) {
  const std::string broken = R"({"excludedSites": ["bank.example", )";
  std::ofstream(appdata_.path() / "privacy.json") << broken;
  auto view = client().Get("/privacy");
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find("id=\"settings-broken\""), std::string::npos);
  EXPECT_EQ(read_text(appdata_.path() / "privacy.json"), broken) << "viewing must not touch the file";

  const std::string token = token_from_page();
  auto res = post("/privacy/exclusions", "token=" + token + "&list=sites&action=add&value=mail.example",
                  {{"Origin", origin_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(read_text(appdata_.path() / "privacy.json.bad"), broken);
  EXPECT_EQ(load_privacy_settings(appdata_.path()).settings.excluded_sites,
            std::vector<std::string>{"mail.example"});
  view = client().Get("/privacy");
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find("id=\"settings-bad-kept\""), std::string::npos);
  EXPECT_NE(log_.text().find("kept as privacy.json.bad"), std::string::npos);
}

// A change that cannot be written is a server error, logged with the request, never a page
// saying it was saved; the file stays as it was, and the same change works once it can be
// written.
TEST_F(PrivacyHttp, ChangeThatCannotBeSavedIsAServerError) {
  const std::string before = R"({"version":1,"excludedSites":["kept.example"]})";
  std::ofstream(appdata_.path() / "privacy.json") << before;
  const std::string token = token_from_page();
  // A folder in the way of the temporary file fails the write, also for root.
  fs::create_directories(appdata_.path() / ".privacy.json.tmp" / "in-the-way");
  const struct {
    const char* path;
    std::string body;
  } changes[] = {{"/privacy/exclusions", "token=" + token + "&list=sites&action=add&value=mail.example"},
                 {"/privacy/retention", "token=" + token + "&retention_days=30&storage_budget_gb=1"}};
  for (const auto& c : changes) {
    auto res = post(c.path, c.body, {{"Origin", origin_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << c.path;
    EXPECT_FALSE(res->has_header("Location")) << c.path;
    EXPECT_EQ(read_text(appdata_.path() / "privacy.json"), before) << c.path;
    EXPECT_NE(log_.text().find(std::string("Exception on ") + c.path + " [POST]: "), std::string::npos)
        << log_.text();
  }
  EXPECT_EQ(log_.text().find("[PRIVACY] the exclusion list changed"), std::string::npos);
  fs::remove_all(appdata_.path() / ".privacy.json.tmp");
  for (const auto& c : changes) {
    auto res = post(c.path, c.body, {{"Origin", origin_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << c.path;
  }
  const auto saved = load_privacy_settings(appdata_.path()).settings;
  EXPECT_EQ(saved.excluded_sites, (std::vector<std::string>{"kept.example", "mail.example"}));
  EXPECT_EQ(saved.retention_days, 30);
}

// The confirmation names what would go and changes nothing.
TEST_F(PrivacyHttp, DeletionAsksFirst) {
  {
    DatabaseManager db(settings_.database_path);
    for (const char* domain : {"a.example.org", "example.org", "other.example"})
      ASSERT_TRUE(db.insert_snapshot({"2024-05-01 10:00:00", std::string("https://") + domain + "/", domain,
                                      std::string("20240501/") + domain, "t", "o", "x"}));
  }
  auto res = client().Get("/privacy/delete?site=example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("This deletes <strong>2</strong> captures"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find(R"(<input type="hidden" name="site" value="example.org">)"), std::string::npos);
  DatabaseManager db(settings_.database_path);
  EXPECT_EQ(db.count_snapshots(), 3);
  for (const char* bad : {"/privacy/delete", "/privacy/delete?capture=abc", "/privacy/delete?range=week",
                          "/privacy/delete?site=%20"}) {
    res = client().Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

// An archive or a template that cannot be read is a server error, logged with the request,
// that shows nothing of the page.
TEST_F(PrivacyHttp, UnreadableArchiveOrTemplateIsAServerError) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(settings_.database_path + suffix);
  fs::create_directories(settings_.database_path);  // a folder where the database should be
  auto res = client().Get("/privacy/delete?site=example.org");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("captures"), std::string::npos);
  fs::remove(resources_.path() / "templates" / "privacy.html");
  res = client().Get("/privacy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const std::string text = log_.text();
  EXPECT_NE(text.find("Exception on /privacy/delete [GET]: the archive database cannot be read"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("Exception on /privacy [GET]: cannot open " + (resources_.path() / "templates").string()),
      std::string::npos)
      << text;
}

// After a site's deletion no file in the AppData folder holds its name: not the database
// or its WAL, and not the log or its older files, where its searches and screenshots were.
TEST(SiteDeletion, LeavesTheSiteInNoFileOfTheAppDataFolder) {
  TempFolder appdata, resources;
  fs::create_directories(resources.path() / "templates");
  for (const char* page : {"index.html", "privacy.html"})
    fs::copy_file(fs::path(TEMPLATES_DIR) / page, resources.path() / "templates" / page);
  Settings settings = make_settings(appdata.path().string());
  settings.resource_dir = resources.path().string();
  auto previous = spdlog::default_logger();
  // A small log, so that the searches below fill its older files too.
  open_server_log(settings.appdata, 4096, 2);
  prepare_database_file(settings.database_path);
  fs::create_directories(appdata.path() / "20240501");
  {
    DatabaseManager db(settings.database_path);
    for (const char* url :
         {"https://secret-site.example/a", "https://news.secret-site.example/b", "https://kept.test/c"}) {
      const std::string domain = parse_domain(url);
      const std::string filename = "20240501/" + domain + ".2024-05-01T08-00-00Z";
      ASSERT_TRUE(db.insert_snapshot({"2024-05-01 10:00:00", url, domain, filename, "Title of " + domain,
                                      "coffee beans", "coffee page"}));
      std::ofstream(appdata.path() / (filename + ".webp")) << "RIFF";
    }
  }
  LoopbackServer server;
  server.start(create_app(settings));
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  for (const char* query : {"coffee", "site%3Asecret-site.example", "beans"}) {
    for (int i = 0; i < 5; ++i) {
      auto res =
          client.Post("/",
                      std::string("query=") + query +
                          "&start-date=2024-05-01&end-date=2024-05-01&page-source=on&screenshot-ocr=on",
                      "application/x-www-form-urlencoded");
      ASSERT_TRUE(res && res->status == 200) << query;
    }
  }
  ASSERT_TRUE(client.Get("/screenshots/20240501/secret-site.example.2024-05-01T08-00-00Z.webp"));
  auto holding = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(appdata.path()))
      if (entry.is_regular_file() && read_text(entry.path()).find(text) != std::string::npos)
        out.push_back(fs::relative(entry.path(), appdata.path()).string());
    return out;
  };
  ASSERT_TRUE(fs::exists(appdata.path() / "server.1.log"));
  ASSERT_GT(holding("secret-site.example").size(), 2u) << "nothing to prove";

  auto page = client.Get("/privacy");
  ASSERT_TRUE(page);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(page->body, token, std::regex(R"re(name="token" value="([0-9a-f]+)")re")));
  auto res = client.Post("/privacy/delete", {{"Origin", origin}},
                         "token=" + token[1].str() + "&site=secret-site.example",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(res && res->status == 303);
  ASSERT_TRUE(wait_for_deletion(std::chrono::minutes(5)));
  server.stop();
  spdlog::set_default_logger(previous);

  EXPECT_EQ(holding("secret-site"), std::vector<std::string>{});
  EXPECT_EQ(holding("secretsite"), std::vector<std::string>{}) << "the site: query, as logged";
  EXPECT_FALSE(holding("kept.test").empty()) << "what was kept is still logged";
}

// The search page's banner while the AppData disk is below the floor: a real 4 MiB tmpfs, in a
// mount namespace of this test's own, holds the AppData folder; filling it past the floor
// (2 % of a small disk, about 82 KiB) brings the banner up on the search page and the Privacy
// view, and freeing the space takes it away.
TEST(DiskFloorBanner, ShownWhileTheDiskIsBelowTheFloorAndGoneOnceSpaceReturns) {
  TempFolder base, resources;
  lumaret::testing::SmallDisk disk(base.path() / "small", 4);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const fs::path& mount = disk.path();
  fs::create_directories(resources.path() / "templates");
  for (const char* page : {"index.html", "privacy.html"})
    fs::copy_file(fs::path(TEMPLATES_DIR) / page, resources.path() / "templates" / page);
  Settings settings = make_settings((mount / "AppData").string());
  settings.resource_dir = resources.path().string();
  fs::create_directories(settings.appdata);
  LoopbackServer server;
  server.start(create_app(settings));
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());

  auto banner_on = [&](const char* path) {
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res && res->body.find("id=\"disk-low\"") != std::string::npos;
  };
  for (const char* path : {"/", "/privacy"}) EXPECT_FALSE(banner_on(path)) << path;

  // Fill it to within 40 KiB.
  ASSERT_TRUE(disk.fillUntil(40 * 1024));
  for (const char* path : {"/", "/privacy"}) EXPECT_TRUE(banner_on(path)) << path;
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("capture is paused until space returns"), std::string::npos);

  fs::remove(mount / "filler");
  for (const char* path : {"/", "/privacy"}) EXPECT_FALSE(banner_on(path)) << path;
  server.stop();
}

}  // namespace
