#pragma once
// The indexer's journal, ".indexer-journal" in the AppData folder: the page records the
// indexer has taken up and not yet finished, each with the archive it chose and the row id
// it is about to get, so that a restart after a kill finishes such a record instead of
// repeating it. Written whole under a temporary name and renamed: a kill leaves the old file
// or the new one, never a mix.
// REQUIRES: one journal per AppData folder at a time; used by one thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index/indexer_failure.h"

namespace lumaret::server {

// One record the indexer has taken up and not yet finished: enough to finish it after a kill.
struct JournalEntry {
  std::string day;          // day folder name
  std::string record;       // page record file name
  std::string identity;     // of the page record when it was taken up
  std::string archive;      // archive file name chosen in the day folder; empty: none to write
  std::string filename;     // the row's `filename`
  std::int64_t row_id = 0;  // the id its row gets when the insert commits; 0: no insert under way
  bool stored = false;      // the row is known to be committed
};

class IndexerJournal {
 public:
  explicit IndexerJournal(std::filesystem::path appdata);

  // Reads what an earlier run left. An unreadable file is ignored (its records are then
  // taken up afresh); the failure says so, for the log.
  Expected<void, Failure> load();
  // Writes the entries, or removes the file when there are none.
  Expected<void, Failure> save() const;

  // nullptr when the record has no entry.
  JournalEntry* find(const std::string& day, const std::string& record);
  // Replaces the record's entry, or adds it.
  void put(const JournalEntry& entry);
  void drop(const std::string& day, const std::string& record);
  std::vector<JournalEntry>& entries() { return entries_; }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path appdata_, path_;
  std::vector<JournalEntry> entries_;
};

}  // namespace lumaret::server
