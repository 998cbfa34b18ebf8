#include "index/indexer_journal.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "index/day_files.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_NAME = ".indexer-journal";
constexpr std::size_t JOURNAL_FIELDS = 7;

}  // namespace

IndexerJournal::IndexerJournal(fs::path appdata)
    : appdata_(std::move(appdata)), path_(appdata_ / JOURNAL_NAME) {}

Expected<void, Failure> IndexerJournal::load() {
  entries_.clear();
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\0') continue;
    fields.emplace_back(data, start, i - start);
    start = i + 1;
  }
  if (start != data.size() || fields.size() % JOURNAL_FIELDS != 0)
    return Unexpected(
        Failure{FailureKind::PASS, "[INDEXER] ignoring an unreadable journal " + path_.string()});
  for (std::size_t i = 0; i < fields.size(); i += JOURNAL_FIELDS) {
    JournalEntry e{fields[i], fields[i + 1], fields[i + 2], fields[i + 3], fields[i + 4], 0, false};
    // An id that does not read as a number stays 0.
    const std::string& id = fields[i + 5];
    std::from_chars(id.data(), id.data() + id.size(), e.row_id);
    e.stored = fields[i + 6] == "1";
    entries_.push_back(std::move(e));
  }
  return {};
}

Expected<void, Failure> IndexerJournal::save() const {
  auto failed = [](const std::string& why) {
    return Unexpected(Failure{FailureKind::PASS, "[INDEXER] cannot write the journal: " + why});
  };
  if (entries_.empty()) {
    Expected<void, Failure> removed = remove_if_present(path_);
    if (!removed) return failed(removed.error().message);
    return {};
  }
  std::string data;
  for (const auto& e : entries_) {
    for (const std::string* f : {&e.day, &e.record, &e.identity, &e.archive, &e.filename}) {
      data += *f;
      data += '\0';
    }
    data += std::to_string(e.row_id);
    data += '\0';
    data += e.stored ? "1" : "0";
    data += '\0';
  }
  const fs::path tmp = appdata_ / (std::string(JOURNAL_NAME) + ".tmp");
  FileWriteOptions options;
  options.mode = 0666;
  options.sync = false;
  const auto saved = replace_file(path_, tmp, data, options);
  if (!saved && saved.error().step == FileWriteError::Step::rename)
    return failed("cannot rename " + tmp.string() + ": " + std::strerror(saved.error().code));
  if (!saved) return failed("cannot write " + tmp.string());
  return {};
}

JournalEntry* IndexerJournal::find(const std::string& day, const std::string& record) {
  for (auto& e : entries_)
    if (e.day == day && e.record == record) return &e;
  return nullptr;
}

void IndexerJournal::put(const JournalEntry& entry) {
  if (JournalEntry* e = find(entry.day, entry.record))
    *e = entry;
  else
    entries_.push_back(entry);
}

void IndexerJournal::drop(const std::string& day, const std::string& record) {
  std::erase_if(entries_, [&](const JournalEntry& e) { return e.day == day && e.record == record; });
}

}  // namespace lumaret::server
