// Contract of the AT-SPI reader against real browsers on a private headless desktop: the
// application by process, the frame that matches the X11 window exactly, the shown document's
// title and address, and its text runs in document order, off-screen part and iframe included.
#include "platform/linux/atspi_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "page_server.h"
#include "platform/linux/x11_desktop.h"
#include "support/headless_desktop.h"

namespace lumaret::linuxdesk {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessDesktop;
using testing::PageServer;

std::string longPage() {
  std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><title>Reader Page</title></head>"
      "<body><h1>Reader heading</h1>"
      "<iframe src='/frame.html' width='300' height='80'></iframe>";
  for (int i = 0; i < 100; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " alpha beta gamma <a href='#p" + std::to_string(i) +
            "'>link" + std::to_string(i) + "</a> end.</p>";
  }
  html += "<p>zebrafinale closes the page</p></body></html>";
  return html;
}

struct BrowserCase {
  const char* name;
  const char* applicationName;
  const char* titleSuffix;
};

void PrintTo(const BrowserCase& b, std::ostream* os) { *os << b.name; }

class AtspiReaderTest : public ::testing::TestWithParam<BrowserCase> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) << error;
    ASSERT_TRUE(desktop_.start(1280, 900, &error)) << error;
    pages_.set("/page.html", longPage());
    pages_.set("/frame.html", "<html><body><p>iframe words kiwi</p></body></html>");
    ASSERT_TRUE(pages_.start());
    x11_ = X11Desktop::open("", &error);
    ASSERT_TRUE(x11_) << error;
    ASSERT_TRUE(AtspiReader::initialize(1000ms, &error)) << error;
  }

  HeadlessDesktop desktop_;
  PageServer pages_;
  std::unique_ptr<X11Desktop> x11_;
};

TEST_P(AtspiReaderTest, ReadsTheShownPageOfTheWindowsFrame) {
  const BrowserCase& b = GetParam();
  const std::string url = pages_.url("/page.html");
  pid_t pid = std::string(b.name) == "chromium" ? desktop_.launchChromium(url, 0, 0, 1000, 800)
                                                : desktop_.launchFirefox(url);
  ASSERT_GT(pid, 0);

  // Ready when the window's frame shows the loaded page with its iframe.
  std::optional<X11Window> window;
  std::optional<AtspiRef> doc;
  std::optional<AtspiApplication> app;
  bool ready = HeadlessDesktop::waitUntil(
      [&] {
        AtspiReader::drainEvents();
        window.reset();
        for (X11Window& w : x11_->listOnScreenWindows()) {
          if (w.pid == pid) window = w;
        }
        if (!window) return false;
        app = AtspiReader::applicationForPid(pid);
        if (!app) return false;
        AtspiReader::touch(app->app);
        for (AtspiRef& frame : AtspiReader::frames(app->app)) {
          if (AtspiReader::screenExtents(frame) != window->frame) continue;
          doc = AtspiReader::activeDocument(frame);
          if (!doc || AtspiReader::documentInfo(*doc).url != url) return false;
          std::vector<std::string> runs = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 5s);
          if (std::find(runs.begin(), runs.end(), "iframe words kiwi") == runs.end()) return false;
          // The X11 title can follow the accessible document by a moment on a busy machine.
          return window->title == std::string("Reader Page") + b.titleSuffix;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(ready) << "the page never showed up complete on the accessibility bus";

  EXPECT_EQ(app->name, b.applicationName);
  EXPECT_EQ(window->title, std::string("Reader Page") + b.titleSuffix);
  AtspiDocumentInfo info = AtspiReader::documentInfo(*doc);
  EXPECT_EQ(info.name, "Reader Page");
  EXPECT_EQ(info.url, url);

  // A generous deadline: a loaded machine slows the browser's answers a lot.
  std::vector<std::string> runs = AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() + 120s);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), "Reader heading");
  EXPECT_EQ(runs[1], "iframe words kiwi");
  // A link's text takes the place of its embedded-object character.
  auto link = std::find(runs.begin(), runs.end(), "link7");
  ASSERT_NE(link, runs.end());
  ASSERT_TRUE(link != runs.begin() && link + 1 != runs.end());
  EXPECT_EQ(*(link - 1), "Paragraph 7 alpha beta gamma ");
  EXPECT_EQ(*(link + 1), " end.");
  // Far below the visible part of the page.
  EXPECT_EQ(runs.back(), "zebrafinale closes the page");
  EXPECT_EQ(runs.size(), 2u + 100u * 3u + 1u);

  // A deadline already past stops the walk before any call.
  EXPECT_TRUE(AtspiReader::textRuns(*doc, std::chrono::steady_clock::now() - 1s).empty());
}

INSTANTIATE_TEST_SUITE_P(Browsers, AtspiReaderTest,
                         ::testing::Values(BrowserCase{"chromium", "Chromium", " - Chromium"},
                                           BrowserCase{"firefox", "Firefox",
                                                       " \xE2\x80\x94 Mozilla Firefox"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaret::linuxdesk
