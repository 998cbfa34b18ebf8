#pragma once
// A real archive in a temporary AppData folder, and requests to the search handlers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "db/database.h"
#include "search/search.h"
#include "support/temp_folder.h"

namespace lumaret::server {

namespace search_test {

namespace fs = std::filesystem;
using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string form_encode(const Form& form) {
  auto encode = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  return body;
}

// The form of the page with both boxes ticked, over every date the tests use.
inline Form search_form(const std::string& query, const std::string& sort = "relevance") {
  return {{"query", query},           {"sort", sort},        {"start-date", "2000-01-01"},
          {"end-date", "2099-12-31"}, {"page-source", "on"}, {"screenshot-ocr", "on"}};
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.appdata = appdata_.string();
    settings_.database_path = (appdata_ / "lumaret.sqlite").string();
    settings_.resource_dir = LUMARET_SERVER_SOURCE_DIR;
    previous_log_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%v");
    auto log = std::make_shared<spdlog::logger>("search-test", sink);
    log->set_level(spdlog::level::info);
    spdlog::set_default_logger(log);
    db_ = std::make_unique<DatabaseManager>(settings_.database_path);
  }
  void TearDown() override {
    db_.reset();
    spdlog::set_default_logger(previous_log_);
  }

  void insert(const std::string& timestamp, const std::string& url, std::optional<std::string> title,
              const std::string& ocr_text, const std::string& ax_text = "",
              const std::string& word_parts = "") {
    Snapshot s;
    s.timestamp = timestamp;
    s.url = url;
    auto slash = url.find("//");
    s.domain = slash == std::string::npos ? "" : url.substr(slash + 2, url.find('/', slash + 2) - slash - 2);
    s.filename =
        timestamp.substr(0, 10) + "/" + (s.domain.empty() ? "not-specified" : s.domain) + "." + timestamp;
    s.title = std::move(title);
    s.ocr_text = ocr_text;
    s.ax_text = ax_text;
    ASSERT_TRUE(db_->insert_snapshot(s, word_parts));
  }

  httplib::Request request(const std::string& method, const std::string& target, const Form& form = {}) {
    httplib::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.set_header("Host", "127.0.0.1:" + std::to_string(settings_.port));
    if (method == "POST") {
      req.set_header("Content-Type", "application/x-www-form-urlencoded");
      req.body = form_encode(form);
    }
    return req;
  }

  IndexPage post(const Form& form, const std::string& target = "/") {
    return index_page(settings_, request("POST", target, form));
  }

  httplib::Response serve(const httplib::Request& req) {
    httplib::Response res;
    index_route(settings_, req, res);
    return res;
  }

  std::string log_text() const { return log_.str(); }

  lumaret::testing::TempFolder scratch_{"lumaret-search"};
  fs::path appdata_ = scratch_.path();
  Settings settings_;
  std::unique_ptr<DatabaseManager> db_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_log_;
};

// Template variable helpers.
inline const kainjow::mustache::data* var(const kainjow::mustache::data& vars, const std::string& name) {
  return vars.get(name);
}
inline std::string text(const kainjow::mustache::data& vars, const std::string& name) {
  const auto* v = vars.get(name);
  return v && v->is_string() ? v->string_value() : "<absent>";
}
inline bool flag(const kainjow::mustache::data& vars, const std::string& name) {
  const auto* v = vars.get(name);
  return v && v->is_true();
}
inline std::vector<kainjow::mustache::data> results(const kainjow::mustache::data& vars) {
  const auto* v = vars.get("results");
  return v && v->is_list() ? v->list_value() : std::vector<kainjow::mustache::data>{};
}
inline std::vector<std::string> column(const kainjow::mustache::data& vars, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& r : results(vars)) out.push_back(text(r, key));
  return out;
}

}  // namespace search_test

}  // namespace lumaret::server
