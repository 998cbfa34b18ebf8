#include <gtest/gtest.h>

#include <algorithm>

#include "capture/text_extraction.h"
#include "platform/accessibility_pages.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"

// Pages of absurd size: the walks keep their own stacks, so depth and width cost memory,
// never native stack. Too slow for the unoptimised sanitizer build, so these run in the
// normal build only (label "scale").
namespace lumaret {
namespace {

using platform::collectStaticText;
using platform::findWebArea;
using platform::matchAXWindow;
using platform::touchAttributes;
using platform::sim::SimAXElement;

TEST(TreeWalkScale, VeryDeepAndVeryWideTreesAreWalked) {
  platform::sim::SimDesktop desktop;
  desktop.install();
  auto& ax = desktop.accessibility();

  // 100,000 levels, a word at each.
  SimAXElement deep = ax.newElement();
  SimAXElement current = deep;
  for (int i = 0; i < 100'000; ++i) current = current.child().role("AXStaticText").set("AXValue", "w");
  const std::string deepText = collectStaticText(deep.handle());
  EXPECT_EQ(deepText.size(), 300'000u);
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, deep.handle()),
            (std::pair<std::string, std::string>{}));

  // 1,000,000 elements: a thousand groups of a thousand words (the same elements listed
  // many times, which the walk cannot tell from distinct ones).
  SimAXElement word = ax.newElement().role("AXStaticText").set("AXValue", "w");
  SimAXElement group = ax.newElement().role("AXGroup");
  for (int i = 0; i < 1000; ++i) group.addChild(word);
  SimAXElement wide = ax.newElement();
  for (int i = 0; i < 1000; ++i) wide.addChild(group);
  const std::string wideText = collectStaticText(wide.handle());
  EXPECT_EQ(wideText.size(), 1000u + 1'000'000u * 3);
  EXPECT_EQ(std::count(wideText.begin(), wideText.end(), 'w'), 1'000'000);
  EXPECT_EQ(findWebArea(platform::BrowserFamily::chromium, wide.handle()),
            (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace lumaret
