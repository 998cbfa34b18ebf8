// What the capture keeps of real browsing, in real Chromium and Firefox side by side on a private
// headless desktop: articles of one layout (so alike that their screenshots are near duplicates
// by the hash) are each archived on their first visit, Arabic and Hebrew pages keep their
// titles, an unchanged page adds nothing, and the browsers' own pages (a new tab, the AppData
// folder's listing) are never archived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "capture/app_data.h"
#include "capture/capture_cycle.h"
#include "page_server.h"
#include "platform/image_hash.h"
#include "platform/linux/atspi_reader.h"
#include "platform/log.h"
#include "platform/screen_capture.h"
#include "platform/sim/memory_log_sink.h"
#include "startup.h"
#include "support/headless_desktop.h"
#include "support/locks.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linuxdesk::AtspiReader;
using testing::HeadlessDesktop;
using testing::PageServer;

// One template for every page: a banner, a headline and a few paragraphs that differ only in
// their words. Each page asks the test server, four times a second, where its browser should
// go next, so the test can move a window from page to page without touching its keyboard.
std::string page(const std::string& title, const std::string& headline, const std::string& word,
                 const std::string& direction = "ltr", const std::string& lang = "en") {
  std::string html = "<!doctype html><html lang='" + lang + "' dir='" + direction +
                     "'><head><meta charset='utf-8'><title>" + title +
                     "</title></head><body style='margin:0;font:16px DejaVu Sans,sans-serif;background:#fff'>"
                     "<div style='background:#234;color:#fff;height:90px;font:28px sans-serif;padding:20px'>"
                     "The Daily Example</div><div style='padding:20px'><h1>" +
                     headline + "</h1>";
  for (int i = 0; i < 12; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " of the story tells of " + word +
            " and of the things around it, as every story here does.</p>";
  }
  html +=
      "</div><script>"
      "var who=new URLSearchParams(location.search).get('b');"
      "setInterval(function(){fetch('/go-'+who,{cache:'no-store'}).then(function(r){return "
      "r.ok?r.text():'';})"
      ".then(function(u){u=u.trim();if(u&&u!==location.href)location.href=u;}).catch(function(){});},250);"
      "</script></body></html>";
  return html;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Line 4 of a page record.
std::string recordTitle(const fs::path& record) {
  std::istringstream in(readFile(record));
  std::string line;
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  return line;
}

std::set<fs::path> filesIn(const fs::path& dir, const std::string& extension) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == extension) out.insert(e.path());
  }
  return out;
}

