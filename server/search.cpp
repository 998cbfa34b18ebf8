#include "search.h"

void index(const Settings&, const httplib::Request&, httplib::Response& res) {
  res.set_content("<!doctype html><title>lumaret - Your Personal Web Archive</title>", "text/html");
}

void download_file(const Settings&, const httplib::Request&, httplib::Response& res) { res.status = 404; }
