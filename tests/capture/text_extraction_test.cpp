#include "capture/text_extraction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/accessibility_pages.h"
#include "platform/log.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"

namespace lumaret {
namespace {

using platform::CGRectMake;
using platform::collectStaticText;
using platform::findWebArea;
using platform::LogLevel;
using platform::matchAXWindow;
using platform::touchAttributes;
using platform::sim::SimAccessibility;
using platform::sim::SimAXElement;
using ::testing::ElementsAre;

TEST(NormalizeTitle, DropsEmojiPresentationClustersAndTrimsOuterWhiteSpace) {
  const struct {
    const char* title;
    const char* expected;
  } cases[] = {
      {"  Hello \U0001F600 World  ", "Hello  World"},                  // inner spaces stay
      {"\U0001F600 \U0001F44D\U0001F3FD  \U0001F1EB\U0001F1F7 ", ""},  // face, skin tone, flag
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", "ab"},          // a whole ZWJ family goes
      {"\u00A9 # 0123456789", "\u00A9 # 0123456789"},                  // emoji only as text
      {"I \u2764 you, I \u2764\uFE0F you", "I \u2764 you, I \u2764\uFE0F you"},
      {"1\uFE0F\u20E3 keycap", "1\uFE0F\u20E3 keycap"},
      {"\u231A watch", "watch"},  // U+231A has emoji presentation by default
      {"\t\n\r\u0085\u2028\u2029\u3000\u00A0 Title \u000B\u000C", "Title"},
      {"Cafe\u0301 caf\u00E9", "Cafe\u0301 caf\u00E9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTitle(c.title), c.expected) << c.title;
  // Normalising twice changes nothing.
  for (const auto& c : cases) EXPECT_EQ(normalizeTitle(normalizeTitle(c.title)), c.expected);
}

TEST(TextEquals, FollowsCanonicalEquivalence) {
  EXPECT_TRUE(textEquals("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(textEquals("cafe", "Cafe"));
}

// Accessibility trees on the simulated desktop, with its in-memory log.
class TextExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop.install(); }

  std::vector<platform::LogRecord> records() { return desktop.log().records(); }

  platform::sim::SimDesktop desktop;
  SimAccessibility& ax = desktop.accessibility();
};

TEST_F(TextExtractionTest, TouchAttributesReadsEveryAttributeOnce) {
  SimAXElement app = ax.application(42);
  app.set("AXTitle", "Browser")
      .fail("AXFocusedWindow", platform::kAXErrorCannotComplete)
      .set("AXHidden", false);
  ax.resetReadCounts();
  touchAttributes(app.handle());
  for (const char* name : {"AXRole", "AXWindows", "AXTitle", "AXFocusedWindow", "AXHidden"})
    EXPECT_EQ(ax.readCount(name), 1u) << name;
  EXPECT_EQ(ax.totalReads(), 5u);

  // A process without accessibility has no names to read.
  ax.resetReadCounts();
  touchAttributes(platform::AXUIElementCreateApplication(7));
  EXPECT_EQ(ax.totalReads(), 0u);
  EXPECT_TRUE(records().empty());
}

TEST_F(TextExtractionTest, FindWebAreaTakesTheFirstWebAreaWithTitleAndAddress) {
  SimAXElement root = ax.newElement().role("AXWindow");
  // Pre-order: a web area with a title but no address does not qualify, the one nested
  // inside it does; a later sibling is never reached.
  SimAXElement outer = root.child().role("AXGroup").child().role("AXWebArea").set("AXTitle", "Outer");
  outer.child().role("AXWebArea").set("AXTitle", "Inner").url("https://inner.example/");
  root.child().role("AXWebArea").set("AXTitle", "Later").url("https://later.example/");
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, root.handle()),
            (std::pair<std::string, std::string>{"Inner", "https://inner.example/"}));

  // The Safari variant reads the title from "AXDescription".
  SimAXElement safari = ax.newElement();
  safari.child().role("AXWebArea").set("AXTitle", "No description").url("https://a.example/");
  safari.child().role("AXWebArea").set("AXDescription", "Described").url("https://b.example/");
  EXPECT_EQ(findWebArea(platform::BrowserFamily::firefox, safari.handle()),
            (std::pair<std::string, std::string>{"Described", "https://b.example/"}));
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, safari.handle()),
            (std::pair<std::string, std::string>{"No description", "https://a.example/"}));

