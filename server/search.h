#pragma once
// The search web interface: "/" (GET, POST) and "/screenshots/<path>".
#include <httplib.h>

#include "settings.h"

void index(const Settings& settings, const httplib::Request& req, httplib::Response& res);
void download_file(const Settings& settings, const httplib::Request& req, httplib::Response& res);
