#include "search/query_plan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "base/settings.h"
#include "base/text.h"
#include "db/enums.h"

namespace lumaret::server {

namespace {

// Python-like rendering of a text for the log ('...' with escapes).
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

std::string render_for_log(const std::vector<ResultRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i) out += ", ";
    out += "{'url': " + quoted(log_excerpt(r.url)) + ", 'timestamp': " + quoted(r.timestamp) +
           ", 'title': " + (r.title ? quoted(log_excerpt(*r.title)) : std::string("None")) +
           ", 'screenshot': " + quoted(log_excerpt(r.screenshot)) +
           ", 'result_type': " + quoted(r.result_type) + ", 'domain': " + quoted(log_excerpt(r.domain));
    out += "}";
  }
  return out + "]";
}

}  // namespace

// The archive's state, read in one go; the error names what could not be read.
Expected<ArchiveState> read_archive_state(DatabaseManager& db) {
  auto n_indexed = db.count_snapshots();
  if (!n_indexed) return Unexpected(n_indexed.error());
  auto most_recent = db.get_latest_timestamp();
  if (!most_recent) return Unexpected(most_recent.error());
  auto recent = db.count_recent_snapshots();
  if (!recent) return Unexpected(recent.error());
  auto oldest = db.get_oldest_timestamp();
  if (!oldest) return Unexpected(oldest.error());
  return ArchiveState{*n_indexed, std::move(*most_recent), std::move(*oldest), *recent};
}

// The request's database connection. Each server thread keeps its last connection open for
// the next request instead of opening the file and checking the schema every time, with a
// page cache large enough to hold the timestamp index of a big archive: counting a million
// snapshots then costs well under a millisecond. Each statement still reads the database as
// it is when it runs (WAL, autocommit). A manager without a connection is never kept, so a
// database that could not be opened is tried again by the next request.
DatabaseManager& request_database(const std::string& path) {
  thread_local std::unique_ptr<DatabaseManager> kept;
  thread_local std::unique_ptr<DatabaseManager> unconnected;
  // A file replaced or deleted since the last request is let go and the one there now opened.
  if (kept && kept->database_path() == path && kept->connected()) kept->reopen_if_changed();
  if (kept && kept->database_path() == path && kept->connected()) return *kept;
  kept.reset();
  auto db = std::make_unique<DatabaseManager>(path);
  if (!db->connected()) {
    unconnected = std::move(db);
    return *unconnected;
  }
  db->keep_in_memory(64 * 1024);
  kept = std::move(db);
  return *kept;
}

SnapshotSearch plan_search(const SearchRequest& request, bool titles_indexed) {
  const SearchForm& form = request.form;
  const ParsedQuery& parsed = form.parsed;
  SnapshotSearch search;
  // A word of the title or the address finds the page whichever texts are searched (an
  // archive whose index could not be upgraded has the texts only).
  const bool titles = !form.browse && parsed.error.empty() && titles_indexed;
  if (!form.browse) search.expression = titles ? scoped_expression(parsed, request.scope) : parsed.expression;
  search.target = titles ? ResultType::BOTH : request.scope;
  search.site = parsed.site;
  search.start_time = request.start_time();
  search.end_time = request.end_time();
  search.sort = form.sort;
  search.limit = ITEMS_PER_PAGE;
  search.offset = (std::max(request.page_number, 1LL) - 1) * ITEMS_PER_PAGE;
  return search;
}

SearchResults run_search(DatabaseManager& db, const SearchRequest& request) {
  const bool browse = request.form.browse;
  SearchResults results;
  // A query that cannot be understood asks nothing; its page says why.
  if (browse || request.form.parsed.error.empty()) {
    const SnapshotSearch search = plan_search(request, db.indexes_titles());
    // The real number of matches, so that every match can be reached by paging.
    results.n_matches = db.count_snapshots(search).value_or(0);
    if (auto rows = db.find_snapshots(search)) results.rows = std::move(*rows);
  }

  const auto text_of = [](const Row& row, std::string_view column) -> std::string_view {
    const auto* text = std::get_if<std::string>(&row[column]);
    return text ? std::string_view(*text) : std::string_view();
  };
  for (const Row& row : results.rows) {
    ResultRecord r;
    if (auto* id = std::get_if<std::int64_t>(&row["id"])) r.id = *id;
    r.url = row.text("url").value_or("");
    r.timestamp = row.text("timestamp").value_or("");
    r.title = row.text("title");
    r.filename = row.text("filename").value_or("");
    r.screenshot = "screenshots/" + r.filename + ".webp";
    r.result_type = std::string(to_value(request.scope));
    r.domain = row.text("domain").value_or("");
    if (!browse && request.scope != ResultType::AX) r.ocr_text = text_of(row, "ocr_text");
    if (!browse && request.scope != ResultType::OCR) r.ax_text = text_of(row, "ax_text");
    results.records.push_back(std::move(r));
  }
  if (!browse) spdlog::default_logger()->info("results to render: {}", render_for_log(results.records));
  for (std::size_t i = 1; i < results.records.size(); ++i)
    results.records[i].same_url = results.records[i].url == results.records[i - 1].url;
  return results;
}

void log_search(const SearchRequest& request) {
  spdlog::default_logger()->info(
      "Got query request: \n               query: {}, sort: SortOption.{}, \n               result_type: "
      "ResultType.{}, start_date: {}, end_date: {}\n               ",
      log_excerpt(remove_punctuation_and_lower(request.form.query)), to_name(request.form.sort),
      to_name(request.scope), log_excerpt(request.start_time()), log_excerpt(request.end_time()));
}

}  // namespace lumaret::server
