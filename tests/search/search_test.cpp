// The search page's handlers over a real archive file.
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>

#include "search/query_syntax.h"
#include "search/typed_dates.h"
#include "search_fixture.h"
#include "support/raw_sql.h"

using namespace lumaret::server;

using namespace search_test;

namespace {

std::string local_now_minus(std::chrono::hours h) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - h);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

}  // namespace

TEST_F(ArchiveTest, GetOnEmptyArchiveShowsZeroesAndTheEpochToToday) {
  IndexPage page = index_page(settings_, request("GET", "/"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(text(page.vars, "n_indexed"), "0");
  EXPECT_EQ(var(page.vars, "most_recent"), nullptr);
  EXPECT_EQ(text(page.vars, "count_recent_snapshots"), "0");
  EXPECT_EQ(text(page.vars, "start_date"), "1970-01-01");
  // The end date never lies before today, so the form reaches captures still to come.
  EXPECT_EQ(text(page.vars, "end_date"), local_now_minus(std::chrono::hours(0)).substr(0, 10));
  for (const char* name : {"results", "n_results", "query", "total_pages", "screenshot_ocr_unchecked"})
    EXPECT_EQ(var(page.vars, name), nullptr) << name;

  httplib::Response res = serve(request("GET", "/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>lumaret - Your Personal Web Archive</title>"), std::string::npos);
  EXPECT_NE(res.body.find("Your archive is empty"), std::string::npos);
  // Versioned addresses, so the browser may keep them for good.
  EXPECT_NE(res.body.find("href=\"/static/bootstrap.min.css?v="), std::string::npos);
  EXPECT_NE(res.body.find("/static/bootstrap.min.js?v="), std::string::npos);
}

TEST_F(ArchiveTest, GetShowsTheArchiveState) {
  insert("2023-03-04 10:00:00", "https://a.example/", "A", "alpha");
  insert(local_now_minus(std::chrono::hours(1)), "https://b.example/", "B", "beta");
  insert(local_now_minus(std::chrono::hours(30)), "https://c.example/", "C", "gamma");
  const std::string latest = local_now_minus(std::chrono::hours(1));

  IndexPage page = index_page(settings_, request("GET", "/"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(text(page.vars, "n_indexed"), "3");
  EXPECT_EQ(text(page.vars, "count_recent_snapshots"), "1");
  EXPECT_EQ(text(page.vars, "start_date"), "2023-03-04");
  EXPECT_EQ(text(page.vars, "end_date"), local_now_minus(std::chrono::hours(0)).substr(0, 10));
  insert("2099-01-02 10:00:00", "https://future.example/", "F", "clock skew");
  EXPECT_EQ(text(index_page(settings_, request("GET", "/")).vars, "end_date"), "2099-01-02");
  EXPECT_EQ(text(page.vars, "most_recent").substr(0, 10), latest.substr(0, 10));
}

TEST_F(ArchiveTest, PostWithEmptyQueryRendersExactlyTheGetPage) {
  insert("2024-05-01 12:00:00", "https://a.example/", "A", "alpha");
  httplib::Response get = serve(request("GET", "/"));
  httplib::Response post = serve(request("POST", "/", search_form("")));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, get.body);
  EXPECT_EQ(log_text().find("Got query request"), std::string::npos);
}

TEST_F(ArchiveTest, PostGivesTheSearchVariablesAndRecords) {
  insert("2024-05-01 12:00:00", "https://news.example:8080/a?b", "Hello page", "hello world", "");
  insert("2024-05-02 12:00:00", "https://other.example/", std::nullopt, "nothing here", "");

  IndexPage page = post(search_form("Hello, World!"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(text(page.vars, "query"), "Hello, World!");
  EXPECT_EQ(text(page.vars, "n_results"), "1");
  EXPECT_EQ(text(page.vars, "total_pages"), "1");
  EXPECT_EQ(text(page.vars, "start_date"), "2000-01-01");
  EXPECT_EQ(text(page.vars, "end_date"), "2099-12-31");
  EXPECT_EQ(text(page.vars, "n_indexed"), "2");
  EXPECT_EQ(text(page.vars, "most_recent"), "2024-05-02 12:00:00");
  EXPECT_FALSE(flag(page.vars, "screenshot_ocr_unchecked"));
  EXPECT_FALSE(flag(page.vars, "page_source_unchecked"));
  auto records = results(page.vars);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(text(r, "url"), "https://news.example:8080/a?b");
  EXPECT_EQ(text(r, "timestamp"), "2024-05-01 12:00:00");
  EXPECT_EQ(text(r, "title"), "Hello page");
  EXPECT_EQ(text(r, "screenshot"), "screenshots/2024-05-01/news.example:8080.2024-05-01 12:00:00.webp");
  EXPECT_EQ(text(r, "result_type"), "ocr-text+full-page-text");
  EXPECT_EQ(text(r, "domain"), "news.example:8080");
  EXPECT_EQ(var(r, "same_url"), nullptr);

  const std::string expected =
      "Got query request: \n               query: hello world, sort: SortOption.RELEVANCE, \n"
      "               result_type: ResultType.BOTH, start_date: 2000-01-01 00:00:00, end_date: 2099-12-31 "
      "23:59:59\n               \n";
  EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("results to render: [{'url': 'https://news.example:8080/a?b'"),
            std::string::npos);
}

TEST_F(ArchiveTest, CheckBoxesChooseTheScope) {
  insert("2024-05-01 12:00:00", "https://o.example/", "O", "zebra", "");
  insert("2024-05-01 13:00:00", "https://a.example/", "A", "", "zebra");
  struct Case {
    bool ocr, page_source;
    std::string scope_value, urls;
  } cases[] = {
      {true, true, "ocr-text+full-page-text", "https://o.example/ https://a.example/ "},
      {true, false, "ocr-text", "https://o.example/ "},
      {false, true, "full-page-text", "https://a.example/ "},
  };
  for (const auto& c : cases) {
    Form form = {
        {"query", "zebra"}, {"sort", "oldest"}, {"start-date", "2024-05-01"}, {"end-date", "2024-05-01"}};
    if (c.ocr) form.emplace_back("screenshot-ocr", "x");
    if (c.page_source) form.emplace_back("page-source", "");
    IndexPage page = post(form);
    ASSERT_EQ(page.status, 200);
    std::string urls;
    for (const auto& r : results(page.vars)) {
      urls += text(r, "url") + " ";
      EXPECT_EQ(text(r, "result_type"), c.scope_value);
    }
    EXPECT_EQ(urls, c.urls) << c.scope_value;
    EXPECT_EQ(flag(page.vars, "screenshot_ocr_unchecked"), !c.ocr);
    EXPECT_EQ(flag(page.vars, "page_source_unchecked"), !c.page_source);
  }
}

TEST_F(ArchiveTest, QueriesAreNormalisedLikeTheStoredTexts) {
  // Stored texts went through the indexer's normalisation: "e-mail" became "email".
  insert("2024-05-01 12:00:00", "https://a.example/", "A", "send an email today", "");
  insert("2024-05-01 13:00:00", "https://b.example/", "B", "today was fine", "");
  struct Case {
    std::string query;
    std::size_t found;
  } cases[] = {
      {"e-mail", 1}, {"EMAIL", 1},   {"email today", 1},   {"today email", 1},
      {"today", 2},  {"!!! ...", 0}, {"email nowhere", 1}, {"   ", 0},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form(c.query));
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(results(page.vars).size(), c.found) << c.query;
    EXPECT_EQ(text(page.vars, "n_results"), std::to_string(c.found)) << c.query;
    EXPECT_EQ(text(page.vars, "query"), c.query);
  }
}

TEST_F(ArchiveTest, DateRangeCoversWholeDaysInclusive) {
  insert("2024-05-01 00:00:00", "https://first.example/", "first", "word");
  insert("2024-05-03 23:59:59", "https://last.example/", "last", "word");
  insert("2024-05-04 00:00:00", "https://after.example/", "after", "word");
  insert("2024-04-30 23:59:59", "https://before.example/", "before", "word");
  Form form = search_form("word", "oldest");
  form[2].second = "2024-05-01";
  form[3].second = "2024-05-03";
  IndexPage page = post(form);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(column(page.vars, "url"),
            (std::vector<std::string>{"https://first.example/", "https://last.example/"}));
  EXPECT_NE(log_text().find("start_date: 2024-05-01 00:00:00, end_date: 2024-05-03 23:59:59"),
            std::string::npos);
}

TEST_F(ArchiveTest, SortOrders) {
  insert("2024-05-02 12:00:00", "https://middle.example/", "m", "apple pear");
  insert("2024-05-03 12:00:00", "https://newest.example/", "n", "apple pear plum fig kiwi lime");
  insert("2024-05-01 12:00:00", "https://oldest.example/", "o", "apple apple apple apple");
  struct Case {
    std::string sort, first_url, log_name;
  } cases[] = {
      {"latest", "https://newest.example/", "LATEST"},
      {"oldest", "https://oldest.example/", "OLDEST"},
      {"relevance", "https://oldest.example/", "RELEVANCE"},
      {"sideways", "https://oldest.example/", "RELEVANCE"},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form("apple", c.sort));
    ASSERT_EQ(page.status, 200);
    auto urls = column(page.vars, "url");
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[0], c.first_url) << c.sort;
    EXPECT_NE(log_text().find("sort: SortOption." + c.log_name + ", "), std::string::npos) << c.sort;
  }
  Form no_sort = search_form("apple");
  no_sort.erase(no_sort.begin() + 1);
  EXPECT_EQ(column(post(no_sort).vars, "url")[0], "https://oldest.example/");
}

TEST_F(ArchiveTest, PagingReachesEveryMatch) {
  for (int i = 0; i < 310; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01 %02d:%02d:%02d", i / 3600, (i / 60) % 60, i % 60);
    insert(ts, "https://p.example/" + std::to_string(i), "page", "common");
  }
  struct Case {
    std::string target;
    std::size_t n;
    std::string first_url;
  } cases[] = {
      {"/", 150, "https://p.example/0"},
      {"/?page=1", 150, "https://p.example/0"},
      {"/?page=2", 150, "https://p.example/150"},
      {"/?page=3", 10, "https://p.example/300"},
      {"/?page=4", 0, ""},
      {"/?page=0", 150, "https://p.example/0"},
      {"/?page=-3", 150, "https://p.example/0"},
      {"/?page=%2B2", 150, "https://p.example/150"},
      {"/?page=99999999999999999999", 0, ""},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form("common", "oldest"), c.target);
    ASSERT_EQ(page.status, 200) << c.target;
    auto urls = column(page.vars, "url");
    ASSERT_EQ(urls.size(), c.n) << c.target;
    if (c.n) {
      EXPECT_EQ(urls[0], c.first_url) << c.target;
    }
    EXPECT_EQ(text(page.vars, "total_pages"), "3") << c.target;
    EXPECT_EQ(text(page.vars, "n_results"), std::to_string(c.n));
  }
  // "page" counts only in the address, never as a form field.
  Form form = search_form("common", "oldest");
  form.emplace_back("page", "2");
  EXPECT_EQ(column(post(form).vars, "url")[0], "https://p.example/0");

  httplib::Response res = serve(request("POST", "/?page=2", search_form("common", "oldest")));
  EXPECT_NE(res.body.find("formaction=\"/?page=3\""), std::string::npos);
  EXPECT_NE(res.body.find("formaction=\"/?page=1\""), std::string::npos);
  EXPECT_NE(res.body.find("310"), std::string::npos);
}

