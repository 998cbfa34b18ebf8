// Real browser screenshots for the OCR corpus: pages of a rendered corpus shown by real
// Chromium and Firefox windows on a private headless desktop (Xvfb, openbox, loopback only),
// captured as the capture engine captures a window, each with the words visible in its page.
//
//   ocr_browser_corpus --corpus DIR [--pages 01,05,33]
//
// Each browser opens the pages one after the other in new tabs of one window, so the tab strip
// holds the titles of the pages before, as a user's browser does. Writes, per browser and page,
// DIR/browser-<browser>-NN@1x.png, its truth file (.tsv, as make_corpus.mjs writes them; the
// page measures its own words with visible_words.js and posts them back) and DIR/...@1x.ui, the
// height in pixels of the browser's interface above the page (the window's height less the
// page's viewport height). Holds the desktop lock the end-to-end tests take while it runs.
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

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

#include "headless_desktop.h"
#include "platform/image_hash.h"
#include "platform/screen_capture.h"
#include "startup.h"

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
const char* kTitles[] = {"Velvet marmot gazette",  "Copper walrus digest",   "Saffron pelican ledger",
                         "Indigo tapir journal",   "Amber narwhal courier",  "Cobalt quokka bulletin",
                         "Russet ibex chronicle",  "Jade pangolin almanac",  "Scarlet okapi dispatch",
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
      html.replace(html.find("<head>") + 6, 0, "<title>" + title + "</title>");
      const std::string post =
          "<script>const visibleWords = " + script_ +
          ";\naddEventListener('load', () => document.fonts.ready.then(() => requestAnimationFrame(() => "
          "requestAnimationFrame(() => fetch('/truth/" + req.matches[1].str() + "/" + req.matches[2].str() +
          "', {method: 'POST', body: innerWidth + ' ' + innerHeight + '\\n' + "
          "visibleWords().map((w) => w.join('\\t')).join('\\n') + '\\n'})))));</script>";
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
  for (const platform::SCWindow& w : content.value().windows)
    if (w.title == title && w.owningApplication) return w;
  return std::nullopt;
}

// The window's picture once two captures in a row agree (the page and the tab strip drawn).
std::shared_ptr<const platform::CGImage> settled_capture(const platform::SCWindow& window) {
  auto filter = platform::SCContentFilter::initWithDesktopIndependentWindow(window);
  std::shared_ptr<const platform::CGImage> last;
  for (int i = 0; i < 50; ++i) {
    auto image = platform::screenCapture().captureImage(filter, {});
    if (image && image.value()) {
      if (last && last->rgba == image.value()->rgba) return last;
      last = image.value();
    }
    std::this_thread::sleep_for(200ms);
  }
  return nullptr;
}

bool save(const fs::path& dir, const std::string& stem, const platform::CGImage& image, const std::string& truth) {
  const auto nl = truth.find('\n');
  int inner_w = 0, inner_h = 0;
  if (nl == std::string::npos || std::sscanf(truth.c_str(), "%d %d", &inner_w, &inner_h) != 2) return false;
  const int interface = static_cast<int>(image.height) - inner_h;
  if (interface < 0 || interface > 300) {
    std::fprintf(stderr, "%s: the page's viewport (%dx%d) does not fit the window (%zux%zu)\n", stem.c_str(), inner_w,
                 inner_h, image.width, image.height);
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
  std::ofstream(dir / (stem + "@1x.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  std::ofstream(dir / (stem + "@1x.tsv")) << truth.substr(nl + 1);
  std::ofstream(dir / (stem + "@1x.ui")) << interface << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"pages", "01,04,07,10,13,31,34,37,40"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  if (!opt.count("corpus")) {
    std::fprintf(stderr, "usage: ocr_browser_corpus --corpus DIR [--pages 01,05,33]\n");
    return 2;
  }
  const fs::path corpus = opt["corpus"];
  const fs::path script_path = VISIBLE_WORDS_JS;
  std::string script = read_file(script_path);
  if (script.empty()) {
    std::fprintf(stderr, "cannot read %s\n", script_path.c_str());
    return 1;
  }
  std::vector<std::string> numbers;
  std::stringstream list(opt["pages"]);
  for (std::string n; std::getline(list, n, ',');)
    if (fs::exists(corpus / ("page-" + n + ".html"))) numbers.push_back(n);
  if (numbers.empty()) {
    std::fprintf(stderr, "no pages of %s to show\n", corpus.c_str());
    return 1;
  }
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
  if (!desktop.start(1600, 1000, &error)) {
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
  platform::InstalledPlatform installed(run.value()->platform());
  int saved = 0;
  for (const std::string browser : {"chromium", "firefox"}) {
    std::optional<platform::SCWindow> window;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string& n = numbers[i];
      const std::string url = site.url(browser, n);
      const std::string title = kTitles[std::stoi(n) % std::size(kTitles)];
      if (i == 0 && browser == "chromium") {
        desktop.launchChromium(url, 0, 0, 1600, 1000);
      } else if (i == 0) {
        desktop.launchFirefox(url);
      } else if (browser == "chromium") {
        desktop.openChromiumTab(url);
      } else {
        // A new tab, its address typed as a user does.
        desktop.pressKeys(window->windowID, "ctrl+t");
        desktop.run({"xdotool", "type", "--delay", "5", url});
        desktop.run({"xdotool", "key", "Return"});
      }
      std::string truth = site.take_truth(browser + "-" + n, 120s);
      if (truth.empty() || !HeadlessDesktop::waitUntil([&] { return (window = find_window(title)).has_value(); }, 60s)) {
        std::fprintf(stderr, "%s never showed page %s\n", browser.c_str(), n.c_str());
        break;
      }
      if (i == 0) {
        // The whole desktop, as a maximised browser.
        desktop.run({"xdotool", "windowsize", std::to_string(window->windowID), "1600", "1000", "windowmove",
                     std::to_string(window->windowID), "0", "0"});
        HeadlessDesktop::waitUntil([&] {
          window = find_window(title);
          return window && window->frame.size.width >= 1580;
        }, 30s);
        // The page measures itself again at the new size.
        desktop.pressKeys(window->windowID, "F5");
        truth = site.take_truth(browser + "-" + n, 120s);
      }
      auto image = settled_capture(*window);
      const std::string stem = "browser-" + browser + "-" + n;
      if (!image || !save(corpus, stem, *image, truth)) {
        std::fprintf(stderr, "%s: no screenshot\n", stem.c_str());
        continue;
      }
      ++saved;
      std::printf("%s %zux%zu\n", stem.c_str(), image->width, image->height);
    }
  }
  return saved > 0 ? 0 : 1;
}
