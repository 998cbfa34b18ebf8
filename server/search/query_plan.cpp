#include "search/query_plan.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/server_log.h"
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

// The archive's state, read in one go; the error names what could not be read (the search
// pages' one translation of the database's errors).
Expected<ArchiveState> read_archive_state(DatabaseManager& db) {
  auto n_indexed = db.count_snapshots();
  if (!n_indexed) return Unexpected(n_indexed.error().message);
  auto most_recent = db.get_latest_timestamp();
  if (!most_recent) return Unexpected(most_recent.error().message);
  auto recent = db.count_recent_snapshots();
  if (!recent) return Unexpected(recent.error().message);
  auto oldest = db.get_oldest_timestamp();
  if (!oldest) return Unexpected(oldest.error().message);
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
  // Without the larger cache a request is only slower.
  (void)db->keep_in_memory(64 * 1024);
  kept = std::move(db);
  return *kept;
}

SnapshotSearch plan_search(const SearchRequest& request, const ParsedQuery& parsed, bool current_index,
                           QueryForm which) {
  const SearchForm& form = request.form;
  SnapshotSearch search;
  // A word of the title or the address finds the page whichever texts are searched (an
  // archive whose index could not be rebuilt has the texts only, and no word forms).
  const bool titles = !form.browse && parsed.error.empty() && current_index;
  if (!form.browse)
    search.expression = titles                           ? scoped_expression(parsed, request.scope, which)
                        : which == QueryForm::SOME_WORDS ? parsed.partial_expression
                                                         : parsed.expression;
  search.target = titles ? ResultType::BOTH : request.scope;
  search.site = parsed.site;
  search.start_time = request.start_time();
  search.end_time = request.end_time();
  search.clock = request.clock();
  search.sort = form.sort;
  search.limit = ITEMS_PER_PAGE;
  search.offset = (std::max(request.page_number, 1LL) - 1) * ITEMS_PER_PAGE;
  return search;
}

