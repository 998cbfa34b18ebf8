// Real browser screenshots for the OCR corpus: pages of a rendered corpus shown by real
// Chromium and Firefox windows on a private headless desktop (Xvfb, openbox, loopback only),
// captured as the capture engine captures a window, each with the words visible in its page.
//
//   ocr_browser_corpus --corpus DIR [--pages 01,05,33]
//
// Each browser opens the pages one after the other in new tabs of one window, so the tab strip
// holds the titles of the pages before, as a user's browser does. Besides the plain light
// windows (--pages), each browser shows a few pages again with its interface as users vary it:
// a dark theme with the bookmarks bar, an info bar above the page, and a 2x (HiDPI) window.
// Writes, per window and page, DIR/browser-<window>-NN@Sx.png, its truth file (.tsv, as
// make_corpus.mjs writes them; the page measures its own words with visible_words.js and posts
// them back) and DIR/...@Sx.ui, the height in pixels of the browser's interface above the page
// (the window's height less the page's viewport height). Holds the desktop lock the end-to-end
// tests take while it runs.
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_hash.h"
#include "platform/screen_capture.h"
#include "startup.h"
#include "support/headless_desktop.h"

namespace {

namespace fs = std::filesystem;
namespace platform = lumaret::platform;
using lumaret::testing::HeadlessDesktop;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Titles that name no word of the corpus's pages: whatever of them OCR reads from a tab strip
// is the browser's interface, never the page.
const char* kTitles[] = {"Velvet marmot gazette",  "Copper walrus digest",  "Saffron pelican ledger",
                         "Indigo tapir journal",   "Amber narwhal courier", "Cobalt quokka bulletin",
                         "Russet ibex chronicle",  "Jade pangolin almanac", "Scarlet okapi dispatch",
                         "Ochre axolotl quarterly"};

// The pages and their truth, served on loopback; a page posts its visible words once drawn.
class Site {
 public:
  Site(const fs::path& corpus, const std::string& script) : corpus_(corpus), script_(script) {}

  bool start() {
    server_.Get(R"(/(\w+)/(\d+)\.html)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string stem = "page-" + req.matches[2].str();
      std::string html = read_file(corpus_ / (stem + ".html"));
      if (html.empty()) {
        res.status = 404;
        return;
      }
      const std::string title = kTitles[std::stoi(req.matches[2].str()) % std::size(kTitles)];
      const std::string window = req.matches[1].str();
      // Firefox puts its pop-up blocker's bar above the page.
      const bool popup = window.rfind("firefox", 0) == 0 && window.find("info") != std::string::npos;
      html.replace(html.find("<head>") + 6, 0,
                   "<title>" + title + "</title>" +
                       (popup ? "<script>window.open('about:blank', 'lumaret-popup');</script>" : ""));
      // An info bar comes after the page has loaded: the page measures its viewport once it is there.
      const std::string settle = window.find("info") != std::string::npos ? "1500" : "0";
      const std::string post =
          "<script>const visibleWords = " + script_ +
          ";\naddEventListener('load', () => document.fonts.ready.then(() => setTimeout(() => "
          "requestAnimationFrame(() => "
          "requestAnimationFrame(() => fetch('/truth/" +
          req.matches[1].str() + "/" + req.matches[2].str() +
          "', {method: 'POST', body: innerWidth + ' ' + innerHeight + ' ' + devicePixelRatio + '\\n' + "
          "visibleWords().map((w) => w.join('\\t')).join('\\n') + '\\n'}))), " +
          settle + ")));</script>";
      html.replace(html.rfind("</body>"), 0, post);
      res.set_header("Cache-Control", "no-store");
      res.set_content(html, "text/html; charset=utf-8");
    });
    server_.Post(R"(/truth/(\w+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      truth_[req.matches[1].str() + "-" + req.matches[2].str()] = req.body;
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    return true;
  }
  ~Site() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string url(const std::string& browser, const std::string& number) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + browser + "/" + number + ".html";
  }
  // The truth a page posted ("innerWidth innerHeight" line, then the words), once it comes;
  // taken, so that a reload's post is waited for anew.
  std::string take_truth(const std::string& key, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return truth_.count(key) > 0; });
    const auto it = truth_.find(key);
    if (it == truth_.end()) return {};
    std::string out = std::move(it->second);
    truth_.erase(it);
    return out;
  }

 private:
  fs::path corpus_;
  std::string script_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> truth_;
};

