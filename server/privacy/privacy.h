#pragma once
// The Privacy view and the routes that change the archive: exclusions, retention, storage
// budget and deletions. Every route that changes anything takes POST only, from this
// server's own page: the Host check of every route, an Origin (or Sec-Fetch-Site) naming
// this server, and the page's token.
#include <httplib.h>

#include <memory>
#include <mustache.hpp>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace lumaret::server {

// Adds "/privacy" and "/privacy/..." to the application.
void register_privacy_routes(httplib::Server& app, std::shared_ptr<const Settings> settings);

// The methods a privacy path answers ("" for paths that are not privacy routes).
std::string_view privacy_allowed_methods(const std::string& path);

// The search page's share: the disk-floor banner.
void add_privacy_notices(const Settings& settings, kainjow::mustache::data& vars);

// Start-up: tightens the AppData folder's modes, prepares a new database file, finishes an
// interrupted deletion and starts the thread that applies retention and the storage budget.
// The thread is detached, like the indexer's.
void start_privacy(const Settings& settings);

// This process's page token: a random secret drawn once per server start.
const std::string& page_token();

// True when a changing request comes from this server's own page (see above).
bool from_own_page(const httplib::Request& req, std::string_view token_field);

}  // namespace lumaret::server
