#include "index/archive_names.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "index/day_files.h"

namespace lumaret::server {

namespace {

// File names longer than this are refused by the file systems the archive lives on.
constexpr std::size_t NAME_LIMIT = 255;
// An archive's stem leaves room for the "_dedup" suffix with a number, ".webp", and the
// temporary name's "." and ".part".
constexpr std::size_t ARCHIVE_STEM_LIMIT = NAME_LIMIT - 1 - std::string_view("_dedup9999.webp.part").size();
constexpr int MAX_DEDUP = 9999;

// A stable 64-bit hash (FNV-1a), so that a shortened name is the same in every run.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string shortened_stem(const std::string& host, const std::string& tail) {
  if (host.size() + 1 + tail.size() <= ARCHIVE_STEM_LIMIT) return host + "." + tail;
  constexpr std::size_t HASH_PART = 17;  // "~" and 16 hexadecimal digits
  constexpr std::size_t MIN_KEPT = 16;
  if (tail.size() + 1 + HASH_PART + MIN_KEPT > ARCHIVE_STEM_LIMIT) return {};
  std::size_t keep = ARCHIVE_STEM_LIMIT - tail.size() - 1 - HASH_PART;
  while (keep > 0 && (static_cast<unsigned char>(host[keep]) & 0xC0) == 0x80) --keep;
  return host.substr(0, keep) + fmt::format("~{:016x}", name_hash(host)) + "." + tail;
}

}  // namespace

Expected<std::string, Failure> archive_stem_for(const std::string& domain, const std::string& tail) {
  const std::string stem = shortened_stem(domain.empty() ? "not-specified" : domain, tail);
  if (stem.empty())
    return Unexpected(Failure{FailureKind::RECORD,
                              "the screenshot id '" + log_excerpt(tail) + "' is too long for a file name"});
  // One name inside the day folder, whatever the address and the id hold.
  if (stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos)
    return Unexpected(Failure{FailureKind::RECORD, "unsafe archive name '" + log_excerpt(stem) + "'"});
  return stem;
}

std::optional<std::string> free_archive_name(const std::filesystem::path& day_dir, const std::string& stem) {
  for (int n = 0; n <= MAX_DEDUP; ++n) {
    const std::string name = stem +
                             (n == 0   ? ""
                              : n == 1 ? "_dedup"
                                       : "_dedup" + std::to_string(n)) +
                             ".webp";
    if (!entry_exists(day_dir / name) && !entry_exists(day_dir / temp_archive_name(name))) return name;
  }
  return std::nullopt;
}

std::string temp_archive_name(const std::string& archive) { return "." + archive + ".part"; }

}  // namespace lumaret::server
