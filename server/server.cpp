#include "server.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/resources.h"
#include "base/server_log.h"
#include "base/text.h"
#include "db/database.h"
#include "http/static_files.h"
#include "index/indexer.h"
#include "lumaret_version.h"
#include "privacy/privacy.h"
#include "search/search.h"

namespace lumaret::server {

namespace {

constexpr std::string_view USAGE = "usage: server [-h] --appdata APPDATA";

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

// The methods each route answers; empty for paths that no route serves (they get 404).
std::string_view allowed_methods(const std::string& path) {
  if (path == "/") return "GET, HEAD, OPTIONS, POST";
  if (auto privacy = privacy_allowed_methods(path); !privacy.empty()) return privacy;
  if ((path.starts_with("/screenshots/") && path.size() > 13) || path.starts_with("/static/") ||
      path == "/search" || path == "/api/search" || path == "/favicon.ico")
    return "GET, HEAD, OPTIONS";
  return {};
}

httplib::Server::HandlerResponse check_method(const httplib::Request& req, httplib::Response& res) {
  const std::string_view allowed = allowed_methods(req.path);
  if (allowed.empty()) return httplib::Server::HandlerResponse::Unhandled;
  if (req.method == "OPTIONS") {
    res.status = 200;
    res.set_header("Allow", std::string(allowed));
    return httplib::Server::HandlerResponse::Handled;
  }
  // Match whole method names in the list.
  const std::string needle = req.method;
  for (std::size_t start = 0; start < allowed.size();) {
    std::size_t end = allowed.find(", ", start);
    if (allowed.substr(start, end - start) == needle) return httplib::Server::HandlerResponse::Unhandled;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  res.status = 405;
  res.set_header("Allow", std::string(allowed));
  return httplib::Server::HandlerResponse::Handled;
}

// Fetch Metadata: what another origin's page makes the browser ask for is refused before any
// work, so that neither a loaded picture nor a search's timing tells it what the archive
// holds. Only a top-level navigation to the search page (a link, a bookmark) may come from
// elsewhere; requests without the header (older browsers, scripts) are judged by the Host
// check and the changing routes' own checks.
bool fetch_allowed(const httplib::Request& req) {
  if (req.get_header_value_count("Sec-Fetch-Site") > 1) return false;
  std::string site = req.get_header_value("Sec-Fetch-Site");
  std::transform(site.begin(), site.end(), site.begin(), [](unsigned char c) { return std::tolower(c); });
  if (site.empty() || site == "same-origin" || site == "none") return true;
  return (req.method == "GET" || req.method == "HEAD") &&
         req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
         req.get_header_value("Sec-Fetch-Dest") == "document" && (req.path == "/" || req.path == "/search");
}

// A search's statements stop after the settings' limit, or as soon as its client has gone: one
// search cannot keep a core busy for minutes, nor one that nobody waits for any longer.
template <typename Route>
httplib::Server::Handler bounded(std::shared_ptr<const Settings> settings, Route route) {
  return [settings, route](const httplib::Request& req, httplib::Response& res) {
    const std::chrono::milliseconds limit = settings->search_statement_limit;
    StatementBudget budget(limit, &ArchiveHttpServer::client_gone);
    route(req, res);
    if (budget.timed_out()) {
      res.status = 503;
      res.set_header("Retry-After", "10");
      res.set_content(
          fmt::format("503 This search took longer than {} and was stopped: narrow it with more words, fewer "
                      "alternatives or a shorter time range.\n",
                      limit >= std::chrono::seconds(1)
                          ? fmt::format("{} seconds", std::chrono::duration<double>(limit).count())
                          : fmt::format("{} ms", limit.count())),
          "text/plain; charset=utf-8");
    }
  };
}

// Should a handler ever set a cookie, it may only travel over HTTPS.
void secure_cookies(httplib::Response& res) {
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.find("Secure") == std::string::npos) it->second += "; Secure";
  }
}

// The server answers on loopback only, where sending a page takes far less time than
// compressing it: the library would pick Brotli at its slowest quality for every page and
// style sheet. Dropping the request's Accept-Encoding before routing keeps every answer plain.
void serve_uncompressed(const httplib::Request& req) {
  // The request object is the library's own mutable one, handed to the hook as const.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// The static folder with caching (see static_files.h), and the icon that browsers ask for at
// "/favicon.ico" on every site.
void add_static_routes(httplib::Server& app, const Settings& settings) {
  const std::string static_dir = static_folder(settings).string();
  if (!app.set_mount_point("/static/", static_dir)) spdlog::error("Static folder not found: {}", static_dir);
  app.set_file_extension_and_mimetype_mapping("map", "application/json");
  app.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
  app.set_file_request_handler(cache_static_file);
  app.Get("/favicon.ico", [static_dir](const httplib::Request& req, httplib::Response& res) {
    std::ifstream in(std::filesystem::path(static_dir) / "favicon.svg", std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "image/svg+xml");
    cache_static_file(req, res);
    if (res.status == 200) res.set_header("Cache-Control", "public, max-age=86400");
  });
}

std::string describe(std::exception_ptr ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App cli{"Pass APPDATA path to the server.", "server"};
  std::string appdata;
  cli.add_option("--appdata", appdata, "Path to the APPDATA directory.")
      ->required()
      ->type_name("APPDATA")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.set_version_flag("--version", "server (Lumaret) " LUMARET_VERSION, "Print the version and exit.");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    cli.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForHelp& e) {
    cli.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << USAGE << "\n"
        << "server: error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }
  return {appdata, 0};
}

Settings make_settings(const std::string& appdata) {
  Settings settings;
  settings.appdata = appdata;
  settings.database_path = (std::filesystem::path(appdata) / "lumaret.sqlite").string();
  settings.resource_dir = resource_folder();
  settings.tessdata_prefix = get_path("tessdata");
  return settings;
}

void prevent_cross_origins(const httplib::Request&, httplib::Response& res) {
  res.headers.erase("X-Frame-Options");
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  // No other origin may embed an answer (a picture, a script), whatever the browser sends.
  res.headers.erase("Cross-Origin-Resource-Policy");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
}

std::unique_ptr<ArchiveHttpServer> create_app(const Settings& settings_in) {
  auto settings = std::make_shared<const Settings>(settings_in);
  auto log = spdlog::default_logger();
  // Its own connection loop: idle and slow clients cannot hold the workers (http_server.h).
  auto app = std::make_unique<ArchiveHttpServer>();

  // Only the user's own browser, naming this server, may read the archive: a page that
  // reaches the loopback port through DNS rebinding sends a foreign Host and gets 403.
  app->set_pre_routing_handler([settings](const httplib::Request& req, httplib::Response& res) {
    serve_uncompressed(req);
    if (!host_allowed(*settings, req)) {
      res.status = 403;
      res.set_content("403 Forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!fetch_allowed(req)) {
      res.status = 403;
      res.set_content("403 Forbidden: this archive answers its own pages only\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return check_method(req, res);
  });
  app->Get("/", bounded(settings, [settings](const httplib::Request& req, httplib::Response& res) {
             index_route(*settings, req, res);
           }));
  app->Post("/", bounded(settings, [settings](const httplib::Request& req, httplib::Response& res) {
              index_route(*settings, req, res);
            }));
  app->Get("/search", bounded(settings, [settings](const httplib::Request& req, httplib::Response& res) {
             search_route(*settings, req, res);
           }));
  app->Get("/api/search", bounded(settings, [settings](const httplib::Request& req, httplib::Response& res) {
             api_search(*settings, req, res);
           }));
  app->Get(R"(/screenshots/(.+))", [settings](const httplib::Request& req, httplib::Response& res) {
    download_file(*settings, req, res);
  });
  register_privacy_routes(*app, settings);
  add_static_routes(*app, *settings);

  app->set_exception_handler(
      [log](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        answer_failed_request(req, res, *log, describe(ep));
      });
  app->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(fmt::format("{} {}\n", res.status, reason_phrase(res.status)), "text/plain");
  });
  app->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    prevent_cross_origins(req, res);
    secure_cookies(res);
  });
  app->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
    const auto level = res.status >= 500 ? spdlog::level::err : spdlog::level::info;
    log->log(level, "{} \"{} {} {}\" {}", req.remote_addr, log_excerpt(req.method), log_excerpt(req.path),
             log_excerpt(req.version), res.status);
  });
  return app;
}

