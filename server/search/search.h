#pragma once
// The search web interface: "/" (GET, POST) and "/screenshots/<path>".
#include <httplib.h>

#include <filesystem>
#include <mustache.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace lumaret::server {

void index_route(const Settings& settings, const httplib::Request& req, httplib::Response& res);
// "/search?query=…&range=…&start-date=…&end-date=…&sort=…&screenshot-ocr=on&page-source=on&page=N":
// the page that posting the same form to "/" renders, at an address that can be bookmarked.
// Answers JSON instead with "format=json" or "Accept: application/json".
void search_route(const Settings& settings, const httplib::Request& req, httplib::Response& res);
// "/api/search" with the same parameters: the results as JSON.
void api_search(const Settings& settings, const httplib::Request& req, httplib::Response& res);
void download_file(const Settings& settings, const httplib::Request& req, httplib::Response& res);

// What `index_route` renders: the template variables and the status. A form with a mistake keeps
// its failure status (400, 500) and still has the page's variables, with "error_<field>"
// messages; a failure with nothing to show has no variables.
struct IndexPage {
  int status = 200;
  kainjow::mustache::data vars;
};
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

// Only these addresses may become links on the page: anything else (javascript:, data:...)
// stays inert text.
bool is_web_address(std::string_view url);

}  // namespace lumaret::server
