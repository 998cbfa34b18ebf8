// What the Wayland desktop tests show and check: pages served on loopback whose canvases draw a
// word that only the pixels hold, the page records the application writes, and the real
// server's search over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "db/database.h"
#include "linuxcap/page_server.h"
#include "wayland_session.h"

namespace lumaret::testing {

inline constexpr const char* kChromiumTitle = "Chromium Wayland Page";
inline constexpr const char* kFirefoxTitle = "Firefox Wayland Page";
inline constexpr const char* kMinimisedTitle = "Minimised Wayland Page";
inline constexpr const char* kChromiumPixelWord = "tangerine";
inline constexpr const char* kFirefoxPixelWord = "marmalade";

// A page whose canvas shows `pixelWord` in large letters; the word is nowhere in its text.
inline std::string canvasPage(const std::string& title, const std::string& pixelWord) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
         "</title></head><body style='background:#fff;margin:8px;font:18px sans-serif'>"
         "<canvas id='c' width='700' height='90' style='display:block'></canvas>"
         "<script>var x=document.getElementById('c').getContext('2d');x.fillStyle='#000';"
         "x.font='48px DejaVu Sans';x.fillText('Canvas " +
         pixelWord + "',8,64);</script><h1>" + title +
         "</h1><p>Some text of the page that is read aloud.</p>" + "</body></html>";
}

// A page like canvasPage whose title and canvas word follow `statePath` on the same server:
// its text "Title|word" is shown whenever it changes, "tick:Title" shows "Title N" with N
// counting up twice a second. Polled every 300 ms, so a page that is not shown (covered,
// minimised) keeps changing as browsers let hidden pages run their timers.
inline std::string changingCanvasPage(const std::string& title, const std::string& pixelWord,
                                      const std::string& statePath) {
  std::string page = canvasPage(title, pixelWord);
  const std::string script =
      "<script>var seen='',ticks=0,timer=0;"
      "function show(t,w){document.title=t;document.querySelector('h1').textContent=t;"
      "var x=document.getElementById('c').getContext('2d');x.clearRect(0,0,700,90);"
      "x.fillText('Canvas '+w,8,64);}"
      "setInterval(function(){fetch('" +
      statePath +
      "').then(function(r){return r.text();}).then(function(s){if(s===seen)return;seen=s;"
      "clearInterval(timer);if(s.indexOf('tick:')===0){var t=s.slice(5);"
      "timer=setInterval(function(){show(t+' '+(++ticks),'ticking');},500);}"
      "else if(s.indexOf('|')>0){var p=s.split('|');show(p[0],p[1]);}}).catch(function(){});},300);"
      "</script>";
  return page.replace(page.rfind("</body>"), 7, script + "</body>");
}

class DesktopPages : public PageServer {
 public:
  DesktopPages() {
    set("/chromium.html", canvasPage(kChromiumTitle, kChromiumPixelWord));
    set("/firefox.html", canvasPage(kFirefoxTitle, kFirefoxPixelWord));
    set("/minimised.html", canvasPage(kMinimisedTitle, "walnut"));
  }
};

// The page records below the application's AppData folder, by their title (the record's fourth
// line).
inline std::map<std::string, std::filesystem::path> pageRecordsIn(const std::filesystem::path& appData) {
  std::map<std::string, std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(appData, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".txt") continue;
    std::ifstream in(it->path());
    std::string line, title;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) title = line;
    out[title] = it->path();
  }
  return out;
}

// Starts the real server on the AppData folder, waits until it indexed the records there, and
// expects each browser's canvas word found by OCR at that browser's page, and each of
// `moreWords` (word, page path) at its page.
// `Session` is the desktop's test session (WaylandSession, GnomeDesktop).
template <class Session>
void expectPixelWordsFound(Session& session, const std::filesystem::path& appData, const PageServer& pages,
                           const std::map<std::string, std::string>& moreWords = {}) {
  std::size_t records = pageRecordsIn(appData).size();
  ASSERT_GT(records, 0u);
  const pid_t server = session.launch({LUMARET_SERVER_PATH, "--appdata=" + appData.string()}, "server");
  ASSERT_GT(server, 0);
  auto webps = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(appData, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".webp";
    return n;
  };
  ASSERT_TRUE(Session::waitUntil([&] { return pageRecordsIn(appData).empty() && webps() >= records; },
                                 std::chrono::seconds(180)))
      << "the server did not index the page records";
  session.end(server);
  server::DatabaseManager db((appData / "lumaret.sqlite").string());
  auto urlsFound = [&](const std::string& word) {
    std::set<std::string> urls;
    auto rows =
        db.query_snapshots(word, "2000-01-01 00:00:00", "2999-12-31 23:59:59", server::ResultType::OCR);
    for (const server::Row& row : rows.value_or(server::Rows{}))
      if (auto url = row.text("url")) urls.insert(*url);
    return urls;
  };
  EXPECT_EQ(urlsFound(kChromiumPixelWord), std::set<std::string>{pages.url("/chromium.html")});
  EXPECT_EQ(urlsFound(kFirefoxPixelWord), std::set<std::string>{pages.url("/firefox.html")});
  for (const auto& [word, path] : moreWords)
    EXPECT_EQ(urlsFound(word), std::set<std::string>{pages.url(path)}) << word;
}

}  // namespace lumaret::testing
