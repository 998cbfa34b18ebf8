#include "utf8.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(Utf8Test, Validity) {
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
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    // What is left after dropping the invalid sequences is valid, and a valid text is kept whole.
    const std::string kept = valid_utf8(c.bytes);
    EXPECT_TRUE(is_valid_utf8(kept)) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(kept, c.bytes);
    }
  }
  EXPECT_EQ(valid_utf8("caf\xe9 \xc0\xaf\xe2\x82\xac\xed\xa0\x80!"), "caf \xe2\x82\xac!");
}

TEST(Utf8Test, CanonicalFormComposes) {
  EXPECT_EQ(canonical_text("cafe\u0301"), "caf\u00E9");
  EXPECT_EQ(canonical_text("caf\u00E9"), "caf\u00E9");
  EXPECT_EQ(canonical_text("\u212B"), "\u00C5");  // the Angstrom sign is a letter A with a ring
}

}  // namespace
}  // namespace lumaret
