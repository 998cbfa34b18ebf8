#include <httplib.h>

#include <iostream>
#include <string>

#include "search.h"
#include "settings.h"

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--appdata=", 0) == 0) settings.appdata = arg.substr(10);
  }
  if (settings.appdata.empty()) {
    std::cerr << "usage: server --appdata APPDATA\n";
    return 2;
  }
  httplib::Server app;
  app.Get("/", [&](const httplib::Request& req, httplib::Response& res) { index(settings, req, res); });
  return app.listen(settings.host, settings.port) ? 0 : 1;
}
