#include "search/search.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/resources.h"
#include "base/text.h"
#include "db/database.h"
#include "db/enums.h"
#include "expected.h"
#include "http/static_files.h"
#include "lumaret_version.h"
#include "privacy/privacy.h"
#include "search/query_syntax.h"

namespace lumaret::server {

namespace fs = std::filesystem;
namespace mstch = kainjow::mustache;

namespace {

using Fields = std::multimap<std::string, std::string>;

// application/x-www-form-urlencoded text, as browsers send forms and query strings.
Fields parse_urlencoded(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    fields.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
  }
  return fields;
}

// The fields of a posted form. The URL's query string is kept apart: httplib mixes both
// into `params`, but only "page" may come from the URL and the fields only from the body.
Fields form_fields(const httplib::Request& req) {
  if (req.is_multipart_form_data()) {
    Fields fields;
    for (const auto& [name, part] : req.files) fields.emplace(name, part.content);
    return fields;
  }
  return parse_urlencoded(req.body);
}

Fields url_arguments(const httplib::Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  return parse_urlencoded(std::string_view(req.target).substr(q + 1));
}

std::optional<std::string> field(const Fields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// "YYYY-MM-DD" naming a real calendar day, else nullopt.
std::optional<std::string> parse_day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return text;
}

// A whole number as Python's int() reads one: optional white space and sign, then digits.
std::optional<long long> parse_whole_number(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Beyond the range every page is empty anyway.
  if (ec == std::errc::result_out_of_range) value = LLONG_MAX;
  (void)end;
  return negative ? -value : value;
}

std::string with_separators(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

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

// White space as the "C" locale's isspace() has it, without a library call per character:
// snippets read every character of up to 300 stored texts per page.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A searched word where it stands as a whole word in a stored text.
struct WordHit {
  std::size_t at;
  int which;  // index of the searched word
};

// Whole-word occurrences of the searched words, in text order. Substring search finds them
// without reading the text word by word: page texts run to thousands of words.
std::vector<WordHit> find_word_hits(std::string_view text, const std::vector<std::string_view>& query_words) {
  std::vector<WordHit> hits;
  for (std::size_t q = 0; q < query_words.size(); ++q) {
    const std::string_view word = query_words[q];
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const std::size_t after = at + word.size();
      if ((at == 0 || is_space(text[at - 1])) && (after == text.size() || is_space(text[after])))
        hits.push_back({at, static_cast<int>(q)});
    }
  }
  // A word searched twice counts as its first mention.
  std::sort(hits.begin(), hits.end(), [](const WordHit& a, const WordHit& b) {
    return a.at != b.at ? a.at < b.at : a.which < b.which;
  });
  hits.erase(
      std::unique(hits.begin(), hits.end(), [](const WordHit& a, const WordHit& b) { return a.at == b.at; }),
      hits.end());
  return hits;
}

// The start of the word `n` words before the one at `at` (or of the first word).
std::size_t words_back(std::string_view text, std::size_t at, int n) {
  for (; n > 0 && at > 0; --n) {
    std::size_t i = at;
    while (i > 0 && is_space(text[i - 1])) --i;
    if (i == 0) break;
    while (i > 0 && !is_space(text[i - 1])) --i;
    at = i;
  }
  return at;
}

// The end of `n` words read from `at`, which starts a word.
std::size_t words_forward(std::string_view text, std::size_t at, std::size_t n) {
  for (; n > 0 && at < text.size(); --n) {
    while (at < text.size() && is_space(text[at])) ++at;
    while (at < text.size() && !is_space(text[at])) ++at;
  }
  return at;
}

bool has_word(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_space(c); });
}