std::optional<std::uint64_t> hashOf(const fs::path& png) {
  const std::string bytes = readFile(png);
  return platform::perceptualHash(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Browser {
  std::string name;  // the page's ?b= and the server's /go- path
  std::uint32_t window = 0;
  pid_t pid = 0;
};

class CaptureFidelity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) << error;
    ASSERT_TRUE(desktop_.start(1600, 1000, &error)) << error;
  }

  std::string url(const std::string& path, const Browser& b) { return pages_.url(path) + "?b=" + b.name; }

  // The on-screen window of a browser process, with its title.
  std::optional<platform::SCWindow> windowOf(pid_t pid) {
    auto content = platform::screenCapture().getShareableContent(false, true);
    if (!content) return std::nullopt;
    for (const platform::SCWindow& w : content->windows) {
      if (w.owningApplication && w.owningApplication->processID == pid) return w;
    }
    return std::nullopt;
  }

  // Whether the browser's window shows `title` and its accessible page is `address` (or, when
  // `address` is empty, any page other than `notAddress`), laid out with `word` in it.
  bool shows(const Browser& b, const std::string& title, const std::string& address, const std::string& word,
             const std::string& notAddress = "") {
    std::optional<platform::SCWindow> w = windowOf(b.pid);
    seen_[b.name] = w ? "title \"" + w->title.value_or("") + "\"" : "no window";
    if (!w || w->title != title) return false;
    std::lock_guard lock(AtspiReader::mutex());
    AtspiReader::drainEvents();
    auto app = AtspiReader::applicationForPid(b.pid);
    if (!app) return false;
    AtspiReader::touch(app->app);
    for (auto& frame : AtspiReader::frames(app->app)) {
      auto r = AtspiReader::screenExtents(frame);
      if (!r || r->x != w->frame.origin.x || r->y != w->frame.origin.y || r->width != w->frame.size.width ||
          r->height != w->frame.size.height) {
        continue;
      }
      auto doc = AtspiReader::activeDocument(frame);
      if (!doc) continue;
      const std::string docUrl = AtspiReader::documentInfo(*doc).url;
      seen_[b.name] += ", page " + docUrl;
      if (address.empty() ? (docUrl.empty() || docUrl == notAddress) : docUrl != address) continue;
      if (word.empty()) return true;
      for (const std::string& run : AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 5s)) {
        if (run.find(word) != std::string::npos) return true;
      }
    }
    return false;
  }

  // One pass; the page records it added.
  std::set<fs::path> pass() {
    const std::set<fs::path> before = filesIn(day_, ".txt");
    capturePass();
    std::set<fs::path> added;
    for (const fs::path& r : filesIn(day_, ".txt")) {
      if (!before.count(r)) added.insert(r);
    }
    return added;
  }

  int ownPagesSkipped() {
    int count = 0;
    for (const std::string& m : log_.messages())
      count += m.rfind("Browser's own page found, won't archive: ", 0) == 0;
    return count;
  }

  HeadlessDesktop desktop_;
  PageServer pages_;
  platform::MemoryLogSink log_;
  fs::path day_;
  std::map<std::string, std::string> seen_;  // browser -> what shows() last saw, for failures
};

