#include "privacy/privacy.h"

#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/resources.h"
#include "db/database.h"
#include "http/http_server.h"
#include "privacy/privacy_delete.h"
#include "privacy/privacy_storage.h"
#include "privacy_settings.h"
#include "timestamps.h"

namespace lumaret::server {

namespace fs = std::filesystem;
namespace mstch = kainjow::mustache;

namespace {

constexpr auto MAINTENANCE_INTERVAL = std::chrono::minutes(10);

// Load, change and save of the settings file, one at a time.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Wakes the maintenance thread when the retention settings change.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
};
Wakeup& wakeup() {
  static Wakeup w;
  return w;
}
void wake_maintenance() {
  {
    std::lock_guard<std::mutex> lock(wakeup().mutex);
    wakeup().pending = true;
  }
  wakeup().changed.notify_one();
}

using Fields = httplib::Params;

Fields body_fields(const httplib::Request& req) {
  Fields fields;
  httplib::detail::parse_query_text(req.body, fields);
  return fields;
}

std::string field(const Fields& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

std::string query_arg(const httplib::Request& req, const std::string& name) {
  const auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  Fields fields;
  httplib::detail::parse_query_text(req.target.substr(q + 1), fields);
  return field(fields, name);
}

std::string human_bytes(double bytes) {
  static const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) bytes /= 1024, ++unit;
  if (unit == 0) return fmt::format("{:.0f} {}", bytes, units[unit]);
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string plain_number(double value) {
  if (value == std::floor(value)) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return text;
}

// A whole number from 0 to `max` (an empty field is 0), or nullopt.
std::optional<int> whole_number(const std::string& typed, int max) {
  const std::string text = trimmed(typed);
  if (text.empty()) return 0;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// "2024-05-03 14:05:09" as "3 May 2024, 14:05".
std::string time_in_words(const std::string& timestamp) {
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  int y = 0, m = 0, d = 0, hh = 0, mm = 0;
  if (std::sscanf(timestamp.c_str(), "%d-%d-%d %d:%d", &y, &m, &d, &hh, &mm) != 5 || m < 1 || m > 12)
    return timestamp;
  return fmt::format("{} {} {}, {:02}:{:02}", d, months[m - 1], y, hh, mm);
}

// What the user typed into the form that had a mistake, shown again with the message
// beside the field.
struct TypedForm {
  std::string list;  // the exclusion list ("sites", "apps") whose entry was refused
  std::string value, value_error;
  std::optional<std::string> days, budget;
  std::string days_error, budget_error;
};

void refuse(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(fmt::format("{} {}\n", status, message), "text/plain; charset=utf-8");
}

// A request that the archive failed: logged as the server logs any request that fails, and
// answered with the server's own 500 page.
void failed(const httplib::Request& req, httplib::Response& res, const std::string& why) {
  answer_failed_request(req, res, *spdlog::default_logger(), why);
}

void see_other(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Location", location);
}

Expected<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Privacy page with `vars`; false when its template could not be read, the request then
// answered as failed.
bool render(const Settings& settings, mstch::data& vars, const httplib::Request& req,
            httplib::Response& res) {
  const fs::path dir = settings.resource_dir.empty() ? fs::path(get_path("templates"))
                                                     : fs::path(settings.resource_dir) / "templates";
  const auto text = read_text(dir / "privacy.html");
  if (!text) {
    failed(req, res, text.error());
    return false;
  }
  mstch::mustache tmpl(*text);
  if (!tmpl.is_valid()) {
    failed(req, res, "template: " + tmpl.error_message());
    return false;
  }
  vars.set("token", page_token());
  res.status = 200;
  res.set_content(tmpl.render(vars), "text/html; charset=utf-8");
  // The page carries the token: no cache keeps it, no other origin frames it.
  res.set_header("Cache-Control", "no-store");
  return true;
}

std::string range_label(const std::string& range) {
  if (range == "15min") return "the last 15 minutes";
  if (range == "hour") return "the last hour";
  if (range == "today") return "today";
  return "everything";
}

// The deletion a form or a link names: one of capture, site or range.
std::optional<DeletionRequest> requested_deletion(const std::string& capture, const std::string& site,
                                                  const std::string& range) {
  if (!capture.empty()) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(capture.data(), capture.data() + capture.size(), id);
    if (ec != std::errc() || end != capture.data() + capture.size() || id <= 0) return std::nullopt;
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::capture;
    r.capture_id = id;
    return r;
  }
  if (!site.empty()) {
    auto entry = normalize_site_entry(site);
    if (!entry) return std::nullopt;
    DeletionRequest r;
    r.kind = DeletionRequest::Kind::site;
    r.site = *entry;
    r.before = deletion_asked_until(std::chrono::system_clock::now());
    return r;
  }
  if (!range.empty()) return range_deletion(range, std::chrono::system_clock::now());
  return std::nullopt;
}

mstch::list text_list(const std::vector<std::string>& values) {
  mstch::list list;
  for (const std::string& v : values) list.emplace_back(mstch::object{{"value", v}});
  return list;
}

void add_meter(const Settings& settings, const PrivacySettings& privacy, mstch::data& vars) {
  const ArchiveSize size = measure_archive(settings);
  vars.set("size_database", human_bytes(static_cast<double>(size.database_bytes)));
  vars.set("size_wal", human_bytes(static_cast<double>(size.wal_bytes)));
  vars.set("size_screenshots", human_bytes(static_cast<double>(size.screenshot_bytes)));
  vars.set("size_total", human_bytes(static_cast<double>(size.total())));
  vars.set("size_total_bytes", std::to_string(size.total()));
  const auto disk = disk_space(settings.appdata);
  if (disk) {
    vars.set("disk_free", human_bytes(static_cast<double>(disk->free_bytes)));
    vars.set("disk_floor", human_bytes(static_cast<double>(disk_floor_bytes(privacy, *disk))));
    if (disk_below_floor(privacy, *disk)) vars.set("disk_low", true);
  }
  // The rate: the last week's share of the captures, at the archive's average size.
  std::int64_t total = 0, week = 0;
  {
    DatabaseManager db(settings.database_path);
    total = db.count_snapshots().value_or(0);
    week = db.count_recent_snapshots(24 * 7).value_or(0);
  }
  if (total == 0 || week == 0) {
    vars.set("rate", std::string("no captures in the last week"));
    return;
  }
  const double per_day =
      static_cast<double>(size.used()) / static_cast<double>(total) * static_cast<double>(week) / 7.0;
  vars.set("rate", human_bytes(per_day) + " a day");
  auto lasts = [&](double room) -> std::string {
    if (room <= 0) return "reached";
    const double days = room / per_day;
    if (days > 3650) return "more than ten years";
    if (days >= 2) return fmt::format("about {:.0f} days", days);
    return fmt::format("about {:.0f} hours", days * 24);
  };
  if (privacy.storage_budget_gb > 0)
    vars.set("budget_lasts",
             lasts(privacy.storage_budget_gb * 1024 * 1024 * 1024 - static_cast<double>(size.used())));
  if (disk) vars.set("disk_lasts", lasts(static_cast<double>(disk->free_bytes)));
}

void add_settings(const Settings& settings, mstch::data& vars, const TypedForm* typed = nullptr) {
  const fs::path appdata(settings.appdata);
  const LoadedSettings loaded = load_privacy_settings(appdata);
  if (loaded.state == SettingsState::broken) {
    vars.set("settings_broken", true);
    vars.set("settings_problem", loaded.problem);
  }
  std::error_code ec;
  if (fs::exists(appdata / "privacy.json.bad", ec)) vars.set("settings_bad_kept", true);
  const PrivacySettings& s = loaded.settings;
  // Both lists share one block of the page; these are all that differs between them.
  mstch::object sites{{"list", std::string("sites")},
                      {"kind", std::string("site")},
                      {"sites_list", true},
                      {"heading", std::string("Sites never captured")},
                      {"none", std::string("No site is excluded.")},
                      {"placeholder", std::string("example.org")},
                      {"label", std::string("Site to exclude")},
                      {"button", std::string("Exclude site")},
                      {"entries", text_list(s.excluded_sites)}};
  mstch::object apps{{"list", std::string("apps")},
                     {"kind", std::string("app")},
                     {"heading", std::string("Applications never captured")},
                     {"none", std::string("No application is excluded.")},
                     {"placeholder", std::string("Firefox")},
                     {"label", std::string("Application to exclude")},
                     {"button", std::string("Exclude application")},
                     {"entries", text_list(s.excluded_apps)}};
  for (mstch::object* list : {&sites, &apps}) {
    if (!typed || typed->list != list->at("list").string_value()) continue;
    list->emplace("typed", typed->value);
    list->emplace("error", typed->value_error);
  }
  vars.set("exclusion_lists", mstch::list{sites, apps});
  vars.set("retention_days", typed && typed->days ? *typed->days : plain_number(s.retention_days));
  vars.set("storage_budget_gb", typed && typed->budget ? *typed->budget : plain_number(s.storage_budget_gb));
  if (typed && !typed->days_error.empty()) vars.set("retention_days_error", typed->days_error);
  if (typed && !typed->budget_error.empty()) vars.set("storage_budget_error", typed->budget_error);
  if (s.retention_days > 0) vars.set("retention_on", true);
  if (s.storage_budget_gb > 0) vars.set("budget_on", true);
  add_meter(settings, s, vars);
}

// Loads, changes and saves the settings. A broken file is set aside first, never
// overwritten: the user may want what it held. Returns why the change could not be saved.
Expected<void> change_settings(const Settings& settings,
                               const std::function<void(PrivacySettings&)>& change) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  const fs::path appdata(settings.appdata);
  LoadedSettings loaded = load_privacy_settings(appdata);
  if (loaded.state == SettingsState::broken) {
    if (!set_aside_broken_settings(appdata))
      return Unexpected(std::string("the broken settings file cannot be set aside"));
    spdlog::error("[PRIVACY] the settings file could not be read ({}); it was kept as privacy.json.bad",
                  loaded.problem);
  }
  change(loaded.settings);
  return save_privacy_settings(appdata, loaded.settings);
}

// Where a deletion stands: while one runs, on every visit (the page's script then follows it
// in place, see progress()); its outcome, on the page a deletion request leads to.
void add_deletion_progress(mstch::data& vars, bool after_request) {
  const DeletionProgress p = deletion_progress();
  if (p.phase != DeletionProgress::Phase::idle) {
    vars.set("deletion_running", true);
    if (p.resumed) vars.set("deletion_resumed", true);
    vars.set("deletion_done", std::to_string(p.deleted));
    vars.set("deletion_expected", std::to_string(std::max(p.expected, p.deleted)));
    if (p.phase == DeletionProgress::Phase::wiping) vars.set("deletion_wiping", true);
    return;
  }
  if (!after_request) return;
  if (p.failed) {
    vars.set("deletion_failed", true);
  } else if (p.finished) {
    vars.set("deleted", std::to_string(p.finished->captures));
  }
}

void view(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  mstch::data vars;
  add_settings(settings, vars);
  if (auto offer = normalize_site_entry(query_arg(req, "excluded")); offer) vars.set("offer_site", *offer);
  add_deletion_progress(vars, query_arg(req, "deletion") == "1");
  if (query_arg(req, "saved") == "1") vars.set("saved", true);
  render(settings, vars, req, res);
}

void exclusions(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  const Fields fields = body_fields(req);
  const std::string list = field(fields, "list"), action = field(fields, "action");
  std::string value = field(fields, "value");
  const bool sites = list == "sites";
  if (!sites && list != "apps") return refuse(res, 400, "Bad Request");
  if (action != "add" && action != "remove") return refuse(res, 400, "Bad Request");
  // A mistake in the field: the page again, with what was typed and why it was refused.
  auto mistake = [&](std::string message) {
    TypedForm typed;
    typed.list = list;
    typed.value = value;
    typed.value_error = std::move(message);
    mstch::data vars;
    add_settings(settings, vars, &typed);
    if (render(settings, vars, req, res)) res.status = 400;
  };
  if (trimmed(value).empty())
    return mistake(sites ? "Enter a site, such as example.org." : "Enter an application's name.");
  if (sites && action == "add") {
    auto entry = normalize_site_entry(value);
    if (!entry)
      return mistake(
          "This is not a site. Enter a domain such as example.org, optionally with a path "
          "(news.example.com/private); "
          "a domain covers its subdomains, so no \"*.\" is needed.");
    value = *entry;
  }
  value = trimmed(value);
  const auto changed = change_settings(settings, [&](PrivacySettings& s) {
    auto& names = sites ? s.excluded_sites : s.excluded_apps;
    auto same = [&](const std::string& v) {
      if (sites) return v == value;
      return std::equal(v.begin(), v.end(), value.begin(), value.end(),
                        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    };
    const bool present = std::any_of(names.begin(), names.end(), same);
    if (action == "add" && !present) names.push_back(value);
    if (action == "remove") std::erase_if(names, same);
  });
  if (!changed) return failed(req, res, changed.error());
  spdlog::info("[PRIVACY] the exclusion list changed");
  // Right after excluding a site, the view offers to delete what was already captured of it.
  see_other(res, sites && action == "add" ? "/privacy?excluded=" + httplib::detail::encode_query_param(value)
                                          : "/privacy");
}

void retention(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  const Fields fields = body_fields(req);
  TypedForm typed;
  typed.days = field(fields, "retention_days");
  typed.budget = field(fields, "storage_budget_gb");
  const auto days = whole_number(*typed.days, MAX_RETENTION_DAYS);
  const auto budget = whole_number(*typed.budget, MAX_STORAGE_BUDGET_GB);
  if (!days)
    typed.days_error =
        fmt::format("Enter a whole number of days from 0 to {} (0 keeps every capture).", MAX_RETENTION_DAYS);
  if (!budget)
    typed.budget_error = fmt::format("Enter a whole number of gigabytes from 0 to {} (0 sets no limit).",
                                     MAX_STORAGE_BUDGET_GB);
  if (!days || !budget) {
    mstch::data vars;
    add_settings(settings, vars, &typed);
    if (render(settings, vars, req, res)) res.status = 400;
    return;
  }
  // A change that would delete captures says how many and which first, and is saved only
  // once the user confirms it; one that deletes nothing is saved at once.
  if (field(fields, "confirm") != "1") {
    PrivacySettings proposed = load_privacy_settings(fs::path(settings.appdata)).settings;
    proposed.retention_days = *days;
    proposed.storage_budget_gb = *budget;
    const auto preview = preview_retention(settings, proposed);
    if (!preview) return failed(req, res, preview.error());
    if (preview->deletes()) {
      mstch::data vars;
      add_settings(settings, vars, &typed);
      vars.set("retention_confirm", true);
      vars.set("retention_confirm_captures", std::to_string(preview->captures));
      if (preview->pending > 0) vars.set("retention_confirm_pending", std::to_string(preview->pending));
      if (preview->estimate) vars.set("retention_confirm_estimate", true);
      if (preview->first) vars.set("retention_confirm_first", time_in_words(*preview->first));
      if (preview->last) vars.set("retention_confirm_last", time_in_words(*preview->last));
      vars.set("retention_confirm_days", std::to_string(*days));
      vars.set("retention_confirm_budget", std::to_string(*budget));
      render(settings, vars, req, res);
      return;
    }
  }
  const auto changed = change_settings(settings, [&](PrivacySettings& s) {
    s.retention_days = *days;
    s.storage_budget_gb = *budget;
  });
  if (!changed) return failed(req, res, changed.error());
  spdlog::info("[PRIVACY] the retention settings changed");
  wake_maintenance();
  see_other(res, field(fields, "confirm") == "1" ? "/privacy?saved=1&deletion=1" : "/privacy?saved=1");
}

void confirm_deletion(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  const std::string capture = query_arg(req, "capture"), site = query_arg(req, "site"),
                    range = query_arg(req, "range");
  const auto request = requested_deletion(capture, site, range);
  if (!request) return refuse(res, 400, "Bad Request");
  const auto counted = count_deletion(settings, *request);
  if (!counted) return failed(req, res, counted.error());
  const DeletionCounts& counts = *counted;
  mstch::data vars;
  add_settings(settings, vars);
  vars.set("confirm", true);
  switch (request->kind) {
    case DeletionRequest::Kind::capture:
      vars.set("confirm_what", std::string("this capture"));
      vars.set("confirm_capture", std::to_string(request->capture_id));
      break;
    case DeletionRequest::Kind::site:
      vars.set("confirm_what", "every capture of " + request->site);
      vars.set("confirm_site", request->site);
      break;
    default:
      vars.set("confirm_what", "the captures of " + range_label(range));
      vars.set("confirm_range", range);
  }
  vars.set("confirm_captures", std::to_string(counts.captures));
  vars.set("confirm_pending", std::to_string(counts.records + counts.screenshots));
  if (counts.captures + counts.records + counts.screenshots == 0) vars.set("confirm_nothing", true);
  render(settings, vars, req, res);
}

void delete_route(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  const Fields fields = body_fields(req);
  const auto request =
      requested_deletion(field(fields, "capture"), field(fields, "site"), field(fields, "range"));
  if (!request) return refuse(res, 400, "Bad Request");
  const auto started = start_deletion(settings, *request);
  if (!started) return failed(req, res, started.error());
  if (!*started) {
    mstch::data vars;
    add_settings(settings, vars);
    vars.set("deletion_refused", true);
    add_deletion_progress(vars, false);
    if (render(settings, vars, req, res)) res.status = 409;
    return;
  }
  // A small deletion is over in a moment: its counts show at once, without a reload.
  wait_for_deletion(std::chrono::milliseconds(1500));
  see_other(res, "/privacy?deletion=1");
}

// Where the deletion under way stands, for the view's script to show in place.
void progress(const Settings&, const httplib::Request&, httplib::Response& res) {
  const DeletionProgress p = deletion_progress();
  nlohmann::json doc = {{"running", p.phase != DeletionProgress::Phase::idle},  {"resumed", p.resumed},
                        {"wiping", p.phase == DeletionProgress::Phase::wiping}, {"done", p.deleted},
                        {"expected", std::max(p.expected, p.deleted)},          {"failed", p.failed}};
  if (p.finished) doc["deleted"] = p.finished->captures;
  res.set_content(doc.dump(), "application/json");
  res.set_header("Cache-Control", "no-store");
}

using Handler = void (*)(const Settings&, const httplib::Request&, httplib::Response&);

// Guards a changing route: refused unless it comes from this server's own page.
httplib::Server::Handler changing(std::shared_ptr<const Settings> settings, Handler handler) {
  return [settings, handler](const httplib::Request& req, httplib::Response& res) {
    if (!from_own_page(req, field(body_fields(req), "token"))) {
      spdlog::info("[PRIVACY] refused a change that did not come from the Privacy page");
      return refuse(res, 403, "Forbidden: this request did not come from Lumaret's own page");
    }
    handler(*settings, req, res);
  };
}

httplib::Server::Handler reading(std::shared_ptr<const Settings> settings, Handler handler) {
  return [settings, handler](const httplib::Request& req, httplib::Response& res) {
    handler(*settings, req, res);
  };
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void maintenance(Settings settings) {
  auto log = spdlog::default_logger();
  if (auto resumed = resume_deletions(settings, log); !resumed)
    log->error("[PRIVACY] an interrupted deletion could not be finished: {}", resumed.error());
  // Day folders written before the folder was private may still be readable by others.
  tighten_file_modes(settings.appdata, true);
  for (;;) {
    const LoadedSettings loaded = load_privacy_settings(settings.appdata);
    // A broken file never leads to pruning: nothing is deleted on a guess.
    if (loaded.state != SettingsState::broken) {
      if (auto applied = apply_retention(settings, loaded.settings, log); !applied)
        log->error("[PRIVACY] retention could not be applied: {}", applied.error());
    }
    std::unique_lock<std::mutex> lock(wakeup().mutex);
    wakeup().changed.wait_for(lock, MAINTENANCE_INTERVAL, [] { return wakeup().pending; });
    wakeup().pending = false;
  }
}

}  // namespace

const std::string& page_token() {
  static const std::string token = [] {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return token;
}

bool from_own_page(const httplib::Request& req, std::string_view token_field) {
  if (req.method != "POST") return false;
  const std::string host = lower(req.get_header_value("Host"));
  const std::string origin = lower(req.get_header_value("Origin"));
  const std::string fetch_site = lower(req.get_header_value("Sec-Fetch-Site"));
  if (req.get_header_value_count("Origin") > 1 || req.get_header_value_count("Sec-Fetch-Site") > 1)
    return false;
  // A page that sends no referrer posts with the origin "null"; its fetch metadata still
  // tells whether it was this server's own page.
  if (!origin.empty() && origin != "null") {
    if (origin != "http://" + host) return false;
    if (!fetch_site.empty() && fetch_site != "same-origin") return false;
  } else if (fetch_site != "same-origin") {
    return false;
  }
  return same_text(token_field, page_token());
}

std::string_view privacy_allowed_methods(const std::string& path) {
  if (path == "/privacy" || path == "/privacy/progress") return "GET, HEAD, OPTIONS";
  if (path == "/privacy/delete") return "GET, HEAD, OPTIONS, POST";
  if (path == "/privacy/exclusions" || path == "/privacy/retention") return "OPTIONS, POST";
  return {};
}

void register_privacy_routes(httplib::Server& app, std::shared_ptr<const Settings> settings) {
  app.Get("/privacy", reading(settings, view));
  app.Get("/privacy/delete", reading(settings, confirm_deletion));
  app.Get("/privacy/progress", reading(settings, progress));
  app.Post("/privacy/delete", changing(settings, delete_route));
  app.Post("/privacy/exclusions", changing(settings, exclusions));
  app.Post("/privacy/retention", changing(settings, retention));
}

void add_privacy_notices(const Settings& settings, mstch::data& vars) {
  const auto disk = disk_space(settings.appdata);
  if (!disk) return;
  const LoadedSettings loaded = load_privacy_settings(settings.appdata);
  if (disk_below_floor(loaded.settings, *disk)) {
    vars.set("disk_low", true);
    vars.set("disk_free", human_bytes(static_cast<double>(disk->free_bytes)));
  }
}

void start_privacy(const Settings& settings) {
  tighten_file_modes(settings.appdata, false);
  prepare_database_file(settings.database_path);
  std::thread([settings] {
    try {
      maintenance(settings);
    } catch (const std::exception& e) {
      spdlog::error("[PRIVACY] the retention thread stopped: {}", e.what());
    }
  }).detach();
}

}  // namespace lumaret::server
