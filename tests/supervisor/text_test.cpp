#include "supervisor/text.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(TextTest, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"/usr/bin/python3\n4242\n", true},
      {"/Users/zoë/Lumaret.app/Contents/MacOS/server", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},  // €, an emoji, U+10FFFF
      {"\xef\xbf\xbd", true},
      {"caf\xe9", false},               // Latin-1
      {"\xc3", false},                  // cut short
      {"\xe2\x82", false},              // cut short
      {"\x80", false},                  // lone continuation byte
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong "/"
      {"\xf0\x80\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\xff\xfe", false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(TextTest, TrimsWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t/a b/server\r\n\n"), "/a b/server");
  EXPECT_EQ(trimWhitespaceAndNewlines("/a\n/b\n"), "/a\n/b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\n \n"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

}  // namespace
}  // namespace lumaret
