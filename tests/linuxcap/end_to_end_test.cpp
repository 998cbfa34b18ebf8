// Lumaret on a real Linux desktop, end to end: a private headless desktop (Xvfb, session and
// accessibility buses, openbox) in a network namespace with only loopback, pages served on
// loopback, real Chromium and real Firefox side by side (Firefox partly covering Chromium) plus
// a Chromium window showing the search page's title, and the capture engine's passes on the
// Linux backend that start-up picks. Then the real server indexes what the passes dropped, and
// its search finds a word seen only in a screenshot's pixels and a word only in off-screen text.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "capture/app_data.h"
#include "capture/capture_cycle.h"
#include "db/database.h"
#include "page_server.h"
#include "platform/image_hash.h"
#include "platform/linux/atspi_reader.h"
#include "platform/linux/linux_desktop.h"
#include "platform/screen_capture.h"
#include "startup.h"
#include "support/headless_desktop.h"
#include "support/locks.h"

using namespace lumaret::server;

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linuxdesk::AtspiReader;
using linuxdesk::AtspiRef;
using testing::HeadlessDesktop;
using testing::PageServer;

constexpr uint32_t kChromiumColour = 0x3366cc;
constexpr uint32_t kFirefoxColour = 0xcc6633;

// A long page: a word drawn on a canvas (pixels only), an iframe, and a last paragraph far
// below the visible part.
std::string page(const std::string& title, uint32_t colour, const std::string& pixelWord,
                 const std::string& frameWord, const std::string& offScreenWord) {
  char bg[8];
  std::snprintf(bg, sizeof bg, "#%06x", colour);
  std::string html = "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
                     "</title></head><body style='background:" + bg +
                     ";margin:8px;font:16px sans-serif'>"
                     "<canvas id='c' width='600' height='40' style='display:block'></canvas>"
                     "<script>var x=document.getElementById('c').getContext('2d');"
                     "x.fillStyle='#000';x.font='22px DejaVu Sans';"
                     "x.fillText('A canvas shows " +
                     pixelWord +
                     " here',4,28);"
                     "</script><h1>" +
                     title +
                     "</h1>"
                     "<iframe src='/frame-" +
                     frameWord + ".html' width='300' height='60'></iframe>";
  for (int i = 0; i < 200; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " of the archive test page <a href='#" + std::to_string(i) +
            "'>anchor" + std::to_string(i) + "</a> done.</p>";
  }
  html += "<p>The last line mentions " + offScreenWord + " once.</p></body></html>";
  return html;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(std::min(start, text.size())));
  return out;
}

std::set<fs::path> filesIn(const fs::path& dir, const std::string& extension) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == extension) out.insert(e.path());
  }
  return out;
}

// Share of a patch's pixels that have exactly the colour.
double colourShare(const platform::PixelImage& img, uint32_t x0, uint32_t y0, uint32_t size, uint32_t rgb) {
  int hits = 0, all = 0;
  for (uint32_t y = y0; y < y0 + size && y < img.height; ++y) {
    for (uint32_t x = x0; x < x0 + size && x < img.width; ++x) {
      const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
      hits += p[0] == (rgb >> 16 & 0xff) && p[1] == (rgb >> 8 & 0xff) && p[2] == (rgb & 0xff);
      ++all;
    }
  }
  return all ? double(hits) / all : 0;
}

struct Expected {
  std::string title;
  std::string url;
  std::string frameWord;  // empty: only the window matters
  std::optional<platform::SCWindow> window;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) << error;
    ASSERT_TRUE(desktop_.start(1600, 1000, &error)) << error;
  }

  // Whether each expected window is on screen, its accessibility frame matches it exactly and
  // its page (iframe included) is loaded; fills in the windows.
  bool allReady(std::vector<Expected>& expected) {
    auto content = platform::screenCapture().getShareableContent(false, true);
    if (!content) return false;
    std::lock_guard lock(AtspiReader::mutex());
    AtspiReader::drainEvents();
    for (Expected& e : expected) {
      e.window.reset();
      for (const platform::SCWindow& w : content->windows) {
        if (w.title == e.title && w.owningApplication) e.window = w;
      }
      if (!e.window) return false;
      if (e.frameWord.empty()) continue;
      auto app = AtspiReader::applicationForPid(e.window->owningApplication->processID);
      if (!app) return false;
      AtspiReader::touch(app->app);
      bool loaded = false;
      for (AtspiRef& frame : AtspiReader::frames(app->app)) {
        auto r = AtspiReader::screenExtents(frame);
        if (!r || r->x != e.window->frame.origin.x || r->y != e.window->frame.origin.y ||
            r->width != e.window->frame.size.width || r->height != e.window->frame.size.height) {
          continue;
        }
        auto doc = AtspiReader::activeDocument(frame);
        if (!doc || AtspiReader::documentInfo(*doc).url != e.url) continue;
        auto runs = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 5s);
        for (const std::string& run : runs) loaded = loaded || run.find(e.frameWord) != std::string::npos;
      }
      if (!loaded) return false;
    }
    return true;
  }

  void moveWindow(uint32_t id, int x, int y, int w, int h) {
    desktop_.run({"xdotool", "windowsize", std::to_string(id), std::to_string(w), std::to_string(h),
                  "windowmove", std::to_string(id), std::to_string(x), std::to_string(y)});
  }

  HeadlessDesktop desktop_;
  PageServer pages_;
};

