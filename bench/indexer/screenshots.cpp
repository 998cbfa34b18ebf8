#include "screenshots.h"

#include <random>
#include <sstream>
#include <stdexcept>

#include "fixtures.h"

using namespace lumaret::server;

namespace bench_screenshots {

namespace {
const char* const WORDS[] = {
    "archive",  "browser", "window",   "search",  "capture",    "screen",   "record",   "history",
    "private",  "local",   "server",   "index",   "query",      "result",   "page",     "title",
    "address",  "network", "folder",   "image",   "memory",     "thread",   "engine",   "weather",
    "garden",   "river",   "mountain", "coffee",  "travel",     "market",   "recipe",   "library",
    "science",  "history", "music",    "movie",   "review",     "summer",   "winter",   "city",
    "station",  "train",   "ticket",   "hotel",   "museum",     "painting", "language", "grammar",
    "question", "answer",  "people",   "country", "government", "economy",  "energy",   "climate",
    "ocean",    "forest",  "animal",   "bird",    "computer",   "keyboard", "monitor",  "software",
    "update",   "release", "version",  "feature", "design",     "layout",   "article",  "paragraph",
    "sentence", "chapter", "author",   "editor",  "publisher",  "journal",  "report",   "figure",
    "quickly",  "slowly",  "together", "between", "through",    "without",  "before",   "after",
    "during",   "against", "the",      "and",     "with",       "from",     "about",    "into",
    "over",     "under",   "while",    "where"};

}  // namespace

std::vector<std::string> render_page(const std::filesystem::path& path, int scale) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(WORDS) - 1);
  std::vector<std::string> drawn;
  std::vector<std::string> argv = {
      "/usr/bin/convert", "-size", std::to_string(1440 * scale) + "x" + std::to_string(900 * scale),
      "xc:white",         "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  auto line = [&](int x, int y, int size, const char* colour, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
      const std::string w = WORDS[pick(rng)];
      text += (i ? " " : "") + w;
      drawn.push_back(w);
    }
    argv.insert(argv.end(), {"-pointsize", std::to_string(size * scale), "-fill", colour, "-annotate",
                             "+" + std::to_string(x * scale) + "+" + std::to_string(y * scale), text});
  };
  // A title bar, a navigation column and a main column of body text, as a page shows them.
  argv.insert(argv.end(),
              {"-fill", "#f1f3f4", "-draw",
               "rectangle 0,0," + std::to_string(1440 * scale) + "," + std::to_string(60 * scale)});
  line(24, 40, 22, "#202124", 5);
  for (int i = 0; i < 20; ++i) line(24, 100 + i * 34, 14, "#1a0dab", 2);
  for (int i = 0; i < 36; ++i) line(300, 100 + i * 22, 15, "#333333", 14);
  argv.push_back("PNG24:" + path.string());
  if (fixtures::run_program(argv) != 0)
    throw std::runtime_error("ImageMagick could not render " + path.string());
  return drawn;
}

}  // namespace bench_screenshots