// A short excerpt of a stored text around the densest run of the searched words, as
// alternating plain and matched parts (the template escapes each part). Stored texts and
// the query went through the same normalisation, so the words compare as they are.
// Empty when no searched word occurs in the text.
struct Snippet {
  int distinct = 0;
  mstch::list parts;
};
Snippet make_snippet(std::string_view text, const std::vector<std::string_view>& query_words) {
  constexpr std::size_t WINDOW = 24;
  const std::vector<WordHit> hits = find_word_hits(text, query_words);
  if (hits.empty()) return {};
  // The window with the most distinct searched words, then the most hits, earliest first.
  // Windows worth showing begin three words before a hit and run for WINDOW words.
  std::size_t best_from = 0, best_to = 0;
  int best_distinct = -1, best_hits = -1;
  std::vector<bool> seen(query_words.size(), false);
  for (std::size_t h = 0; h < hits.size(); ++h) {
    const std::size_t from = words_back(text, hits[h].at, 3);
    const std::size_t to = words_forward(text, from, WINDOW);
    std::fill(seen.begin(), seen.end(), false);
    int distinct = 0, count = 0;
    for (std::size_t i = h; i > 0 && hits[i - 1].at >= from; --i) {
      ++count;
      if (!seen[hits[i - 1].which]) seen[hits[i - 1].which] = true, ++distinct;
    }
    for (std::size_t i = h; i < hits.size() && hits[i].at < to; ++i) {
      ++count;
      if (!seen[hits[i].which]) seen[hits[i].which] = true, ++distinct;
    }
    if (distinct > best_distinct || (distinct == best_distinct && count > best_hits)) {
      best_distinct = distinct;
      best_hits = count;
      best_from = from;
      best_to = to;
    }
    if (best_distinct == static_cast<int>(query_words.size()) && best_hits >= 3) break;
  }
  Snippet snippet;
  snippet.distinct = best_distinct;
  std::string plain = has_word(text.substr(0, best_from)) ? "…" : "";
  auto flush = [&] {
    if (!plain.empty()) snippet.parts.emplace_back(mstch::object{{"text", plain}});
    plain.clear();
  };
  bool first = true;
  for (std::string_view word : split_words(text.substr(best_from, best_to - best_from))) {
    if (!first) plain += ' ';
    first = false;
    if (std::find(query_words.begin(), query_words.end(), word) != query_words.end()) {
      flush();
      snippet.parts.emplace_back(mstch::object{{"text", std::string(word)}, {"match", true}});
    } else {
      plain += word;
    }
  }
  if (has_word(text.substr(best_to))) plain += "…";
  flush();
  return snippet;
}

// Page links around the current page: first, last and two on either side, with gaps.
mstch::list page_links(long long current, long long total) {
  std::vector<long long> shown{1, total};
  for (long long p = current - 2; p <= current + 2; ++p)
    if (p > 1 && p < total) shown.push_back(p);
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  mstch::list links;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i && shown[i] > shown[i - 1] + 1) links.emplace_back(mstch::object{{"gap", true}});
    mstch::object link{{"number", std::to_string(shown[i])}};
    if (shown[i] == current) link.emplace("current", true);
    links.emplace_back(std::move(link));
  }
  return links;
}

