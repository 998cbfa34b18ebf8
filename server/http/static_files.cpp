#include "http/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

// FNV-1a, 64 bits: a validator only has to tell contents apart, not resist an attacker.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool matches_etag(const std::string& header, const std::string& etag) {
  if (header.find('*') != std::string::npos) return true;
  // A list of tags, weak ones (W/"...") compared by their opaque part.
  std::size_t at = 0;
  while ((at = header.find('"', at)) != std::string::npos) {
    const std::size_t end = header.find('"', at + 1);
    if (end == std::string::npos) break;
    if (header.compare(at, end - at + 1, etag) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string list_version(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_error, time_error;
    const auto size = it->file_size(size_error);
    const auto time = it->last_write_time(time_error);
    entries.push_back(fmt::format("{}:{}:{}", it->path().filename().string(), size_error ? 0 : size,
                                  time_error ? 0 : time.time_since_epoch().count()));
  }
  std::sort(entries.begin(), entries.end());
  std::uint64_t hash = fnv1a("");
  for (const auto& e : entries) hash = fnv1a(e + "\n", hash);
  return fmt::format("{:08x}", hash & 0xffffffffULL);
}

}  // namespace

fs::path static_folder(const Settings& settings) { return fs::path(settings.resource_dir) / "static"; }

std::string static_version(const fs::path& folder) {
  // Every page render asks; the folder is listed at most once a second, so a file edited while
  // the server runs is still linked under a new version a moment later.
  struct Known {
    std::string version;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex mutex;
  static std::map<fs::path, Known> known;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto it = known.find(folder);
  if (it == known.end() || now - it->second.at >= std::chrono::seconds(1))
    it = known.insert_or_assign(folder, Known{list_version(folder), now}).first;
  return it->second.version;
}

void cache_static_file(const httplib::Request& req, httplib::Response& res) {
  if (res.status != 200) return;
  // std::hash runs words at a time; the byte-wise FNV cost ~0.3 ms on Bootstrap's CSS for
  // every request. A validator only has to tell this server's contents apart.
  const std::string etag = fmt::format("\"{:016x}\"", std::hash<std::string_view>{}(res.body));
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", req.has_param("v") ? "public, max-age=31536000, immutable" : "no-cache");
  if (req.has_header("If-None-Match") && matches_etag(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    res.body.clear();
  }
}

}  // namespace lumaret::server
