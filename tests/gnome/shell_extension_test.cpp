// Lumaret's Shell extension in a real headless GNOME Shell (Wayland, virtual monitor) with
// native Wayland Chromium and Firefox: the window list, captures cropped to the frame, fresh
// pixels from covered and minimised windows, and the refusal of every other program.
#include "platform/gnome/shell_extension.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "../linuxcap/page_server.h"
#include "platform/gnome/gnome_desktop.h"
#include "support/gnome_desktop.h"
#include "support/process.h"

namespace lumaret::gnome {
namespace {

using namespace std::chrono_literals;
using GnomeSession = testing::GnomeDesktop;
using testing::PageServer;

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A page of one colour; with `ticking`, a big counter that changes every 50 ms, so that two
// captures a moment apart differ unless the pixels went stale.
std::string colourPage(const std::string& title, const std::string& colour, bool ticking = false) {
  std::string html = "<!doctype html><html><head><meta charset='utf-8'><title>" + title +
                     "</title></head><body style='margin:0;background:" + colour +
                     "'><div id='n' style='font:bold 120px sans-serif;color:#fff'>0</div>";
  if (ticking)
    html += "<script>let n=0;setInterval(()=>{document.getElementById('n').textContent=++n;},50);</script>";
  return html + "</body></html>";
}

struct Pixel {
  int r, g, b;
};
Pixel pixelAt(const ShellImage& image, int x, int y) {
  const uint8_t* p = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}
bool near(Pixel p, Pixel q) {
  return std::abs(p.r - q.r) < 12 && std::abs(p.g - q.g) < 12 && std::abs(p.b - q.b) < 12;
}

class ShellExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!GnomeSession::missingPrograms().empty())
      GTEST_SKIP() << "GNOME Shell or the browsers are not installed";
    ASSERT_TRUE(GnomeSession::becomeUnprivileged(&error)) << error;
    ASSERT_TRUE(
        desktop_.start({.extensionDir = LUMARET_EXTENSION_DIR, .extraCallers = {ownExecutable()}}, &error))
        << error;
    extension_ = ShellExtension::connect(&error);
    ASSERT_TRUE(extension_) << error;
    ASSERT_TRUE(pages_.start());
  }

  // The window whose title starts with `title`, once the shell lists it.
  std::optional<ShellWindow> waitForWindow(const std::string& title) {
    std::optional<ShellWindow> found;
    GnomeSession::waitUntil(
        [&] {
          auto listed = extension_->list();
          if (!std::holds_alternative<std::vector<ShellWindow>>(listed)) return false;
          for (const ShellWindow& w : std::get<std::vector<ShellWindow>>(listed))
            if (w.title.rfind(title, 0) == 0 && w.frame.width > 0) found = w;
          return found.has_value();
        },
        90s);
    return found;
  }

  ShellResult<ShellImage> capture(const ShellWindow& w, PixelFormat format = PixelFormat::png) {
    return extension_->capture(w.id, format, std::chrono::steady_clock::now() + 5s);
  }

  // Runs `action` on the shell's Meta.Window `id` ("w.minimize()").
  void onWindow(const ShellWindow& window, const std::string& action) {
    const std::string script =
        "(() => { const w = global.get_window_actors().map(a => a.get_meta_window())"
        ".find(w => w.get_id() == " +
        std::to_string(window.id) + "); " + action + "; return true; })()";
    ASSERT_EQ(desktop_.eval(script), "true") << action;
  }

  GnomeSession desktop_;
  std::unique_ptr<ShellExtension> extension_;
  PageServer pages_;
};