TEST_F(ArchiveTest, CapturesOfOneAddressFollowItsFirstWhereverTheyFall) {
  const char* urls[] = {"https://a/", "https://a/", "https://a/", "https://b/", "https://a/", "https://b/"};
  for (int i = 0; i < 6; ++i) insert("2024-05-01 10:00:0" + std::to_string(i), urls[i], "t", "same");
  IndexPage page = post(search_form("same", "oldest"));
  ASSERT_EQ(page.status, 200);
  std::string marks;
  for (const auto& r : results(page.vars))
    marks += var(r, "same_url") && var(r, "same_url")->is_true() ? "S" : "-";
  EXPECT_EQ(marks, "-SSS-S");
  EXPECT_EQ(column(page.vars, "url"), (std::vector<std::string>{"https://a/", "https://a/", "https://a/",
                                                                "https://a/", "https://b/", "https://b/"}));
}

TEST_F(ArchiveTest, FailuresGetTheirStatus) {
  insert("2024-05-01 12:00:00", "https://a.example/", "A", "alpha");
  struct Case {
    std::string name, target;
    Form form;
    int status;
  } cases[] = {
      {"no query field", "/", {{"sort", "latest"}}, 400},
      {"no start date", "/", {{"query", "alpha"}, {"end-date", "2024-05-01"}, {"page-source", "on"}}, 400},
      {"no end date", "/", {{"query", "alpha"}, {"start-date", "2024-05-01"}, {"page-source", "on"}}, 400},
      {"month 13",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-13-01"}, {"end-date", "2024-05-01"}, {"page-source", "on"}},
       500},
      {"30 February",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-02-30"}, {"end-date", "2024-05-01"}, {"page-source", "on"}},
       500},
      {"slashes",
       "/",
       {{"query", "alpha"}, {"start-date", "2024/05/01"}, {"end-date", "2024-05-01"}, {"page-source", "on"}},
       500},
      {"neither box",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-05-01"}, {"end-date", "2024-05-01"}},
       500},
      {"page not a number", "/?page=two", search_form("alpha"), 400},
      {"page with a fraction", "/?page=1.5", search_form("alpha"), 400},
      {"empty page", "/?page=", search_form("alpha"), 400},
  };
  for (const auto& c : cases) {
    httplib::Response res = serve(request("POST", c.target, c.form));
    EXPECT_EQ(res.status, c.status) << c.name;
    // The whole page comes back, with what was typed still in the form.
    EXPECT_NE(res.body.find("<title>lumaret - Your Personal Web Archive</title>"), std::string::npos)
        << c.name;
    if (c.name != "no query field") {
      EXPECT_NE(res.body.find("value=\"alpha\""), std::string::npos) << c.name;
      EXPECT_NE(res.body.find("role=\"alert\""), std::string::npos) << c.name;
    }
  }
  // The empty query short-cuts before the dates are needed.
  EXPECT_EQ(serve(request("POST", "/", {{"query", ""}})).status, 200);
  // Nothing was searched for the refused scope.
  EXPECT_EQ(log_text().find("results to render"), std::string::npos);
}