void start_indexer(const Settings& settings) {
  // indexer() lets nothing escape: it logs what stopped it.
  std::thread([settings] { indexer(settings); }).detach();
}

void upgrade_archive(const Settings& settings) {
  std::error_code ec;
  if (!std::filesystem::exists(settings.database_path, ec)) return;
  DatabaseManager db(settings.database_path, nullptr, DatabaseManager::Open::EXISTING);
  // A failed upgrade is logged; searches use the page texts only, and the next start tries again.
  (void)db.upgrade_full_text_index();
}

namespace {

// SIGTERM, SIGINT and SIGHUP end the server as they would by default, after one step: a
// database file that was replaced (a backup restored) or deleted since the server last looked
// still has the old file's write-ahead log beside it under its name, which the next start
// would lay over the new file. Called before any other thread starts, so that all of them
// leave these signals to the one thread that waits for them.
void stop_on_signals(std::string database_path, std::shared_ptr<spdlog::logger> log) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  std::thread([stops, path = std::move(database_path), log] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) sig = SIGTERM;
    DatabaseManager::forget_replaced_side_files(path, *log);
    log->flush();
    // Unblocked here alone, with its default action: the process ends by the signal.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
  }).detach();
}

}  // namespace

int run_server(int argc, const char* const* argv) {
  CommandLine command_line = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!command_line.appdata) return command_line.exit_status;

  // Everything the server creates in the AppData folder is its owner's alone.
  ::umask(077);
  std::shared_ptr<spdlog::logger> log;
  try {
    log = open_server_log(*command_line.appdata);
  } catch (const std::exception& e) {
    std::cerr << "server: cannot open the log file: " << e.what() << "\n";
    return 1;
  }

  Settings settings = make_settings(*command_line.appdata);
  log->info("database_path: {}", settings.database_path);
  stop_on_signals(settings.database_path, log);

  // Bound first, so that the application finds (and can stop) a server that is still
  // upgrading its archive.
  auto app = create_app(settings);
  if (!app->bind_to_port(settings.host, settings.port)) {
    log->error("Could not serve on {}:{}: {}", settings.host, settings.port, std::strerror(errno));
    return 1;
  }
  upgrade_archive(settings);
  start_privacy(settings);
  start_indexer(settings);
  std::cout << "Serving the archive on http://" << settings.host << ":" << settings.port << "/" << std::endl;
  if (!app->listen_after_bind()) {
    log->error("Serving on {}:{} stopped", settings.host, settings.port);
    return 1;
  }
  return 0;
}

}  // namespace lumaret::server