TEST_F(ShellExtensionTest, ListsAndCapturesBothBrowsersAndRefusesOtherPrograms) {
  pages_.set("/blue.html", colourPage("Blue page", "#3366cc"));
  pages_.set("/orange.html", colourPage("Orange page", "#cc6633"));
  const pid_t chromium = desktop_.launchChromium(pages_.url("/blue.html"), 700, 500);
  const pid_t firefox = desktop_.launchFirefox(pages_.url("/orange.html"));
  std::optional<ShellWindow> blue = waitForWindow("Blue page");
  std::optional<ShellWindow> orange = waitForWindow("Orange page");
  ASSERT_TRUE(blue && orange);

  // What the seam needs from the list: the browser's process and class, and a frame inside the
  // buffer (Chromium draws its shadow around the frame).
  EXPECT_EQ(blue->pid, chromium);
  EXPECT_EQ(blue->wmClass, "chromium");
  EXPECT_GT(orange->pid, 0);
  (void)firefox;  // Firefox's window belongs to the process it re-executes into.
  EXPECT_NE(orange->wmClass.find("firefox"), std::string::npos) << orange->wmClass;
  for (const ShellWindow* w : {&*blue, &*orange}) {
    EXPECT_GE(w->frame.x, w->buffer.x);
    EXPECT_LE(w->frame.x + w->frame.width, w->buffer.x + w->buffer.width);
    EXPECT_FALSE(w->minimised);
    EXPECT_TRUE(w->onCurrentWorkspace);
  }
  EXPECT_LT(blue->frame.width, blue->buffer.width) << "Chromium's client-side shadow";

  // Both formats give the frame's size, the page's colour in the middle and at the frame's
  // corner (no shadow left in the picture).
  for (PixelFormat format : {PixelFormat::png, PixelFormat::raw}) {
    for (auto [w, colour] :
         {std::pair{&*blue, Pixel{0x33, 0x66, 0xcc}}, std::pair{&*orange, Pixel{0xcc, 0x66, 0x33}}}) {
      auto picture = capture(*w, format);
      ASSERT_TRUE(std::holds_alternative<ShellImage>(picture)) << std::get<ShellError>(picture).message;
      const ShellImage& image = std::get<ShellImage>(picture);
      EXPECT_EQ(image.width, w->frame.width);
      EXPECT_EQ(image.height, w->frame.height);
      EXPECT_TRUE(near(pixelAt(image, image.width / 2, image.height - 20), colour)) << w->title;
      EXPECT_TRUE(near(pixelAt(image, image.width - 3, image.height - 3), colour)) << w->title << " corner";
    }
  }

  // A window that is not there, and a deadline that has passed.
  auto gone = extension_->capture(1, PixelFormat::png, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(std::holds_alternative<ShellError>(gone));
  EXPECT_EQ(std::get<ShellError>(gone).failure, ShellFailure::gone);
  auto late = extension_->capture(blue->id, PixelFormat::png, std::chrono::steady_clock::now() - 1ms);
  ASSERT_TRUE(std::holds_alternative<ShellError>(late));
  EXPECT_EQ(std::get<ShellError>(late).failure, ShellFailure::timeout);

  // Any other program of the session is refused, whichever method it calls, with a clear error.
  for (std::vector<std::string> call : {std::vector<std::string>{"ListWindows"},
                                        {"CaptureWindow", std::to_string(blue->id), "png", "1000"}}) {
    std::vector<std::string> argv{"gdbus",
                                  "call",
                                  "--session",
                                  "--dest",
                                  kShellBusName,
                                  "--object-path",
                                  "/app/lumaret/Lumaret/Shell",
                                  "--method",
                                  "app.lumaret.Lumaret.Shell1." + call[0]};
    argv.insert(argv.end(), call.begin() + 1, call.end());
    const std::string errors = "/tmp/lumaret-gnome-refusal-" + std::to_string(::getpid());
    testing::SpawnOptions options;
    options.output = errors + ".out";
    options.errors = errors + ".err";
    const int status = testing::runProgram(argv, options);
    std::ifstream in(errors + ".err");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(errors + ".out");
    std::filesystem::remove(errors + ".err");
    EXPECT_NE(status, 0) << call[0];
    EXPECT_NE(text.find("app.lumaret.Lumaret.Shell1.Error.AccessDenied"), std::string::npos) << text;
    EXPECT_NE(text.find("/usr/bin/gdbus"), std::string::npos) << "the error names the caller: " << text;
  }
}

TEST_F(ShellExtensionTest, CoveredAndMinimisedWindowsGiveFreshPictures) {
  pages_.set("/ticking.html", colourPage("Ticking page", "#3366cc", /*ticking=*/true));
  pages_.set("/cover.html", colourPage("Cover page", "#cc6633"));
  desktop_.launchChromium(pages_.url("/ticking.html"), 700, 500);
  std::optional<ShellWindow> ticking = waitForWindow("Ticking page");
  ASSERT_TRUE(ticking);
  desktop_.launchFirefox(pages_.url("/cover.html"));
  std::optional<ShellWindow> cover = waitForWindow("Cover page");
  ASSERT_TRUE(cover);
  // Firefox over the whole screen, in front: Chromium is covered entirely.
  onWindow(*cover, "w.maximize(Meta.MaximizeFlags.BOTH); w.activate(global.get_current_time())");
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        auto listed = extension_->list();
        auto* windows = std::get_if<std::vector<ShellWindow>>(&listed);
        return windows && !windows->empty() && windows->front().id == cover->id &&
               windows->front().frame.width >= ticking->frame.width + 100;
      },
      30s));

  auto differs = [&](const char* state) {
    // Two pictures a good while apart differ: the counter moved, and the shell showed it.
    auto first = capture(*ticking);
    if (!std::holds_alternative<ShellImage>(first)) {
      ADD_FAILURE() << state << ": " << std::get<ShellError>(first).message;
      return;
    }
    EXPECT_TRUE(extension_->lastWire().keptFresh) << state;
    std::vector<uint8_t> before = std::get<ShellImage>(first).rgba;
    // Waits on the page's own clock: its title does not change, so the capture is the witness.
    bool changed = GnomeSession::waitUntil(
        [&] {
          auto next = capture(*ticking);
          return std::holds_alternative<ShellImage>(next) && std::get<ShellImage>(next).rgba != before;
        },
        10s);
    EXPECT_TRUE(changed) << state << ": the window's pixels stayed as they were";
  };
  differs("covered");
  onWindow(*ticking, "w.minimize()");
  ASSERT_TRUE(GnomeSession::waitUntil(
      [&] {
        auto listed = extension_->list();
        auto* windows = std::get_if<std::vector<ShellWindow>>(&listed);
        return windows && std::any_of(windows->begin(), windows->end(), [&](const ShellWindow& w) {
                 return w.id == ticking->id && w.minimised;
               });
      },
      30s));
  differs("minimised");
}

