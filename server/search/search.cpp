#include "search/search.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/resources.h"
#include "base/server_log.h"
#include "db/database.h"
#include "expected.h"
#include "http/static_files.h"
#include "lumaret_version.h"
#include "privacy/privacy.h"
#include "search/query_plan.h"
#include "search/search_form.h"

namespace lumaret::server {

namespace fs = std::filesystem;
namespace mstch = kainjow::mustache;

namespace {

// Where a search's fields come from: the posted form of "/" (its page number from the
// address), or the address of "/search", which renders exactly what the same form renders.
enum class Entry { Form, Address };

// One request to "/" or "/search" from its fields to its page: the fields read and checked,
// the search run, the page's variables filled. Every mistake in the form keeps its status and
// is shown beside the field at fault, with the form as it was submitted. The error is an
// archive that cannot be read.
Expected<IndexPage> search_page(const Settings& settings, const httplib::Request& req, Entry entry) {
  auto log = spdlog::default_logger();
  log->debug("received request");
  DatabaseManager& db = request_database(settings.database_path);
  IndexPage page;

  Fields fields;
  std::optional<std::string> query;
  if (entry == Entry::Address) {
    fields = url_arguments(req);
    query = field(fields, "query").value_or("");
  } else if (req.method == "POST") {
    fields = form_fields(req);
    query = field(fields, "query");
    log->debug("received POST with query: {}", query.value_or(""));
    if (!query) {
      spdlog::info("refused {} {}: the form has no query field", req.method, req.path);
      auto archive = read_archive_state(db);
      if (!archive) return Unexpected(archive.error());
      show_archive_state(*archive, page.vars, true);
      page.vars.set("form_message", "The search form arrived incomplete. Please search again.");
      page.status = 400;
      return page;
    }
  }

  auto archive = read_archive_state(db);
  if (!archive) return Unexpected(archive.error());
  const bool from_address = entry == Entry::Address;
  if (!from_address && (!query || query->empty())) {
    show_archive_state(*archive, page.vars, true);
    return page;
  }
  show_archive_state(*archive, page.vars, false);
  SearchForm form = read_form(fields, *query, from_address, *archive,
                              browser_date_format(req.get_header_value("Accept-Language")));
  show_form(form, page.vars);
  auto refuse_form = [&](const Problems& problems) {
    show_problems(problems, page);
    spdlog::info("refused {} {}: {}", req.method, req.path, problems.front().message);
    return std::move(page);
  };
  auto request = check_form(std::move(form));
  if (!request) return refuse_form(request.error());
  // From the query's record until the results' one, a deletion holds what the search logs.
  SearchLogScope search_log;
  if (!request->form.browse) log_search(*request);
  auto page_number = result_page(req);
  if (!page_number) return refuse_form({page_number.error()});
  request->page_number = *page_number;
  show_results(*request, run_search(db, *request), page.vars);
  return page;
}

fs::path template_path(const Settings& settings) {
  fs::path dir = settings.resource_dir.empty() ? fs::path(get_path("templates"))
                                               : fs::path(settings.resource_dir) / "templates";
  return dir / "index.html";
}

Expected<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page template as parsed, kept by each server thread (rendering is not const) and
// parsed again when the file changes. The error says why there is none.
Expected<mstch::mustache*> page_template(const fs::path& path) {
  struct Parsed {
    fs::path path;
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    std::unique_ptr<mstch::mustache> tmpl;
  };
  thread_local Parsed parsed;
  std::error_code time_error, size_error;
  const auto modified = fs::last_write_time(path, time_error);
  const auto size = fs::file_size(path, size_error);
  if (!parsed.tmpl || time_error || size_error || path != parsed.path || modified != parsed.modified ||
      size != parsed.size) {
    parsed.tmpl.reset();
    auto text = read_file(path);
    if (!text) return Unexpected(text.error());
    parsed.tmpl = std::make_unique<mstch::mustache>(*text);
    parsed.path = path;
    parsed.modified = modified;
    parsed.size = size;
  }
  if (!parsed.tmpl->is_valid()) return Unexpected("template: " + parsed.tmpl->error_message());
  return parsed.tmpl.get();
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message), "text/plain; charset=utf-8");
}

}  // namespace

bool host_allowed(const Settings& settings, const httplib::Request& req) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = req.get_header_value("Host");
  // The port the connection came in on is the configured one; a server bound elsewhere
  // (a test on an ephemeral port) answers for its own.
  const int port_number = req.local_port > 0 ? req.local_port : settings.port;
  const std::string port = ":" + std::to_string(port_number);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

