#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/accessibility_pages.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_desktop.h"

namespace lumaret::platform {
namespace {

using ::testing::ElementsAre;

// The seam over a desktop that serves only the screen, the window list and accessibility: the
// simulated desktop's old families, and the adaptor in the seam's place.
class AccessibilityDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.addApplication({"Chromium", 601, ""});
    desktop.addApplication({"Firefox", 602, ""});
    desktop.addApplication({"Terminal", 603, ""});
    Platform p = desktop.platform();
    p.browserWindows = nullptr;
    p.pages = nullptr;
    p.windowCapture = nullptr;
    adaptor.addTo(p);
    installed = std::make_unique<InstalledPlatform>(p);
  }

  // A window with its accessible window at its frame, the page's title under `titleAttribute`.
  void addPage(std::uint32_t number, pid_t pid, const std::string& title, const std::string& address,
               const char* titleAttribute) {
    const CGRect frame = CGRectMake(10.0 * number, 20, 300, 200);
    desktop.addWindow(sim::makeWindow(number, pid, title, frame));
    auto web = desktop.accessibility().addWindow(pid, frame).child().role("AXWebArea");
    web.set(titleAttribute, title).url(address);
    web.staticText("first words");
    web.child().role("AXTextField").set("AXSubrole", "AXSecureTextField").staticText("hunter2");
    web.child().role("AXLink").staticText("link text");
  }

  sim::SimDesktop desktop;
  AccessibilityDesktop adaptor;
  std::unique_ptr<InstalledPlatform> installed;
};

TEST_F(AccessibilityDesktopTest, ListsTheBrowsersWindowsAsTheWindowListDescribesThem) {
  addPage(1, 601, "Chromium page", "https://c.example/", "AXTitle");
  addPage(2, 602, "Firefox page", "https://f.example/", "AXDescription");
  desktop.addWindow(sim::makeWindow(3, 603, "Shell"));  // no browser
  auto unnamed = sim::makeWindow(4, 601, "Unnamed");
  unnamed.windowListName.reset();
  desktop.addWindow(unnamed);
  auto unlisted = sim::makeWindow(5, 601, "Unlisted");
  unlisted.inWindowList = false;
  desktop.addWindow(unlisted);
  desktop.updateWindow(2, [](sim::SimWindow& w) { w.isPrivate = true; });

  const auto listed = browserWindows().list();
  ASSERT_TRUE(listed);
  std::vector<WindowId> ids;
  for (const BrowserWindow& w : *listed) ids.push_back(w.id);
  EXPECT_THAT(ids, ElementsAre(1, 2, 4, 5));
  EXPECT_EQ((*listed)[0].browser, BrowserFamily::chromium);
  EXPECT_EQ((*listed)[0].title, "Chromium page");
  EXPECT_EQ((*listed)[0].frame, (WindowFrame{10, 20, 300, 200}));
  EXPECT_EQ((*listed)[1].browser, BrowserFamily::firefox);
  EXPECT_TRUE((*listed)[1].isPrivate);
  EXPECT_FALSE((*listed)[2].title) << "an entry without a name gives no title";
  EXPECT_TRUE((*listed)[2].described);
  EXPECT_FALSE((*listed)[3].described) << "no entry at all";

  EXPECT_EQ(browserWindows().describe(1)->title, "Chromium page");
  EXPECT_FALSE(browserWindows().describe(5));
  desktop.failEnumeration(Error{"test", 1, "no screen"});
  EXPECT_FALSE(browserWindows().list());
}

TEST_F(AccessibilityDesktopTest, ReadsThePageAtTheWindowsFrameAndItsPixels) {
  addPage(1, 601, "Chromium page", "https://c.example/", "AXTitle");
  addPage(2, 602, "Firefox page", "https://f.example/", "AXDescription");
  const auto listed = browserWindows().list();
  ASSERT_TRUE(listed);
  for (const BrowserWindow& w : *listed) {
    SCOPED_TRACE(*w.title);
    const PageReading page = pages().read(w);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title, *w.title);
    ASSERT_EQ(page->textRuns.size(), 1u);
    EXPECT_EQ(page->textRuns[0].find("hunter2"), std::string::npos);
    EXPECT_NE(page->textRuns[0].find("first words"), std::string::npos);
    EXPECT_NE(page->textRuns[0].find("link text"), std::string::npos);
    const PageReading withoutText = pages().readWithoutText(w);
    ASSERT_TRUE(withoutText);
    EXPECT_EQ(withoutText->address, page->address);
    EXPECT_TRUE(withoutText->textRuns.empty());
    const WindowPicture picture = windowCapture().capture(w, std::chrono::steady_clock::now());
    ASSERT_TRUE(picture);
    EXPECT_EQ((*picture)->width, 300u);
  }
  // The pairing is logged once, by the reading that decides.
  EXPECT_THAT(desktop.log().messages("GetChromeContent"),
              ElementsAre("AXTitle: Chromium page, SCTitle: Chromium page"));
  EXPECT_THAT(desktop.log().messages("GetSafariContent"),
              ElementsAre("AXTitle: Firefox page, SCTitle: Firefox page"));

  BrowserWindow moved = (*listed)[0];
  moved.frame.x += 1;
  EXPECT_EQ(pages().read(moved).error(), PageUnreadable::noMatchingFrame);
  BrowserWindow retitled = (*listed)[0];
  retitled.title = "Another page";
  EXPECT_EQ(pages().read(retitled).error(), PageUnreadable::noMatchingFrame);
  desktop.accessibility().removeApplication(601);
  EXPECT_EQ(pages().read((*listed)[0]).error(), PageUnreadable::browserNotReadable);

  desktop.failCapture(1, Error{"test", 1, "refused"});
  EXPECT_EQ(windowCapture().capture((*listed)[0], std::chrono::steady_clock::now()).error(),
            CaptureFailure::refused);
  desktop.removeWindow(2);
  EXPECT_EQ(windowCapture().capture((*listed)[1], std::chrono::steady_clock::now()).error(),
            CaptureFailure::gone);
}

}  // namespace
}  // namespace lumaret::platform