  // The document's own web area wins over a frame's inside it; its title may be empty.
  SimAXElement page = ax.newElement().role("AXWebArea").set("AXTitle", "").url("https://page.example/");
  page.child().role("AXWebArea").set("AXTitle", "Frame").url("https://frame.example/");
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, page.handle()),
            (std::pair<std::string, std::string>{"", "https://page.example/"}));
}

TEST_F(TextExtractionTest, FindWebAreaIgnoresIllTypedAndFailedReads) {
  SimAXElement root = ax.newElement();
  root.child().role("AXWebArea").set("AXTitle", "Text URL").set("AXURL", "https://not-a-url-value/");
  root.child().role("AXWebArea").set("AXTitle", 3.0).url("https://x.example/");
  root.child().role("AXWebArea").set("AXTitle", "Failing").fail("AXURL", platform::kAXErrorCannotComplete);
  root.child().fail("AXRole", platform::kAXErrorCannotComplete).set("AXTitle", "t").url("https://y.example/");
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, root.handle()),
            (std::pair<std::string, std::string>{}));
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, ax.newElement().handle()),
            (std::pair<std::string, std::string>{}));
}

TEST_F(TextExtractionTest, CollectStaticTextVisitsEveryElementInDocumentOrder) {
  SimAXElement root = ax.newElement().role("AXWebArea");
  SimAXElement para = root.child().role("AXGroup");
  para.staticText("first");
  SimAXElement link = para.child().role("AXLink").set("AXTitle", "not collected");
  link.staticText("second");
  // A static text whose value is not text gives nothing, but its children are visited.
  SimAXElement odd = root.child().role("AXStaticText").set("AXValue", 5.0);
  odd.staticText("line\nbreak");
  root.child().role("AXTextField").set("AXValue", "typed text is not page text");
  // Exact spacing: one space per element visited below the root, one before each value.
  EXPECT_EQ(collectStaticText(root.handle()), "   first   second   line\nbreak ");
  EXPECT_EQ(collectStaticText(ax.newElement().handle()), "");
}

TEST_F(TextExtractionTest, PasswordFieldsAreNeverRead) {
  SimAXElement root = ax.newElement().role("AXWebArea");
  root.staticText("before");
  SimAXElement secure = root.child().role("AXTextField").set("AXSubrole", "AXSecureTextField");
  secure.staticText("hunter2");
  root.child().role("AXSecureTextField").staticText("hunter3");
  SimAXElement plain = root.child().role("AXTextField").set("AXSubrole", "AXSearchField");
  plain.staticText("query");
  ax.resetReadCounts();
  EXPECT_EQ(collectStaticText(root.handle()), "  before     query");
  EXPECT_EQ(ax.readCount("AXValue"), 2u) << "a password field's text is not even read";
  EXPECT_EQ(collectStaticText(secure.handle()), "");
}

class MatchAXWindowTest : public TextExtractionTest {
 protected:
  SimAXElement window(platform::CGRect frame, const char* pageTitle) {
    SimAXElement w = ax.newElement().role("AXWindow").frame(frame);
    if (pageTitle) w.child().role("AXWebArea").set("AXTitle", pageTitle).url("https://example.com/");
    return w;
  }
  std::optional<uint32_t> match(const std::vector<SimAXElement>& windows, const char* title,
                                platform::BrowserFamily variant = platform::BrowserFamily::chromium) {
    std::vector<platform::AXUIElement> handles;
    for (const auto& w : windows) handles.push_back(w.handle());
    auto found = matchAXWindow(variant, handles, title, frame);
    if (!found) return std::nullopt;
    for (const auto& w : windows)
      if (w.handle() == *found) return w.index();
    return std::nullopt;
  }