TEST_F(ArchiveTest, UnreadableArchiveIsAServerError) {
  settings_.database_path = (appdata_ / "missing-folder" / "lumaret.sqlite").string();
  EXPECT_EQ(serve(request("GET", "/")).status, 500);
  EXPECT_EQ(serve(request("POST", "/", search_form("alpha"))).status, 500);
}

TEST_F(ArchiveTest, OutsideTextIsInertOnThePage) {
  insert("2024-05-01 12:00:00", "javascript:alert(1)", "<script>alert(1)</script>", "bait one");
  insert("2024-05-01 12:00:01", "https://ok.example/?a=1&b=\"2\"", "Tom & \"Jerry\" <b>", "bait two");
  insert("2024-05-01 12:00:02", "data:text/html,<svg onload=alert(1)>", "x' onmouseover='alert(1)",
         "bait three");
  httplib::Response echoed = serve(request("POST", "/", search_form("\"><img src=x onerror=alert(1)>")));
  ASSERT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(echoed.body.find("value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);

  httplib::Response res = serve(request("POST", "/", search_form("bait")));
  ASSERT_EQ(res.status, 200);
  const std::string& html = res.body;
  EXPECT_EQ(results(post(search_form("bait")).vars).size(), 3u);
  EXPECT_EQ(html.find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<svg"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("x' onmouseover"), std::string::npos);
  // Only the web address becomes a link; the others stay text.
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);
  EXPECT_EQ(html.find("href=\"data:"), std::string::npos);
  EXPECT_NE(html.find("href=\"https://ok.example/?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
  EXPECT_NE(html.find(">javascript:alert(1)<"), std::string::npos);
  // The matched word is marked inside the escaped snippet.
  EXPECT_NE(html.find("<mark>bait</mark>"), std::string::npos);
}

// The snippet as shown: plain parts as they are, matched words in [brackets].
std::string snippet_of(const kainjow::mustache::data& record) {
  const auto* parts = record.get("snippet");
  if (!parts || !parts->is_list()) return "<none>";
  std::string out;
  for (const auto& part : parts->list_value()) {
    const std::string t = text(part, "text");
    out += flag(part, "match") ? "[" + t + "]" : t;
  }
  return out;
}

TEST_F(ArchiveTest, SnippetsShowTheDensestWindowOfWholeWords) {
  auto words = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
  };
  struct Case {
    std::string query, ocr, expected;
  } cases[] = {
      {"needle", "a needle b", "a [needle] b"},
      // Whole words only: "needles" and "haystackneedle" do not count.
      {"needle", "needles haystackneedle then needle", "needles haystackneedle then [needle]"},
      // Three words of context before the hit, 24 words in all, ellipses where text goes on.
      {"needle", words(0, 40) + " needle " + words(40, 80),
       "…w37 w38 w39 [needle] w40 w41 w42 w43 w44 w45 w46 w47 w48 w49 w50 w51 w52 w53 w54 w55 w56 w57 w58 "
       "w59…"},
      // The window holding both searched words wins over an earlier one with only one.
      {"alpha beta", "alpha " + words(0, 60) + " beta " + words(60, 62) + " alpha",
       "…w57 w58 w59 [beta] w60 w61 [alpha]"},
      // Leading and repeated white space do not count as words.
      {"needle", "  one \n two\tneedle  ", "one two [needle]"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ++i;
    insert("2024-05-0" + std::to_string(i) + " 12:00:00", "https://s.example/" + std::to_string(i), "S",
           c.ocr);
    auto records = results(post(search_form(c.query)).vars);
    bool found = false;
    for (const auto& r : records)
      if (text(r, "url") == "https://s.example/" + std::to_string(i)) {
        found = true;
        EXPECT_EQ(snippet_of(r), c.expected) << c.ocr;
      }
    EXPECT_TRUE(found) << c.ocr;
  }
}

TEST_F(ArchiveTest, OnlyTheServersOwnHostNamesAreServed) {
  insert("2024-05-01 12:00:00", "https://a.example/", "A", "alpha");
  fs::create_directories(appdata_ / "20240501");
  std::ofstream(appdata_ / "20240501" / "a.webp") << "RIFF";
  const std::string port = std::to_string(settings_.port);
  struct Case {
    std::vector<std::string> hosts;
    int status;
  } cases[] = {
      {{"127.0.0.1:" + port}, 200},
      {{"localhost:" + port}, 200},
      {{"LocalHost:" + port}, 200},
      {{"127.0.0.1"}, 403},
      {{"localhost"}, 403},
      {{"127.0.0.1:" + std::to_string(settings_.port + 1)}, 403},
      {{"attacker.example:" + port}, 403},
      {{"localhost.attacker.example:" + port}, 403},
      {{"127.0.0.1:" + port + ".evil"}, 403},
      {{}, 403},
      {{"127.0.0.1:" + port, "attacker.example:" + port}, 403},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/", "/screenshots/20240501/a.webp"}) {
      httplib::Request req = request("GET", target);
      req.headers.erase("Host");
      for (const auto& h : c.hosts) req.headers.emplace("Host", h);
      if (target != "/") req.matches = {};
      httplib::Response res;
      if (target == "/")
        index_route(settings_, req, res);
      else
        download_file(settings_, req, res);
      EXPECT_EQ(res.status, c.status) << target << " " << (c.hosts.empty() ? "(none)" : c.hosts[0]);
    }
  }
}

TEST_F(ArchiveTest, ScreenshotsComeOnlyFromBelowTheAppDataFolder) {
  fs::create_directories(appdata_ / "20240501");
  std::ofstream(appdata_ / "20240501" / "a.example.2024-05-01T10:00:00Z.webp") << "RIFF-webp-bytes";
  const fs::path outside = appdata_.string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.webp") << "secret";
  fs::create_symlink(outside / "secret.webp", appdata_ / "20240501" / "link.webp");
  fs::create_directory_symlink(outside, appdata_ / "escape");
  fs::create_symlink(appdata_ / "20240501" / "a.example.2024-05-01T10:00:00Z.webp",
                     appdata_ / "inside-link.webp");
  // What else the folder holds is never served, however it is reached.
  for (const char* name : {"lumaret.sqlite", "server.log", "privacy.json", "notes.webp"})
    std::ofstream(appdata_ / name) << "secret";
  std::ofstream(appdata_ / "20240501" / "2024-05-01T10:00:00Z.png") << "secret";
  std::ofstream(appdata_ / "20240501" / "2024-05-01T10:00:00Z.txt") << "secret";
  std::ofstream(appdata_ / "20240501" / ".b.example.webp.part") << "secret";
  std::ofstream(appdata_ / "20240501" / ".hidden.webp") << "secret";
  fs::create_directories(appdata_ / "notaday");
  std::ofstream(appdata_ / "notaday" / "c.webp") << "secret";
  fs::create_symlink(appdata_ / "lumaret.sqlite", appdata_ / "20240501" / "database.webp");
  fs::create_symlink(appdata_ / "notes.webp", appdata_ / "20240501" / "notes.webp");

  struct Case {
    std::string relative;
    int status;
  } cases[] = {
      {"20240501/a.example.2024-05-01T10:00:00Z.webp", 200},
      {"inside-link.webp", 404},
      {"20240501/../20240501/a.example.2024-05-01T10:00:00Z.webp", 404},
      {"lumaret.sqlite", 404},
      {"server.log", 404},
      {"privacy.json", 404},
      {"notes.webp", 404},
      {"20240501/2024-05-01T10:00:00Z.png", 404},
      {"20240501/2024-05-01T10:00:00Z.txt", 404},
      {"20240501/.b.example.webp.part", 404},
      {"20240501/.hidden.webp", 404},
      {"notaday/c.webp", 404},
      {"20240501/database.webp", 404},
      {"20240501/notes.webp", 404},
      {"20240501/20240501/a.example.2024-05-01T10:00:00Z.webp", 404},
      {"../" + outside.filename().string() + "/secret.webp", 404},
      {"20240501/../../" + outside.filename().string() + "/secret.webp", 404},
      {outside.string() + "/secret.webp", 404},
      {(appdata_ / "20240501" / "a.example.2024-05-01T10:00:00Z.webp").string(), 404},
      {"20240501/link.webp", 404},
      {"escape/secret.webp", 404},
      {"20240501", 404},
      {"20240501/missing.webp", 404},
      {"", 404},
      {"..", 404},
      {std::string("20240501/a.example.2024-05-01T10:00:00Z.webp\0x", 46), 404},
  };
  for (const auto& c : cases) {
    httplib::Request req = request("GET", "/screenshots/" + c.relative);
    req.path = "/screenshots/" + c.relative;
    httplib::Response res;
    download_file(settings_, req, res);
    EXPECT_EQ(res.status, c.status) << c.relative;
    if (c.status == 200) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "image/webp");
      EXPECT_EQ(res.body, "RIFF-webp-bytes");
    } else {
      EXPECT_EQ(res.body.find("secret"), std::string::npos);
    }
  }
  fs::remove_all(outside);
}

TEST_F(ArchiveTest, AMistakeIsShownBesideItsFieldWithTheFormAsSubmitted) {
  insert("2024-05-01 12:00:00", "https://a.example/", "A", "alpha");
  struct Case {
    std::string name, target;
    Form form;
    int status;
    std::string field;  // the error variable that must be set
  } cases[] = {
      {"empty start date",
       "/",
       {{"query", "alpha"}, {"start-date", ""}, {"end-date", "2024-05-01"}, {"page-source", "on"}},
       500,
       "error_start_date"},
      {"malformed end date",
       "/",
       {{"query", "alpha"},
        {"start-date", "2024-05-01"},
        {"end-date", "05/01/2024"},
        {"screenshot-ocr", "on"}},
       500,
       "error_end_date"},
      {"missing end date",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-05-01"}, {"end-date", "x"}, {"page-source", "on"}},
       500,
       "error_end_date"},
      {"no box",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-05-01"}, {"end-date", "2024-05-01"}, {"sort", "latest"}},
       500,
       "error_scope"},
      {"bad page", "/?page=x", search_form("alpha", "oldest"), 400, "error_page"},
      {"reversed dates",
       "/",
       {{"query", "alpha"}, {"start-date", "2024-05-02"}, {"end-date", "2024-05-01"}, {"page-source", "on"}},
       200,
       "error_end_date"},
  };
  for (const auto& c : cases) {
    IndexPage page = post(c.form, c.target);
    EXPECT_EQ(page.status, c.status) << c.name;
    EXPECT_TRUE(var(page.vars, c.field) && var(page.vars, c.field)->is_string()) << c.name;
    EXPECT_EQ(text(page.vars, "query"), "alpha") << c.name;
    EXPECT_EQ(text(page.vars, "n_indexed"), "1") << c.name;
    EXPECT_TRUE(results(page.vars).empty()) << c.name;
    for (const auto& [name, value] : c.form) {
      const std::string kept = text(page.vars, name == "start-date" ? "start_date" : "end_date");
      if (name == "start-date" || name == "end-date") {
        EXPECT_EQ(kept, value) << c.name;
      }
    }
  }
  IndexPage kept =
      post({{"query", "alpha"}, {"start-date", ""}, {"end-date", "2024-05-01"}, {"sort", "latest"}});
  EXPECT_TRUE(flag(kept.vars, "sort_latest"));
  EXPECT_TRUE(flag(kept.vars, "screenshot_ocr_unchecked"));
  EXPECT_TRUE(flag(kept.vars, "page_source_unchecked"));
  EXPECT_TRUE(var(kept.vars, "error_scope"));
  // The form without its query field: the initial page, with a message.
  IndexPage no_query = post({{"sort", "latest"}});
  EXPECT_EQ(no_query.status, 400);
  EXPECT_TRUE(var(no_query.vars, "form_message"));
  EXPECT_EQ(text(no_query.vars, "start_date"), "2024-05-01");
}

TEST_F(ArchiveTest, QuickRangesAreWorkedOutWhenTheSearchRuns) {
  const std::string now = local_now_minus(std::chrono::hours(0));
  insert("2020-02-03 10:00:00", "https://old.example/", "Old", "word");
  insert(local_now_minus(std::chrono::hours(24 * 10)), "https://ten-days.example/", "Ten", "word");
  insert(now, "https://now.example/", "Now", "word");
  struct Case {
    std::string range;
    std::size_t found;
    std::string start_date;
  } cases[] = {
      {"any", 3, "2020-02-03"},
      {"30d", 2, local_now_minus(std::chrono::hours(24 * 29)).substr(0, 10)},
      {"7d", 1, local_now_minus(std::chrono::hours(24 * 6)).substr(0, 10)},
      {"today", 1, now.substr(0, 10)},
      {"custom", 1, "2020-01-01"},     // the submitted dates
      {"fortnight", 1, "2020-01-01"},  // unknown: as submitted
  };
  for (const auto& c : cases) {
    Form form = {{"query", "word"},          {"range", c.range},       {"start-date", "2020-01-01"},
                 {"end-date", "2020-12-31"}, {"screenshot-ocr", "on"}, {"page-source", "on"}};
    IndexPage page = post(form);
    ASSERT_EQ(page.status, 200) << c.range;
    EXPECT_EQ(results(page.vars).size(), c.found) << c.range;
    EXPECT_EQ(text(page.vars, "start_date"), c.start_date) << c.range;
    if (c.range != "custom" && c.range != "fortnight") {
      EXPECT_EQ(text(page.vars, "end_date"), now.substr(0, 10)) << c.range;
      EXPECT_TRUE(flag(page.vars, "range_" + c.range)) << c.range;
    }
  }
  // A quick range needs no dates at all: a bookmarked address stays valid.
  IndexPage page = address_page(settings_, request("GET", "/search?query=word&range=7d&screenshot-ocr=on"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(results(page.vars).size(), 1u);
}

TEST_F(ArchiveTest, TheSearchAddressRendersWhatTheFormRenders) {
  for (int i = 0; i < 160; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01 10:%02d:%02d", i / 60, i % 60);
    insert(ts, "https://p.example/" + std::to_string(i), "Page & co", i % 2 ? "common odd" : "common even");
  }
  const Form form = {{"query", "Common -odd"},   {"range", "custom"}, {"start-date", "2024-01-01"},
                     {"end-date", "2024-01-02"}, {"sort", "oldest"},  {"screenshot-ocr", "on"}};
  httplib::Response posted = serve(request("POST", "/?page=1", form));
  ASSERT_EQ(posted.status, 200);
  IndexPage page = post(form, "/?page=1");
  const std::string address = text(page.vars, "search_address");
  EXPECT_EQ(address,
            "/search?query=Common%20-odd&range=custom&start-date=2024-01-01&end-date=2024-01-02&sort=oldest"
            "&screenshot-ocr=on");
  EXPECT_EQ(column(page.vars, "url").size(), 80u);

  httplib::Response got;
  search_route(settings_, request("GET", address), got);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, posted.body);
  // The page number travels in both; the address of page 2 says so.
  IndexPage second = index_page(settings_, request("POST", "/?page=2", search_form("common", "oldest")));
  EXPECT_NE(text(second.vars, "search_address").find("&page=2"), std::string::npos);
  httplib::Response second_got;
  search_route(settings_, request("GET", text(second.vars, "search_address")), second_got);
  EXPECT_EQ(second_got.body, serve(request("POST", "/?page=2", search_form("common", "oldest"))).body);
}

TEST_F(ArchiveTest, BrowsingListsCapturesNewestFirstByDay) {
  insert("2024-05-01 09:00:00", "https://a.example/1", "A1", "one");
  insert("2024-05-01 10:00:00", "https://news.example/x", "N", "two");
  insert("2024-05-02 08:00:00", "https://user:pw@www.news.example:8080/y", "W", "three");
  insert("2024-05-02 09:00:00", "https://notnews.example/z", "Z", "four");
  insert("2024-05-03 07:00:00", "https://a.example/1", "A1", "five");
  insert("2024-05-03 07:05:00", "https://a.example/1", "A1", "six");
  struct Case {
    std::string target;
    std::string titles;    // in order
    std::string headings;  // days that open a heading
  } cases[] = {
      {"/search", "A1 A1 Z W N A1", "2024-05-03 2024-05-02 2024-05-01"},
      {"/search?query=&day=2024-05-02", "Z W", "2024-05-02"},
      {"/search?query=site:news.example&range=any", "W N", "2024-05-02 2024-05-01"},
      {"/search?query=site:NEWS.example.&start-date=2024-05-02&end-date=2024-05-02&range=custom", "W",
       "2024-05-02"},
      {"/search?query=site:news.example+three&range=any&screenshot-ocr=on", "W", ""},
      {"/search?query=site:a.example+one&range=any&screenshot-ocr=on", "A1", ""},
      {"/search?query=site:b.example+one&range=any&screenshot-ocr=on", "", ""},
      // Leaving words out needs a word to search for, also on one site: a message says so.
      {"/search?query=site:news.example+-three&range=any&screenshot-ocr=on", "", ""},
  };
  for (const auto& c : cases) {
    IndexPage page = address_page(settings_, request("GET", c.target));
    ASSERT_EQ(page.status, 200) << c.target;
    std::string titles, headings;
    for (const auto& r : results(page.vars)) {
      titles += (titles.empty() ? "" : " ") + text(r, "title");
      if (var(r, "day")) headings += (headings.empty() ? "" : " ") + text(r, "day");
    }
    EXPECT_EQ(titles, c.titles) << c.target;
    EXPECT_EQ(headings, c.headings) << c.target;
  }
  // A word search over one site logs its request like any other.
  EXPECT_NE(log_text().find("query: sitenewsexample three"), std::string::npos) << log_text();
  // Consecutive captures of one address make one card that counts them.
  auto records = results(address_page(settings_, request("GET", "/search")).vars);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(text(records[0], "group_size"), "2");
  EXPECT_EQ(text(records[0], "group_span"), "2024-05-03 07:00:00 – 07:05:00");
  EXPECT_EQ(text(records[1], "grouped"), text(records[0], "group"));
  EXPECT_EQ(text(records[2], "site_address"), "/search?query=site%3Anotnews.example&range=any");
  EXPECT_EQ(text(records[3], "site_address"), "/search?query=site%3Awww.news.example&range=any");
  EXPECT_EQ(text(address_page(settings_, request("GET", "/search")).vars, "n_matches"), "6");
}

TEST_F(ArchiveTest, SearchForgivesTyposUnfinishedWordsAndMissingWords) {
  insert("2024-05-01 10:00:00", "https://1.example/", "1", "obviously the kettle boils");
  insert("2024-05-01 10:00:01", "https://2.example/", "2", "throw the ball denominator");
  insert("2024-05-01 10:00:02", "https://3.example/", "3", "obvious kettle");
  struct Case {
    std::string query;
    std::string found;      // the titles, in id order
    std::string corrected;  // the query as searched, when corrected
    bool partial;           // pages holding only some of the words, under a notice
  } cases[] = {
      {"obviouly", "1", "obviously", false},
      {"thorw the ball", "2", "throw the ball", false},
      {"Kettle obviouly", "1", "Kettle obviously", false},
      {"kettle boisl", "1", "kettle boils", false},
      {"denom", "2", "", false},  // the last word, unfinished
      {"ball denom", "2", "", false},
      {"denom ball", "2", "", false},       // a word the archive does not hold, unfinished too
      {"kettle obvious", "13", "", false},  // an exact word is no typo
      {"\"obviouly\"", "", "", false},      // a phrase keeps its exact meaning
      {"obviouly OR nothing", "", "", false},
      {"kettle ball", "123", "", true},
      // Phrases and words to leave out keep their meaning among the partial matches.
      {"kettle -obvious ball", "12", "", true},
      {"\"kettle ball\" obvious", "13", "", true},
      {"kettle zzzzqqq", "13", "", true},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form(c.query, "oldest"));
    ASSERT_EQ(page.status, 200) << c.query;
    std::string found;
    for (const auto& r : results(page.vars)) found += text(r, "title");
    EXPECT_EQ(found, c.found) << c.query;
    EXPECT_EQ(var(page.vars, "corrected_query") ? text(page.vars, "corrected_query") : "", c.corrected)
        << c.query;
    EXPECT_EQ(flag(page.vars, "partial_matches"), c.partial) << c.query;
    EXPECT_EQ(text(page.vars, "n_matches"), std::to_string(found.size())) << c.query;
  }
  // The notice offers the words as typed, which then stay as they are.
  httplib::Response res = serve(request("POST", "/", search_form("obviouly")));
  EXPECT_NE(res.body.find("Showing results for <strong>obviously</strong> · search instead for <a href="),
            std::string::npos);
  EXPECT_NE(res.body.find("exact=on\">obviouly</a>"), std::string::npos);
  Form exact = search_form("obviouly");
  exact.emplace_back("exact", "on");
  IndexPage as_typed = post(exact);
  EXPECT_TRUE(results(as_typed.vars).empty());
  EXPECT_EQ(var(as_typed.vars, "corrected_query"), nullptr);
  // Snippets mark the words searched.
  auto records = results(post(search_form("obviouly")).vars);
  ASSERT_EQ(records.size(), 1u);
  std::string marked;
  for (const auto& part : var(records[0], "snippet")->list_value())
    if (var(part, "match")) marked += text(part, "text");
  EXPECT_EQ(marked, "obviously");
}

TEST_F(ArchiveTest, SearchFindsOtherWordFormsCjkWordsAndPartsOfJoinedWords) {
  insert("2024-05-01 10:00:00", "https://1.example/", "1", "undo the rollbacks of a migration");
  insert("2024-05-01 10:00:01", "https://2.example/", "2", "a rollback and two combined steps");
  insert("2024-05-01 10:00:02", "https://3.example/", "3", "川沿いの露天風呂は静か");
  insert("2024-05-01 10:00:03", "https://4.example/", "4", "call formsurlfield now", "", "forms urlfield");
  insert("2024-05-01 10:00:04", "https://5.example/", "5", "", "pqexecconn returned", "pqexec conn");
  struct Case {
    std::string query;
    std::string found;  // the titles, in result order (by relevance)
    bool forms;         // pages holding other forms follow, under a notice
    std::string sort = "relevance";
  } cases[] = {
      {"rollbacks", "12", true},  // the exact word first
      {"rollback undo", "1", true},
      {"combining steps", "2", true},
      {"rollbacks", "21", true, "latest"},  // sorted by time, one list
      {"rollbacks -migration", "2", true},  // operators keep their exact meaning
      {"\"rollback\"", "2", false},
      {"rollbacks OR nothing", "12", true},
      {"combine", "2", false},  // the unfinished word found it already
      {"露天風呂", "3", false},
      {"風呂", "3", false},
      {"呂", "3", false},
      {"露天 静か", "3", false},
      {"露天温泉", "", false},
      {"urlfield", "4", false},
      {"forms.URLField()", "4", false},
      {"formsurlfield", "4", false},
      {"forms", "4", false},
      {"PQexec(conn", "5", false},
      {"pqexec", "5", false},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form(c.query, c.sort));
    ASSERT_EQ(page.status, 200) << c.query;
    std::string found;
    for (const auto& r : results(page.vars)) found += text(r, "title");
    EXPECT_EQ(found, c.found) << c.query;
    EXPECT_EQ(flag(page.vars, "word_forms"), c.forms) << c.query;
    EXPECT_EQ(text(page.vars, "n_matches"), std::to_string(found.size())) << c.query;
  }
  // The notice offers the words as typed only, which then find the exact word alone.
  httplib::Response res = serve(request("POST", "/", search_form("rollbacks")));
  EXPECT_NE(res.body.find("id=\"forms-notice\""), std::string::npos);
  Form exact = search_form("rollbacks");
  exact.emplace_back("exact", "on");
  IndexPage as_typed = post(exact);
  EXPECT_EQ(column(as_typed.vars, "title"), (std::vector<std::string>{"1"}));
  EXPECT_FALSE(flag(as_typed.vars, "word_forms"));
  // Snippets mark the form found, and a word where it stands inside a sentence.
  auto marked = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& r : results(post(search_form(query)).vars)) {
      std::string m;
      if (const auto* snippet = var(r, "snippet"))
        for (const auto& part : snippet->list_value())
          m += var(part, "match") ? "[" + text(part, "text") + "]" : text(part, "text");
      out.push_back(m);
    }
    return out;
  };
  EXPECT_EQ(marked("rollbacks"), (std::vector<std::string>{"undo the [rollbacks] of a migration",
                                                           "a [rollback] and two combined steps"}));
  EXPECT_EQ(marked("露天風呂"), (std::vector<std::string>{"川沿いの[露天風呂]は静か"}));
}

