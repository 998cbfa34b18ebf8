#include "db/fts_levels.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumaret::server {

namespace {

// The structure record is the row with this id of the index's data table.
constexpr int STRUCTURE_ROWID = 10;
// Later library versions mark a record that carries more per segment with these bytes
// after the cookie.
constexpr unsigned char STRUCTURE_V2[4] = {0xff, 0x00, 0x00, 0x01};
// The library refuses records with more levels than this.
constexpr int MAX_LEVELS = 64;
// Segments of a level merged into one of the next when no other number is configured.
constexpr int DEFAULT_AUTOMERGE = 4;

bool plain_name(const std::string& table) {
  return !table.empty() && std::all_of(table.begin(), table.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// SQLite's variable-length integers; false past the end of the record.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const unsigned char byte = *p++;
    if (i == 8) {
      v = (v << 8) | byte;
      return true;
    }
    v = (v << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return true;
  }
  return true;
}

void put_varint(std::string& out, std::uint64_t v) {
  unsigned char buf[9];
  if (v > 0x00ffffffffffffffull) {
    buf[8] = static_cast<unsigned char>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i, v >>= 7) buf[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    out.append(reinterpret_cast<char*>(buf), 9);
    return;
  }
  int n = 0;
  do {
    buf[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v);
  buf[0] &= 0x7f;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i]));
}

struct Record {
  std::string bytes;
  std::size_t header = 0;     // cookie and, in the longer form, its mark
  std::size_t levels_at = 0;  // where the first level begins
  std::uint64_t segments = 0, writes = 0;
  FtsLevels levels;
};

// Reads the whole record and checks that every byte is accounted for.
std::optional<Record> parse(std::string bytes) {
  Record r;
  r.bytes = std::move(bytes);
  const auto* begin = reinterpret_cast<const unsigned char*>(r.bytes.data());
  const unsigned char* end = begin + r.bytes.size();
  if (r.bytes.size() < 4) return std::nullopt;
  const unsigned char* p = begin + 4;
  const bool v2 = r.bytes.size() >= 8 && std::memcmp(p, STRUCTURE_V2, 4) == 0;
  if (v2) p += 4;
  r.header = static_cast<std::size_t>(p - begin);
  std::uint64_t levels = 0;
  if (!get_varint(p, end, levels) || !get_varint(p, end, r.segments) || !get_varint(p, end, r.writes))
    return std::nullopt;
  if (levels == 0 || levels > MAX_LEVELS) return std::nullopt;
  r.levels_at = static_cast<std::size_t>(p - begin);
  std::uint64_t counted = 0;
  for (std::uint64_t l = 0; l < levels; ++l) {
    std::uint64_t merging = 0, count = 0;
    if (!get_varint(p, end, merging) || !get_varint(p, end, count) || merging > count) return std::nullopt;
    auto& level = r.levels.segment_pages.emplace_back();
    for (std::uint64_t s = 0; s < count; ++s) {
      std::uint64_t id = 0, first = 0, last = 0, extra = 0;
      if (!get_varint(p, end, id) || !get_varint(p, end, first) || !get_varint(p, end, last) ||
          last + 1 < first)
        return std::nullopt;
      // The longer form adds origins, tombstone pages and entry counts.
      for (int i = 0; v2 && i < 5; ++i)
        if (!get_varint(p, end, extra)) return std::nullopt;
      level.push_back(static_cast<long long>(last + 1 - first));
    }
    counted += count;
  }
  if (p != end || counted != r.segments) return std::nullopt;
  return r;
}

std::optional<std::string> read_record(sqlite3* db, const std::string& table) {
  if (!plain_name(table)) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql =
      "SELECT block FROM \"" + table + "_data\" WHERE id = " + std::to_string(STRUCTURE_ROWID);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::string> out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_BLOB) {
    const void* blob = sqlite3_column_blob(stmt, 0);
    out.emplace(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return out;
}

int automerge(sqlite3* db, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT v FROM \"" + table + "_config\" WHERE k = 'automerge'";
  int n = DEFAULT_AUTOMERGE;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  // 0 turns merging off, and 1 stands for the default: neither tells a segment's level.
  return n >= 2 && n <= 16 ? n : DEFAULT_AUTOMERGE;
}

}  // namespace

std::optional<FtsLevels> read_fts_levels(sqlite3* db, const std::string& table) {
  auto bytes = read_record(db, table);
  if (!bytes) return std::nullopt;
  auto record = parse(std::move(*bytes));
  if (!record) return std::nullopt;
  return record->levels;
}

std::optional<int> lift_fts_segments(sqlite3* db, const std::string& table) {
  auto bytes = read_record(db, table);
  if (!bytes) return std::nullopt;
  auto record = parse(std::move(*bytes));
  if (!record) return std::nullopt;
  // A segment of P pages is what about P one-page writes become by merging `per` at a time,
  // at level log_per(P). Every level moves by the same amount, so their order stays, and by
  // no more than its smallest segments justify.
  const int per = automerge(db, table);
  const auto& levels = record->levels.segment_pages;
  int lift = MAX_LEVELS;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    if (levels[l].empty()) continue;
    long long pages = *std::min_element(levels[l].begin(), levels[l].end());
    int reached = 0;
    while (pages >= per) pages /= per, ++reached;
    lift = std::min(lift, reached - static_cast<int>(l));
  }
  lift = std::clamp(lift, 0, MAX_LEVELS - static_cast<int>(levels.size()));
  if (lift == 0) return 0;

  std::string out = record->bytes.substr(0, record->header);
  put_varint(out, levels.size() + static_cast<std::uint64_t>(lift));
  put_varint(out, record->segments);
  put_varint(out, record->writes);
  for (int l = 0; l < lift; ++l) out += std::string(2, '\0');  // an empty level: no merge, no segment
  out += record->bytes.substr(record->levels_at);
  if (!parse(out)) return std::nullopt;

  sqlite3_stmt* stmt = nullptr;
  const std::string sql =
      "UPDATE \"" + table + "_data\" SET block = ? WHERE id = " + std::to_string(STRUCTURE_ROWID);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_bind_blob(stmt, 1, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_finalize(stmt);
  if (!ok) return std::nullopt;
  return lift;
}

}  // namespace lumaret::server
