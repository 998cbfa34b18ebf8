#pragma once
// The archive server's start-up: the command line, the process-wide settings and the HTTP
// application with its routes and hooks.
#include <httplib.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "http/http_server.h"

namespace lumaret::server {

// What the command line asks for: the AppData folder, or the exit status of a program that
// must end at once (0 after the help, 2 after a usage error; the text is already written).
struct CommandLine {
  std::optional<std::string> appdata;
  int exit_status = 0;
};
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The settings for an AppData folder, with its database path and the resource folders of the
// running program.
Settings make_settings(const std::string& appdata);

// After-response hook: no other origin may frame our pages.
void prevent_cross_origins(const httplib::Request& req, httplib::Response& res);

// The HTTP application: "/", "/search", "/api/search", "/screenshots/<path>", "/static/<file>"
// and "/favicon.ico", with the hooks and
// the access and error records in the process log. Keeps its own copy of the settings.
// Callers bind it (settings.host/settings.port, or an ephemeral port in tests) and listen.
std::unique_ptr<ArchiveHttpServer> create_app(const Settings& settings);

// Brings an archive made by an earlier version up to this one (the full-text index of titles
// and addresses) before anything writes to it; a missing file stays missing.
void upgrade_archive(const Settings& settings);

// Starts the indexer on its own detached thread; nothing ever joins or stops it.
void start_indexer(const Settings& settings);

// The program: start-up, then serving until the process is killed. Returns the exit status
// when it ends by itself (a usage error, the log that cannot be opened, the port that cannot
// be bound).
int run_server(int argc, const char* const* argv);

}  // namespace lumaret::server
