// The X11 + AT-SPI desktop answers the desktop contract with real Chromium and Firefox windows
// on a private headless desktop.
#include "support/desktop_contract.h"

#include <gtest/gtest.h>

#include "page_server.h"
#include "platform/linux/linux_desktop.h"
#include "platform/platform.h"
#include "startup.h"
#include "support/headless_desktop.h"

namespace lumaret::linuxdesk {
namespace {

using namespace std::chrono_literals;
namespace contract = lumaret::testing::contract;
using lumaret::testing::HeadlessDesktop;
using lumaret::testing::PageServer;

std::string simplePage(const std::string& title) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>" + title + "</title></head><body><p>" +
         title + " words</p></body></html>";
}

class X11DesktopContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) << error;
    ASSERT_TRUE(desktop_.start(1600, 1000, &error)) << error;
    pages_.set("/contract.html", contract::contractPageHtml());
    pages_.set("/frame.html", contract::kFrameHtml);
    pages_.set("/private.html", simplePage(contract::kPrivateTitle));
    pages_.set("/minimised.html", simplePage(contract::kMinimisedTitle));
    pages_.set("/twin-a.html", contract::twinPageHtml(0));
    pages_.set("/twin-b.html", contract::twinPageHtml(1));
    ASSERT_TRUE(pages_.start());
    // The run's own platform: the X11 desktop with the machine's services (log, bundle...).
    auto run = RunPlatform::assemble({});
    ASSERT_TRUE(run) << run.error().localizedDescription;
    run_ = std::move(*run);
  }
  void TearDown() override { desktop_.stop(); }

  bool chromium() const { return std::string(GetParam()) == "chromium"; }
  bool openWindow(const std::string& url) {
    if (chromium()) return desktop_.openChromiumWindow(url);
    return desktop_.launch(
               {"firefox-esr", "--no-remote", "--profile", desktop_.home() + "/firefox", "--new-window", url},
               "firefox-window") > 0;
  }
  bool openPrivateWindow(const std::string& url) {
    return chromium() ? desktop_.openChromiumIncognitoWindow(url) : desktop_.openFirefoxPrivateWindow(url);
  }
  // The windows titled `title` whose pages read at `addresses` (all of them).
  bool showing(const std::string& title, const std::set<std::string>& addresses) {
    auto listed = platform::browserWindows().list();
    if (!listed) return false;
    std::set<std::string> seen;
    for (const platform::BrowserWindow& w : contract::titled(*listed, title)) {
      auto page = platform::pages().readWithoutText(w);
      if (page) seen.insert(page->address);
    }
    return seen == addresses;
  }
  std::optional<platform::BrowserWindow> windowTitled(const std::string& title) {
    auto listed = platform::browserWindows().list();
    if (!listed) return std::nullopt;
    auto found = contract::titled(*listed, title);
    if (found.size() != 1) return std::nullopt;
    return found[0];
  }

  HeadlessDesktop desktop_;
  PageServer pages_;
  std::unique_ptr<RunPlatform> run_;
};

TEST_P(X11DesktopContract, AnswersTheContractScene) {
  platform::InstalledPlatform installed(run_->platform());
  const contract::Scene scene{pages_.url("/contract.html"),
                              {pages_.url("/twin-a.html"), pages_.url("/twin-b.html")}};
  const pid_t pid = chromium() ? desktop_.launchChromium(scene.contractAddress, 0, 0, 900, 800)
                               : desktop_.launchFirefox(scene.contractAddress);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] { return showing(contract::kContractTitle, {scene.contractAddress}); }, 90s))
      << "the contract page never became readable";

  // Minimised first: a window opened later must not be the one minimised.
  ASSERT_TRUE(openWindow(pages_.url("/minimised.html")));
  ASSERT_TRUE(
      HeadlessDesktop::waitUntil([&] { return windowTitled(contract::kMinimisedTitle).has_value(); }, 60s));
  const platform::BrowserWindow minimised = *windowTitled(contract::kMinimisedTitle);
  desktop_.run({"xdotool", "windowminimize", "--sync", std::to_string(minimised.id)});
  ASSERT_TRUE(HeadlessDesktop::waitUntil([&] { return !windowTitled(contract::kMinimisedTitle); }, 60s))
      << "the minimised window is still listed";

  for (int which = 0; which < 2; ++which) ASSERT_TRUE(openWindow(scene.twinAddresses[which]));
  // Apart: on X11 two windows of one title are told apart by their exact frames.
  std::vector<platform::BrowserWindow> twins;
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        auto listed = platform::browserWindows().list();
        if (listed) twins = contract::titled(*listed, contract::kTwinTitle);
        return twins.size() == 2;
      },
      90s))
      << "the twins never showed";
  for (int which = 0; which < 2; ++which) {
    const std::string id = std::to_string(twins[which].id);
    desktop_.run({"xdotool", "windowsize", id, "700", "600", "windowmove", id,
                  std::to_string(100 + 750 * which), std::to_string(50 + 300 * which)});
  }
  ASSERT_TRUE(openPrivateWindow(pages_.url("/private.html")));
  ASSERT_TRUE(HeadlessDesktop::waitUntil(
      [&] {
        return showing(contract::kTwinTitle, {scene.twinAddresses[0], scene.twinAddresses[1]}) &&
               windowTitled(contract::kPrivateTitle).has_value();
      },
      90s))
      << "the twins or the private window never showed";
  // The minimised window gives no picture either.
  EXPECT_FALSE(platform::windowCapture().capture(minimised, std::chrono::steady_clock::now() + 10s));

  contract::expectDesktopContract(scene);
}

INSTANTIATE_TEST_SUITE_P(Browsers, X11DesktopContract, ::testing::Values("chromium", "firefox"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace lumaret::linuxdesk