std::vector<std::string> near_words(const std::string& word) {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> out;
  const bool plain = std::all_of(word.begin(), word.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  if (word.size() < 4 || word.size() > 40 || !plain) return out;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size()) out.push_back(word.substr(0, i) + word.substr(i + 1));
    if (i + 1 < word.size() && word[i] != word[i + 1]) {
      std::string swapped = word;
      std::swap(swapped[i], swapped[i + 1]);
      out.push_back(std::move(swapped));
    }
    for (char c : letters) {
      out.push_back(word.substr(0, i) + c + word.substr(i));
      if (i < word.size() && c != word[i]) {
        std::string changed = word;
        changed[i] = c;
        out.push_back(std::move(changed));
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// For each plain word the archive does not hold, its neighbour that the most snapshots hold,
// or else the word as a prefix (an unfinished word): the corrections of parse_query.
std::map<std::string, std::string> corrections(DatabaseManager& db, const ParsedQuery& parsed) {
  std::map<std::string, std::string> fixes;
  auto known = db.word_counts(parsed.plain_words);
  if (!known) return fixes;
  for (const std::string& word : parsed.plain_words) {
    if (known->count(word) || fixes.count(word)) continue;
    auto neighbours = db.word_counts(near_words(word));
    if (!neighbours || neighbours->empty()) {
      fixes.emplace(word, word + "*");
      continue;
    }
    const auto best = std::max_element(neighbours->begin(), neighbours->end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    fixes.emplace(word, best->first);
  }
  return fixes;
}

}  // namespace

SearchResults run_search(DatabaseManager& db, const SearchRequest& request) {
  const SearchForm& form = request.form;
  const bool browse = form.browse;
  SearchResults results;
  results.words = form.parsed.words;
  // A query that cannot be understood asks nothing; its page says why.
  if (browse || form.parsed.error.empty()) {
    const bool titles = db.indexes_word_forms().value_or(false);
    SnapshotSearch search = plan_search(request, form.parsed, titles);
    // The real number of matches, so that every match can be reached by paging.
    results.n_matches = db.count_snapshots(search).value_or(0);
    // Fewer pages than fill one hold the words as typed: the pages that hold other forms of
    // them follow (a page holding the words exactly always comes first). Sorted by time, the
    // two are one list.
    std::optional<SnapshotSearch> forms;
    const std::int64_t exact = results.n_matches;
    if (!browse && !form.exact && titles && results.n_matches < ITEMS_PER_PAGE &&
        !form.parsed.forms_only_expression_with_titles.empty()) {
      forms = plan_search(request, form.parsed, titles, QueryForm::OTHER_FORMS);
      const std::int64_t more = db.count_snapshots(*forms).value_or(0);
      if (more == 0) {
        forms.reset();
      } else {
        results.word_forms = true;
        if (form.sort != SortOption::RELEVANCE) {
          forms->expression = "(" + *search.expression + ") OR (" + *forms->expression + ")";
          search = *forms;
          forms.reset();
        }
        results.n_matches += more;
      }
    }
    // Nothing found: words the archive does not hold are searched as the nearest words it
    // does hold, then pages holding some of the words are shown. Only then, so that a search
    // that finds pages costs what it did.
    if (!browse && results.n_matches == 0) {
      ParsedQuery forgiven = form.parsed;
      if (!form.exact) {
        const auto fixes = corrections(db, form.parsed);
        if (!fixes.empty()) {
          forgiven = parse_query(form.query, fixes);
          search = plan_search(request, forgiven, titles);
          results.n_matches = db.count_snapshots(search).value_or(0);
          if (const std::string shown = corrected_query(form.query, fixes); shown != form.query)
            results.corrected_query = shown;
          results.words = forgiven.words;
        }
      }
      if (results.n_matches == 0 && !forgiven.partial_expression.empty()) {
        search = plan_search(request, forgiven, titles, QueryForm::SOME_WORDS);
        results.n_matches = db.count_snapshots(search).value_or(0);
        results.partial = results.n_matches > 0;
      }
    }
    if (!forms) {
      if (auto rows = db.find_snapshots(search)) results.rows = std::move(*rows);
    } else {
      // The exact matches' part of this page, then the other forms' part.
      if (search.offset < exact)
        if (auto rows = db.find_snapshots(search)) results.rows = std::move(*rows);
      forms->offset = std::max<std::int64_t>(0, search.offset - exact);
      forms->limit = search.limit - static_cast<std::int64_t>(results.rows.size());
      if (forms->limit > 0)
        if (auto rows = db.find_snapshots(*forms))
          for (Row& row : *rows) results.rows.push_back(std::move(row));
    }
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
  if (!browse) SearchLogScope::record("results to render: " + render_for_log(results.records));
  // One card per address: later captures of an address join its first (best) one, wherever
  // they fall on the page.
  if (!browse) {
    std::map<std::string, std::size_t> first_of;
    for (std::size_t i = 0; i < results.records.size(); ++i) first_of.emplace(results.records[i].url, i);
    std::stable_sort(results.records.begin(), results.records.end(),
                     [&](const ResultRecord& a, const ResultRecord& b) {
                       return first_of.at(a.url) < first_of.at(b.url);
                     });
  }
  for (std::size_t i = 1; i < results.records.size(); ++i)
    results.records[i].same_url = results.records[i].url == results.records[i - 1].url;
  return results;
}

void log_search(const SearchRequest& request) {
  SearchLogScope::record(fmt::format(
      "Got query request: \n               query: {}, sort: SortOption.{}, \n               result_type: "
      "ResultType.{}, start_date: {}, end_date: {}\n               ",
      log_excerpt(remove_punctuation_and_lower(request.form.query)), to_name(request.form.sort),
      to_name(request.scope), log_excerpt(request.start_time()), log_excerpt(request.end_time())));
}

}  // namespace lumaret::server
