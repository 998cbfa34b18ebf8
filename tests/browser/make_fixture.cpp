// Fills an AppData folder with a small archive for the browser test: snapshots written
// through DatabaseManager, each naming one of the WebP screenshots that the test made in
// the day folder ("<day>/<site>.webp" for the sites below).
//
//   browser_fixture APPDATA DAY_FOLDER
// Prints, as JSON, the number of snapshots that match "coffee" and the screenshots that the
// snapshots name (relative to APPDATA, without ".webp"), for the test to create.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "db/database.h"

using namespace lumaret::server;

namespace {

struct Site {
  const char* domain;
  const char* title;
  const char* text;
};

const Site SITES[] = {
    {"recipes.example", "Cold brew coffee at home, step by step",
     "cold brew coffee needs coarse grounds cold water and twelve hours of patience"},
    {"news.example", "Coffee prices climb as harvests shrink",
     "growers report smaller harvests and coffee futures rose again this week"},
    {"docs.example", "Brewing guide: espresso, filter and coffee ratios",
     "a balanced coffee ratio is about one gram of coffee to sixteen grams of water"},
    {"shop.example", "Ceramic pour-over dripper <limited edition>",
     "our pour over dripper makes a clean bright cup of coffee in three minutes"},
    {"blog.example", "Why I switched to tea (and back to coffee)",
     "after a month of green tea the morning coffee ritual won me back"},
    {"maps.example", "Cafés near the harbour",
     "five coffee shops within walking distance of the harbour with opening hours"},
    {"forum.example", "Grinder burrs: flat or conical?",
     "flat burrs give a more even grind for filter coffee conical burrs suit espresso"},
    {"wiki.example", "Coffee - history and cultivation",
     "coffee was first cultivated in yemen and spread across the world in the fifteenth century"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: browser_fixture APPDATA DAY_FOLDER\n");
    return 2;
  }
  const std::string appdata = argv[1], day = argv[2];
  spdlog::set_level(spdlog::level::off);  // standard output carries the JSON only
  DatabaseManager db(appdata + "/lumaret.sqlite");
  if (!db.connected()) return 1;
  int matches = 0;
  // 160 matching captures over five days, so that the search has two pages, then a few
  // pages that do not match. A page often appears twice in a row, as when it stays open.
  for (int i = 0; i < 170; ++i) {
    const Site& site = SITES[(i / 2) % std::size(SITES)];
    char timestamp[32];
    std::snprintf(timestamp, sizeof timestamp, "2024-05-%02d %02d:%02d:%02d", 1 + i / 40, 8 + (i % 40) / 4,
                  (i * 7) % 60, i % 60);
    Snapshot s;
    s.timestamp = timestamp;
    s.url = std::string("https://") + site.domain + "/articles/" + std::to_string(i / 2);
    s.domain = site.domain;
    s.filename = day + "/" + site.domain;
    s.title = site.title;
    s.ocr_text = site.text;
    s.ax_text = std::string(site.text) + " more text from the page number " + std::to_string(i / 2);
    if (i >= 160) {
      s.title = "Weekend weather";
      s.ocr_text = "weather forecast for the weekend sunny with light wind";
      s.ax_text = "";
    } else {
      ++matches;
    }
    if (!db.insert_snapshot(s)) return 1;
  }
  // A hostile page: its title and address must stay inert text.
  Snapshot hostile;
  hostile.timestamp = "2024-05-05 20:00:00";
  hostile.url = "javascript:alert(document.domain)";
  hostile.domain = "";
  hostile.filename = day + "/not-specified.hostile";
  hostile.title = "<img src=x onerror=alert(1)> coffee trap";
  hostile.ocr_text = "coffee trap";
  if (!db.insert_snapshot(hostile)) return 1;
  ++matches;
  // Captures of today, three days ago and twenty days ago, for the quick date ranges.
  for (int days : {0, 3, 20}) {
    const std::time_t when = std::time(nullptr) - days * 24 * 3600;
    std::tm tm{};
    localtime_r(&when, &tm);
    char timestamp[32];
    std::strftime(timestamp, sizeof timestamp, "%Y-%m-%d %H:%M:%S", &tm);
    Snapshot s;
    s.timestamp = timestamp;
    s.url = "https://recent.example/" + std::to_string(days);
    s.domain = "recent.example";
    s.filename = day + "/" + SITES[0].domain;
    s.title = "Recent page " + std::to_string(days);
    s.ocr_text = "lately seen";
    if (!db.insert_snapshot(s)) return 1;
  }
  // Captures of yesterday at several times of day, for a time of day within a quick range.
  {
    const std::time_t now = std::time(nullptr);
    std::tm noon{};
    localtime_r(&now, &noon);
    noon.tm_mday -= 1;
    noon.tm_hour = 12;
    noon.tm_min = noon.tm_sec = 0;
    noon.tm_isdst = -1;
    const std::time_t yesterday = std::mktime(&noon);
    std::tm day_tm{};
    localtime_r(&yesterday, &day_tm);
    char yesterday_day[16];
    std::strftime(yesterday_day, sizeof yesterday_day, "%Y-%m-%d", &day_tm);
    for (const char* clock : {"09:15:00", "14:30:00", "15:45:00", "20:10:00", "23:30:00"}) {
      Snapshot s;
      s.timestamp = std::string(yesterday_day) + " " + clock;
      s.url = std::string("https://daily.example/") + clock;
      s.domain = "daily.example";
      s.filename = day + "/" + SITES[1].domain;
      s.title = std::string("Daily note of ") + clock;
      s.ocr_text = "daypart notes";
      if (!db.insert_snapshot(s)) return 1;
    }
  }
  // An address of 2,000 characters whose authority holds '%', and a stored file name with
  // characters that are special in a URL.
  Snapshot odd;
  odd.timestamp = "2024-05-04 09:00:00";
  odd.url = "https://user%40mail:pw@odd.example/" + std::string(2000, 'x');
  odd.domain = "user%40mail:pw@odd.example";
  odd.filename = day + "/user%40mail:pw@odd.example #1?";
  odd.title = "Oddity";
  odd.ocr_text = "oddity";
  if (!db.insert_snapshot(odd)) return 1;
  std::printf("{\"matches\": %d, \"screenshots\": [", matches);
  for (const Site& site : SITES) std::printf("\"%s/%s\", ", day.c_str(), site.domain);
  std::printf("\"%s\", \"%s\"]}\n", hostile.filename.c_str(), odd.filename.c_str());
  return 0;
}