std::optional<platform::SCWindow> find_window(const std::string& title) {
  auto content = platform::screenCapture().getShareableContent(false, true);
  if (!content) return std::nullopt;
  for (const platform::SCWindow& w : content->windows)
    if (w.title == title && w.owningApplication) return w;
  return std::nullopt;
}

// The window's picture once two captures in a row agree (the page and the tab strip drawn).
std::shared_ptr<const platform::CGImage> settled_capture(const platform::SCWindow& window) {
  auto filter = platform::SCContentFilter::initWithDesktopIndependentWindow(window);
  std::shared_ptr<const platform::CGImage> last;
  for (int i = 0; i < 50; ++i) {
    auto image = platform::screenCapture().captureImage(filter, {});
    if (image && *image) {
      if (last && last->rgba == (*image)->rgba) return last;
      last = *image;
    }
    std::this_thread::sleep_for(200ms);
  }
  return nullptr;
}

bool save(const fs::path& dir, const std::string& stem, const platform::CGImage& image,
          const std::string& truth) {
  const auto nl = truth.find('\n');
  int inner_w = 0, inner_h = 0;
  double dpr = 1;
  if (nl == std::string::npos || std::sscanf(truth.c_str(), "%d %d %lf", &inner_w, &inner_h, &dpr) != 3)
    return false;
  const int interface = static_cast<int>(image.height) - static_cast<int>(std::lround(inner_h * dpr));
  if (interface < 0 || interface > 300) {
    std::fprintf(stderr, "%s: the page's viewport (%dx%d) does not fit the window (%zux%zu)\n", stem.c_str(),
                 inner_w, inner_h, image.width, image.height);
    return false;
  }
  platform::PixelView view{};
  view.width = static_cast<uint32_t>(image.width);
  view.height = static_cast<uint32_t>(image.height);
  view.bytesPerRow = view.width * 4;
  view.format = platform::PixelFormat::RGBA8;
  view.pixels = image.rgba.data();
  auto png = platform::encodePng(view);
  if (!png) return false;
  const std::string scale = dpr >= 1.5 ? "@2x" : "@1x";
  std::ofstream(dir / (stem + scale + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  std::ofstream(dir / (stem + scale + ".tsv")) << truth.substr(nl + 1);
  std::ofstream(dir / (stem + scale + ".ui")) << interface << "\n";
  return true;
}

// One browser window and the pages it shows.
struct Window {
  std::string name;  // its part of the screenshots' names
  std::string browser;
  std::vector<std::string> pages;
  int dpr = 1;
  std::vector<std::string> flags;  // Chromium's, over the desktop's
  bool test_type = true;           // Chromium without it shows the unsupported-flag info bar
  bool bookmarks = false;
  std::string prefs;  // Firefox's, over the desktop's
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream list(s);
  for (std::string n; std::getline(list, n, ',');) out.push_back(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"pages", "01,04,07,10,13,31,34,37,40"}, {"variants", "02,33"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  if (!opt.count("corpus")) {
    std::fprintf(stderr, "usage: ocr_browser_corpus --corpus DIR [--pages 01,05,33] [--variants 02,33]\n");
    return 2;
  }
  const fs::path corpus = opt["corpus"];
  const fs::path script_path = VISIBLE_WORDS_JS;
  std::string script = read_file(script_path);
  if (script.empty()) {
    std::fprintf(stderr, "cannot read %s\n", script_path.c_str());
    return 1;
  }
  auto existing = [&](const std::string& list) {
    std::vector<std::string> numbers;
    for (const auto& n : split_list(list))
      if (fs::exists(corpus / ("page-" + n + ".html"))) numbers.push_back(n);
    return numbers;
  };
  const auto plain = existing(opt["pages"]), varied = existing(opt["variants"]);
  if (plain.empty()) {
    std::fprintf(stderr, "no pages of %s to show\n", corpus.c_str());
    return 1;
  }
  const std::string firefox_dark = R"(user_pref("ui.systemUsesDarkTheme", 1);
user_pref("extensions.activeThemeID", "firefox-compact-dark@mozilla.org");
user_pref("browser.toolbars.bookmarks.visibility", "always");
)";
  const std::vector<Window> windows{
      {"chromium", "chromium", plain, 1, {}, true, false, {}},
      {"chromiumdark", "chromium", varied, 1, {"--force-dark-mode"}, true, true, {}},
      {"chromiuminfo", "chromium", varied, 1, {}, false, false, {}},
      {"chromiumhidpi", "chromium", varied, 2, {"--force-device-scale-factor=2"}, true, false, {}},
      {"firefox", "firefox", plain, 1, {}, true, false, {}},
      {"firefoxdark", "firefox", varied, 1, {}, true, false, firefox_dark},
      {"firefoxinfo", "firefox", varied, 1, {}, true, false, {}},
      {"firefoxhidpi",
       "firefox",
       varied,
       2,
       {},
       true,
       false,
       "user_pref(\"layout.css.devPixelsPerPx\", \"2.0\");\n"},
  };
  if (auto missing = HeadlessDesktop::missingPrograms(); !missing.empty()) {
    std::fprintf(stderr, "desktop programs missing (%s): run scripts/setup\n", missing[0].c_str());
    return 1;
  }
  // One desktop at a time on this machine, as the end-to-end tests.
  const int lock = ::open("/tmp/lumaret-port5000.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::perror("desktop lock");
    return 1;
  }
  std::string error;
  if (!HeadlessDesktop::enterLoopbackOnlyNetwork(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  HeadlessDesktop desktop;
  // Room for a 2x window as large as a 1440x900 screen's.
  if (!desktop.start(2880, 1800, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Site site(corpus, script);
  if (!site.start()) return 1;
  auto run = lumaret::RunPlatform::assemble({});
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().localizedDescription.c_str());
    return 1;
  }
  platform::InstalledPlatform installed((*run)->platform());
  int saved = 0;
  for (const Window& config : windows) {
    const bool chromium = config.browser == "chromium";
    const int width = 1600 * config.dpr, height = 1000 * config.dpr;
    std::optional<platform::SCWindow> window;
    pid_t pid = -1;
    for (std::size_t i = 0; i < config.pages.size(); ++i) {
      const std::string& n = config.pages[i];
      const std::string url = site.url(config.name, n);
      const std::string title = kTitles[std::stoi(n) % std::size(kTitles)];
      if (i == 0 && chromium) {
        const std::string profile = desktop.home() + "/" + config.name;
        if (config.bookmarks) {
          fs::create_directories(profile + "/Default");
          std::ofstream(profile + "/Default/Preferences") << R"({"bookmark_bar":{"show_on_all_tabs":true}})";
        }
        std::vector<std::string> argv{"chromium"};
        for (const auto& f : HeadlessDesktop::chromiumFlags())
          if (config.test_type || f != "--test-type") argv.push_back(f);
        argv.insert(argv.end(), config.flags.begin(), config.flags.end());
        argv.push_back("--user-data-dir=" + profile);
        argv.push_back("--window-position=0,0");
        argv.push_back("--window-size=" + std::to_string(width / config.dpr) + "," +
                       std::to_string(height / config.dpr));
        argv.push_back(url);
        pid = desktop.launch(argv, config.name);
      } else if (i == 0) {
        pid = desktop.launchFirefox(url, config.name, config.prefs);
      } else if (chromium) {
        desktop.openChromiumTab(url, config.name);
      } else {
        // A new tab, its address typed as a user does.
        desktop.pressKeys(window->windowID, "ctrl+t");
        desktop.run({"xdotool", "type", "--delay", "5", url});
        desktop.run({"xdotool", "key", "Return"});
      }
      std::string truth = site.take_truth(config.name + "-" + n, 120s);
      if (truth.empty() ||
          !HeadlessDesktop::waitUntil([&] { return (window = find_window(title)).has_value(); }, 60s)) {
        std::fprintf(stderr, "%s never showed page %s\n", config.name.c_str(), n.c_str());
        break;
      }
      if (i == 0) {
        // The whole desktop, as a maximised browser.
        desktop.run({"xdotool", "windowsize", std::to_string(window->windowID), std::to_string(width),
                     std::to_string(height), "windowmove", std::to_string(window->windowID), "0", "0"});
        HeadlessDesktop::waitUntil(
            [&] {
              window = find_window(title);
              return window && window->frame.size.width >= width - 20;
            },
            30s);
        // The page measures itself again at the new size.
        desktop.pressKeys(window->windowID, "F5");
        truth = site.take_truth(config.name + "-" + n, 120s);
      }
      auto image = settled_capture(*window);
      const std::string stem = "browser-" + config.name + "-" + n;
      if (!image || !save(corpus, stem, *image, truth)) {
        std::fprintf(stderr, "%s: no screenshot\n", stem.c_str());
        continue;
      }
      ++saved;
      std::printf("%s %zux%zu\n", stem.c_str(), image->width, image->height);
    }
    if (pid > 0) desktop.end(pid);
  }
  return saved > 0 ? 0 : 1;
}
