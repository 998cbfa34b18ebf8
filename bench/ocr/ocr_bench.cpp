// OCR recall benchmark: reads every screenshot of a corpus made by make_corpus.mjs, recognises
// it with each variant, and reports word recall, junk share and time per image.
//
//   ocr_bench --corpus DIR [--variants "cli;lumaret"] [--scales 1,2] [--pages N]
//             [--tessdata DIR] [--tsv FILE] [--dump DIR] [--archive 1] [--demo DIR]
//             [--browsers 0] [--sequences 0] [--only REGEX (of the images' names)]
//
// The corpus's rendered pages are page-NN@Sx.png; real browser screenshots (ocr_browser_corpus)
// are browser-<window>-NN@Sx.png with the height of the browser's interface above the page in
// a .ui file. For those, "interface words" are the words OCR reads from the whole window that are
// not on the page but are read from the interface strip alone (tab titles, address, buttons):
// a search for any of them finds the page although the page never showed it ("ui=1" reads the
// interface as the server did before it left it out). --demo adds the PNG screenshots of a
// folder (the demo scene's) to the archive figures.
//
// Capture sequences (seq-NN-KK@Sx.png: one tall page captured at scroll position after scroll
// position, with a small change, a scroll back and an identical capture among them) are read
// after the pages and browser windows, each sequence's captures in order, and reported as a set
// of their own: there a page's bands recur from one capture to the next. Each in-process
// variant keeps a band cache for each set (pages, browser windows, sequences), used when its
// options read in bands, as the indexer keeps one for the captures it indexes: the browser
// windows show the corpus's pages, which no cache shared with them may have seen before. The
// figures include bands per image and the share of them whose text came from the cache.
// --sequences 0 leaves the sequences out. The
// capture side writes a capture only when its pHash is 10 bits or more from the last one it
// wrote, so an identical capture, and often a small change, never reach the indexer; the
// figures are also given over the captures it would write (all are read, so a later capture's
// bands may come from one it would not have written).
//
// --archive 1 also encodes every screenshot as the indexer archives it, by the size rule the
// indexer had before (lossless up to the size threshold, lossy above it) and by the measured
// choice, and reports bytes, encode CPU and legibility (share of the words read from the PNG
// that are read from the archive too; not for the sequences, whose captures repeat what the
// pages show); the first two variants are then shown side by side as before and after, with
// the targets (without --archive, the OCR figures alone).
//
// Variants: "cli" runs the tesseract command line with default settings on one OpenMP thread
// (OMP_THREAD_LIMIT=1), "cli-omp" the same with its default threads, "lumaret" the server's
// OCR module as the indexer calls it (PNG decoding included), "lumaret:<options>" the same
// with other options (see parse_ocr_options in server/ocr.h, e.g. "lumaret:upscale=1.5").
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#if OCR_BENCH_PHASH
#include "platform/image_hash.h"
#endif
#include "index/image.h"
#include "index/indexer.h"
#include "index/ocr.h"
#include "scoring.h"

using namespace lumaret::server;

extern char** environ;
namespace fs = std::filesystem;
using namespace ocrbench;

