// The page record as the capture writes it and the server reads it.
#include "page_record_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "timestamps.h"

namespace lumaret {
namespace {

using ::testing::ElementsAre;

// What the capture writes, the server reads: the same fields, whatever they hold.
TEST(PageRecordFormat, WhatIsWrittenReadsTheSame) {
  const std::string long_host =
      "https://" + std::string(300, 'a') + "." + std::string(250, 'b') + ".example/";
  const struct {
    const char* what;
    PageRecord written;
  } cases[] = {
      {"plain",
       {"https://example.org/a?b#c",
        "20240501-102030",
        "2024-05-01T10:20:30Z",
        "Recipes",
        {"soup and bread"}}},
      {"long host", {long_host, "id", "2024-05-01T10:20:30Z", "Long", {"text"}}},
      {"user info and port",
       {"https://user:p%40ss@example.org:8443/x", "id", "2024-05-01T10:20:30Z", "Login", {"words"}}},
      {"right-to-left title",
       {"https://example.il/",
        "id",
        "2024-05-01T10:20:30Z",
        "\u05e9\u05dc\u05d5\u05dd \u200f\u0645\u0631\u062d\u0628\u0627",
        {"\u05d8\u05e7\u05e1\u05d8"}}},
      {"empty text and title", {"https://example.org/", "id", "2024-05-01T10:20:30Z", "", {""}}},
      {"no address", {"", "id", "2024-05-01T10:20:30Z", "Untitled", {"text"}}},
      {"text of many lines",
       {"https://example.org/", "id", "2024-05-01T10:20:30Z", "T", {"one", "two", "three"}}},
  };
  for (const auto& c : cases) {
    const auto read = read_page_record(page_record_bytes(c.written));
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    EXPECT_EQ(read->address, c.written.address) << c.what;
    EXPECT_EQ(read->screenshot_id, c.written.screenshot_id) << c.what;
    EXPECT_EQ(read->archive_time, c.written.archive_time) << c.what;
    EXPECT_EQ(read->title, c.written.title) << c.what;
    std::vector<std::string> text = c.written.text_lines;
    if (text == std::vector<std::string>{""}) text.clear();  // an empty text reads as none
    EXPECT_EQ(read->text_lines, text) << c.what;
    EXPECT_TRUE(parse_iso_timestamp(*read->archive_time)) << c.what;
  }
}

// Fields that would break the layout, and bytes a reader cannot take whole.
TEST(PageRecordFormat, OddFieldsStayOnTheirLines) {
  PageRecord odd{"https://example.org/a\nb",
                 "id\r",
                 "2024-05-01T10:20:30Z",
                 "Two\r\nlines",
                 {"caf\xc3\xa9 \xff\xfe bytes", "  padded  ", "last"}};
  const auto read = read_page_record(page_record_bytes(odd));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "https://example.org/a b");
  EXPECT_EQ(read->screenshot_id, "id");
  EXPECT_EQ(read->archive_time, "2024-05-01T10:20:30Z");
  EXPECT_EQ(read->title, "Two  lines");
  EXPECT_THAT(read->text_lines, ElementsAre("caf\xc3\xa9  bytes", "padded", "last"));
}

TEST(PageRecordFormat, LinesEndAnyWayAndShortRecordsAreRefused) {
  const auto read =
      read_page_record("https://a.example/\r\nid\r2024-05-01T10:20:30Z\n\u3000Title\u3000\ntext\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "https://a.example/");
  EXPECT_EQ(read->screenshot_id, "id");
  EXPECT_EQ(read->title, "Title");
  EXPECT_THAT(read->text_lines, ElementsAre("text"));
  const auto two = read_page_record("https://a.example/\nid");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->archive_time, std::nullopt);
  EXPECT_EQ(two->title, std::nullopt);
  for (const char* short_record : {"", "https://a.example/", "https://a.example/\n", "\xff\xfe"})
    EXPECT_FALSE(read_page_record(short_record)) << short_record;
}

}  // namespace
}  // namespace lumaret
