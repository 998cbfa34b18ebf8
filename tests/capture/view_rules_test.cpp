#include "capture/view_rules.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using namespace std::chrono_literals;

TEST(ViewRulesTest, AddressTitleAndTimeDecideBetweenNearDuplicates) {
  const platform::Date kept = platform::Date{} + 1000h;
  const KeptView last{"Inbox", "https://mail.example/#/inbox", kept};
  const struct {
    bool nearDuplicate;
    const char* title;
    const char* address;
    std::chrono::seconds since;
    ViewChange expected;
  } cases[] = {
      // The pixel rule first: a real change of the picture is kept whatever else holds.
      {false, "Inbox", "https://mail.example/#/inbox", 5s, ViewChange::picture},
      {false, "00:59", "https://mail.example/#/inbox", 5s, ViewChange::picture},
      // A one-page app's views differ only in the fragment; pages of one template reached by
      // links share a title. Both are kept at once.
      {true, "Inbox", "https://mail.example/#/msg/1", 5s, ViewChange::address},
      {true, "Inbox", "https://mail.example/", 5s, ViewChange::address},
      {true, "Inbox", "https://mail.example/?#/inbox", 5s, ViewChange::address},
      {true, "Inbox", "", 5s, ViewChange::address},
      // The same view, direction marks around the title or not.
      {true, "Inbox", "https://mail.example/#/inbox", 0s, ViewChange::nearDuplicate},
      {true, "\u202BInbox\u202C", "https://mail.example/#/inbox", 5s, ViewChange::nearDuplicate},
      // A title that alone changes: at most once a minute.
      {true, "Inbox (1)", "https://mail.example/#/inbox", 5s, ViewChange::tickingTitle},
      {true, "Inbox (1)", "https://mail.example/#/inbox", 59s, ViewChange::tickingTitle},
      {true, "Inbox (1)", "https://mail.example/#/inbox", 60s, ViewChange::title},
      {true, "Inbox (1)", "https://mail.example/#/inbox", 3600s, ViewChange::title},
      // A clock set back holds nothing back.
      {true, "Inbox (1)", "https://mail.example/#/inbox", -5s, ViewChange::title},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.address + " " + std::to_string(c.since.count()));
    const ViewChange change = classifyView(last, c.nearDuplicate, c.title, c.address, kept + c.since);
    EXPECT_EQ(change, c.expected);
    EXPECT_EQ(isNewView(change),
              c.expected != ViewChange::nearDuplicate && c.expected != ViewChange::tickingTitle);
  }
}

// The screenshot taken as a page arrived bears the title it had while loading; the page's own
// title, soon after, is a new view. A ticking title right after arrival is not.
TEST(ViewRulesTest, APageThatNamesItselfOnceLoadedIsKeptAtOnce) {
  const platform::Date kept = platform::Date{} + 1000h;
  const struct {
    const char* what;
    const char* keptTitle;
    bool firstAtAddress;
    const char* title;
    std::chrono::seconds since;
    ViewChange expected;
  } cases[] = {
      {"named once its data came", "Loading…", true, "Inbox - Mail", 6s, ViewChange::title},
      {"named just before the window closes", "Loading…", true, "Inbox - Mail", 19s, ViewChange::title},
      {"named late: the minute rule", "Loading…", true, "Inbox - Mail", 20s, ViewChange::tickingTitle},
      {"a countdown right after arrival", "Timer 59:59", true, "Timer 59:53", 6s, ViewChange::tickingTitle},
      {"an unread counter right after arrival", "Inbox (9) - Mail", true, "Inbox (10) - Mail", 6s,
       ViewChange::tickingTitle},
      {"a second change after the page named itself", "Inbox - Mail", false, "Inbox (1) - Mail", 6s,
       ViewChange::tickingTitle},
      {"a headline ticker, not at arrival", "Storm warning", false, "Bridge reopens", 6s,
       ViewChange::tickingTitle},
  };
  for (const auto& c : cases) {
    const KeptView last{c.keptTitle, "https://mail.example/", kept, c.firstAtAddress};
    EXPECT_EQ(classifyView(last, true, c.title, "https://mail.example/", kept + c.since), c.expected)
        << c.what;
  }
}

TEST(ViewRulesTest, AddressesInAnotherUnicodeFormAreTheSame) {
  const KeptView last{"Caf\u00E9", "https://example.org/caf\u00E9", platform::Date{}};
  EXPECT_EQ(classifyView(last, true, "Cafe\u0301", "https://example.org/cafe\u0301", platform::Date{} + 5s),
            ViewChange::nearDuplicate);
}

}  // namespace
}  // namespace lumaret
