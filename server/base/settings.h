#pragma once
// Process-wide settings of the archive server. Fixed during start-up, before any other
// thread exists, and only read afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumaret::server {

inline constexpr std::chrono::seconds FILE_SLEEP_INTERVAL{1};
inline constexpr std::chrono::seconds LOOP_SLEEP_INTERVAL{3};
inline constexpr std::uintmax_t BIG_FILE_THRESHOLD = 1000000;
inline constexpr int ITEMS_PER_PAGE = 150;
inline constexpr int SERVER_PORT = 5000;
inline constexpr std::chrono::seconds SEARCH_STATEMENT_LIMIT{10};

struct Settings {
  std::string appdata;          // verbatim from --appdata (not made absolute)
  std::string database_path;    // appdata / "lumaret.sqlite"
  std::string tessdata_prefix;  // folder holding eng.traineddata
  std::string resource_dir;     // holds templates/, static/, tessdata/
  std::string host = "127.0.0.1";
  int port = SERVER_PORT;  // tests bind other ports; the program always serves 5000
  // The indexer's sleeps; tests shorten them, the program keeps the constants.
  std::chrono::milliseconds file_sleep = FILE_SLEEP_INTERVAL;
  std::chrono::milliseconds loop_sleep = LOOP_SLEEP_INTERVAL;
  // Threads that read screenshots while a backlog waits; 0: one per core. Tests and the
  // indexer benchmark set it, the program keeps one per core.
  int index_workers = 0;
  // Bytes of band texts kept for later captures (see OcrBandCache); 0 keeps none. The
  // indexer benchmark sets 0 to drain a backlog of copies of one page as distinct pages.
  std::size_t ocr_band_cache_bytes = 8 << 20;
  // How long each statement of a search may run before it is stopped and the search answered
  // 503; tests shorten it, the program keeps the constant.
  std::chrono::milliseconds search_statement_limit = SEARCH_STATEMENT_LIMIT;
};

}  // namespace lumaret::server