// The backend the application runs on GNOME: windows and pixels from the extension, pages from
// AT-SPI matched by process, title and size (AT-SPI has no global coordinates on Wayland).
TEST_F(ShellExtensionTest, TheBackendPairsEachWindowWithItsPageAndCapturesIt) {
  pages_.set("/blue.html", colourPage("Blue page", "#3366cc") + "<p>Chromium says cobalt</p>");
  pages_.set("/other.html", colourPage("Other page", "#3366cc") + "<p>Chromium also says indigo</p>");
  pages_.set("/orange.html", colourPage("Orange page", "#cc6633") + "<p>Firefox says amber</p>");
  desktop_.launchChromium(pages_.url("/blue.html"), 700, 500);
  desktop_.launchFirefox(pages_.url("/orange.html"));
  ASSERT_TRUE(waitForWindow("Blue page") && waitForWindow("Orange page"));
  // A second window of the same Chromium process, at another size.
  desktop_.launch({"chromium", "--ozone-platform=wayland", "--user-data-dir=" + desktop_.home() + "/chromium",
                   "--new-window", pages_.url("/other.html")},
                  "chromium-second");
  ASSERT_TRUE(waitForWindow("Other page"));

  GnomeDesktop backend(std::shared_ptr<ShellExtension>(std::move(extension_)));
  struct Expect {
    const char* title;
    platform::BrowserFamily family;
    const char* word;
    const char* path;
  };
  const Expect expected[] = {{"Blue page", platform::BrowserFamily::chromium, "cobalt", "/blue.html"},
                             {"Other page", platform::BrowserFamily::chromium, "indigo", "/other.html"},
                             {"Orange page", platform::BrowserFamily::firefox, "amber", "/orange.html"}};
  for (const Expect& e : expected) {
    std::optional<platform::BrowserWindow> window;
    // Firefox registers on the accessibility bus a moment after its window shows.
    bool read = GnomeSession::waitUntil(
        [&] {
          auto windows = backend.list();
          if (!windows) return false;
          window.reset();
          for (const auto& w : *windows)
            if (w.title == e.title) window = w;
          if (!window) return false;
          auto page = backend.pages().read(*window);
          if (!page) return false;
          std::string text;
          for (const auto& run : page->textRuns) text += run + " ";
          return page->address == pages_.url(e.path) && text.find(e.word) != std::string::npos;
        },
        60s);
    ASSERT_TRUE(window) << e.title << " is not listed";
    EXPECT_TRUE(read) << e.title << ": its page was not read, or another window's was";
    EXPECT_EQ(window->browser, e.family) << e.title;
    EXPECT_FALSE(window->isPrivate) << e.title;
    auto picture = backend.capture(*window, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(picture) << e.title;
    EXPECT_EQ((*picture)->width, static_cast<size_t>(window->frame.width)) << e.title;
    EXPECT_EQ((*picture)->height, static_cast<size_t>(window->frame.height)) << e.title;
  }
}

}  // namespace
}  // namespace lumaret::gnome