// Today and the day `days_back` days before it, in local time, as YYYY-MM-DD.
std::string local_day(int days_back = 0) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  namespace chr = std::chrono;
  const chr::sys_days today =
      chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month(tm.tm_mon + 1), chr::day(tm.tm_mday)};
  const chr::year_month_day day{today - chr::days{days_back}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// The later of two days; a text that is no day loses.
std::string later_day(const std::string& a, const std::string& b) {
  if (!parse_day(a)) return b;
  return a < b ? b : a;
}

// What every page tells about the archive.
struct ArchiveState {
  std::int64_t n_indexed = 0;
  std::optional<std::string> most_recent, oldest;
  std::int64_t recent = 0;
};

// The archive's state, read in one go; the error names what could not be read.
Expected<ArchiveState> read_archive_state(DatabaseManager& db) {
  ArchiveState state;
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

// The variables of the initial page, shared by every page: the archive's state. The end
// date never lies before today, so that a search from a page left open still reaches the
// newest captures.
void show_archive_state(const ArchiveState& archive, mstch::data& vars, bool with_dates) {
  vars.set("n_indexed", std::to_string(archive.n_indexed));
  vars.set("n_indexed_display", with_separators(archive.n_indexed));
  if (archive.most_recent) vars.set("most_recent", *archive.most_recent);
  vars.set("count_recent_snapshots", std::to_string(archive.recent));
  vars.set("count_recent_display", with_separators(archive.recent));
  if (archive.n_indexed == 0) vars.set("archive_empty", true);
  vars.set("today", local_day());
  if (with_dates) {
    vars.set("start_date", format_date(archive.oldest));
    vars.set("end_date", later_day(format_date(archive.most_recent), local_day()));
    vars.set("range_any", true);
  }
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
  db->execute_query("PRAGMA cache_size = -65536");  // KiB
  kept = std::move(db);
  return *kept;
}

// The quick date ranges: worked out when the search runs, so a bookmarked "last 7 days"
// always means the last 7 days. "custom" takes the submitted dates.
constexpr std::string_view RANGES[] = {"any", "today", "7d", "30d", "custom"};

std::string range_of(const Fields& fields) {
  const std::string range = field(fields, "range").value_or("custom");
  return std::find(std::begin(RANGES), std::end(RANGES), range) != std::end(RANGES) ? range : "custom";
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Each segment of a relative path percent-encoded, the slashes kept: stored file names
// carry an address's authority, which may hold '%', '#' or '?'.
std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    out += url_encode(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

// A long address shortened in the middle for display; the full one stays in the link.
std::string shorten_middle(const std::string& text, std::size_t keep = 80) {
  // Counted in code points so that no UTF-8 sequence is cut.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= keep) return text;
  const std::size_t head = keep * 2 / 3, tail = keep - head - 1;
  return text.substr(0, starts[head]) + "…" + text.substr(starts[starts.size() - tail]);
}

// The host of a stored `domain` (an address's authority): without user information and
// port, lower-cased.
std::string host_of(std::string_view domain) {
  if (auto at = domain.rfind('@'); at != std::string_view::npos) domain.remove_prefix(at + 1);
  if (auto colon = domain.find(':'); colon != std::string_view::npos) domain = domain.substr(0, colon);
  std::string host(domain);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// SQL that keeps the captures of one site and its subdomains: the host of `domain` (as
// host_of has it) equals the bound host ?6 or ends in "." + it. The host holds letters,
// digits, '-' and '.' only, none of them special to LIKE.
constexpr std::string_view SITE_CONDITION =
    "(lower(CASE WHEN instr(substr(domain, instr(domain, '@') + 1), ':') > 0 "
    "THEN substr(substr(domain, instr(domain, '@') + 1), 1, instr(substr(domain, instr(domain, '@') + 1), "
    "':') - 1) "
    "ELSE substr(domain, instr(domain, '@') + 1) END) = ?6 OR "
    "lower(CASE WHEN instr(substr(domain, instr(domain, '@') + 1), ':') > 0 "
    "THEN substr(substr(domain, instr(domain, '@') + 1), 1, instr(substr(domain, instr(domain, '@') + 1), "
    "':') - 1) "
    "ELSE substr(domain, instr(domain, '@') + 1) END) LIKE '%.' || ?6)";

std::optional<std::int64_t> first_count(const std::optional<QueryOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  const auto* rows = std::get_if<Rows>(&*outcome);
  if (!rows || rows->empty()) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&rows->front()[0])) return *n;
  return std::nullopt;
}

std::optional<Rows> rows_of(std::optional<QueryOutcome> outcome) {
  if (!outcome) return std::nullopt;
  if (auto* rows = std::get_if<Rows>(&*outcome)) return std::move(*rows);
  return std::nullopt;
}

// Captures newest first without a word to match, optionally of one site: the browse view.
// Parameters ?2 start, ?3 end, ?4 limit, ?5 offset, ?6 host.
std::string browse_sql(bool count, bool site) {
  return fmt::format("SELECT {} FROM snapshots WHERE timestamp >= ?2 AND timestamp <= ?3{}{}",
                     count ? "COUNT(*)" : "id, timestamp, url, domain, filename, title",
                     site ? " AND " + std::string(SITE_CONDITION) : "",
                     count ? "" : " ORDER BY timestamp DESC LIMIT ?4 OFFSET ?5");
}

// A word search kept to one site. Parameters ?1 expression, then as browse_sql.
std::string site_search_sql(bool count, ResultType scope, SortOption sort) {
  return fmt::format(
      "SELECT {} FROM snapshots_fts JOIN snapshots ON snapshots.id = snapshots_fts.rowid "
      "WHERE {} MATCH ?1 AND timestamp >= ?2 AND timestamp <= ?3 AND {}{}",
      count ? "COUNT(*)" : "snapshots.*", match_target(scope), SITE_CONDITION,
      count ? ""
            : fmt::format(" ORDER BY {} LIMIT ?4 OFFSET ?5",
                          sort == SortOption::RELEVANCE ? "snapshots_fts.rank" : get_sort_field(sort)));
}

// "Tuesday, 14 May 2024" for a YYYY-MM-DD day.
std::string day_heading(const std::string& day) {
  static constexpr const char* weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  static constexpr const char* months[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
  if (!parse_day(day)) return day;
  namespace chr = std::chrono;
  const chr::year_month_day ymd{chr::year{std::stoi(day.substr(0, 4))},
                                chr::month(std::stoi(day.substr(5, 2))),
                                chr::day(std::stoi(day.substr(8, 2)))};
  const chr::weekday wd{chr::sys_days{ymd}};
  return fmt::format("{}, {} {} {}", weekdays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                     months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

// Whether a host can be searched with "site:".
bool parse_host_ok(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || u >= 0x80;
  });
}

// A mistake in a search's fields: the status the page answers with, the field it is shown
// beside and what it says.
struct Problem {
  int status;
  std::string field;
  std::string message;
};
using Problems = std::vector<Problem>;

// A search form as submitted, with what the page shows in its fields whether or not they
// are right, so that a mistake comes back with the form as it was. A query without words
// (empty from an address, or only "site:") browses the captures newest first. An address
// that gives no dates and no texts to search (typed, shared, or from another program) means
// Any time in both texts; the posted form always carries its fields.
struct SearchForm {
  std::string query;
  ParsedQuery parsed;
  bool browse = false;
  SortOption sort = SortOption::RELEVANCE;
  bool page_source = false, screenshot_ocr = false;
  std::string range;  // one of RANGES
  bool by_day = false;
  std::optional<std::string> start_field, end_field;
};

SearchForm read_form(const Fields& fields, std::string query, bool from_address,
                     const ArchiveState& archive) {
  SearchForm form;
  form.query = std::move(query);
  form.sort = get_sort_option(field(fields, "sort").value_or("relevance"));
  form.page_source = fields.count("page-source") > 0;
  form.screenshot_ocr = fields.count("screenshot-ocr") > 0;
  if (from_address && !form.page_source && !form.screenshot_ocr)
    form.page_source = form.screenshot_ocr = true;

  form.parsed = parse_query(form.query);
  form.browse = form.parsed.error.empty() && form.parsed.expression.empty() &&
                (form.query.empty() ? from_address : form.parsed.site.has_value());

  form.range = range_of(fields);
  // Browsing, or an address, with no dates at all covers the whole archive.
  if ((form.browse || from_address) && !field(fields, "range") && !field(fields, "start-date") &&
      !field(fields, "end-date"))
    form.range = "any";
  const std::optional<std::string> day_field = field(fields, "day");
  form.by_day = day_field.has_value();
  if (form.by_day) form.range = "custom";
  if (form.by_day) {
    form.start_field = form.end_field = *day_field;
  } else if (form.range == "custom") {
    form.start_field = field(fields, "start-date");
    form.end_field = field(fields, "end-date");
  } else {
    const std::string today = local_day();
    form.end_field = today;
    if (form.range == "today") form.start_field = today;
    if (form.range == "7d") form.start_field = local_day(6);
    if (form.range == "30d") form.start_field = local_day(29);
    if (form.range == "any") {
      std::string oldest = format_date(archive.oldest);
      form.start_field = parse_day(oldest) && oldest < today ? oldest : today;
      form.end_field = later_day(format_date(archive.most_recent), today);
    }
  }
  return form;
}

// A search ready to run: its form, the checked days and the texts it searches.
struct SearchRequest {
  SearchForm form;
  std::string start_day, end_day;  // YYYY-MM-DD
  ResultType scope = ResultType::BOTH;
  long long page_number = 1;

  std::string start_time() const { return start_day + " 00:00:00"; }
  std::string end_time() const { return end_day + " 23:59:59"; }
};

// The form's dates and texts checked; every mistake found, the first the one that sets the
// page's status.
Expected<SearchRequest, Problems> check_form(SearchForm form) {
  Problems problems;
  auto check_day = [&](const std::optional<std::string>& text, const std::string& name, const char* which) {
    if (!text) {
      problems.push_back({400, name, fmt::format("Choose the {} date.", which)});
      return std::optional<std::string>{};
    }
    auto day = parse_day(*text);
    if (!day)
      problems.push_back(
          {500, name,
           text->empty() ? fmt::format("Choose the {} date.", which)
                         : fmt::format("Give the {} date as YYYY-MM-DD, for example 2024-05-01.", which)});
    return day;
  };
  auto start_day = check_day(form.start_field, "start_date", "start");
  auto end_day = check_day(form.end_field, "end_date", "end");
  // A missing date outranks a malformed one, as the form's statuses go.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.status < b.status; });
  if (!form.page_source && !form.screenshot_ocr && !form.browse)
    problems.push_back({500, "scope", "Tick at least one of the texts to search in."});
  if (start_day && end_day && *start_day > *end_day)
    problems.push_back({200, "end_date", "The dates are reversed: the start date is after the end date."});
  if (!problems.empty()) return Unexpected(std::move(problems));

  SearchRequest request;
  request.scope = form.page_source && form.screenshot_ocr ? ResultType::BOTH
                  : form.screenshot_ocr                   ? ResultType::OCR
                                                          : ResultType::AX;
  request.form = std::move(form);
  request.start_day = std::move(*start_day);
  request.end_day = std::move(*end_day);
  return request;
}

// The result page that the address asks for (1 without one), kept where (page - 1) *
// ITEMS_PER_PAGE fits an int: such pages are empty or the first anyway.
Expected<long long, Problem> result_page(const httplib::Request& req) {
  long long page_number = 1;
  if (auto text = field(url_arguments(req), "page")) {
    auto number = parse_whole_number(*text);
    if (!number)
      return Unexpected(Problem{500, "page", "The result page in the address is not a whole number."});
    page_number = *number;
  }
  return std::clamp<long long>(page_number, INT_MIN / ITEMS_PER_PAGE + 1, INT_MAX / ITEMS_PER_PAGE);
}

void log_search(const SearchRequest& request) {
  spdlog::default_logger()->info(
      "Got query request: \n               query: {}, sort: SortOption.{}, \n               result_type: "
      "ResultType.{}, start_date: {}, end_date: {}\n               ",
      log_excerpt(remove_punctuation_and_lower(request.form.query)), to_name(request.form.sort),
      to_name(request.scope), log_excerpt(request.start_time()), log_excerpt(request.end_time()));
}

// One page of a search's results, with the number of all its matches.
struct SearchResults {
  std::int64_t n_matches = 0;
  // The records' page texts are views into these rows.
  Rows rows;
  std::vector<ResultRecord> records;
};

// Runs the search against the archive. A search the database fails to answer finds nothing.
SearchResults run_search(DatabaseManager& db, const SearchRequest& request) {
  const SearchForm& form = request.form;
  const ParsedQuery& parsed = form.parsed;
  const bool browse = form.browse;
  const std::string start_time = request.start_time(), end_time = request.end_time();
  // A word of the title or the address finds the page whichever texts are searched (an
  // archive whose index could not be upgraded has the texts only).
  const bool titles = !browse && parsed.error.empty() && db.indexes_titles();
  const std::string expression = titles ? scoped_expression(parsed, request.scope) : parsed.expression;
  const ResultType target = titles ? ResultType::BOTH : request.scope;

  // The real number of matches, so that every match can be reached by paging.
  const std::int64_t offset = (std::max(request.page_number, 1LL) - 1) * ITEMS_PER_PAGE;
  const std::vector<DbValue> site_params = {
      expression, start_time, end_time, std::int64_t{ITEMS_PER_PAGE}, offset, parsed.site.value_or("")};
  // SQLite refuses a value for a parameter number beyond the highest that a statement names:
  // without a site, the browse statements end at ?5 and their count at ?3.
  const std::vector<DbValue> browse_params(site_params.begin(), site_params.end() - (parsed.site ? 0 : 1));
  const std::vector<DbValue> browse_count_params(site_params.begin(),
                                                 parsed.site ? site_params.end() : site_params.begin() + 3);
  SearchResults results;
  if (browse)
    results.n_matches =
        first_count(db.execute_query(browse_sql(true, parsed.site.has_value()), browse_count_params))
            .value_or(0);
  else if (parsed.error.empty() && parsed.site)
    results.n_matches =
        first_count(db.execute_query(site_search_sql(true, target, form.sort), site_params)).value_or(0);
  else if (parsed.error.empty())
    results.n_matches = db.count_matches(expression, start_time, end_time, target).value_or(0);

  std::optional<Rows> rows;
  if (browse)
    rows = rows_of(db.execute_query(browse_sql(false, parsed.site.has_value()), browse_params));
  else if (parsed.error.empty() && parsed.site)
    rows = rows_of(db.execute_query(site_search_sql(false, target, form.sort), site_params));
  else if (parsed.error.empty())
    rows = db.query_snapshots(expression, start_time, end_time, target, form.sort, ITEMS_PER_PAGE,
                              static_cast<int>(request.page_number));
  if (rows) results.rows = std::move(*rows);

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

// The form as submitted, back in its fields.
void show_form(const SearchForm& form, mstch::data& vars) {
  vars.set("query", form.query);
  vars.set("searched", true);
  vars.set(std::string("sort_") + std::string(to_value(form.sort)), true);
  if (!form.screenshot_ocr) vars.set("screenshot_ocr_unchecked", true);
  if (!form.page_source) vars.set("page_source_unchecked", true);
  if (form.browse) vars.set("browsing", true);
  vars.set("range_" + form.range, true);
  vars.set("start_date", form.start_field.value_or(""));
  vars.set("end_date", form.end_field.value_or(""));
}

// Each mistake beside its field; the page takes the first one's status.
void show_problems(const Problems& problems, IndexPage& page) {
  page.status = problems.front().status;
  for (const auto& p : problems) page.vars.set("error_" + p.field, p.message);
  page.vars.set("form_error", true);
}

// The address of this very search, for the address bar, bookmarks and sharing; without its
// page number.
std::string search_address(const SearchRequest& request) {
  const SearchForm& form = request.form;
  std::string address = "/search?query=" + url_encode(form.query);
  if (form.by_day)
    address += "&day=" + request.start_day;
  else
    address += "&range=" + form.range;
  if (form.range == "custom" && !form.by_day)
    address += "&start-date=" + request.start_day + "&end-date=" + request.end_day;
  address += "&sort=" + std::string(to_value(form.sort));
  if (form.screenshot_ocr) address += "&screenshot-ocr=on";
  if (form.page_source) address += "&page-source=on";
  return address;
}

void show_results(const SearchRequest& request, const SearchResults& found, mstch::data& vars) {
  const SearchForm& form = request.form;
  const ParsedQuery& parsed = form.parsed;
  const long long page_number = request.page_number;
  const std::string address = search_address(request);
  vars.set("search_address", address + (page_number != 1 ? "&page=" + std::to_string(page_number) : ""));
  vars.set("search_address_base", address);
  if (!parsed.error.empty()) {
    vars.set("error_query", parsed.error);
    vars.set("form_error", true);
  }

  const std::vector<ResultRecord>& records = found.records;
  // Consecutive captures of one address make one card: the first (the best match, or the
  // newest) shows how many there are and over what time; the others wait behind it.
  std::vector<std::size_t> run_length(records.size(), 1);
  for (std::size_t i = records.size(); i-- > 1;)
    if (records[i].same_url) run_length[i - 1] = run_length[i] + 1, run_length[i] = 0;

  const std::vector<std::string_view> query_words(parsed.words.begin(), parsed.words.end());
  const long long total_pages =
      std::max<long long>(1, (found.n_matches + ITEMS_PER_PAGE - 1) / ITEMS_PER_PAGE);

  mstch::list results;
  std::string previous_day, group;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ResultRecord& r = records[index];
    mstch::object record{{"url", r.url},
                         {"url_display", shorten_middle(r.url)},
                         {"timestamp", r.timestamp},
                         {"screenshot", r.screenshot},
                         {"screenshot_src", "screenshots/" + encode_path(r.filename) + ".webp"},
                         {"result_type", r.result_type},
                         {"domain", r.domain},
                         {"id", std::to_string(r.id)}};
    if (r.title) record.emplace("title", *r.title);
    if (!r.title || r.title->empty()) record.emplace("untitled", true);
    record.emplace("name", r.title && !r.title->empty() ? *r.title
                           : r.url.empty()              ? "an untitled page"
                                                        : shorten_middle(r.url));
    if (r.same_url) record.emplace("same_url", true);
    if (!r.domain.empty()) record.emplace("has_domain", true);
    if (const std::string host = host_of(r.domain); parse_host_ok(host) && parsed.site != host) {
      record.emplace("site_address", "/search?query=" + url_encode("site:" + host) + "&range=any");
      record.emplace("site_host", host);
    }
    if (run_length[index] > 1) {
      group = std::to_string(r.id);
      record.emplace("group_size", std::to_string(run_length[index]));
      std::string first = r.timestamp, last = r.timestamp;
      for (std::size_t k = index; k < index + run_length[index]; ++k) {
        first = std::min(first, records[k].timestamp);
        last = std::max(last, records[k].timestamp);
      }
      record.emplace("group_span", first == last ? first
                                   : first.substr(0, 10) == last.substr(0, 10)
                                       ? first + " – " + last.substr(11)
                                       : first + " – " + last);
      record.emplace("group", group);
    } else if (run_length[index] == 0) {
      record.emplace("grouped", group);
    }
    if (form.browse) {
      const std::string day = r.timestamp.substr(0, 10);
      if (day != previous_day) {
        record.emplace("day_heading", day_heading(day));
        record.emplace("day", day);
        previous_day = day;
      }
    }
    if (is_web_address(r.url)) record.emplace("link", true);
    // The page text reads better than OCR text: it wins unless OCR shows more of the words.
    Snippet from_page = make_snippet(r.ax_text, query_words);
    Snippet from_ocr = make_snippet(r.ocr_text, query_words);
    Snippet& chosen = from_ocr.distinct > from_page.distinct ? from_ocr : from_page;
    if (!chosen.parts.empty()) {
      record.emplace("snippet", std::move(chosen.parts));
      record.emplace("has_snippet", true);
    }
    results.emplace_back(std::move(record));
  }

  vars.set("n_results", std::to_string(records.size()));
  vars.set("total_pages", std::to_string(total_pages));
  if (records.empty()) vars.set("no_results", true);
  if (records.empty() && found.n_matches > 0) vars.set("page_beyond", true);
  if (found.n_matches == 1) vars.set("one_match", true);
  vars.set("results", std::move(results));
  vars.set("n_matches", std::to_string(found.n_matches));
  vars.set("n_matches_display", with_separators(found.n_matches));
  vars.set("page", std::to_string(page_number));
  if (!records.empty()) {
    long long first = (std::max(page_number, 1LL) - 1) * ITEMS_PER_PAGE + 1;
    vars.set("first_shown", with_separators(first));
    vars.set("last_shown", with_separators(first + static_cast<long long>(records.size()) - 1));
  }
  if (total_pages > 1) {
    vars.set("paging", true);
    vars.set("pages", page_links(std::clamp(page_number, 1LL, total_pages), total_pages));
    if (page_number > 1) vars.set("prev_page", std::to_string(std::min(page_number - 1, total_pages)));
    if (page_number < total_pages) vars.set("next_page", std::to_string(std::max(page_number + 1, 2LL)));
  }
}

// Where a search's fields come from: the posted form of "/" (its page number from the
// address), or the address of "/search", which renders exactly what the same form renders.
enum class Entry { Form, Address };

// One request to "/" or "/search" from its fields to its page: the fields read and checked,
// the search run, the page's variables filled. Every mistake in the form keeps its status and
// is shown beside the field at fault, with the form as it was submitted. The error is an
// archive that cannot be read.
Expected<IndexPage> search_page(const Settings& settings, const httplib::Request& req, Entry entry) {
  auto log = spdlog::default_logger();
  log->debug("received request");
  DatabaseManager& db = request_database(settings.database_path);
  IndexPage page;

  Fields fields;
  std::optional<std::string> query;
  if (entry == Entry::Address) {
    fields = url_arguments(req);
    query = field(fields, "query").value_or("");
  } else if (req.method == "POST") {
    fields = form_fields(req);
    query = field(fields, "query");
    log->debug("received POST with query: {}", query.value_or(""));
    if (!query) {
      spdlog::info("refused {} {}: the form has no query field", req.method, req.path);
      auto archive = read_archive_state(db);
      if (!archive) return Unexpected(archive.error());
      show_archive_state(*archive, page.vars, true);
      page.vars.set("form_message", "The search form arrived incomplete. Please search again.");
      page.status = 400;
      return page;
    }
  }

  auto archive = read_archive_state(db);
  if (!archive) return Unexpected(archive.error());
  const bool from_address = entry == Entry::Address;
  if (!from_address && (!query || query->empty())) {
    show_archive_state(*archive, page.vars, true);
    return page;
  }
  show_archive_state(*archive, page.vars, false);
  SearchForm form = read_form(fields, *query, from_address, *archive);
  show_form(form, page.vars);
  auto refuse_form = [&](const Problems& problems) {
    show_problems(problems, page);
    spdlog::info("refused {} {}: {}", req.method, req.path, problems.front().message);
    return std::move(page);
  };
  auto request = check_form(std::move(form));
  if (!request) return refuse_form(request.error());
  if (!request->form.browse) log_search(*request);
  auto page_number = result_page(req);
  if (!page_number) return refuse_form({page_number.error()});
  request->page_number = *page_number;
  show_results(*request, run_search(db, *request), page.vars);
  return page;
}

fs::path template_path(const Settings& settings) {
  fs::path dir = settings.resource_dir.empty() ? fs::path(get_path("templates"))
                                               : fs::path(settings.resource_dir) / "templates";
  return dir / "index.html";
}

Expected<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page template as parsed, kept by each server thread (rendering is not const) and
// parsed again when the file changes. The error says why there is none.
Expected<mstch::mustache*> page_template(const fs::path& path) {
  struct Parsed {
    fs::path path;
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    std::unique_ptr<mstch::mustache> tmpl;
  };
  thread_local Parsed parsed;
  std::error_code time_error, size_error;
  const auto modified = fs::last_write_time(path, time_error);
  const auto size = fs::file_size(path, size_error);
  if (!parsed.tmpl || time_error || size_error || path != parsed.path || modified != parsed.modified ||
      size != parsed.size) {
    parsed.tmpl.reset();
    auto text = read_file(path);
    if (!text) return Unexpected(text.error());
    parsed.tmpl = std::make_unique<mstch::mustache>(*text);
    parsed.path = path;
    parsed.modified = modified;
    parsed.size = size;
  }
  if (!parsed.tmpl->is_valid()) return Unexpected("template: " + parsed.tmpl->error_message());
  return parsed.tmpl.get();
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message), "text/plain; charset=utf-8");
}

}  // namespace

bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

bool host_allowed(const Settings& settings, const httplib::Request& req) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = req.get_header_value("Host");
  // The port the connection came in on is the configured one; a server bound elsewhere
  // (a test on an ephemeral port) answers for its own.
  const int port_number = req.local_port > 0 ? req.local_port : settings.port;
  const std::string port = ":" + std::to_string(port_number);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

std::optional<fs::path> resolve_below(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical() follows every symbolic link, so a link inside the folder that points
  // elsewhere is judged by where it really leads.
  fs::path target = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (base_end != base.end() || target_it == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

namespace {

IndexPage guarded_page(const Settings& settings, const httplib::Request& req, Entry entry) {
  auto page = search_page(settings, req, entry);
  if (page) return std::move(*page);
  spdlog::error("request to {} failed: {}", req.path, page.error());
  return {500, {}};
}

void render_page(const Settings& settings, IndexPage page, httplib::Response& res) {
  // Pages without the archive's state are failures that have nothing to show.
  if (page.status != 200 && !page.vars.get("n_indexed")) {
    return refuse(res, page.status, page.status == 400 ? "Bad Request" : "Internal Server Error");
  }
  add_privacy_notices(settings, page.vars);
  auto tmpl = page_template(template_path(settings));
  if (!tmpl) {
    spdlog::error("rendering the page failed: {}", tmpl.error());
    return refuse(res, 500, "Internal Server Error");
  }
  page.vars.set("version", std::string(LUMARET_VERSION));
  page.vars.set("static_version", static_version(static_folder(settings)));
  // Straight into one string: a page of results is a few hundred kilobytes.
  std::string html;
  html.reserve(256 * 1024);
  (*tmpl)->render(page.vars, [&html](const std::string& part) { html += part; });
  res.status = page.status;
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

const std::string* var_text(const mstch::data& vars, const std::string& name) {
  const mstch::data* v = vars.get(name);
  return v && v->is_string() ? &v->string_value() : nullptr;
}

// The JSON form of a rendered search: what the page shows, as data.
nlohmann::json page_json(const IndexPage& page) {
  const mstch::data& vars = page.vars;
  auto text = [&](const mstch::data& d, const std::string& name) -> nlohmann::json {
    const std::string* t = var_text(d, name);
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  auto number = [&](const std::string& name) -> nlohmann::json {
    const std::string* t = var_text(vars, name);
    return t ? nlohmann::json(std::stoll(*t)) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["query"] = text(vars, "query");
  out["start_date"] = text(vars, "start_date");
  out["end_date"] = text(vars, "end_date");
  out["total_matches"] = number("n_matches");
  out["total_pages"] = number("total_pages");
  out["page"] = number("page");
  out["n_indexed"] = number("n_indexed");
  nlohmann::json errors = nlohmann::json::object();
  for (const char* field : {"query", "start_date", "end_date", "scope", "page"})
    if (const std::string* message = var_text(vars, std::string("error_") + field)) errors[field] = *message;
  if (const std::string* message = var_text(vars, "form_message")) errors["form"] = *message;
  if (!errors.empty()) out["errors"] = errors;
  nlohmann::json results = nlohmann::json::array();
  if (const mstch::data* list = vars.get("results"); list && list->is_list()) {
    for (const mstch::data& r : list->list_value()) {
      std::string snippet;
      if (const mstch::data* parts = r.get("snippet"); parts && parts->is_list())
        for (const mstch::data& part : parts->list_value())
          if (const std::string* t = var_text(part, "text")) snippet += *t;
      const std::string* id = var_text(r, "id");
      results.push_back({{"id", id ? std::stoll(*id) : 0},
                         {"url", text(r, "url")},
                         {"title", text(r, "title")},
                         {"timestamp", text(r, "timestamp")},
                         {"domain", text(r, "domain")},
                         {"snippet", snippet},
                         {"screenshot_url", "/" + *var_text(r, "screenshot_src")}});
    }
  }
  out["results"] = std::move(results);
  return out;
}

bool wants_json(const httplib::Request& req) {
  if (field(url_arguments(req), "format") == "json") return true;
  const std::string accept = req.get_header_value("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/html") == std::string::npos;
}

}  // namespace

IndexPage index_page(const Settings& settings, const httplib::Request& req) {
  return guarded_page(settings, req, Entry::Form);
}

IndexPage address_page(const Settings& settings, const httplib::Request& req) {
  return guarded_page(settings, req, Entry::Address);
}

void index_route(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  render_page(settings, index_page(settings, req), res);
}

void search_route(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  if (wants_json(req)) return api_search(settings, req, res);
  render_page(settings, address_page(settings, req), res);
}

void api_search(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  IndexPage page = address_page(settings, req);
  if (page.status != 200 && !page.vars.get("n_indexed")) {
    res.status = page.status;
    res.set_content(nlohmann::json{{"errors", {{"server", "The archive cannot be read."}}}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    return;
  }
  res.status = page.status;
  res.set_content(page_json(page).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void download_file(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  if (!host_allowed(settings, req)) return refuse(res, 403, "Forbidden");
  static constexpr std::string_view prefix = "/screenshots/";
  std::string relative;
  if (req.matches.size() > 1) {
    relative = req.matches[1].str();
  } else if (std::string_view(req.path).starts_with(prefix)) {
    relative = req.path.substr(prefix.size());
  }
  auto file = resolve_below(settings.appdata, relative);
  if (!file) return refuse(res, 404, "Not Found");
  auto content = read_file(*file);
  if (!content) return refuse(res, 404, "Not Found");
  res.status = 200;
  res.set_content(std::move(*content), "image/webp");
}

}  // namespace lumaret::server