namespace {

struct Timing {
  double wall = 0, cpu = 0;  // seconds
};

double rusage_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tesseract command line on one image, its text read from a temporary file.
std::string run_cli(const std::string& image, bool one_thread, Timing& t) {
  char out_base[] = "/tmp/ocr_bench_XXXXXX";
  const int fd = mkstemp(out_base);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
  if (one_thread) env.emplace_back("OMP_THREAD_LIMIT=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = "tesseract", img = image, base = out_base;
  std::vector<char*> argv{prog.data(), img.data(), base.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "tesseract", &fa, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start tesseract");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) throw std::runtime_error("wait4 failed");
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = rusage_seconds(ru);
  std::string text = read_file(base + ".txt");
  fs::remove(base);
  fs::remove(base + ".txt");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("tesseract failed on " + image);
  return text;
}

struct Variant {
  std::string name;
  std::unique_ptr<tesseract::TessBaseAPI> api;  // in-process variants
  OcrOptions options;
  // Texts of the bands this variant has read, by set (a cache holds a mutex, so it stays where
  // it is when the variant moves).
  std::map<std::string, std::unique_ptr<OcrBandCache>> caches;
  double init_seconds = 0;
};

struct Row {
  std::string variant, image;
  int scale;
  Score score;
  Timing time;
  std::string set;  // "corpus" (rendered pages), "browser" (real windows) or "sequences"
  OcrStageTimes stages;
  double interface_words = 0;
  bool archived = true;  // a sequence's capture the capture side would write
};

// Real browser screenshots and capture sequences are reported apart from the rendered corpus.
std::string set_of(const std::string& stem) {
  if (stem.rfind("browser-", 0) == 0) return "browser";
  if (stem.rfind("seq-", 0) == 0) return "sequences";
  return "corpus";
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One screenshot archived by the size rule and by the measured choice.
struct ArchiveRow {
  int scale;
  std::string set;
  double before_bytes = 0, after_bytes = 0, before_cpu = 0, after_cpu = 0;
  // Words of the PNG's OCR also in the archive's OCR.
  double before_legibility = 1, after_legibility = 1;
  double read_words = 0, before_found = 0, after_found = 0;
  // The same over the words the page shows (its truth) alone: OCR's junk, read from a picture's
  // texture or a glyph's edge, flips under any change of a pixel, and losing it loses nothing.
  double before_page_legibility = 1, after_page_legibility = 1;
  double page_read = 0, before_page_found = 0, after_page_found = 0;
  // Colours the page showed that the archive no longer shows (see lost_colours).
  double before_lost = 0, after_lost = 0;
  bool legibility_measured = true;
  bool archived = true;  // as Row::archived
};

Image decode_webp(const std::vector<std::uint8_t>& bytes) {
  Image out;
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (!px) throw std::runtime_error("cannot decode an archive just written");
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.assign(px, px + std::size_t{out.width} * out.height * 4);
  WebPFree(px);
  return out;
}

// Without `legibility`, bytes, encode CPU and lost colours only (no OCR).
ArchiveRow measure_archive(const std::string& png, int scale, const std::string& set,
                           tesseract::TessBaseAPI& engine, const std::vector<TruthWord>& truth = {},
                           bool legibility = true) {
  ArchiveRow a{scale, set};
  a.legibility_measured = legibility;
  const auto size = fs::file_size(png);
  const bool big = is_big_file(size);
  const auto quality = static_cast<float>(webp_quality(size));
  const Image image = decode_png(png);
  double t = cpu_now();
  // The rule before the measured choice: lossless up to the size threshold, lossy above it at
  // the quality derived from the file's size.
  const auto before = encode_webp(image, !big, quality);
  a.before_cpu = cpu_now() - t;
  t = cpu_now();
  const auto after = encode_archive_webp(Image(image));
  a.after_cpu = cpu_now() - t;
  a.before_bytes = static_cast<double>(before.size());
  a.after_bytes = static_cast<double>(after.size());
  if (!legibility) {
    a.before_lost = static_cast<double>(lost_colours(image, decode_webp(before)));
    a.after_lost = static_cast<double>(lost_colours(image, decode_webp(after)));
    return a;
  }
  // A lossless archive holds the very pixels; only a lossy one can lose words.
  const auto lossless = encode_webp(image, true, 80.0f);
  std::map<std::string, int> read;
  if (before != lossless || after != lossless)
    for (const auto& w : normalised_words(recognize_text(engine, image))) ++read[w];
  double total = 0;
  for (const auto& [w, n] : read) total += n;
  // Of those, the words the page shows.
  std::map<std::string, int> shown;
  for (const auto& t : truth)
    if (t.full)
      for (const auto& w : normalised_words(t.word)) ++shown[w];
  std::map<std::string, int> read_shown;
  for (const auto& [w, n] : read)
    if (const auto it = shown.find(w); it != shown.end()) read_shown[w] = std::min(n, it->second);
  double total_shown = 0;
  for (const auto& [w, n] : read_shown) total_shown += n;
  // Words of the PNG's OCR that the archive's OCR reads too, all and shown.
  auto found = [&](const std::vector<std::uint8_t>& archive) {
    if (archive == lossless) return std::pair(total, total_shown);
    std::map<std::string, int> kept;
    for (const auto& w : normalised_words(recognize_text(engine, decode_webp(archive)))) ++kept[w];
    double n_found = 0, n_shown = 0;
    for (const auto& [w, n] : read) n_found += std::min(n, kept[w]);
    for (const auto& [w, n] : read_shown) n_shown += std::min(n, kept[w]);
    return std::pair(n_found, n_shown);
  };
  a.read_words = total;
  a.page_read = total_shown;
  std::tie(a.before_found, a.before_page_found) = found(before);
  std::tie(a.after_found, a.after_page_found) = found(after);
  a.before_legibility = total > 0 ? a.before_found / total : 1.0;
  a.after_legibility = total > 0 ? a.after_found / total : 1.0;
  a.before_page_legibility = total_shown > 0 ? a.before_page_found / total_shown : 1.0;
  a.after_page_legibility = total_shown > 0 ? a.after_page_found / total_shown : 1.0;
  a.before_lost = static_cast<double>(lost_colours(image, decode_webp(before)));
  a.after_lost = static_cast<double>(lost_colours(image, decode_webp(after)));
  return a;
}

// Rows [top, bottom) of an image.
Image crop_rows(const Image& image, std::uint32_t top, std::uint32_t bottom) {
  Image out;
  out.width = image.width;
  out.height = bottom - top;
  out.rgba.assign(image.rgba.begin() + std::size_t{top} * image.width * 4,
                  image.rgba.begin() + std::size_t{bottom} * image.width * 4);
  return out;
}

// What OCR reads from a browser's interface and the page never showed.
struct Interface {
  std::uint32_t rows = 0;
  std::set<std::string> words;
  std::set<std::string> page_words;  // every word of the page, cut or whole
  double count(const std::string& text) const {
    double n = 0;
    for (const auto& w : normalised_words(text)) n += words.count(w) && !page_words.count(w);
    return n;
  }
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string pct(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v * 100);
  return buf;
}

// Before and after side by side, per part of the corpus and scale, with the targets: CPU per
// indexed page (OCR and archive encoding; the database insert is a millisecond, see
// database_bench), bytes per archived page, legibility of the archive, word recall and junk,
// recall by size band, bands per page and the share read from the cache, and for real browser
// windows the words read from their interface. Without archive figures, the OCR's alone.
void print_comparison(const std::vector<Row>& rows, const std::vector<ArchiveRow>& archives,
                      const std::string& before, const std::string& after,
                      const std::vector<std::string>& groups) {
  const bool archived = !archives.empty();
  std::printf("\nbefore: %s%s\nafter:  %s%s\n", before.c_str(), archived ? ", archive by file size" : "",
              after.c_str(), archived ? ", measured archive choice" : "");
  std::printf("%-28s %-9s %10s %10s %9s  %s\n", "figure", "images", "before", "after", "change", "target");
  auto line = [](const std::string& figure, const std::string& part, double b, double a, const char* fmt,
                 const char* target) {
    char bs[32], as[32], ch[32];
    std::snprintf(bs, sizeof bs, fmt, b);
    std::snprintf(as, sizeof as, fmt, a);
    std::snprintf(ch, sizeof ch, b != 0 ? "%+.0f%%" : "-", b != 0 ? (a - b) / b * 100 : 0.0);
    std::printf("%-28s %-9s %10s %10s %9s  %s\n", figure.c_str(), part.c_str(), bs, as, ch, target);
  };
  for (const std::string set : {"corpus", "browser", "sequences", "demo"}) {
    // A capture of a sequence is a page to the indexer; the name says which set it is.
    const std::string unit = set == "sequences" ? "capture" : "page";
    for (const int scale : {1, 2}) {
      const std::string part = std::to_string(scale) + "x" +
                               (set == "corpus"      ? ""
                                : set == "sequences" ? " seq"
                                                     : " " + set);
      double bytes_b = 0, bytes_a = 0, enc_b = 0, enc_a = 0, n = 0, legible_b = 1, legible_a = 1, lost_b = 0,
             lost_a = 0;
      double read = 0, found_b = 0, found_a = 0, measured = 0;
      double page_legible_b = 1, page_legible_a = 1, page_read = 0, page_found_b = 0, page_found_a = 0;
      for (const auto& a : archives) {
        if (a.scale != scale || a.set != set) continue;
        bytes_b += a.before_bytes, bytes_a += a.after_bytes, enc_b += a.before_cpu, enc_a += a.after_cpu, ++n;
        lost_b += a.before_lost, lost_a += a.after_lost;
        if (!a.legibility_measured) continue;
        ++measured;
        legible_b = std::min(legible_b, a.before_legibility);
        legible_a = std::min(legible_a, a.after_legibility);
        read += a.read_words, found_b += a.before_found, found_a += a.after_found;
        page_legible_b = std::min(page_legible_b, a.before_page_legibility);
        page_legible_a = std::min(page_legible_a, a.after_page_legibility);
        page_read += a.page_read, page_found_b += a.before_page_found, page_found_a += a.after_page_found;
      }
      Score sb, sa;
      double ocr_b = 0, ocr_a = 0, n_b = 0, n_a = 0, prep_b = 0, prep_a = 0, rec_b = 0, rec_a = 0, ui_b = 0,
             ui_a = 0;
      double thr_b = 0, thr_a = 0, lay_b = 0, lay_a = 0;
      double bands_b = 0, bands_a = 0, cached_b = 0, cached_a = 0;
      for (const auto& r : rows) {
        if (r.scale != scale || r.set != set) continue;
        if (r.variant == before) thr_b += r.stages.threshold, lay_b += r.stages.layout;
        if (r.variant == after) thr_a += r.stages.threshold, lay_a += r.stages.layout;
        if (r.variant == before) bands_b += r.stages.bands, cached_b += r.stages.bands_cached;
        if (r.variant == after) bands_a += r.stages.bands, cached_a += r.stages.bands_cached;
        if (r.variant == before)
          sb.add(r.score), ocr_b += r.time.cpu, prep_b += r.stages.prepare, rec_b += r.stages.recognize,
              ui_b += r.interface_words, ++n_b;
        if (r.variant == after)
          sa.add(r.score), ocr_a += r.time.cpu, prep_a += r.stages.prepare, rec_a += r.stages.recognize,
              ui_a += r.interface_words, ++n_a;
      }
      const bool ocr = n_b > 0 && n_a > 0;
      if (n == 0 && !ocr) continue;
      if (ocr) {
        if (n > 0)
          line("CPU s/" + unit + " (OCR+encode)", part, ocr_b / n_b + enc_b / n, ocr_a / n_a + enc_a / n,
               "%.3f", "-40%");
        line("  OCR CPU s/" + unit, part, ocr_b / n_b, ocr_a / n_a, "%.3f", n > 0 ? "" : "-40%");
        line("    decode PNG", part, (ocr_b - prep_b - rec_b) / n_b, (ocr_a - prep_a - rec_a) / n_a, "%.3f",
             "");
        line("    prepare image", part, prep_b / n_b, prep_a / n_a, "%.3f", "");
        line("    Tesseract", part, rec_b / n_b, rec_a / n_a, "%.3f", "");
        line("      binarisation", part, thr_b / n_b, thr_a / n_a, "%.3f", "");
        line("      layout analysis", part, lay_b / n_b, lay_a / n_a, "%.3f", "");
        line("      recognition", part, (rec_b - thr_b - lay_b) / n_b, (rec_a - thr_a - lay_a) / n_a, "%.3f",
             "");
      }
      if (n > 0) {
        line("  encode CPU s/" + unit, part, enc_b / n, enc_a / n, "%.3f", "");
        line("KB per archived " + unit, part, bytes_b / n / 1024, bytes_a / n / 1024, "%.1f", "-40%");
        // Of the page's own words that OCR reads from the PNG, the share it reads from the
        // archive; the screenshots of the demo have no list of their words.
        if (page_read > 0) {
          line("legibility % (worst page)", part, page_legible_b * 100, page_legible_a * 100, "%.1f",
               ">= 98");
          line("legibility % (all words)", part, page_found_b / page_read * 100,
               page_found_a / page_read * 100, "%.1f", ">= 98");
        }
        // The same over every word read from the PNG, junk included.
        if (measured > 0) line("  with junk: worst page", part, legible_b * 100, legible_a * 100, "%.1f", "");
        if (read > 0)
          line("  with junk: all words", part, found_b / read * 100, found_a / read * 100, "%.1f", "");
        line("colours lost (all pages)", part, lost_b, lost_a, "%.0f", "0");
      }
      if (!ocr) continue;
      line("word recall %", part, sb.recall() * 100, sa.recall() * 100, "%.1f", "not below before");
      line("junk %", part, sb.junk_share() * 100, sa.junk_share() * 100, "%.1f", "not above before");
      if (set == "browser") line("interface words/page", part, ui_b / n_b, ui_a / n_a, "%.1f", "fewer");
      line("bands/" + unit, part, bands_b / n_b, bands_a / n_a, "%.1f", "");
      line("  read from the cache %", part, bands_b > 0 ? cached_b / bands_b * 100 : 0,
           bands_a > 0 ? cached_a / bands_a * 100 : 0, "%.1f", "");
      if (set == "sequences") {
        // The captures the capture side would write, those the indexer would see.
        double w_b = 0, w_a = 0, cpu_b = 0, cpu_a = 0, wb_b = 0, wb_a = 0, wc_b = 0, wc_a = 0, enc_wb = 0,
               enc_wa = 0, n_w = 0;
        for (const auto& r : rows) {
          if (r.scale != scale || r.set != set || !r.archived) continue;
          if (r.variant == before)
            ++w_b, cpu_b += r.time.cpu, wb_b += r.stages.bands, wc_b += r.stages.bands_cached;
          if (r.variant == after)
            ++w_a, cpu_a += r.time.cpu, wb_a += r.stages.bands, wc_a += r.stages.bands_cached;
        }
        for (const auto& a : archives)
          if (a.scale == scale && a.set == set && a.archived)
            enc_wb += a.before_cpu, enc_wa += a.after_cpu, ++n_w;
        line("captures written", part, w_b, w_a, "%.0f", "");
        if (w_b > 0 && w_a > 0) {
          if (n_w > 0)
            line("  CPU s/written (OCR+encode)", part, cpu_b / w_b + enc_wb / n_w, cpu_a / w_a + enc_wa / n_w,
                 "%.3f", "-40%");
          line("  OCR CPU s/written capture", part, cpu_b / w_b, cpu_a / w_a, "%.3f", n_w > 0 ? "" : "-40%");
          line("  read from the cache %", part, wb_b > 0 ? wc_b / wb_b * 100 : 0,
               wb_a > 0 ? wc_a / wb_a * 100 : 0, "%.1f", "");
        }
      }
      for (const auto& g : groups) {
        if (g.find("px") == std::string::npos) continue;
        const auto ib = sb.by_group.find(g), ia = sa.by_group.find(g);
        if (ib == sb.by_group.end() || ia == sa.by_group.end() || ib->second.first == 0) continue;
        line("  recall " + g, part, ib->second.second / ib->second.first * 100,
             ia->second.second / ia->second.first * 100, "%.1f", ">= 95");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"variants", "cli;lumaret"},
                                         {"scales", "1,2"},
                                         {"pages", "0"},
                                         {"tessdata", "/usr/share/tesseract-ocr/5/tessdata"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::cerr << "bad argument " << argv[i] << "\n";
      return 2;
    }
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (!opt.count("corpus")) {
    std::cerr << "usage: ocr_bench --corpus DIR [--variants cli;lumaret] [--scales 1,2] [--pages N] "
                 "[--tessdata DIR] [--tsv FILE] [--dump DIR]\n";
    return 2;
  }
  // The indexer recognises on one thread; so do the in-process variants here.
  // Tesseract asks for its own thread counts; no active parallel level leaves one thread.
  omp_set_max_active_levels(0);
  try {
    const fs::path corpus = opt["corpus"];
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(corpus)) {
      const std::string n = e.path().filename().string();
      static const std::regex re(R"(((?:page|browser-[a-z]+)-\d+|seq-\d+-\d+)@[12]x\.png)");
      std::smatch m;
      if (std::regex_match(n, m, re)) found.insert(m[1]);
    }
    std::vector<std::string> stems(found.begin(), found.end());
    // The rendered pages first (--pages limits them), then the real browser windows (--browsers 0
    // leaves them out), then the sequences, each one's captures in the order they were taken
    // (--sequences 0 leaves them out).
    const auto rank = [](const std::string& stem) {
      const std::string set = set_of(stem);
      return set == "corpus" ? 0 : set == "browser" ? 1 : 2;
    };
    std::sort(stems.begin(), stems.end(), [&](const std::string& a, const std::string& b) {
      return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
    });
    if (opt.count("only")) {
      const std::regex only(opt["only"]);
      std::erase_if(stems, [&](const std::string& s) { return !std::regex_search(s, only); });
    }
    const auto corpus_end =
        std::find_if(stems.begin(), stems.end(), [](const std::string& s) { return set_of(s) != "corpus"; });
    std::vector<std::string> others(corpus_end, stems.end());
    stems.erase(corpus_end, stems.end());
    if (const int limit = std::stoi(opt["pages"]); limit > 0 && static_cast<int>(stems.size()) > limit)
      stems.resize(limit);
    if (opt["browsers"] == "0")
      std::erase_if(others, [](const std::string& s) { return set_of(s) == "browser"; });
    if (opt["sequences"] == "0")
      std::erase_if(others, [](const std::string& s) { return set_of(s) == "sequences"; });
    stems.insert(stems.end(), others.begin(), others.end());
    if (stems.empty()) throw std::runtime_error("no page-NN@Sx.png in " + corpus.string());

    std::vector<Variant> variants;
    for (const auto& name : split(opt["variants"], ';')) {
      Variant v;
      v.name = name;
      const auto start = std::chrono::steady_clock::now();
      if (name == "lumaret" || name.rfind("lumaret:", 0) == 0) {
        if (name != "lumaret") v.options = parse_ocr_options(name.substr(8));
        v.api = create_ocr_engine(opt["tessdata"]);
      } else if (name != "cli" && name != "cli-omp") {
        throw std::runtime_error("unknown variant " + name);
      }
      v.init_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      variants.push_back(std::move(v));
    }
    const auto scales = split(opt["scales"], ',');
    if (opt.count("dump")) fs::create_directories(opt["dump"]);

    std::vector<Row> rows;
    std::vector<ArchiveRow> archives;
    // The pHash of the capture the capture side last wrote, per sequence and scale.
    std::map<std::pair<std::string, std::string>, std::uint64_t> last_written;
    const bool archive = opt.count("archive") && opt["archive"] == "1";
    std::unique_ptr<tesseract::TessBaseAPI> archive_engine;
    if (archive) archive_engine = create_ocr_engine(opt["tessdata"]);
    // One recognition, timed as the indexer pays for it (PNG decoding included).
    auto recognise = [](Variant& v, const std::string& png, Row& row) {
      rusage r0{}, r1{};
      getrusage(RUSAGE_SELF, &r0);
      const auto start = std::chrono::steady_clock::now();
      auto& cache = v.caches[row.set];
      if (!cache) cache = std::make_unique<OcrBandCache>();
      std::string text = recognize_text(*v.api, decode_png(png), v.options, &row.stages,
                                        v.options.bands ? cache.get() : nullptr);
      row.time.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      getrusage(RUSAGE_SELF, &r1);
      row.time.cpu = rusage_seconds(r1) - rusage_seconds(r0);
      return text;
    };
    for (const auto& stem : stems) {
      for (const auto& sc : scales) {
        const std::string base = (corpus / (stem + "@" + sc + "x")).string();
        if (!fs::exists(base + ".png")) continue;  // a real browser window comes at one scale
        const auto truth = read_truth(base + ".tsv");
        const std::string set = set_of(stem);
        bool archived = true;
#if OCR_BENCH_PHASH
        if (set == "sequences") {
          namespace platform = lumaret::platform;
          const std::string png = read_file(base + ".png");
          const auto hash = platform::perceptualHash(
              std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
          const auto key = std::pair(stem.substr(0, stem.rfind('-')), sc);
          const auto last = last_written.find(key);
          const int distance =
              hash && last != last_written.end() ? platform::hashDistance(last->second, *hash) : 64;
          archived = distance >= platform::kPHashSimilarityThreshold;
          if (archived && hash) last_written[key] = *hash;
          std::fprintf(stderr, "%s@%sx: pHash %d bits from the last written capture, %s\n", stem.c_str(),
                       sc.c_str(), distance, archived ? "written" : "not written");
        }
#endif
        if (archive) {
          archives.push_back(
              measure_archive(base + ".png", std::stoi(sc), set, *archive_engine, truth, set != "sequences"));
          archives.back().archived = archived;
          const ArchiveRow& a = archives.back();
          std::fprintf(stderr,
                       "archive %s@%sx %.1f KB -> %.1f KB, legibility of the page's words %.1f%% -> %.1f%%\n",
                       stem.c_str(), sc.c_str(), a.before_bytes / 1024, a.after_bytes / 1024,
                       a.before_page_legibility * 100, a.after_page_legibility * 100);
        }
        // A browser window: what its interface strip reads as.
        Interface ui;
        if (set == "browser" && variants.back().api) {
          std::ifstream(base + ".ui") >> ui.rows;
          for (const auto& t : truth)
            for (const auto& w : normalised_words(t.word)) ui.page_words.insert(w);
          Image window = decode_png(base + ".png");
          if (ui.rows > 0 && ui.rows < window.height) {
            auto& engine = archive_engine ? *archive_engine : *variants.back().api;
            OcrOptions whole;
            whole.read_interface = true;
            for (const auto& w :
                 normalised_words(recognize_text(engine, crop_rows(window, 0, ui.rows), whole)))
              ui.words.insert(w);
          }
        }
        for (auto& v : variants) {
          Row row{v.name, stem, std::stoi(sc), Score{}, Timing{}, set, OcrStageTimes{}, 0.0, archived};
          std::string text;
          if (v.name == "cli" || v.name == "cli-omp") {
            text = run_cli(base + ".png", v.name == "cli", row.time);
          } else {
            text = recognise(v, base + ".png", row);
          }
          row.score = score(truth, text);
          row.interface_words = ui.count(text);
          if (opt.count("dump")) {
            std::string file = v.name;
            std::replace_if(
                file.begin(), file.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                '_');
            std::ofstream(fs::path(opt["dump"]) / (stem + "@" + sc + "x." + file + ".txt")) << text;
          }
          std::fprintf(stderr,
                       "%-40s %s@%sx recall %5s%% junk %5s%% %.2fs wall %.2fs cpu (prepare %.2fs, Tesseract "
                       "%.2fs: binarise %.2fs, layout %.2fs; bands %d, %d cached)\n",
                       v.name.c_str(), stem.c_str(), sc.c_str(), pct(row.score.recall()).c_str(),
                       pct(row.score.junk_share()).c_str(), row.time.wall, row.time.cpu, row.stages.prepare,
                       row.stages.recognize, row.stages.threshold, row.stages.layout, row.stages.bands,
                       row.stages.bands_cached);
          rows.push_back(std::move(row));
        }
      }
    }
    // Screenshots without a truth (the demo scene's): archive figures only.
    if (archive && opt.count("demo"))
      for (const auto& e : fs::directory_iterator(opt["demo"]))
        if (e.path().extension() == ".png")
          archives.push_back(measure_archive(e.path().string(), 1, "demo", *archive_engine));

    if (opt.count("tsv")) {
      std::ofstream out(opt["tsv"]);
      out << "variant\timage\tscale\ttruth_words\tfound\tocr_words\tjunk\twall_s\tcpu_s\tset\tbands\tbands_"
             "cached\twritten\n";
      for (const auto& r : rows)
        out << r.variant << '\t' << r.image << '\t' << r.scale << '\t' << r.score.truth_words << '\t'
            << r.score.found << '\t' << r.score.ocr_words << '\t' << r.score.junk << '\t' << r.time.wall
            << '\t' << r.time.cpu << '\t' << r.set << '\t' << r.stages.bands << '\t' << r.stages.bands_cached
            << '\t' << r.archived << '\n';
    }

    // Summary: one line per variant and scale, for the pages and for the sequences' captures,
    // recall split by size and contrast.
    const std::vector<std::string> groups{"<12px",  "12-13px",       "14-17px", "18-31px",       "32-63px",
                                          ">=64px", "dark-on-light", "grey",    "light-on-dark", "on-colour"};
    std::printf("\n%zu pages, browser windows and captures, corpus %s\n", stems.size(), corpus.c_str());
    std::printf("%-34s %6s %6s %7s %6s %8s %8s", "variant", "scale", "words", "recall%", "junk%", "wall s",
                "cpu s");
    for (const auto& g : groups) std::printf(" %8s", g.c_str());
    std::printf("\n");
    for (const std::string set : {"corpus", "sequences"}) {
      for (const auto& v : variants) {
        for (const auto& sc : scales) {
          Score total;
          Timing t;
          int n = 0;
          for (const auto& r : rows) {
            if (r.variant != v.name || r.scale != std::stoi(sc) || r.set != set) continue;
            total.add(r.score);
            t.wall += r.time.wall;
            t.cpu += r.time.cpu;
            ++n;
          }
          if (n == 0) continue;
          std::printf("%-34s %6s %6.0f %7s %6s %8.2f %8.2f", v.name.c_str(),
                      (sc + (set == "corpus" ? "x" : "x seq")).c_str(), total.truth_words,
                      pct(total.recall()).c_str(), pct(total.junk_share()).c_str(), t.wall / n, t.cpu / n);
          for (const auto& g : groups) {
            const auto it = total.by_group.find(g);
            std::printf(" %8s", it == total.by_group.end() || it->second.first == 0
                                    ? "-"
                                    : pct(it->second.second / it->second.first).c_str());
          }
          std::printf("\n");
        }
      }
    }
    std::printf("(wall s and cpu s: mean per image; in-process variants exclude engine creation:");
    for (const auto& v : variants)
      if (v.name != "cli" && v.name != "cli-omp") std::printf(" %s %.2fs", v.name.c_str(), v.init_seconds);
    std::printf(")\n");
    if (variants.size() >= 2) print_comparison(rows, archives, variants[0].name, variants[1].name, groups);
  } catch (const std::exception& e) {
    std::cerr << "ocr_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
