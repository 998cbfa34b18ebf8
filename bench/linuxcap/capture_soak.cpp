// A soak of the capture on a private headless desktop: real Chromium and Firefox side by side
// walk through varied views for twenty minutes or more (articles of one layout, pages of one
// template under one title reached by links, a one-page mail app whose views differ only in the
// address fragment, right-to-left and CJK pages, an iframe, a page whose title ticks every
// second for two minutes, pages that name themselves once their data came), while one capture engine per
// build under comparison runs its passes on the same desktop (soak_capture, each into its own AppData
// folder). Then the archive server indexes each AppData folder in turn.
//
//   linuxcap_capture_soak --minutes 21 --server PATH NAME=SOAK_CAPTURE [NAME=SOAK_CAPTURE...]
//
// Reports, per build: views archived / views shown (a view counts as archived when a page
// record holds its exact address under the title the view showed; a page that names itself once
// loaded shows "Loading…" first), page records per archived view, the ticking page's records,
// and the server's rows and CPU seconds per archived view.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "page_server.h"
#include "platform/linux/atspi_reader.h"
#include "platform/screen_capture.h"
#include "startup.h"
#include "support/headless_desktop.h"
#include "support/locks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumaret::linuxdesk::AtspiReader;
using lumaret::testing::HeadlessDesktop;
using lumaret::testing::PageServer;
namespace platform = lumaret::platform;

// Asks the test server four times a second where to go next; a change of the fragment alone
// stays on the page, as a one-page app's links do.
const std::string kFollow =
    "<script>var who=new URLSearchParams(location.search).get('b');"
    "setInterval(function(){fetch('/go-'+who,{cache:'no-store'}).then(function(r){return "
    "r.ok?r.text():'';}).then(function(u){u=u.trim();if(u&&u!==location.href)location.href=u;})"
    ".catch(function(){});},250);</script>";

std::string article(const std::string& title, const std::string& word, const std::string& dir = "ltr",
                    const std::string& lang = "en") {
  std::string html = "<!doctype html><html lang='" + lang + "' dir='" + dir +
                     "'><head><meta charset='utf-8'><title>" + title +
                     "</title></head><body style='margin:0;font:16px DejaVu Sans,sans-serif'>"
                     "<div style='background:#234;color:#fff;height:90px;font:28px sans-serif;padding:20px'>"
                     "The Daily Example</div><div style='padding:20px'><h1>" +
                     title + "</h1>";
  for (int i = 0; i < 12; ++i)
    html += "<p>Paragraph " + std::to_string(i) + " of the story tells of " + word +
            " and of the things around it, as every story here does.</p>";
  return html + "</div>" + kFollow + "</body></html>";
}

std::string mailApp() {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Mail</title></head>"
         "<body style='margin:0;font:16px DejaVu Sans,sans-serif'>"
         "<div style='background:#452;color:#fff;height:60px;padding:12px;font:24px sans-serif'>Mail</div>"
         "<div id='v' style='padding:20px'></div><script>function show(){var h=location.hash||'#/inbox';"
         "document.getElementById('v').innerHTML='<h2>'+h.substring(2)+'</h2><p>Message body of '+h+'.</p>';}"
         "window.onhashchange=show;show();</script>" +
         kFollow + "</body></html>";
}

std::string timerPage() {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Timer</title></head>"
         "<body style='margin:0;font:16px DejaVu Sans,sans-serif'><h1>Countdown</h1>"
         "<p id='t' style='font:20px monospace'></p><p>Tea is ready when the timer ends.</p><script>"
         "var n=3600;function tick(){n--;var t=Math.floor(n/60)+':'+('0'+n%60).slice(-2);"
         "document.title='Timer "
         "'+t;document.getElementById('t').textContent=t;}tick();setInterval(tick,1000);"
         "</script>" +
         kFollow + "</body></html>";
}

// A page that names itself once its data came, four seconds after it loaded.
std::string namedOnceLoaded(const std::string& title, const std::string& word) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Loading\u2026</title></head>"
         "<body style='margin:0;font:16px DejaVu Sans,sans-serif'>"
         "<div style='background:#345;color:#fff;height:60px;padding:12px;font:24px "
         "sans-serif'>Workspace</div>"
         "<p style='padding:20px'>Everything about " +
         word + " in one place.</p><script>setTimeout(function(){document.title='" + title +
         "';},4000);</script>" + kFollow + "</body></html>";
}