TEST_F(ArchiveTest, QueryOperatorsMapOntoTheIndexAndNothingElse) {
  insert("2024-05-01 10:00:00", "https://1.example/", "1", "cold brew coffee at home");
  insert("2024-05-01 10:00:01", "https://2.example/", "2", "coffee brew cold");
  insert("2024-05-01 10:00:02", "https://3.example/", "3", "green tea at home");
  insert("2024-05-01 10:00:03", "https://4.example/", "4", "brewing decaf coffee");
  // "coffee OR coffee OR ...": `words` words, the same matches as one.
  auto alternatives = [](std::size_t words) {
    std::string query = "coffee";
    for (std::size_t i = 1; i < words; ++i) query += " OR coffee";
    return query;
  };
  struct Case {
    std::string query;
    std::string found;  // the titles, in id order; "!" when the query gets a message
  } cases[] = {
      {"coffee", "124"},
      {"\"cold brew\"", "1"},
      {"\"cold brew", "1"},  // an unclosed quote runs to the end
      {"coffee -decaf", "12"},
      {"coffee -\"at home\"", "24"},
      {"tea OR decaf", "34"},
      {"tea OR decaf home", "3"},
      {"brew*", "124"},
      {"brew", "124"},  // the last word may be unfinished: "brewing" too
      {"cold bre", "12"},
      // Only OR is an operator: "and" is a word that no page holds, so the pages holding the
      // other words come, under a notice.
      {"cold AND brew", "124"},
      {"coffee or tea", "1234"},  // lower-case "or" is a plain word
      {"NOT coffee", "124"},
      {"-coffee", "!"},
      {"OR coffee", "!"},
      {"coffee OR", "!"},
      {"coffee OR -tea", "!"},
      {"site:", "!"},
      // FTS5 syntax typed by the user stays words.
      {"ocr_text:coffee", ""},
      {"NEAR(cold brew)", "124"},
      {"col*d", "12"},
      {"^cold", "12"},
      {"\"", ""},
      // A NUL breaks words and leaves no quote open.
      {std::string("cold\0brew", 9), "12"},
      {std::string("\"cold\0brew\"", 11), "1"},
      // The words a search may hold, phrases' words and words left out counted too.
      {alternatives(MAX_QUERY_TERMS), "124"},
      {alternatives(MAX_QUERY_TERMS + 1), "!"},
      {alternatives(MAX_QUERY_TERMS - 1) + " -x", "124"},
      {alternatives(MAX_QUERY_TERMS) + " -x", "!"},
      {"\"" + alternatives(MAX_QUERY_TERMS + 1) + "\"", "!"},
  };
  for (const auto& c : cases) {
    IndexPage page = post(search_form(c.query, "oldest"));
    ASSERT_EQ(page.status, 200) << c.query;
    std::string found;
    for (const auto& r : results(page.vars)) found += text(r, "title");
    if (c.found == "!") {
      EXPECT_TRUE(var(page.vars, "error_query")) << c.query;
      EXPECT_EQ(found, "") << c.query;
    } else {
      EXPECT_EQ(var(page.vars, "error_query"), nullptr) << c.query << ": " << text(page.vars, "error_query");
      EXPECT_EQ(found, c.found) << c.query;
    }
  }
  // The request line keeps its form: the query as normalised before, operators and all.
  post(search_form("Tea OR \"cold brew\" -x*"));
  EXPECT_NE(log_text().find("query: tea or cold brew x, sort:"), std::string::npos) << log_text();
}