  const platform::CGRect frame = CGRectMake(10, 25, 1280, 775);
};

TEST_F(MatchAXWindowTest, NeedsTheExactFrameAndAnEqualOrEmptyTitle) {
  const auto moved = CGRectMake(10, 25.5, 1280, 775);
  const auto otherTitle = window(frame, "Other");
  const auto movedSameTitle = window(moved, "Page");
  const auto same = window(frame, "Page \U0001F600");  // normalised before comparing
  const auto untitled = window(frame, nullptr);
  EXPECT_EQ(match({otherTitle, movedSameTitle, same, untitled}, "Page"), same.index());
  EXPECT_EQ(match({otherTitle, movedSameTitle, untitled, same}, "Page"), untitled.index());
  EXPECT_EQ(match({otherTitle, movedSameTitle}, "Page"), std::nullopt);
  EXPECT_EQ(match({window(frame, "Caf\u00E9")}, "Cafe\u0301").has_value(), true);
  // Direction marks around a right-to-left title on either side do not count.
  EXPECT_EQ(
      match({window(frame, "\u202B\u05E9\u05DC\u05D5\u05DD\u202C")}, "\u200E\u05E9\u05DC\u05D5\u05DD\u200E")
          .has_value(),
      true);

  EXPECT_THAT(
      desktop.log().messages("GetChromeContent"),
      ElementsAre(
          "AXTitle: Other, SCTitle: Page", "AXTitle: Page, SCTitle: Page", "AXTitle: Page, SCTitle: Page",
          "AXTitle: Other, SCTitle: Page", "AXTitle: Page, SCTitle: Page", "AXTitle: , SCTitle: Page",
          "AXTitle: Other, SCTitle: Page", "AXTitle: Page, SCTitle: Page",
          "AXTitle: Caf\u00E9, SCTitle: Cafe\u0301",
          "AXTitle: \u202B\u05E9\u05DC\u05D5\u05DD\u202C, SCTitle: \u200E\u05E9\u05DC\u05D5\u05DD\u200E"));
}

TEST_F(MatchAXWindowTest, PassesOverWindowsWhoseFrameCannotBeRead) {
  const auto failing = ax.newElement().role("AXWindow").fail("AXFrame", platform::kAXErrorCannotComplete);
  const auto notARect = ax.newElement().role("AXWindow").set("AXFrame", "0 0 10 10");
  const auto point =
      ax.newElement()
          .role("AXWindow")
          .set("AXFrame", platform::AXValue{platform::AXValueType::kAXValueTypeCGPoint, {10, 25, 0, 0}});
  const auto noValue = ax.newElement().role("AXWindow").setNoValue("AXFrame");
  const auto good = ax.newElement().role("AXWindow").frame(frame);
  desktop.log().clear();
  EXPECT_EQ(match({failing, notARect, point, noValue, good}, "Page", platform::BrowserFamily::firefox),
            good.index());

  std::vector<std::pair<LogLevel, std::string>> lines;
  for (const auto& r : records()) {
    EXPECT_EQ(r.category, "GetSafariContent");
    lines.emplace_back(r.level, r.message);
  }
  EXPECT_THAT(
      lines, ElementsAre(
                 std::pair{LogLevel::Error,
                           std::string("Failed to copy attribute value to axFrameValue. Error code: -25204")},
                 std::pair{LogLevel::Error, std::string("Failed to extract CGRect value from AXValue")},
                 std::pair{LogLevel::Error, std::string("Failed to extract CGRect value from AXValue")},
                 std::pair{LogLevel::Error, std::string("Failed to extract CGRect value from AXValue")},
                 std::pair{LogLevel::Default, std::string("AXTitle: , SCTitle: Page")}));
}

}  // namespace
}  // namespace lumaret