std::string framed() {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Framed report</title></head><body>"
         "<h1>Framed report</h1><iframe src='/inner.html' width='500' height='200'></iframe>" +
         kFollow + "</body></html>";
}

struct View {
  std::string path;   // with its fragment, if any
  std::string title;  // empty: any title (the ticking page)
  std::chrono::seconds dwell{26};
};

struct Browser {
  std::string name;
  pid_t pid = -1;
};

std::string urlOf(const PageServer& pages, const View& v, const Browser& b) {
  const std::size_t hash = v.path.find('#');
  const std::string path = v.path.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : v.path.substr(hash);
  return pages.url(path) + "?b=" + b.name + fragment;
}

std::optional<platform::SCWindow> windowOf(pid_t pid) {
  auto content = platform::screenCapture().getShareableContent(false, true);
  if (!content) return std::nullopt;
  for (const platform::SCWindow& w : content->windows)
    if (w.owningApplication && w.owningApplication->processID == pid) return w;
  return std::nullopt;
}

// Whether the browser's window shows `title` (any, when empty) and its page is `address`.
bool shows(const Browser& b, const std::string& title, const std::string& address) {
  std::optional<platform::SCWindow> w = windowOf(b.pid);
  if (!w || (!title.empty() && w->title != title)) return false;
  std::lock_guard lock(AtspiReader::mutex());
  AtspiReader::drainEvents();
  auto app = AtspiReader::applicationForPid(b.pid);
  if (!app) return false;
  AtspiReader::touch(app->app);
  for (auto& frame : AtspiReader::frames(app->app)) {
    auto r = AtspiReader::screenExtents(frame);
    if (!r || r->x != w->frame.origin.x || r->y != w->frame.origin.y || r->width != w->frame.size.width ||
        r->height != w->frame.size.height)
      continue;
    auto doc = AtspiReader::activeDocument(frame);
    if (doc && AtspiReader::documentInfo(*doc).url == address) return true;
  }
  return false;
}

std::string firstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Line 4 of a page record.
std::string recordTitle(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  return line;
}