TEST_F(CaptureFidelity, EveryPageIsArchivedOnItsFirstVisitAndTheBrowsersOwnPagesNever) {
  struct Visit {
    std::string path, title, word;
    std::string direction = "ltr", lang = "en";
  };
  const std::vector<Visit> visits = {
      {"/article-1.html", "Harbour reopens after storm", "lighthouses"},
      {"/article-2.html", "Council approves new bridge", "girders"},
      {"/article-3.html", "Orchard harvest breaks record", "apricots"},
      {"/arabic.html", "\u0623\u062E\u0628\u0627\u0631 \u0627\u0644\u064A\u0648\u0645",
       "\u0627\u0644\u0645\u064A\u0646\u0627\u0621", "rtl", "ar"},
      {"/hebrew.html", "\u05D7\u05D3\u05E9\u05D5\u05EA \u05D4\u05D9\u05D5\u05DD", "\u05D4\u05E0\u05DE\u05DC",
       "rtl", "he"},
  };
  for (const Visit& v : visits) pages_.set(v.path, page(v.title, v.title, v.word, v.direction, v.lang));
  ASSERT_TRUE(pages_.start());

  auto run = RunPlatform::assemble({});
  ASSERT_TRUE(run) << run.error().localizedDescription;
  // The test reads the log; the application's own sink keeps nothing.
  platform::Platform withKeptLog = (*run)->platform();
  withKeptLog.log = &log_;
  std::optional<platform::InstalledPlatform> installed;
  installed.emplace(withKeptLog);

  Browser chromium{"chromium"};
  Browser firefox{"firefox"};
  pages_.set("/go-chromium", url(visits[0].path, chromium));
  pages_.set("/go-firefox", url(visits[0].path, firefox));
  chromium.pid = desktop_.launchChromium(url(visits[0].path, chromium), 0, 0, 790, 900);
  ASSERT_GT(chromium.pid, 0);
  firefox.pid = desktop_.launchFirefox(url(visits[0].path, firefox));
  ASSERT_GT(firefox.pid, 0);
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return windowOf(firefox.pid).has_value(); }, 90s));
  desktop_.run({"xdotool", "windowsize", std::to_string(windowOf(firefox.pid)->windowID), "790", "880",
                "windowmove", std::to_string(windowOf(firefox.pid)->windowID), "805", "0"});

  std::optional<platform::Path> appData = getAppDataFolder();
  ASSERT_TRUE(appData);
  day_ = *appData / makeDateText(platform::now());

  // Each visit: both browsers move to the page, one pass archives it in both.
  std::map<std::string, std::vector<fs::path>> screenshots;  // browser -> archived, in order
  for (const Visit& v : visits) {
    SCOPED_TRACE(v.path);
    for (Browser* b : {&chromium, &firefox}) {
      pages_.set("/go-" + b->name, url(v.path, *b));
      ASSERT_TRUE(
          HeadlessDesktop::waitUntil([&] { return shows(*b, v.title, url(v.path, *b), v.word); }, 90s))
          << b->name << " never showed " << v.path << ": " << seen_[b->name];
      b->window = windowOf(b->pid)->windowID;
    }
    const std::set<fs::path> added = pass();
    ASSERT_EQ(added.size(), 2u) << "each browser's page is archived on its first visit";
    for (const fs::path& record : added) {
      EXPECT_EQ(recordTitle(record), v.title);
      const std::string first = readFile(record).substr(0, readFile(record).find('\n'));
      const std::string browser = first.find("b=chromium") != std::string::npos ? "chromium" : "firefox";
      EXPECT_EQ(first, url(v.path, browser == "chromium" ? chromium : firefox));
      fs::path png = record;
      screenshots[browser].push_back(png.replace_extension(".png"));
    }
    // The same pages once more: nothing new.
    EXPECT_TRUE(pass().empty()) << "an unchanged page was archived again";
  }

  // The articles are near duplicates by the hash alone: the title is what kept them.
  int nearDuplicates = 0;
  for (auto& [browser, files] : screenshots) {
    for (std::size_t i = 1; i < 3; ++i) {
      auto a = hashOf(files[i - 1]), b = hashOf(files[i]);
      ASSERT_TRUE(a && b);
      nearDuplicates += platform::hashDistance(*a, *b) < platform::kPHashSimilarityThreshold;
    }
  }
  EXPECT_GT(nearDuplicates, 0) << "the articles' screenshots were never below the hash threshold";

  // The figure: what the pixel rule alone would have kept of the same screenshots.
  int keptByPixelsAlone = 0;
  for (auto& [browser, files] : screenshots) {
    std::optional<std::uint64_t> last;
    for (const fs::path& f : files) {
      auto h = hashOf(f);
      if (!last || platform::hashDistance(*last, *h) >= platform::kPHashSimilarityThreshold) {
        ++keptByPixelsAlone;
        last = h;
      }
    }
  }
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& m : log_.messages("Capturer")) n += m == text;
    return n;
  };
  std::size_t archived = 0;
  for (auto& [browser, files] : screenshots) archived += files.size();
  std::cout << "capture figure: " << visits.size() * 2 << " page visits, " << archived
            << " archived on first visit (" << keptByPixelsAlone << " by the pixel rule alone), "
            << count("Close to duplicate image found, won't archive!") << " unchanged passes rejected, "
            << count("Close to duplicate image found, but the title changed: archiving!")
            << " near duplicates kept for their new title" << std::endl;

  // A window moved and resized is found again in the very next pass, at its new frame.
  {
    const platform::CGRect before = windowOf(firefox.pid)->frame;
    desktop_.run({"xdotool", "windowsize", std::to_string(firefox.window), "760", "840", "windowmove",
                  std::to_string(firefox.window), "820", "30"});
    const Visit& shown = visits.back();
    ASSERT_TRUE(HeadlessDesktop::waitUntil(
        [&] {
          auto w = windowOf(firefox.pid);
          return w && !platform::CGRectEqualToRect(w->frame, before) &&
                 shows(firefox, shown.title, url(shown.path, firefox), shown.word);
        },
        60s))
        << "Firefox never settled at its new place: " << seen_["firefox"];
    log_.clear();
    pass();
    for (const std::string& m : log_.messages("Capturer")) {
      EXPECT_EQ(m.rfind("Error capturing AX content", 0), std::string::npos) << m;
    }
  }

  // A new tab in each browser is the browser's own page.
  const std::string lastChromium = url(visits.back().path, chromium);
  const std::string lastFirefox = url(visits.back().path, firefox);
  // Firefox first: Chromium takes the keyboard focus when it opens a tab.
  ASSERT_TRUE(desktop_.pressKeys(firefox.window, "ctrl+t"));
  // This profile's new tab is blank: the window shows the browser's name alone.
  ASSERT_TRUE(
      HeadlessDesktop::waitUntil([&] { return shows(firefox, "Mozilla Firefox", "", "", lastFirefox); }, 60s))
      << "Firefox's new tab never showed: " << seen_["firefox"];
  ASSERT_TRUE(desktop_.openChromiumTab("chrome://newtab/"));
  ASSERT_TRUE(
      HeadlessDesktop::waitUntil([&] { return shows(chromium, "New Tab", "", "", lastChromium); }, 60s))
      << "Chromium's new tab never showed: " << seen_["chromium"];
  const int skippedBefore = ownPagesSkipped();
  EXPECT_TRUE(pass().empty()) << "a new tab was archived";
  EXPECT_EQ(ownPagesSkipped(), skippedBefore + 2);

  // The AppData folder's listing, as Inspect Data opens it.
  const std::string listing = "file://" + appData->string() + "/";
  ASSERT_TRUE(desktop_.openChromiumTab(listing));
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        auto w = windowOf(chromium.pid);
        return w && w->title && w->title->rfind("Index of", 0) == 0 &&
               shows(chromium, *w->title, listing, "");
      },
      60s))
      << "the AppData listing never showed: " << seen_["chromium"];
  EXPECT_TRUE(pass().empty()) << "the AppData listing was archived";
  EXPECT_GE(ownPagesSkipped(), skippedBefore + 3);

  installed.reset();
  run = Unexpected(platform::Error{});
}