std::optional<fs::path> resolve_below(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical() follows every symbolic link, so a link inside the folder that points
  // elsewhere is judged by where it really leads.
  fs::path target = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (base_end != base.end() || target_it == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::optional<fs::path> screenshot_archive(const fs::path& appdata, std::string_view relative) {
  // "<day>/<name>.webp", the day eight digits: nothing else the folder holds (the database,
  // the log, the settings, pending screenshots, archives still being written) is served.
  auto is_day = [](std::string_view day) {
    return day.size() == 8 &&
           std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto slash = relative.find('/');
  if (slash == std::string_view::npos || !is_day(relative.substr(0, slash))) return std::nullopt;
  const std::string_view name = relative.substr(slash + 1);
  if (name.size() <= 5 || name.front() == '.' || name.find('/') != std::string_view::npos ||
      !name.ends_with(".webp"))
    return std::nullopt;
  auto file = resolve_below(appdata, relative);
  if (!file) return std::nullopt;
  // A link in a day folder is followed only to an archive of a day folder.
  std::error_code ec;
  const fs::path base = fs::canonical(appdata, ec);
  if (ec || file->parent_path().parent_path() != base || file->extension() != ".webp" ||
      !is_day(file->parent_path().filename().string()))
    return std::nullopt;
  return file;
}

namespace {

IndexPage guarded_page(const Settings& settings, const httplib::Request& req, Entry entry) {
  auto page = search_page(settings, req, entry);
  if (page) return std::move(*page);
  spdlog::error("request to {} failed: {}", req.path, page.error());
  return {500, {}};
}

void render_page(const Settings& settings, IndexPage page, httplib::Response& res) {
  // Pages without the archive's state are failures that have nothing to show.
  if (page.status != 200 && !page.vars.get("n_indexed")) {
    return refuse(res, page.status, page.status == 400 ? "Bad Request" : "Internal Server Error");
  }
  add_privacy_notices(settings, page.vars);
  auto tmpl = page_template(template_path(settings));
  if (!tmpl) {
    spdlog::error("rendering the page failed: {}", tmpl.error());
    return refuse(res, 500, "Internal Server Error");
  }
  page.vars.set("version", std::string(LUMARET_VERSION));
  page.vars.set("static_version", static_version(static_folder(settings)));
  // Straight into one string: a page of results is a few hundred kilobytes.
  std::string html;
  html.reserve(256 * 1024);
  (*tmpl)->render(page.vars, [&html](const std::string& part) { html += part; });
  res.status = page.status;
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

const std::string* var_text(const mstch::data& vars, const std::string& name) {
  const mstch::data* v = vars.get(name);
  return v && v->is_string() ? &v->string_value() : nullptr;
}

// The JSON form of a rendered search: what the page shows, as data.
nlohmann::json page_json(const IndexPage& page) {
  const mstch::data& vars = page.vars;
  auto text = [&](const mstch::data& d, const std::string& name) -> nlohmann::json {
    const std::string* t = var_text(d, name);
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  auto number = [&](const std::string& name) -> nlohmann::json {
    const std::string* t = var_text(vars, name);
    return t ? nlohmann::json(std::stoll(*t)) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["query"] = text(vars, "query");
  out["start_date"] = text(vars, "start_date");
  out["end_date"] = text(vars, "end_date");
  out["time_of_day"] = text(vars, "time_of_day");
  out["total_matches"] = number("n_matches");
  out["total_pages"] = number("total_pages");
  out["page"] = number("page");
  out["n_indexed"] = number("n_indexed");
  if (const std::string* corrected = var_text(vars, "corrected_query")) out["corrected_query"] = *corrected;
  out["partial_matches"] = vars.get("partial_matches") != nullptr;
  out["word_forms"] = vars.get("word_forms") != nullptr;
  nlohmann::json errors = nlohmann::json::object();
  for (const char* field : {"query", "start_date", "end_date", "scope", "page"})
    if (const std::string* message = var_text(vars, std::string("error_") + field)) errors[field] = *message;
  if (const std::string* message = var_text(vars, "form_message")) errors["form"] = *message;
  if (!errors.empty()) out["errors"] = errors;
  nlohmann::json results = nlohmann::json::array();
  if (const mstch::data* list = vars.get("results"); list && list->is_list()) {
    for (const mstch::data& r : list->list_value()) {
      std::string snippet;
      if (const mstch::data* parts = r.get("snippet"); parts && parts->is_list())
        for (const mstch::data& part : parts->list_value())
          if (const std::string* t = var_text(part, "text")) snippet += *t;
      const std::string* id = var_text(r, "id");
      results.push_back({{"id", id ? std::stoll(*id) : 0},
                         {"url", text(r, "url")},
                         {"title", text(r, "title")},
                         {"timestamp", text(r, "timestamp")},
                         {"domain", text(r, "domain")},
                         {"snippet", snippet},
                         {"screenshot_url", "/" + *var_text(r, "screenshot_src")}});
    }
  }
  out["results"] = std::move(results);
  return out;
}

bool wants_json(const httplib::Request& req) {
  if (field(url_arguments(req), "format") == "json") return true;
  const std::string accept = req.get_header_value("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/html") == std::string::npos;
}

}  // namespace

IndexPage index_page(const Settings& settings, const httplib::Request& req) {
  return guarded_page(settings, req, Entry::Form);
}

IndexPage address_page(const Settings& settings, const httplib::Request& req) {
  return guarded_page(settings, req, Entry::Address);
}

void index_route(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  render_page(settings, index_page(settings, req), res);
}

void search_route(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  if (wants_json(req)) return api_search(settings, req, res);
  render_page(settings, address_page(settings, req), res);
}

void api_search(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  IndexPage page = address_page(settings, req);
  if (page.status != 200 && !page.vars.get("n_indexed")) {
    res.status = page.status;
    res.set_content(nlohmann::json{{"errors", {{"server", "The archive cannot be read."}}}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    return;
  }
  res.status = page.status;
  res.set_content(page_json(page).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void download_file(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  static constexpr std::string_view prefix = "/screenshots/";
  std::string relative;
  if (req.matches.size() > 1) {
    relative = req.matches[1].str();
  } else if (std::string_view(req.path).starts_with(prefix)) {
    relative = req.path.substr(prefix.size());
  }
  auto file = screenshot_archive(settings.appdata, relative);
  if (!file) return refuse(res, 404, "Not Found");
  auto content = read_file(*file);
  if (!content) return refuse(res, 404, "Not Found");
  // The library cuts out the part a Range asks for (416 past the end).
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_content(std::move(*content), "image/webp");
}

}  // namespace lumaret::server
