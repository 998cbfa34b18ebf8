#include "supervisor/text.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(TextTest, TrimsWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t/a b/server\r\n\n"), "/a b/server");
  EXPECT_EQ(trimWhitespaceAndNewlines("/a\n/b\n"), "/a\n/b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\n \n"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

}  // namespace
}  // namespace lumaret