TEST_F(EndToEnd, ArchivesRealBrowsersAndTheServerFindsPixelAndOffScreenWords) {
  pages_.set("/chromium.html",
             page("Chromium Test Page", kChromiumColour, "tangerine", "kiwifruit", "zebrafinch"));
  pages_.set("/firefox.html",
             page("Firefox Test Page", kFirefoxColour, "marmalade", "gooseberry", "wolverine"));
  pages_.set("/frame-kiwifruit.html", "<html><body><p>kiwifruit inside</p></body></html>");
  pages_.set("/frame-gooseberry.html", "<html><body><p>gooseberry inside</p></body></html>");
  pages_.set("/own.html",
             "<html><head><title>lumaret - Your Personal Web Archive</title></head>"
             "<body><p>search form</p></body></html>");
  ASSERT_TRUE(pages_.start());

  // Start-up's choice: with a display there, the Linux desktop serves. Installed before the
  // browsers start, so every window is redirected off-screen from its first frame.
  auto run = RunPlatform::assemble({});
  ASSERT_TRUE(run) << run.error().localizedDescription;
  std::optional<platform::InstalledPlatform> installed;
  installed.emplace((*run)->platform());
  ASSERT_NE(dynamic_cast<linuxdesk::LinuxDesktop*>(&platform::screenCapture()), nullptr);

  ASSERT_GT(desktop_.launchChromium(pages_.url("/chromium.html"), 0, 0, 900, 800), 0);
  std::vector<Expected> expected = {{"Chromium Test Page", pages_.url("/chromium.html"), "kiwifruit", {}}};
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return allReady(expected); }, 90s))
      << "Chromium's page never became readable";
  ASSERT_TRUE(desktop_.openChromiumWindow(pages_.url("/own.html")));
  expected.push_back({"lumaret - Your Personal Web Archive", "", "", {}});
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return allReady(expected); }, 60s));
  moveWindow(expected[1].window->windowID, 1100, 650, 480, 330);

  ASSERT_GT(desktop_.launchFirefox(pages_.url("/firefox.html")), 0);
  expected.push_back({"Firefox Test Page", pages_.url("/firefox.html"), "gooseberry", {}});
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return expected[2].window || allReady(expected); }, 90s));
  moveWindow(expected[2].window->windowID, 500, 120, 1000, 820);
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] { return allReady(expected) && expected[2].window->frame.origin.x >= 450; }, 90s))
      << "Firefox's page never became readable at its place";
  const platform::CGRect chromiumFrame = expected[0].window->frame;
  const platform::CGRect firefoxFrame = expected[2].window->frame;
  // Firefox, started last, lies over the right part of Chromium.
  ASSERT_LT(firefoxFrame.origin.x, chromiumFrame.origin.x + chromiumFrame.size.width - 200);
  ASSERT_LT(firefoxFrame.origin.y, chromiumFrame.origin.y + chromiumFrame.size.height - 200);

  // Pass 1 archives both browsers' pages, never the search page's window.
  const platform::Date passStart = platform::now();
  capturePass();
  std::optional<platform::Path> appData = getAppDataFolder();
  ASSERT_TRUE(appData);
  const std::string dateText = makeDateText(passStart);
  const fs::path day = *appData / dateText;
  std::set<fs::path> records = filesIn(day, ".txt");
  std::set<fs::path> screenshots = filesIn(day, ".png");
  ASSERT_EQ(records.size(), 2u) << "expected one page record per browser page";
  ASSERT_EQ(screenshots.size(), 2u);

  struct Check {
    const Expected& page;
    uint32_t colour;
    std::vector<std::string> words;
    uint32_t patchX, patchY;  // inside the page, away from text; for Chromium under Firefox
  };
  const Check checks[] = {
      {expected[0], kChromiumColour, {"zebrafinch", "kiwifruit", "anchor7"}, 820, 640},
      {expected[2], kFirefoxColour, {"wolverine", "gooseberry", "anchor7"}, 900, 700},
  };
  const std::regex timestampForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const Check& c : checks) {
    SCOPED_TRACE(c.page.title);
    const fs::path* found = nullptr;
    std::vector<std::string> fields;
    for (const fs::path& r : records) {
      std::vector<std::string> l = lines(readFile(r));
      if (l.size() == 5 && l[3] == c.page.title) {
        found = &r;
        fields = l;
      }
    }
    ASSERT_NE(found, nullptr) << "no page record titled " << c.page.title;
    EXPECT_EQ(fields[0], c.page.url);
    const std::string stem = found->stem().string();
    EXPECT_EQ(fields[1], dateText + "/" + stem);
    EXPECT_TRUE(std::regex_match(fields[2], timestampForm)) << fields[2];
    EXPECT_EQ(stem.substr(0, fields[2].size()), fields[2]);
    for (const std::string& w : c.words) {
      EXPECT_NE(fields[4].find(w), std::string::npos) << "page text lacks " << w;
    }
    std::string pixelWord = c.colour == kChromiumColour ? "tangerine" : "marmalade";
    EXPECT_EQ(fields[4].find(pixelWord), std::string::npos) << "the canvas word is pixels only";

    fs::path png = *found;
    png.replace_extension(".png");
    ASSERT_TRUE(fs::exists(png));
    std::string bytes = readFile(png);
    auto img = platform::decodePng(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, uint32_t(c.page.window->frame.size.width));
    EXPECT_EQ(img->height, uint32_t(c.page.window->frame.size.height));
    EXPECT_GT(colourShare(*img, c.patchX, c.patchY, 24, c.colour), 0.9)
        << "the screenshot does not show the page's own background there";
  }
  for (const fs::path& r : records) {
    EXPECT_EQ(lines(readFile(r))[3].find("lumaret - Your Personal Web Archive"), std::string::npos);
  }

  // Pass 2 over unchanged pages writes nothing.
  capturePass();
  EXPECT_EQ(filesIn(day, ".txt"), records);
  EXPECT_EQ(filesIn(day, ".png"), screenshots);

  // Uninstalled: the server part needs no desktop families.
  installed.reset();
  run = Unexpected(platform::Error{});

  // The real server indexes the drop folder; its search finds both kinds of words.
  const fs::path server = LUMARET_SERVER_PATH;
  ASSERT_TRUE(fs::exists(server)) << server;
  // Port 5000 of this private network is ours alone, but the lock is the rule for the port
  // (taken after the desktop's, as everywhere).
  testing::PortLock portLock;
  pid_t serverPid = desktop_.launch({server.string(), "--appdata=" + appData->string()}, "server");
  ASSERT_GT(serverPid, 0);
  bool indexed = HeadlessDesktop::waitUntil(
      [&] { return filesIn(day, ".txt").empty() && filesIn(day, ".webp").size() == 2; }, 120s);
  ASSERT_TRUE(indexed) << "the server did not index both page records";

  const std::string today = dateText.substr(0, 4) + "-" + dateText.substr(4, 2) + "-" + dateText.substr(6, 2);
  // The archive database, as the search page queries it.
  auto urlsFound = [&](const std::string& word, ResultType scope) {
    DatabaseManager db((*appData / "lumaret.sqlite").string());
    std::set<std::string> urls;
    auto rows = db.query_snapshots(word, today + " 00:00:00", today + " 23:59:59", scope);
    for (const Row& row : rows.value_or(Rows{})) {
      if (auto url = row.text("url")) urls.insert(*url);
    }
    return urls;
  };
  EXPECT_EQ(urlsFound("tangerine", ResultType::OCR), std::set<std::string>{pages_.url("/chromium.html")})
      << "OCR of the screenshot did not make its pixel-only word searchable";
  EXPECT_EQ(urlsFound("wolverine", ResultType::AX), std::set<std::string>{pages_.url("/firefox.html")})
      << "the off-screen page text was not searchable";
  EXPECT_TRUE(urlsFound("tangerine", ResultType::AX).empty());
  // The browsers' tab strips and address bars are left out of the OCR text: the pages' own
  // address (its port, a word no page shows) is not in it, while the word drawn right below
  // Chromium's toolbar is.
  {
    const std::string url = pages_.url("/");
    const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((*appData / "lumaret.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT url, ocr_text FROM snapshots", -1, &stmt, nullptr), SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      EXPECT_EQ(text.find(port), std::string::npos) << sqlite3_column_text(stmt, 0) << ": " << text;
    }
    sqlite3_finalize(stmt);
    EXPECT_EQ(rows, 2);
  }

  // The search page over HTTP: the server indexes and serves from its start, so the page is
  // there by now or shortly after.
  httplib::Client client("127.0.0.1", 5000);
  client.set_read_timeout(30, 0);
  const bool searchPage = HeadlessDesktop::waitUntil(
      [&] {
        auto home = client.Get("/");
        return home && home->status == 200 &&
               home->body.find("lumaret - Your Personal Web Archive") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(searchPage) << "the server never served its search page";
  auto search = [&](const std::string& words) {
    httplib::Params form{{"query", words},    {"sort", "relevance"}, {"start-date", today},
                         {"end-date", today}, {"page-source", "on"}, {"screenshot-ocr", "on"}};
    auto res = client.Post("/", form);
    return res && res->status == 200 ? res->body : std::string();
  };
  const std::string pixelHit = search("tangerine");
  const std::string offScreenHit = search("wolverine");
  desktop_.end(serverPid);
  EXPECT_NE(pixelHit.find(pages_.url("/chromium.html")), std::string::npos);
  EXPECT_NE(offScreenHit.find(pages_.url("/firefox.html")), std::string::npos);
}

}  // namespace
}  // namespace lumaret
