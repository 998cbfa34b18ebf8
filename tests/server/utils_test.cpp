#include <gtest/gtest.h>

#include <fstream>

#include "base/resources.h"
#include "base/text.h"
#include "db/database.h"
#include "db/enums.h"
#include "test_support.h"

using namespace lumaret::server;

TEST(NormalizeText, RemovesPunctuationLowersAndCollapsesWhiteSpace) {
  struct Case {
    std::string in, normalized, query_form;
  } cases[] = {
      {"Hello,   World!", "hello world", "hello   world"},
      {"  state-of-the-art\tdesign\r\n", "stateoftheart design", "  stateoftheart\tdesign\r\n"},
      {"www.Example.COM/path?q=1", "wwwexamplecompathq1", "wwwexamplecompathq1"},
      {R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)", "", ""},
      {"ÄÖÜ ÉCOLE Straße ΣΟΦΟΣ", "äöü école straße σοφος", "äöü école straße σοφος"},
      {"İstanbul", "i̇stanbul", "i̇stanbul"},  // full Unicode mapping, no locale
      {"a\u00a0b\u2003c\u3000d\x1f"
       "e",
       "a b c d e",
       "a\u00a0b\u2003c\u3000d\x1f"
       "e"},                                                                  // Unicode spaces
      {"«Guillemets» — stay", "«guillemets» — stay", "«guillemets» — stay"},  // non-ASCII punctuation stays
      {"", "", ""},
      {" \n\t ", "", " \n\t "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_text(c.in), c.normalized) << c.in;
    EXPECT_EQ(remove_punctuation_and_lower(c.in), c.query_form) << c.in;
  }
}

TEST(ParseDomain, GivesTheAuthorityUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://www.example.com/a/b?c#d", "www.example.com"},
      {"http://user:pw@Mixed.Case.org:8080/x", "user:pw@Mixed.Case.org:8080"},
      {"https://example.com?q=1", "example.com"},
      {"https://example.com#top", "example.com"},
      {"https://example.com", "example.com"},
      {"//cdn.example.net/lib.js", "cdn.example.net"},
      {"file:///etc/hosts", ""},
      {"about:blank", ""},
      {"example.com/no/scheme", ""},
      {"", ""},
  };
  for (const auto& [url, domain] : cases) EXPECT_EQ(parse_domain(url), domain) << url;
}

TEST(IsoToLocalTimestamp, ConvertsUtcAndOffsetsToLocalTime) {
  ScopedTimeZone tz("<+02>-2");  // two hours ahead of UTC, no daylight saving
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01 12:20:30"},
      {"2024-05-01T22:30:00Z", "2024-05-02 00:30:00"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30"},
      {"2024-05-01T10:20:30-0130", "2024-05-01 13:50:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29 02:00:00"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},  // no zone
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30Zjunk", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
      // Years outside 0001-9999 after the shift to local time would break the fixed width.
      {"9999-12-31T21:59:59Z", "9999-12-31 23:59:59"},
      {"9999-12-31T23:59:59-05:00", std::nullopt},
      {"9999-12-31T22:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", "0001-01-01 02:00:00"},
  };
  for (const auto& [iso, local] : cases) EXPECT_EQ(iso_to_local_timestamp(iso), local) << iso;
  ScopedTimeZone behind("<-05>5");
  EXPECT_EQ(iso_to_local_timestamp("0001-01-01T04:59:59Z"), std::nullopt);
  EXPECT_EQ(iso_to_local_timestamp("0001-01-01T05:00:00Z"), "0001-01-01 00:00:00");
}

TEST(LogExcerpt, CutsLongInputOnACharacterBoundaryWithAMarker) {
  EXPECT_EQ(log_excerpt("short"), "short");
  EXPECT_EQ(log_excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(log_excerpt(std::string(10 * 1024 * 1024, 'a')),
            std::string(200, 'a') + "[... 10485560 more bytes]");
  // "é" is two bytes: a cut inside it moves back before it.
  EXPECT_EQ(log_excerpt("ab\xc3\xa9"
                        "cd",
                        3),
            "ab[... 4 more bytes]");
  EXPECT_EQ(log_excerpt("ab\xc3\xa9"
                        "cd",
                        4),
            "ab\xc3\xa9[... 2 more bytes]");
}

TEST(SearchHelpers, DatesSortsAndRows) {
  EXPECT_EQ(format_date("2024-05-01 12:20:30"), "2024-05-01");
  EXPECT_EQ(format_date(std::nullopt), "1970-01-01");
  EXPECT_EQ(format_date(""), "1970-01-01");

  EXPECT_EQ(get_sort_option("latest"), SortOption::LATEST);
  EXPECT_EQ(get_sort_option("oldest"), SortOption::OLDEST);
  EXPECT_EQ(get_sort_option("relevance"), SortOption::RELEVANCE);
  EXPECT_EQ(get_sort_option("LATEST"), SortOption::RELEVANCE);
  EXPECT_EQ(get_sort_option(std::nullopt), SortOption::RELEVANCE);
  EXPECT_EQ(get_sort_field(SortOption::RELEVANCE), "bm25(snapshots_fts) ASC");
  EXPECT_EQ(get_sort_field(SortOption::LATEST), "timestamp DESC");
  EXPECT_EQ(get_sort_field(SortOption::OLDEST), "timestamp ASC");

  EXPECT_EQ(to_value(ResultType::OCR), "ocr-text");
  EXPECT_EQ(to_value(ResultType::AX), "full-page-text");
  EXPECT_EQ(to_value(ResultType::BOTH), "ocr-text+full-page-text");
  EXPECT_EQ(to_name(ResultType::BOTH), "BOTH");
  EXPECT_EQ(to_value(SortOption::OLDEST), "oldest");
  EXPECT_EQ(to_name(SortOption::LATEST), "LATEST");

  auto columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "title"});
  Row row{columns, {std::int64_t{7}, std::monostate{}}};
  auto dict = row_to_dict(row);
  EXPECT_EQ(std::get<std::int64_t>(dict.at("id")), 7);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(dict.at("title")));
  EXPECT_EQ(row.text("id"), "7");
  EXPECT_EQ(row.text("title"), std::nullopt);
  EXPECT_THROW(row["missing"], std::out_of_range);
}

TEST(ResourceFolder, BundleLayoutOrDevelopmentTree) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "Lumaret.app/Contents/MacOS");
  std::filesystem::create_directories(dir.path() / "Lumaret.app/Contents/Resources");
  std::filesystem::create_directories(dir.path() / "tree/build");
  EXPECT_EQ(resource_folder(dir.path() / "Lumaret.app/Contents/MacOS/server"),
            (dir.path() / "Lumaret.app/Contents/MacOS/../Resources").lexically_normal().string());
  EXPECT_EQ(resource_folder(dir.path() / "tree/build/server"), "..");
  // The test binary itself does not run from a bundle.
  EXPECT_EQ(get_path("tessdata"), "../tessdata");
}