TEST_F(ArchiveTest, ScreenshotAddressesArePercentEncodedPerSegment) {
  Snapshot s;
  s.timestamp = "2024-05-01 10:00:00";
  s.url = "https://user%40mail:pw@host.example/#x?y";
  s.domain = "user%40mail:pw@host.example";
  s.filename = "20240501/user%40mail:pw@host.example.2024-05-01T10:00:00Z #1?.x";
  s.ocr_text = "encoded";
  ASSERT_TRUE(db_->insert_snapshot(s));
  auto records = results(post(search_form("encoded")).vars);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(text(records[0], "screenshot"), "screenshots/" + s.filename + ".webp");
  EXPECT_EQ(
      text(records[0], "screenshot_src"),
      "screenshots/20240501/user%2540mail%3Apw%40host.example.2024-05-01T10%3A00%3A00Z%20%231%3F.x.webp");
}

TEST_F(ArchiveTest, AWordOfTheTitleOrTheAddressFindsThePageWhicheverTextsAreSearched) {
  insert("2024-05-01 10:00:00", "https://www.example.org/cold-brew?step=2", "Kettle Guide: Don't Rush",
         "ocr words", "page words");
  insert("2024-05-01 10:00:01", "https://other.example/", "Other", "example org kettle",
         "exampleorg seen on screen");
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::string found;  // titles, oldest first
  } cases[] = {
      {"kettle", {{"screenshot-ocr", "on"}, {"page-source", "on"}}, "Kettle Guide: Don't RushOther"},
      {"kettle", {{"page-source", "on"}}, "Kettle Guide: Don't Rush"},
      {"example.org", {{"screenshot-ocr", "on"}}, "Kettle Guide: Don't Rush"},
      // The texts hold the address as one normalised word.
      {"example.org", {{"page-source", "on"}}, "Kettle Guide: Don't RushOther"},
      {"www.example.org/cold-brew", {{"screenshot-ocr", "on"}}, "Kettle Guide: Don't Rush"},
      {"https://www.example.org/cold-brew?step=2", {{"page-source", "on"}}, "Kettle Guide: Don't Rush"},
      {"cold-brew ocr", {{"screenshot-ocr", "on"}}, "Kettle Guide: Don't Rush"},
      // No page holds both in its page text: the page whose address holds one comes.
      {"cold-brew ocr", {{"page-source", "on"}}, "Kettle Guide: Don't Rush"},
      {"don't", {{"screenshot-ocr", "on"}}, "Kettle Guide: Don't Rush"},
      {"\"guide don't\"", {{"page-source", "on"}}, "Kettle Guide: Don't Rush"},
      {"exam*", {{"screenshot-ocr", "on"}, {"page-source", "on"}}, "Kettle Guide: Don't RushOther"},
      {"kettle -guide", {{"screenshot-ocr", "on"}, {"page-source", "on"}}, "Other"},
      {"kettle -example.org", {{"screenshot-ocr", "on"}}, "Other"},
      {"rush OR nothing", {{"screenshot-ocr", "on"}}, "Kettle Guide: Don't Rush"},
  };
  for (const auto& c : cases) {
    Form form = {
        {"query", c.query}, {"sort", "oldest"}, {"start-date", "2024-05-01"}, {"end-date", "2024-05-01"}};
    form.insert(form.end(), c.boxes.begin(), c.boxes.end());
    IndexPage page = post(form);
    ASSERT_EQ(page.status, 200) << c.query;
    std::string found;
    for (const auto& r : results(page.vars)) found += text(r, "title");
    EXPECT_EQ(found, c.found) << c.query << " in " << c.boxes.size() << " box(es)";
    // The count that pages the results agrees.
    EXPECT_EQ(text(page.vars, "n_matches"), std::to_string(results(page.vars).size())) << c.query;
  }
  // Kept to one site, a title word still counts.
  auto on_site = results(address_page(settings_, request("GET", "/search?query=site:example.org+rush")).vars);
  ASSERT_EQ(on_site.size(), 1u);
  EXPECT_EQ(text(on_site[0], "title"), "Kettle Guide: Don't Rush");
}