std::vector<fs::path> filesUnder(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == extension) out.push_back(it->path());
  return out;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long long snapshotRows(const fs::path& database) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM snapshots", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 21;
  std::string server;
  std::vector<std::pair<std::string, std::string>> runners;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      runners.emplace_back(arg.substr(0, eq), fs::absolute(arg.substr(eq + 1)).string());
    } else {
      std::fprintf(stderr,
                   "usage: linuxcap_capture_soak [--minutes N] [--server PATH] NAME=SOAK_CAPTURE...\n");
      return 2;
    }
  }
  if (runners.empty()) return 2;
  if (!server.empty()) server = fs::absolute(server).string();

  std::string error;
  if (!HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 1;
  }
  HeadlessDesktop desktop;
  if (!desktop.start(1600, 1000, &error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 1;
  }
  PageServer pages;
  std::vector<View> views;
  auto add = [&](const std::string& path, const std::string& title, const std::string& html) {
    pages.set(path.substr(0, path.find('#')), html);
    views.push_back({path, title});
  };
  const char* words[] = {"lighthouses", "girders",  "apricots", "ferries", "glaciers", "orchids", "lanterns",
                         "bicycles",    "harbours", "meadows",  "violins", "comets",   "granite", "puffins",
                         "canyons",     "teapots",  "kestrels", "lagoons", "tapestry", "almonds"};
  int article_ = 0;
  auto articles = [&](int n) {
    for (int i = 0; i < n; ++i, ++article_) {
      const std::string title = "Story " + std::to_string(article_ + 1) + " of the day";
      add("/article-" + std::to_string(article_ + 1) + ".html", title, article(title, words[article_ % 20]));
    }
  };
  int handbook = 0;
  auto handbookPages = [&](int n) {
    for (int i = 0; i < n; ++i, ++handbook)
      add("/handbook-" + std::to_string(handbook + 1) + ".html", "Team Handbook",
          article("Team Handbook", words[(handbook * 7 + 3) % 20]));
  };
  int message = 0;
  auto mail = [&](int n) {
    for (int i = 0; i < n; ++i, ++message)
      add(message == 0 ? "/mail.html#/inbox" : "/mail.html#/msg/" + std::to_string(message), "Mail",
          mailApp());
  };
  pages.set("/inner.html", "<html><body><p>Quarterly figures inside a frame.</p></body></html>");
  articles(8);
  handbookPages(3);
  mail(4);
  add("/workspace-1.html", "Inbox (3) - Mail", namedOnceLoaded("Inbox (3) - Mail", "lanterns"));
  add("/arabic.html", "\u0623\u062E\u0628\u0627\u0631 \u0627\u0644\u064A\u0648\u0645",
      article("\u0623\u062E\u0628\u0627\u0631 \u0627\u0644\u064A\u0648\u0645",
              "\u0627\u0644\u0645\u064A\u0646\u0627\u0621", "rtl", "ar"));
  add("/hebrew.html", "\u05D7\u05D3\u05E9\u05D5\u05EA \u05D4\u05D9\u05D5\u05DD",
      article("\u05D7\u05D3\u05E9\u05D5\u05EA \u05D4\u05D9\u05D5\u05DD", "\u05D4\u05E0\u05DE\u05DC", "rtl",
              "he"));
  add("/chinese.html", "\u4ECA\u65E5\u65B0\u95FB",
      article("\u4ECA\u65E5\u65B0\u95FB", "\u6E2F\u53E3", "ltr", "zh"));
  add("/japanese.html", "\u4ECA\u65E5\u306E\u30CB\u30E5\u30FC\u30B9",
      article("\u4ECA\u65E5\u306E\u30CB\u30E5\u30FC\u30B9", "\u706F\u53F0", "ltr", "ja"));
  add("/framed.html", "Framed report", framed());
  add("/timer.html", "", timerPage());
  views.back().dwell = 120s;
  articles(8);
  mail(4);
  add("/workspace-2.html", "Quarterly figures - Files",
      namedOnceLoaded("Quarterly figures - Files", "comets"));
  handbookPages(3);
  articles(4);
  // Stretched to the length asked for: the dwell of every view but the ticking one.
  const auto fixed = 120s;
  const auto each = std::max<std::chrono::seconds>(
      20s, (std::chrono::seconds(minutes * 60) - fixed - std::chrono::seconds(8 * views.size())) /
               (views.size() - 1));
  for (View& v : views)
    if (v.dwell != 120s) v.dwell = each;
  if (!pages.start()) return 1;

  auto run = lumaret::RunPlatform::assemble({});
  if (!run) return 1;
  std::optional<platform::InstalledPlatform> installed;
  installed.emplace((*run)->platform());

  Browser chromium{"chromium"}, firefox{"firefox"};
  const std::vector<Browser*> browsers = {&chromium, &firefox};
  for (Browser* b : browsers) pages.set("/go-" + b->name, urlOf(pages, views[0], *b));
  chromium.pid = desktop.launchChromium(urlOf(pages, views[0], chromium), 0, 0, 790, 900);
  firefox.pid = desktop.launchFirefox(urlOf(pages, views[0], firefox));
  if (chromium.pid <= 0 || firefox.pid <= 0) return 1;
  if (!HeadlessDesktop::waitUntil([&] { return windowOf(firefox.pid).has_value(); }, 120s)) return 1;
  const std::string ff = std::to_string(windowOf(firefox.pid)->windowID);
  desktop.run({"xdotool", "windowsize", ff, "790", "880", "windowmove", ff, "805", "0"});
  for (Browser* b : browsers)
    if (!HeadlessDesktop::waitUntil([&] { return shows(*b, views[0].title, urlOf(pages, views[0], *b)); },
                                    120s)) {
      std::fprintf(stderr, "soak: %s never showed the first page\n", b->name.c_str());
      return 1;
    }

  // The capture engines start once both browsers show their first page.
  const auto total =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(minutes * 60) + 5min);
  std::map<std::string, fs::path> dataHomes;
  std::map<std::string, pid_t> engines;
  for (const auto& [name, path] : runners) {
    dataHomes[name] = fs::path(desktop.home()) / ("data-" + name);
    fs::create_directories(dataHomes[name]);
    engines[name] = desktop.launch(
        {"env", "XDG_DATA_HOME=" + dataHomes[name].string(), path, std::to_string(total.count())},
        "capture-" + name);
  }
  const auto started = std::chrono::steady_clock::now();

  // browser -> address -> shown; address -> the title it shows (none for the ticking page)
  std::map<std::string, std::set<std::string>> shown;
  std::map<std::string, std::string> titleAt;
  std::string timerAddress[2];
  for (std::size_t i = 0; i < views.size(); ++i) {
    const View& v = views[i];
    for (Browser* b : browsers) pages.set("/go-" + b->name, urlOf(pages, v, *b));
    for (Browser* b : browsers) {
      const std::string address = urlOf(pages, v, *b);
      if (HeadlessDesktop::waitUntil([&] { return shows(*b, v.title, address); }, 60s)) {
        shown[b->name].insert(address);
        titleAt[address] = v.title;
      } else {
        std::fprintf(stderr, "soak: %s never showed %s\n", b->name.c_str(), address.c_str());
      }
      if (v.title.empty()) timerAddress[b == &chromium ? 0 : 1] = address;
    }
    std::this_thread::sleep_for(v.dwell);
  }
  // Two more passes at the last view, then the engines end.
  std::this_thread::sleep_for(12s);
  for (auto& [name, pid] : engines) desktop.end(pid);
  const double soakMinutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;

  std::size_t viewsShown = 0;
  for (auto& [b, set] : shown) viewsShown += set.size();
  std::cout << "soak: " << soakMinutes << " minutes, " << viewsShown << " views shown ("
            << shown["chromium"].size() << " Chromium, " << shown["firefox"].size() << " Firefox)"
            << std::endl;

  for (const auto& [name, path] : runners) {
    const fs::path appData = dataHomes[name] / "lumaret" / "AppData";
    std::map<std::string, int> recordsByAddress;
    std::set<std::pair<std::string, std::string>> addressAndTitle;
    const std::vector<fs::path> records = filesUnder(appData, ".txt");
    for (const fs::path& r : records) {
      ++recordsByAddress[firstLine(r)];
      addressAndTitle.emplace(firstLine(r), recordTitle(r));
    }
    // Archived: a record at its address under the title it showed.
    std::size_t archived = 0;
    std::vector<std::string> missed;
    for (auto& [b, set] : shown)
      for (const std::string& address : set) {
        const std::string& title = titleAt[address];
        if (title.empty() ? recordsByAddress.count(address) > 0 : addressAndTitle.count({address, title}) > 0)
          ++archived;
        else
          missed.push_back(address + (recordsByAddress.count(address) ? " (only under another title)" : ""));
      }
    const int timerRows = recordsByAddress[timerAddress[0]] + recordsByAddress[timerAddress[1]];
    std::cout << "soak " << name << ": " << archived << " / " << viewsShown << " views archived, "
              << records.size() << " page records (" << (archived ? double(records.size()) / archived : 0)
              << " per archived view), ticking page: " << timerRows << " records in 2 minutes, both browsers"
              << std::endl;
    for (const std::string& m : missed) std::cout << "  missed: " << m << std::endl;

    if (server.empty()) continue;
    lumaret::testing::PortLock port;
    const pid_t pid = desktop.launch({server, "--appdata=" + appData.string()}, "server-" + name);
    double cpu = 0;
    const bool indexed = HeadlessDesktop::waitUntil(
        [&] {
          cpu = std::max(cpu, cpuSeconds(pid));
          return filesUnder(appData, ".txt").empty() && filesUnder(appData, ".png").empty();
        },
        20min);
    // The indexer's last rows: a few more seconds of its sleeps.
    std::this_thread::sleep_for(5s);
    cpu = std::max(cpu, cpuSeconds(pid));
    desktop.end(pid);
    const long long rows = snapshotRows(appData / "lumaret.sqlite");
    std::cout << "soak " << name << " server: " << (indexed ? "" : "NOT ALL INDEXED, ") << rows << " rows ("
              << (archived ? double(rows) / archived : 0) << " per archived view), " << cpu << " s CPU ("
              << (archived ? cpu / archived : 0) << " s per archived view)" << std::endl;
  }
  installed.reset();
  return 0;
}
