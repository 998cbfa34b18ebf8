// Any bytes as a search: the first byte picks the form posted to "/" or the address
// "/search?..."; the rest is the body or the query string. The handler answers every request
// with the page, mistakes and all, and never throws, over a small real archive.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/settings.h"
#include "db/database.h"
#include "search/search.h"
#include "support/temp_folder.h"

using namespace lumaret::server;

namespace {

Settings settings;
// The archive searched, removed when the run ends.
std::unique_ptr<lumaret::testing::TempFolder> folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  folder = std::make_unique<lumaret::testing::TempFolder>("lumaret-fuzz-search");
  settings.appdata = folder->path().string();
  settings.database_path = (folder->path() / "lumaret.sqlite").string();
  DatabaseManager db(settings.database_path);
  const char* words[] = {"coffee beans roasted", "coffee shop hours", "mountain trail map", "Tee und Kaffee"};
  int n = 0;
  for (const char* text : words) {
    const std::string stem = "page" + std::to_string(n);
    Snapshot s{"2024-05-0" + std::to_string(1 + n) + " 10:00:00",
               "https://site" + std::to_string(n) + ".example/" + stem,
               "site" + std::to_string(n) + ".example",
               "2024050" + std::to_string(1 + n) + "/" + stem,
               std::string("Title ") + text,
               text,
               text};
    if (!db.insert_snapshot(s)) std::abort();
    ++n;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  httplib::Request req;
  req.set_header("Host", "127.0.0.1:" + std::to_string(settings.port));
  IndexPage page;
  if (data[0] & 1) {
    req.method = "GET";
    req.target = "/search?" + rest;
    req.path = "/search";
    page = address_page(settings, req);
  } else {
    req.method = "POST";
    req.target = "/";
    req.path = "/";
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    req.body = rest;
    page = index_page(settings, req);
  }
  // A mistake in the form keeps its status (400, or 500 as the form's statuses go) beside the
  // page; only an archive that cannot be read has no page, and this one can be read.
  if (!(page.status == 200 || page.status == 400 || page.status == 500) || !page.vars.get("n_indexed")) {
    std::fprintf(stderr, "status %d, %s page variables\n", page.status,
                 page.vars.get("n_indexed") ? "with" : "without");
    std::abort();
  }
  return 0;
}
