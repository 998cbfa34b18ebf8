// Any text typed into the search box: the parser either refuses it with a reason or turns it
// into FTS5 expressions that SQLite's full-text engine accepts, over each text the search can
// target, as the search runs them. The typed text can change what is matched, never the
// statement: an expression SQLite refuses would be a search that fails with an error.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/search_tokenizer.h"
#include "search/query_plan.h"
#include "search/query_syntax.h"

using namespace lumaret::server;

namespace {

sqlite3* db = nullptr;

void check(bool holds) {
  if (!holds) std::abort();
}

// Runs `expression` against `target` (the table or one of its columns) to its last row.
void runs(std::string_view target, const std::string& expression) {
  const std::string sql = "SELECT rowid FROM snapshots_fts WHERE " + std::string(target) + " MATCH ?1";
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK);
  sqlite3_bind_text(statement, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "SQLite refused the expression %s on %.*s: %s\n", expression.c_str(),
                 static_cast<int>(target.size()), target.data(), sqlite3_errmsg(db));
    std::abort();
  }
  sqlite3_finalize(statement);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(sqlite3_open(":memory:", &db) == SQLITE_OK);
  check(add_search_tokenizer(db) == SQLITE_OK);
  // The archive's full-text table, as the database makes it, with a few rows to match.
  check(sqlite3_exec(
            db,
            "CREATE VIRTUAL TABLE snapshots_fts USING fts5(id, ocr_text, ax_text, title, url, "
            "word_parts, tokenize='lumaret');"
            "INSERT INTO snapshots_fts VALUES (1, 'coffee beans roasted', 'coffee shop hours', "
            "'Coffee', 'https://coffee.example/beans', 'forms urlfield');"
            "INSERT INTO snapshots_fts VALUES (2, 'mountain trail map', 'tee und kaffee 川沿いの露天風呂', "
            "'Trails', 'https://maps.example.org/trail', '');",
            nullptr, nullptr, nullptr) == SQLITE_OK);
  return 0;
}

namespace {

// Every expression of a parsed query, the partial ones (some of the terms) included.
void all_run(const ParsedQuery& parsed) {
  for (ResultType scope : {ResultType::OCR, ResultType::AX, ResultType::BOTH}) {
    runs(match_target(scope), parsed.expression);
    runs("snapshots_fts", scoped_expression(parsed, scope));
    if (!parsed.forms_only_expression_with_titles.empty())
      runs("snapshots_fts", scoped_expression(parsed, scope, QueryForm::OTHER_FORMS));
    if (parsed.partial_expression.empty()) continue;
    runs(match_target(scope), parsed.partial_expression);
    runs("snapshots_fts", scoped_expression(parsed, scope, QueryForm::SOME_WORDS));
  }
  runs("snapshots_fts", parsed.expression_with_titles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const ParsedQuery parsed = parse_query(typed);
  if (!parsed.error.empty() || parsed.expression.empty()) return 0;
  all_run(parsed);
  // The same query with its plain words corrected as a search that found nothing corrects
  // them: to a word one edit away, or to the word as a prefix.
  std::map<std::string, std::string> neighbours, prefixes;
  for (const std::string& word : parsed.plain_words) {
    const auto near = near_words(word);
    if (!near.empty()) neighbours.emplace(word, near.front());
    prefixes.emplace(word, word + "*");
  }
  for (const auto* fixes : {&neighbours, &prefixes}) {
    const ParsedQuery corrected = parse_query(typed, *fixes);
    check(corrected.error.empty() && !corrected.expression.empty());
    all_run(corrected);
    (void)corrected_query(typed, *fixes);
  }
  return 0;
}