TEST_F(ArchiveTest, AnArchiveWhoseIndexHasNoTitlesStillSearchesItsTexts) {
  insert("2024-05-01 10:00:00", "https://www.example.org/", "Kettle", "boiling water", "");
  // The index as archives made before titles were indexed have it.
  ASSERT_TRUE(RawSql::run(*db_, "DROP TABLE snapshots_fts", {}, true));
  ASSERT_TRUE(
      RawSql::run(*db_,
                  "CREATE VIRTUAL TABLE snapshots_fts USING fts5(id, ocr_text, ax_text, content='snapshots', "
                  "content_rowid='id')",
                  {}, true));
  ASSERT_TRUE(RawSql::run(*db_, "INSERT INTO snapshots_fts(snapshots_fts) VALUES ('rebuild')", {}, true));
  ASSERT_EQ(db_->indexes_titles(), false);
  for (const auto& [query, found] :
       std::vector<std::pair<std::string, std::size_t>>{{"boiling", 1}, {"kettle", 0}}) {
    IndexPage page = post(search_form(query));
    EXPECT_EQ(page.status, 200) << query;
    EXPECT_EQ(results(page.vars).size(), found) << query;
  }
  Form ocr_only = search_form("boiling");
  ocr_only.erase(ocr_only.begin() + 4);  // "page-source"
  EXPECT_EQ(results(post(ocr_only).vars).size(), 1u);
}