// A page the test server can move like the others, with a body of its own.
std::string followingPage(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
         "</title></head><body style='margin:0;font:16px DejaVu Sans,sans-serif'>"
         "<div style='background:#452;color:#fff;height:60px;padding:12px;font:24px sans-serif'>" +
         title + "</div>" + body +
         "<script>var who=new URLSearchParams(location.search).get('b');"
         "setInterval(function(){fetch('/go-'+who,{cache:'no-store'}).then(function(r){return "
         "r.ok?r.text():'';}).then(function(u){u=u.trim();if(u&&u!==location.href)location.href=u;})"
         ".catch(function(){});},250);</script></body></html>";
}

// A one-page mail app: each message is a fragment of one address, under one title.
const char* const kMailBody =
    "<div id='v' style='padding:20px'></div><script>function show(){var h=location.hash||'#/inbox';"
    "document.getElementById('v').innerHTML='<h2>'+h.substring(2)+'</h2><p>Message body of '+h+'.</p>';}"
    "window.onhashchange=show;show();</script>";

// A countdown whose title changes every second over a picture that barely does.
const char* const kTimerBody =
    "<p id='t' style='font:20px monospace;padding:20px'></p><p>Tea is ready when the timer ends.</p><script>"
    "var n=3600;function tick(){n--;var t=Math.floor(n/60)+':'+('0'+n%60).slice(-2);"
    "document.title='Timer '+t;document.getElementById('t').textContent=t;}tick();setInterval(tick,1000);"
    "</script>";

// A page that turns dark when a context menu opens over it, and light again when it asks, on the
// key N, for leave to show notifications.
const char* const kPromptBody =
    "<p id='p' style='font:40px sans-serif;padding:40px'>light</p><script>"
    "function paint(dark){document.body.style.background=dark?'#111':'#fff';"
    "document.body.style.color=dark?'#fff':'#000';document.getElementById('p').textContent=dark?'dark':'"
    "light';}"
    "document.addEventListener('contextmenu',function(){paint(true);});"
    "document.addEventListener('keydown',function(e){if(e.key==='n'){paint(false);"
    "Notification.requestPermission();}});</script>";

