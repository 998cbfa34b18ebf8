// Turns the retrieval benchmark's captured views (NNNN.png + NNNN.json, see capture.mjs) into
// what the capture engine leaves in an AppData folder: day folders holding <stem>.png and the
// page record <stem>.txt, written with the capture's own record writer and its rules (the
// stem is the archive time, a second view of an address keeps only two words of page text,
// the record appears under its final name only once complete).
//
//   bench_retrieval_records --captures DIR --appdata DIR
//
// Prints the number of records written. A view whose files are missing or unreadable stops
// the run with its name: the archive must hold every planned view.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "page_record_format.h"

namespace fs = std::filesystem;

namespace {

// The capture's limits: the whole text of an address seen for the first time, two words of it
// later (the page's text is already archived).
constexpr std::size_t kWordLimitNewAddress = 10000;
constexpr std::size_t kWordLimitSeenAddress = 2;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  const fs::path partial = path.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--captures") || !args.count("--appdata")) {
    std::cerr << "usage: bench_retrieval_records --captures DIR --appdata DIR\n";
    return 2;
  }
  const fs::path captures = args["--captures"];
  const fs::path appdata = args["--appdata"];
  try {
    std::istringstream stems(read_file(captures / "captures.txt"));
    std::set<std::string> seen_addresses;
    std::set<std::string> used_stems;
    int written = 0;
    for (std::string stem; std::getline(stems, stem);) {
      if (stem.empty()) continue;
      const nlohmann::json view = nlohmann::json::parse(read_file(captures / (stem + ".json")));
      lumaret::PageRecord record;
      record.address = view.at("url").get<std::string>();
      const std::string time = view.at("time").get<std::string>();  // 2026-11-02T08:00:00Z
      // The capture names a page by its archive time, with -2, -3... within one second.
      std::string page_stem = time;
      for (int n = 2; used_stems.count(page_stem); ++n) page_stem = time + "-" + std::to_string(n);
      used_stems.insert(page_stem);
      const std::string day = time.substr(0, 4) + time.substr(5, 2) + time.substr(8, 2);
      record.screenshot_id = day + "/" + page_stem;
      record.archive_time = time;
      record.title = view.at("title").get<std::string>();
      const bool first = seen_addresses.insert(record.address).second;
      record.text_lines = {lumaret::limit_words(view.at("text").get<std::string>(),
                                                first ? kWordLimitNewAddress : kWordLimitSeenAddress)};

      fs::create_directories(appdata / day);
      fs::copy_file(captures / (stem + ".png"), appdata / day / (page_stem + ".png"),
                    fs::copy_options::overwrite_existing);
      write_file(appdata / day / (page_stem + ".txt"), lumaret::page_record_bytes(record));
      ++written;
    }
    std::cout << written << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_retrieval_records: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