TEST_F(ArchiveTest, AnAddressWithOnlyAQueryMeansAnyTimeInBothTexts) {
  insert("2019-03-01 10:00:00", "https://old.example/", "Old", "rare", "");
  insert("2024-05-01 10:00:00", "https://new.example/", "New", "", "rare");
  for (const std::string target : {"/search?query=rare", "/api/search?query=rare"}) {
    IndexPage page = address_page(settings_, request("GET", target));
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(results(page.vars).size(), 2u) << target;
    EXPECT_TRUE(flag(page.vars, "range_any")) << target;
    EXPECT_EQ(var(page.vars, "screenshot_ocr_unchecked"), nullptr) << target;
    EXPECT_EQ(var(page.vars, "page_source_unchecked"), nullptr) << target;
    EXPECT_EQ(text(page.vars, "start_date"), "2019-03-01") << target;
  }
  // One box, or dates, in the address are taken as given.
  EXPECT_EQ(results(address_page(settings_, request("GET", "/search?query=rare&page-source=on")).vars).size(),
            1u);
  IndexPage dated = address_page(settings_, request("GET", "/search?query=rare&start-date=2024-05-01"));
  EXPECT_EQ(dated.status, 400);
  EXPECT_TRUE(var(dated.vars, "error_end_date"));
  // The posted form keeps its rules: no dates is a refused form.
  EXPECT_EQ(post({{"query", "rare"}, {"page-source", "on"}}).status, 400);
}

