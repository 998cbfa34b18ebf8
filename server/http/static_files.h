#pragma once
// The page's static files (Bootstrap, the icon): cached by the browser, revalidated cheaply.
#include <httplib.h>

#include <filesystem>
#include <string>

#include "base/settings.h"

namespace lumaret::server {

std::filesystem::path static_folder(const Settings& settings);

// A short token that changes whenever a file of `folder` changes. The page links its static
// files with "?v=<token>", so an address of a static file never names two contents and the
// browser may keep it for good.
std::string static_version(const std::filesystem::path& folder);

// After a static file was read into `res`: an ETag from its content, a year's caching for a
// versioned address ("?v=") and revalidation for a plain one, and 304 when the browser's copy
// is current.
void cache_static_file(const httplib::Request& req, httplib::Response& res);

}  // namespace lumaret::server