TEST_F(CaptureFidelity, EveryViewIsArchivedOnceAndNothingThatIsNotAWebPage) {
  pages_.set("/mail.html", followingPage("Mail", kMailBody));
  for (int i = 1; i <= 3; ++i)
    pages_.set("/handbook-" + std::to_string(i) + ".html", page("Team Handbook", "Team Handbook",
                                                                i == 1   ? "onboarding"
                                                                : i == 2 ? "holidays"
                                                                         : "expenses"));
  pages_.set("/timer.html", followingPage("Timer", kTimerBody));
  pages_.set("/prompt.html", followingPage("Prompt", kPromptBody));
  // Private windows stay where they are: this page follows no directions.
  pages_.set("/secret.html",
             "<!doctype html><html><head><meta charset='utf-8'><title>Secret Page</title></head>"
             "<body><h1>Secret Page</h1><p>The word here is nightshade.</p></body></html>");
  ASSERT_TRUE(pages_.start());
  // The archive server's own pages, whatever their title: a stand-in on its port.
  testing::PortLock portLock;
  PageServer archiveServer;
  archiveServer.set("/privacy", followingPage("Privacy - lumaret", "<p>Excluded sites: secret.example</p>"));
  ASSERT_TRUE(archiveServer.start(5000));

  auto run = RunPlatform::assemble({});
  ASSERT_TRUE(run) << run.error().localizedDescription;
  platform::Platform withKeptLog = (*run)->platform();
  withKeptLog.log = &log_;
  std::optional<platform::InstalledPlatform> installed;
  installed.emplace(withKeptLog);

  Browser chromium{"chromium"};
  Browser firefox{"firefox"};
  const std::string first = "/mail.html";
  pages_.set("/go-chromium", url(first, chromium));
  pages_.set("/go-firefox", url(first, firefox));
  chromium.pid = desktop_.launchChromium(url(first, chromium), 0, 0, 790, 900);
  ASSERT_GT(chromium.pid, 0);
  firefox.pid = desktop_.launchFirefox(url(first, firefox));
  ASSERT_GT(firefox.pid, 0);
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return windowOf(firefox.pid).has_value(); }, 90s));
  desktop_.run({"xdotool", "windowsize", std::to_string(windowOf(firefox.pid)->windowID), "790", "880",
                "windowmove", std::to_string(windowOf(firefox.pid)->windowID), "805", "0"});
  std::optional<platform::Path> appData = getAppDataFolder();
  ASSERT_TRUE(appData);
  day_ = *appData / makeDateText(platform::now());

  auto recordsOf = [](const std::set<fs::path>& records, const std::string& browser) {
    std::vector<std::string> addresses;
    for (const fs::path& r : records) {
      const std::string address = readFile(r).substr(0, readFile(r).find('\n'));
      if (address.find("b=" + browser) != std::string::npos) addresses.push_back(address);
    }
    return addresses;
  };

  // Views that differ only in their data: each one archived once in each browser, in the
  // first pass that sees it, or never.
  const struct {
    std::string address;  // path, query (the browser's name goes first) and fragment
    std::string title;
    bool archived;
  } views[] = {
      {"/mail.html#/inbox", "Mail", true},         {"/mail.html#/msg/1", "Mail", true},
      {"/mail.html#/msg/2", "Mail", true},         {"/mail.html#/msg/3", "Mail", true},
      {"/handbook-1.html", "Team Handbook", true}, {"/handbook-2.html", "Team Handbook", true},
      {"/handbook-3.html", "Team Handbook", true}, {"archive:/privacy", "Privacy - lumaret", false},
  };
  auto addressOf = [&](const std::string& address, const Browser& b) {
    const bool own = address.rfind("archive:", 0) == 0;
    const std::string rest = own ? address.substr(8) : address;
    const std::size_t hash = rest.find('#');
    const std::string path = rest.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : rest.substr(hash);
    return (own ? archiveServer.url(path) : pages_.url(path)) + "?b=" + b.name + fragment;
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.address);
    for (Browser* b : {&chromium, &firefox}) {
      pages_.set("/go-" + b->name, addressOf(v.address, *b));
      archiveServer.set("/go-" + b->name, addressOf(v.address, *b));
    }
    for (Browser* b : {&chromium, &firefox}) {
      const std::string address = addressOf(v.address, *b);
      ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return shows(*b, v.title, address, ""); }, 90s))
          << b->name << " never showed " << address << ": " << seen_[b->name];
      b->window = windowOf(b->pid)->windowID;
    }
    const std::set<fs::path> added = pass();
    for (Browser* b : {&chromium, &firefox}) {
      const std::vector<std::string> archived = recordsOf(added, b->name);
      if (v.archived) {
        EXPECT_THAT(archived, ::testing::ElementsAre(addressOf(v.address, *b))) << b->name;
      } else {
        EXPECT_THAT(archived, ::testing::IsEmpty()) << b->name;
      }
    }
    EXPECT_TRUE(pass().empty()) << "a view was archived twice";
  }
  for (const std::string& m : log_.messages())
    EXPECT_EQ(m.find("secret.example"), std::string::npos)
        << "the Privacy page's text reached the log: " << m;

  // Back on an ordinary page for what follows.
  const std::string settled = "/handbook-3.html";
  for (Browser* b : {&chromium, &firefox}) {
    pages_.set("/go-" + b->name, url(settled, *b));
    archiveServer.set("/go-" + b->name, url(settled, *b));
  }
  for (Browser* b : {&chromium, &firefox})
    ASSERT_TRUE(
        HeadlessDesktop::waitUntil([&] { return shows(*b, "Team Handbook", url(settled, *b), ""); }, 90s))
        << seen_[b->name];
  pass();

  // Once the window list shows the popup (no pass runs before it, so that the page's change
  // under it cannot be taken first), passes store nothing of that browser until one logs that
  // a popup lies over the page; false when that never comes within a minute.
  auto waitsUnderPopup = [&](const Browser& b) {
    if (!HeadlessDesktop::waitUntil(
            [&] {
              auto w = windowOf(b.pid);
              return w && w->popupShown;
            },
            60s))
      return false;
    log_.clear();
    bool sawPopup = false;
    const bool seen = HeadlessDesktop::waitUntil(
        [&] {
          const std::set<fs::path> added = pass();
          EXPECT_THAT(recordsOf(added, b.name), ::testing::IsEmpty())
              << "a capture under the popup was stored";
          for (const std::string& m : log_.messages("Capturer"))
            sawPopup = sawPopup || m == "A popup lies over the page, waiting for the next pass";
          return sawPopup;
        },
        60s);
    return seen;
  };

  // The address bar's suggestions open over the page (drawn inside the window by both
  // browsers): nothing is stored under the page.
  for (Browser* b : {&chromium, &firefox}) {
    SCOPED_TRACE(b->name);
    ASSERT_TRUE(desktop_.pressKeys(b->window, "ctrl+l"));
    ASSERT_EQ(desktop_.run({"xdotool", "type", "--delay", "50", "127.0.0.1"}), 0);
    ASSERT_TRUE(waitsUnderPopup(*b)) << "the dropdown was never seen over " << b->name << "'s page";
    ASSERT_TRUE(desktop_.pressKeys(b->window, "Escape"));
    ASSERT_TRUE(desktop_.pressKeys(b->window, "Escape"));
  }

  // A context menu (a window of its own) and a permission prompt (Chromium draws it inside the
  // window, Firefox in a window of its own) over a page that changes as they open: the change
  // waits until the menu or prompt is gone.
  const std::string prompting = "/prompt.html";
  for (Browser* b : {&chromium, &firefox}) {
    pages_.set("/go-" + b->name, url(prompting, *b));
    archiveServer.set("/go-" + b->name, url(prompting, *b));
  }
  for (Browser* b : {&chromium, &firefox})
    ASSERT_TRUE(
        HeadlessDesktop::waitUntil([&] { return shows(*b, "Prompt", url(prompting, *b), "light"); }, 90s))
        << seen_[b->name];
  pass();
  for (Browser* b : {&chromium, &firefox}) {
    SCOPED_TRACE(b->name);
    ASSERT_TRUE(desktop_.pressKeys(b->window, "Escape"));  // raised, focused
    ASSERT_EQ(desktop_.run({"xdotool", "mousemove", "--window", std::to_string(b->window), "400", "500",
                            "click", "3"}),
              0);
    ASSERT_TRUE(waitsUnderPopup(*b)) << "the context menu was never seen over " << b->name << "'s page";
    ASSERT_TRUE(desktop_.pressKeys(b->window, "Escape"));
    std::vector<std::string> archived;
    ASSERT_TRUE(HeadlessDesktop::waitUntil(
        [&] {
          for (const std::string& a : recordsOf(pass(), b->name)) archived.push_back(a);
          return !archived.empty();
        },
        60s))
        << "the page's change was never archived once the menu closed";
    EXPECT_THAT(archived, ::testing::ElementsAre(url(prompting, *b)));
    ASSERT_TRUE(desktop_.pressKeys(b->window, "n"));
    ASSERT_TRUE(waitsUnderPopup(*b)) << "the permission prompt was never seen over " << b->name << "'s page";
  }
  // Leaving the page sends the prompts away.
  for (Browser* b : {&chromium, &firefox}) pages_.set("/go-" + b->name, url(settled, *b));
  for (Browser* b : {&chromium, &firefox})
    ASSERT_TRUE(
        HeadlessDesktop::waitUntil([&] { return shows(*b, "Team Handbook", url(settled, *b), ""); }, 90s))
        << seen_[b->name];

  // Firefox's Library (its history manager) is a window without a web page.
  ASSERT_TRUE(desktop_.pressKeys(firefox.window, "ctrl+shift+h"));
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        auto content = platform::screenCapture().getShareableContent(false, true);
        if (!content) return false;
        for (const platform::SCWindow& w : content->windows)
          if (w.title && w.title->find("Library") != std::string::npos) return true;
        return false;
      },
      60s))
      << "Firefox's Library never opened";
  for (int i = 0; i < 2; ++i) {
    for (const fs::path& r : pass()) {
      EXPECT_EQ(recordTitle(r).find("Library"), std::string::npos) << "the Library window was archived";
    }
  }
  {
    auto content = platform::screenCapture().getShareableContent(false, true);
    ASSERT_TRUE(content);
    for (const platform::SCWindow& w : content->windows)
      if (w.title && w.title->find("Library") != std::string::npos) desktop_.pressKeys(w.windowID, "ctrl+w");
  }

  // A title that ticks every second over a picture that barely changes, for two minutes of the
  // capture loop's passes: kept at most once a minute.
  const std::string ticking = "/timer.html";
  for (Browser* b : {&chromium, &firefox}) {
    pages_.set("/go-" + b->name, url(ticking, *b));
  }
  for (Browser* b : {&chromium, &firefox})
    ASSERT_TRUE(HeadlessDesktop::waitUntil(
        [&] {
          auto content = platform::screenCapture().getShareableContent(false, true);
          if (!content) return false;
          for (const platform::SCWindow& w : content->windows)
            if (w.owningApplication && w.owningApplication->processID == b->pid && w.title &&
                w.title->rfind("Timer ", 0) == 0)
              return true;
          return false;
        },
        90s))
        << b->name << " never showed the ticking page";
  std::map<std::string, int> tickingRecords;
  const auto start = std::chrono::steady_clock::now();
  int passes = 0;
  while (std::chrono::steady_clock::now() - start < 120s) {
    for (const fs::path& r : pass())
      for (Browser* b : {&chromium, &firefox})
        if (readFile(r).rfind(url(ticking, *b), 0) == 0) ++tickingRecords[b->name];
    ++passes;
    // The capture loop's pause between passes: the scenario, not a wait for an event.
    std::this_thread::sleep_for(kCapturePause);
  }
  for (Browser* b : {&chromium, &firefox}) {
    EXPECT_GE(tickingRecords[b->name], 1) << b->name;
    EXPECT_LE(tickingRecords[b->name], 3) << b->name << ": " << passes << " passes";
  }
  std::cout << "ticking page: " << passes << " passes in two minutes, " << tickingRecords["chromium"]
            << " records in Chromium, " << tickingRecords["firefox"] << " in Firefox" << std::endl;

  // A normal window exactly over a private one of its browser: the normal one is archived.
  const std::string secretChromium = url("/secret.html", chromium);
  const std::string secretFirefox = url("/secret.html", firefox);
  ASSERT_TRUE(desktop_.openChromiumIncognitoWindow(secretChromium));
  ASSERT_TRUE(desktop_.openFirefoxPrivateWindow(secretFirefox));
  auto windowTitled = [&](pid_t pid, const std::string& title) -> std::optional<platform::SCWindow> {
    auto content = platform::screenCapture().getShareableContent(false, true);
    if (!content) return std::nullopt;
    for (const platform::SCWindow& w : content->windows)
      if (w.owningApplication && w.owningApplication->processID == pid && w.title == title) return w;
    return std::nullopt;
  };
  for (Browser* b : {&chromium, &firefox}) {
    SCOPED_TRACE(b->name);
    ASSERT_TRUE(
        HeadlessDesktop::waitUntil([&] { return windowTitled(b->pid, "Secret Page").has_value(); }, 90s));
    const platform::SCWindow secret = *windowTitled(b->pid, "Secret Page");
    // The normal window shows the ticking page now.
    std::optional<platform::SCWindow> normal;
    if (auto content = platform::screenCapture().getShareableContent(false, true))
      for (const platform::SCWindow& w : content->windows)
        if (w.owningApplication && w.owningApplication->processID == b->pid && w.title &&
            w.title->rfind("Timer ", 0) == 0)
          normal = w;
    ASSERT_TRUE(normal);
    const platform::CGRect& f = normal->frame;
    const std::string id = std::to_string(secret.windowID);
    desktop_.run(
        {"xdotool", "windowsize", id, std::to_string(int(f.size.width)), std::to_string(int(f.size.height))});
    // The window manager places a window's frame, and its decorations shift the client area:
    // moved by the difference until the two client areas are one.
    int x = int(f.origin.x), y = int(f.origin.y);
    ASSERT_TRUE(HeadlessDesktop::waitUntil(
        [&] {
          desktop_.run({"xdotool", "windowmove", id, std::to_string(x), std::to_string(y)});
          auto s = windowTitled(b->pid, "Secret Page");
          if (!s) return false;
          if (platform::CGRectEqualToRect(s->frame, f)) return true;
          x += int(f.origin.x - s->frame.origin.x);
          y += int(f.origin.y - s->frame.origin.y);
          return false;
        },
        60s))
        << "the private window never lay exactly at the normal one's place";
    ASSERT_TRUE(desktop_.pressKeys(normal->windowID, "Escape"));  // the normal window on top
  }
  // A change the normal windows show, so that they have something to archive.
  const std::string after = "/mail.html#/msg/4";
  for (Browser* b : {&chromium, &firefox}) pages_.set("/go-" + b->name, url(after, *b));
  std::map<std::string, bool> normalArchived;
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        for (const fs::path& r : pass()) {
          const std::string text = readFile(r);
          EXPECT_EQ(text.find("Secret"), std::string::npos) << "a private window was archived";
          EXPECT_EQ(text.find("nightshade"), std::string::npos) << "a private window was archived";
          for (Browser* b : {&chromium, &firefox})
            if (text.rfind(url(after, *b), 0) == 0) normalArchived[b->name] = true;
        }
        return normalArchived["chromium"] && normalArchived["firefox"];
      },
      90s))
      << "the normal window over the private one was not archived: Chromium " << normalArchived["chromium"]
      << ", Firefox " << normalArchived["firefox"];

  installed.reset();
  run = Unexpected(platform::Error{});
}

}  // namespace
}  // namespace lumaret
