#include "search/results_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/settings.h"
#include "base/text.h"
#include "db/enums.h"
#include "search/snippets.h"

namespace lumaret::server {

namespace mstch = kainjow::mustache;

namespace {

std::string with_separators(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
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

// A capture's local time as people say it: "today 14:05", "yesterday 14:05", else
// "3 May 2024, 14:05".
std::string time_in_words(const std::string& timestamp) {
  static constexpr const char* months[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
  if (timestamp.size() < 16 || !parse_day(timestamp.substr(0, 10))) return timestamp;
  const std::string day = timestamp.substr(0, 10), clock = timestamp.substr(11, 5);
  if (day == local_day()) return "today " + clock;
  if (day == local_day(1)) return "yesterday " + clock;
  return fmt::format("{} {} {}, {}", std::stoi(day.substr(8, 2)), months[std::stoi(day.substr(5, 2)) - 1],
                     day.substr(0, 4), clock);
}

// The texts a search looked in, in words.
std::string scope_in_words(const std::string& result_type) {
  if (result_type == "ocr-text") return "found in the screenshot's text";
  if (result_type == "full-page-text") return "found in the page's text";
  return "found in the screenshot's or the page's text";
}

// Whether a host can be searched with "site:".
bool parse_host_ok(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || u >= 0x80;
  });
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
  if (form.time_of_day) address += "&time-of-day=" + std::string(form.time_of_day->value);
  address += "&sort=" + std::string(to_value(form.sort));
  if (form.screenshot_ocr) address += "&screenshot-ocr=on";
  if (form.page_source) address += "&page-source=on";
  if (form.exact) address += "&exact=on";
  return address;
}

}  // namespace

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
    vars.set("time_any", true);
  }
}

// The form as submitted, back in its fields.
void show_form(const SearchForm& form, mstch::data& vars) {
  vars.set("query", form.query);
  vars.set("searched", true);
  vars.set(std::string("sort_") + std::string(to_value(form.sort)), true);
  if (!form.screenshot_ocr) vars.set("screenshot_ocr_unchecked", true);
  if (!form.page_source) vars.set("page_source_unchecked", true);
  if (form.browse) vars.set("browsing", true);
  // A day of its own: its name, the days before and after it, and a compact list.
  if (const auto day = form.by_day && form.start_field ? parse_day(*form.start_field) : std::nullopt) {
    namespace chr = std::chrono;
    const chr::sys_days at =
        chr::year_month_day{chr::year{std::stoi(day->substr(0, 4))}, chr::month(std::stoi(day->substr(5, 2))),
                            chr::day(std::stoi(day->substr(8, 2)))};
    auto text = [](chr::sys_days d) {
      const chr::year_month_day ymd{d};
      return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    };
    const std::string at_times =
        form.time_of_day ? "&time-of-day=" + std::string(form.time_of_day->value) : std::string();
    auto address = [&](chr::sys_days d) {
      return "/search?query=" + url_encode(form.query) + "&day=" + text(d) + at_times;
    };
    vars.set("by_day", true);
    vars.set("day_title", day_heading(*day));
    vars.set("prev_day_address", address(at - chr::days{1}));
    vars.set("prev_day_title", day_heading(text(at - chr::days{1})));
    vars.set("next_day_address", address(at + chr::days{1}));
    vars.set("next_day_title", day_heading(text(at + chr::days{1})));
  }
  vars.set("range_" + form.range, true);
  const std::string time_value(form.time_of_day ? form.time_of_day->value : "any");
  vars.set("time_" + time_value, true);
  vars.set("time_of_day", time_value);
  vars.set("start_date", form.start_field.value_or(""));
  vars.set("end_date", form.end_field.value_or(""));
}

// Each mistake beside its field; the page takes the first one's status.
void show_problems(const Problems& problems, IndexPage& page) {
  page.status = problems.front().status;
  for (const auto& p : problems) page.vars.set("error_" + p.field, p.message);
  page.vars.set("form_error", true);
}

void show_results(const SearchRequest& request, const SearchResults& found, mstch::data& vars) {
  const SearchForm& form = request.form;
  const ParsedQuery& parsed = form.parsed;
  const long long page_number = request.page_number;
  const std::string address = search_address(request);
  vars.set("search_address", address + (page_number != 1 ? "&page=" + std::to_string(page_number) : ""));
  vars.set("search_address_base", address);
  // A time of day narrows every day of the range: said beside the results, since on a phone
  // the filters are out of sight.
  if (form.time_of_day) {
    SearchRequest any_time = request;
    any_time.form.time_of_day = nullptr;
    vars.set("time_of_day_words", std::string(form.time_of_day->words));
    vars.set("any_time_address", search_address(any_time));
  }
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

  if (found.corrected_query) {
    vars.set("corrected_query", *found.corrected_query);
    vars.set("exact_address", address + "&exact=on");
  }
  if (found.partial) vars.set("partial_matches", true);
  if (found.word_forms) {
    vars.set("word_forms", true);
    if (!found.corrected_query) vars.set("exact_address", address + "&exact=on");
  }
  const std::vector<std::string_view> query_words(found.words.begin(), found.words.end());
  const long long total_pages =
      std::max<long long>(1, (found.n_matches + ITEMS_PER_PAGE - 1) / ITEMS_PER_PAGE);

  mstch::list results;
  std::string previous_day, group;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ResultRecord& r = records[index];
    mstch::object record{{"url", r.url},
                         {"url_display", shorten_middle(r.url)},
                         {"timestamp", r.timestamp},
                         {"time_words", form.by_day && r.timestamp.size() >= 16 ? r.timestamp.substr(11, 5)
                                                                                : time_in_words(r.timestamp)},
                         {"scope_words", scope_in_words(r.result_type)},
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
    if (const std::string host = host_of(r.domain); parse_host_ok(host)) {
      // A site's own results need no link to it, but keep the way to delete it.
      if (parsed.site != host)
        record.emplace("site_address", "/search?query=" + url_encode("site:" + host) + "&range=any");
      record.emplace("site_host", host);
      record.emplace("delete_site", host);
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
    Snippet from_page = make_snippet(r.ax_text, query_words, found.word_forms);
    Snippet from_ocr = make_snippet(r.ocr_text, query_words, found.word_forms);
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
  // Browsing a whole site at any time shows exactly what deleting the site removes.
  if (form.browse && parsed.site && form.range == "any" && !form.time_of_day && found.n_matches > 0) {
    vars.set("delete_all_site", *parsed.site);
    vars.set("delete_all_count", with_separators(found.n_matches));
  }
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

bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace lumaret::server
