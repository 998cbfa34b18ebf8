#pragma once
// The archive's layout and how an older file is brought up to it. A file carries the number
// of the last upgrade step that ran on it in PRAGMA user_version (0: a file from before the
// steps were numbered, or a new one). Opening a file runs the steps it has not had yet, in
// order, each in one transaction of its own: an interruption (a crash, a full disk, a kill)
// leaves the file at the last whole step, and the next opening goes on from there. A file
// whose number is beyond the last step was written by a later version of the program; it is
// refused, unchanged, rather than read or written with a layout this one does not know.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

struct sqlite3;
namespace spdlog {
class logger;
}

namespace lumaret::server {

struct SchemaStep {
  int version;            // the file's number once the step ran
  std::string_view what;  // for the log: what the step adds
  // Runs inside the step's transaction; an error rolls the whole step back. The log is for
  // the progress of a long step.
  std::function<Expected<void>(sqlite3*, spdlog::logger&)> run;
};

// Every step, in order; the last one's version is the layout this program reads and writes.
const std::vector<SchemaStep>& schema_steps();
int schema_version();

// The number the file carries.
Expected<int> read_schema_version(sqlite3* db);

// Runs the steps the file lacks, each in its own transaction (BEGIN IMMEDIATE, so that two
// connections opening an old file at once never run a step twice: the second one finds the
// number moved on). Returns the file's version afterwards, or why it could not get there:
// the file is from a later version of the program (nothing is changed), or a step failed (the
// file stays at the last step that completed). The steps' progress goes to `log`, except for
// a file that had no archive in it yet (a new one).
Expected<int> upgrade_schema(sqlite3* db, spdlog::logger& log);

// The full-text index's columns: the two texts, the page's title and address so that a page
// is found by a word of either, and the parts of words that punctuation joined; with its own
// tokenizer (db/search_tokenizer.h). Layouts 1 and 2 have the first five with SQLite's
// default tokenizer, and files made before titles were indexed the first three, until step 3
// rebuilds the index.
inline constexpr std::string_view FTS_COLUMNS = "id, ocr_text, ax_text, title, url, word_parts";
inline constexpr std::string_view FTS_COLUMNS_WITH_TITLES = "id, ocr_text, ax_text, title, url";
inline constexpr std::string_view FTS_COLUMNS_TEXTS_ONLY = "id, ocr_text, ax_text";
inline constexpr std::string_view FTS_OPTIONS = "content='snapshots', content_rowid='id', tokenize='lumaret'";

// Whether a step of this process rebuilt the full-text index of an archive that had rows,
// since the last call: its segments then lie on the lowest levels (db/fts_levels.h).
bool take_rebuilt_index();

// The three triggers that keep an index with these columns in step with `snapshots`.
std::vector<std::string> fts_trigger_statements(std::string_view columns);

// SQL for the UTC second (Unix time) that the local time `expression` ("YYYY-MM-DD
// HH:MM:SS") stands for, in this process's time zone rules at that date; NULL for a time
// that does not parse. What a row without its own UTC second is given.
std::string utc_second_of(std::string_view expression);

}  // namespace lumaret::server
