#include "database_search.h"

#include <string>

std::optional<std::map<std::int64_t, std::string>> fetch_snippets(DatabaseManager& db, std::string_view phrase,
                                                                  ResultType scope,
                                                                  const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> snippets;
  if (ids.empty()) return snippets;

  // The same match target as the search itself, so the marked words are the ones that matched.
  std::string_view target = "snapshots_fts";
  std::string_view column = "-1";
  if (scope == ResultType::OCR) {
    target = "snapshots_fts.ocr_text";
    column = "1";
  } else if (scope == ResultType::AX) {
    target = "snapshots_fts.ax_text";
    column = "2";
  }
  std::string sql = "SELECT rowid, snippet(snapshots_fts, ";
  sql += column;
  sql += ", char(2), char(3), '…', 24) FROM snapshots_fts WHERE ";
  sql += target;
  sql += " MATCH ? AND rowid IN (";
  std::vector<DbValue> params;
  params.reserve(ids.size() + 1);
  params.emplace_back(std::string(phrase));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(ids[i]);
  }
  sql += ")";

  auto outcome = db.execute_query(sql, params);
  if (!outcome) return std::nullopt;
  auto* rows = std::get_if<Rows>(&*outcome);
  if (!rows) return std::nullopt;
  for (const Row& row : *rows) {
    const auto* id = std::get_if<std::int64_t>(&row[0]);
    const auto* text = std::get_if<std::string>(&row[1]);
    if (id && text) snippets.emplace(*id, *text);
  }
  return snippets;
}