TEST_F(ArchiveTest, ATimeOfDayKeepsEveryDayOfTheRangeToThoseHours) {
  // Two days, each with a capture on either side of every boundary of the clock.
  const char* clocks[] = {"00:00:00", "05:59:59", "06:00:00", "11:59:59", "12:00:00",
                          "17:59:59", "18:00:00", "21:59:59", "22:00:00", "23:59:59"};
  for (const char* day : {"2024-05-01", "2024-05-02"})
    for (const char* clock : clocks)
      insert(std::string(day) + " " + clock,
             std::string("https://") + (day[9] == '1' ? "one" : "two") + ".example/" + clock, "at", "word");
  struct Case {
    std::string time;
    std::vector<std::string> clocks;  // kept on each day
  } cases[] = {
      {"morning", {"06:00:00", "11:59:59"}},
      {"afternoon", {"12:00:00", "17:59:59"}},
      {"evening", {"18:00:00", "21:59:59"}},
      {"night", {"00:00:00", "05:59:59", "22:00:00", "23:59:59"}},
      {"any", {clocks, clocks + std::size(clocks)}},
      {"teatime", {clocks, clocks + std::size(clocks)}},  // not a time of day: any
  };
  const std::string range = "&range=custom&start-date=2024-05-01&end-date=2024-05-02";
  for (const auto& c : cases) {
    // Every way the archive is asked: words (each order, and on one site), browsing, a site.
    for (const char* what : {"query=word&sort=relevance", "query=word&sort=latest", "query=word&sort=oldest",
                             "query=site%3Atwo.example+word&sort=oldest", "query=&sort=latest",
                             "query=site%3Aone.example&sort=latest"}) {
      const std::string target =
          std::string("/search?") + what + range + "&time-of-day=" + c.time + "&screenshot-ocr=on";
      IndexPage page = address_page(settings_, request("GET", target));
      ASSERT_EQ(page.status, 200) << target;
      std::multiset<std::string> found, wanted;
      for (const std::string& url : column(page.vars, "url")) found.insert(url.substr(url.size() - 8));
      const bool one_site = std::string_view(what).find("site%3A") != std::string_view::npos;
      for (const std::string& clock : c.clocks)
        for (int day = 0; day < (one_site ? 1 : 2); ++day) wanted.insert(clock);
      EXPECT_EQ(found, wanted) << target;
      EXPECT_EQ(text(page.vars, "n_matches"), std::to_string(wanted.size())) << target;
      const bool known = c.time != "teatime";
      EXPECT_TRUE(flag(page.vars, "time_" + (known ? c.time : std::string("any")))) << target;
      // The address of the search keeps the choice; any time of day needs no word in it.
      EXPECT_EQ(text(page.vars, "search_address").find("time-of-day=" + c.time) != std::string::npos,
                known && c.time != "any")
          << target;
    }
  }
  // A time of day within one day narrows the range itself, as the log shows.
  address_page(settings_,
               request("GET", "/search?query=word&day=2024-05-02&time-of-day=afternoon&screenshot-ocr=on"));
  EXPECT_NE(log_text().find("start_date: 2024-05-02 12:00:00, end_date: 2024-05-02 17:59:59"),
            std::string::npos)
      << log_text();
  // The results say so, with the way back to any time of day.
  IndexPage evening = address_page(
      settings_, request("GET",
                         "/search?query=word&range=custom&start-date=2024-05-01&end-date=2024-05-02"
                         "&time-of-day=evening&screenshot-ocr=on"));
  EXPECT_EQ(text(evening.vars, "time_of_day_words"), "in the evening, 18:00–22:00");
  EXPECT_EQ(text(evening.vars, "any_time_address"),
            "/search?query=word&range=custom&start-date=2024-05-01&end-date=2024-05-02&sort=relevance"
            "&screenshot-ocr=on");
  // A day's neighbours keep the time of day.
  IndexPage day = address_page(settings_, request("GET", "/search?query=&day=2024-05-02&time-of-day=night"));
  EXPECT_EQ(text(day.vars, "prev_day_address"), "/search?query=&day=2024-05-01&time-of-day=night");
  // Deleting all that is shown is offered only when all of the site is shown.
  EXPECT_TRUE(var(address_page(settings_, request("GET", "/search?query=site%3Aone.example&range=any")).vars,
                  "delete_all_site"));
  EXPECT_FALSE(var(
      address_page(settings_, request("GET", "/search?query=site%3Aone.example&range=any&time-of-day=night"))
          .vars,
      "delete_all_site"));
}

TEST(TypedDates, ADayIsReadInTheOrderOfTheBrowsersLanguage) {
  struct Case {
    std::string accept_language, typed;
    std::optional<std::string> day;
  } cases[] = {
      {"en-US,en;q=0.9", "2027-01-04", "2027-01-04"},  // what a date field sends, in any language
      {"en-US,en;q=0.9", "01/04/2027", "2027-01-04"},
      {"en-US", " 1/4/2027 ", "2027-01-04"},
      {"en", "12/31/2026", "2026-12-31"},
      {"en-US", "31/12/2026", std::nullopt},  // no month 31
      {"en-GB,en;q=0.8", "04/01/2027", "2027-01-04"},
      {"en-gb", "31/12/2026", "2026-12-31"},
      {"de-DE,de;q=0.9,en;q=0.5", "04.01.2027", "2027-01-04"},
      {"de", "4.1.2027.", "2027-01-04"},
      {"de", "04/01/2027", std::nullopt},  // the language's own separator only
      {"fr-FR", "29/02/2024", "2024-02-29"},
      {"fr-FR", "29/02/2023", std::nullopt},  // no such day
      {"nl-NL", "04-01-2027", "2027-01-04"},
      {"ja-JP", "2027/01/04", "2027-01-04"},
      {"ja-JP", "04/01/2027", std::nullopt},
      {"", "04/01/2027", std::nullopt},
      {"", "2024/05/01", std::nullopt},
      {"en-US", "2027-1-4", std::nullopt},
      {"en-CA", "2027-01-04", "2027-01-04"},
      {"en-US", "32027-01-04", std::nullopt},  // a year typed into the middle of a date
      {"en-US", "01/04/27", std::nullopt},
      {"en-US", "01/04/2027/1", std::nullopt},
      {"en-US", "tomorrow", std::nullopt},
      {"en-US", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_typed_day(c.typed, browser_date_format(c.accept_language)), c.day)
        << c.accept_language << " " << c.typed;
  EXPECT_EQ(browser_date_format("en-US").pattern(), "mm/dd/yyyy");
  EXPECT_EQ(browser_date_format("en-GB").write("2024-05-31"), "31/05/2024");
  EXPECT_EQ(browser_date_format("de-CH").write("2024-05-31"), "31.05.2024");
  EXPECT_EQ(browser_date_format("sv-SE").pattern(), "yyyy-mm-dd");
}

TEST_F(ArchiveTest, ADateTypedAsTheBrowserShowsItIsReadAndAMistakeToldInThatFormat) {
  insert("2027-01-04 12:00:00", "https://jan.example/", "January", "word");
  insert("2027-04-01 12:00:00", "https://apr.example/", "April", "word");
  auto post_as = [&](const std::string& language, const std::string& start, const std::string& end) {
    httplib::Request req = request("POST", "/",
                                   {{"query", "word"},
                                    {"range", "custom"},
                                    {"start-date", start},
                                    {"end-date", end},
                                    {"screenshot-ocr", "on"}});
    req.set_header("Accept-Language", language);
    return index_page(settings_, req);
  };
  IndexPage british = post_as("en-GB,en;q=0.9", "04/01/2027", "4/1/2027");
  ASSERT_EQ(british.status, 200);
  EXPECT_EQ(column(british.vars, "title"), std::vector<std::string>{"January"});
  EXPECT_EQ(text(british.vars, "start_date"), "2027-01-04");  // as the date field takes it
  IndexPage american = post_as("en-US,en;q=0.9", "04/01/2027", "04/01/2027");
  EXPECT_EQ(column(american.vars, "title"), std::vector<std::string>{"April"});
  // A mistake is told in the format the person sees, with what was sent: a date field that
  // holds no day shows nothing.
  IndexPage wrong = post_as("en-US,en;q=0.9", "32027-01-04", "2027-01-04");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(text(wrong.vars, "error_start_date"),
            "“32027-01-04” is not a day: give the start date as mm/dd/yyyy, for example 05/31/2024.");
  EXPECT_EQ(text(wrong.vars, "end_date"), "2027-01-04");
  IndexPage german = post_as("de-DE", "2027-01-04", "31.02.2027");
  EXPECT_EQ(text(german.vars, "error_end_date"),
            "“31.02.2027” is not a day: give the end date as dd.mm.yyyy, for example 31.05.2024.");
  // No language: the date field's own format.
  EXPECT_EQ(text(post_as("", "x", "2027-01-04").vars, "error_start_date"),
            "“x” is not a day: give the start date as yyyy-mm-dd, for example 2024-05-31.");
}
