#pragma once
// The search web interface: "/" (GET, POST) and "/screenshots/<path>".
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "search/results_page.h"

namespace lumaret::server {

void index_route(const Settings& settings, const httplib::Request& req, httplib::Response& res);
// "/search?query=…&range=…&start-date=…&end-date=…&sort=…&screenshot-ocr=on&page-source=on&page=N":
// the page that posting the same form to "/" renders, at an address that can be bookmarked.
// Answers JSON instead with "format=json" or "Accept: application/json".
void search_route(const Settings& settings, const httplib::Request& req, httplib::Response& res);
// "/api/search" with the same parameters: the results as JSON.
void api_search(const Settings& settings, const httplib::Request& req, httplib::Response& res);
void download_file(const Settings& settings, const httplib::Request& req, httplib::Response& res);

// The page for one request to "/", without rendering it. Never throws.
IndexPage index_page(const Settings& settings, const httplib::Request& req);
// The same for "/search", whose fields come from the address.
IndexPage address_page(const Settings& settings, const httplib::Request& req);

// True when the Host header names this server as the user's browser does:
// "127.0.0.1:<port>" or "localhost:<port>" with the port the server answers on. Anything
// else may be a foreign page reaching the loopback server through DNS rebinding.
bool host_allowed(const Settings& settings, const httplib::Request& req);

// The file that `relative` names below `root`, with every symbolic link resolved, or
// nullopt when it does not exist, is no regular file, or lies outside `root`.
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& root,
                                                   std::string_view relative);
// The WebP archive that "/screenshots/<relative>" names: "<day>/<name>.webp" inside a day
// folder of `appdata`, nullopt for anything else.
std::optional<std::filesystem::path> screenshot_archive(const std::filesystem::path& appdata,
                                                        std::string_view relative);

}  // namespace lumaret::server
