#pragma once
// The query plan: what a checked search asks of the archive, asked through DatabaseManager,
// and the rows it answers as the records the page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "expected.h"
#include "search/search_form.h"

namespace lumaret::server {

// The request's database connection, kept by each server thread for its next request.
DatabaseManager& request_database(const std::string& path);

// The archive's state, read in one go; the error names what could not be read.
Expected<ArchiveState> read_archive_state(DatabaseManager& db);

// What the search asks of the archive: the expression of `parsed` (over the titles, addresses
// and parts of joined words too when the archive has the current index; `which` of its
// expressions), the site, the days and the page of results.
SnapshotSearch plan_search(const SearchRequest& request, const ParsedQuery& parsed, bool current_index,
                           QueryForm which = QueryForm::ALL_WORDS);

// The words one edit away from `word` (a letter left out, added, changed, or two swapped),
// for a word of plain letters and digits long enough to be told from its neighbours; none for
// shorter words or others.
std::vector<std::string> near_words(const std::string& word);

struct ResultRecord {
  std::int64_t id = 0;
  std::string url;
  std::string timestamp;
  std::optional<std::string> title;
  std::string filename;
  std::string screenshot;
  std::string result_type;
  std::string domain;
  bool same_url = false;
  // Views into the fetched rows, which outlive the records: page texts are large.
  std::string_view ocr_text, ax_text;
};

// One page of a search's results, with the number of all its matches.
struct SearchResults {
  std::int64_t n_matches = 0;
  // How the search forgave: the query as it was searched after correcting words the archive
  // does not hold, and whether the pages hold only some of the words.
  std::optional<std::string> corrected_query;
  bool partial = false;
  // Whether pages holding the words only in other forms (rollback for rollbacks) follow.
  bool word_forms = false;
  // The words to mark in snippets.
  std::vector<std::string> words;
  // The records' page texts are views into these rows.
  Rows rows;
  std::vector<ResultRecord> records;
};

// Runs the search against the archive. A search the database fails to answer finds nothing.
SearchResults run_search(DatabaseManager& db, const SearchRequest& request);

// The search as the log has it.
void log_search(const SearchRequest& request);

}  // namespace lumaret::server
