#include "privacy/privacy_storage.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "db/database.h"
#include "privacy/privacy_delete.h"
#include "timestamps.h"

namespace lumaret::server {

namespace fs = std::filesystem;

namespace {

std::int64_t file_size_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Takes permissions away, never adds one: a database the user made read-only stays read-only
// to its owner too.
void tighten(const fs::path& path, mode_t wanted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  const mode_t now = st.st_mode & 0777;
  if ((now & wanted) != now) ::chmod(path.c_str(), now & wanted);
}

}  // namespace

ArchiveSize measure_archive(const Settings& settings) {
  ArchiveSize size;
  size.database_bytes = file_size_or_zero(settings.database_path);
  size.wal_bytes = file_size_or_zero(settings.database_path + "-wal");
  {
    DatabaseManager db(settings.database_path);
    size.free_page_bytes = db.free_bytes().value_or(0);  // unreadable: counted as used
  }
  std::error_code ec;
  for (fs::directory_iterator day(settings.appdata, ec), end; !ec && day != end; day.increment(ec)) {
    std::error_code type_ec;
    if (!day->is_directory(type_ec) || day->is_symlink(type_ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(day->path(), inner); !inner && file != end; file.increment(inner)) {
      struct stat st {};
      if (::lstat(file->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) size.screenshot_bytes += st.st_size;
    }
  }
  return size;
}

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                   static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

std::optional<std::chrono::sys_seconds> retention_cutoff(double days, std::chrono::sys_seconds now) {
  if (!(days > 0)) return std::nullopt;
  // In whole seconds from here on: the system clock's nanoseconds overflow past 292 years.
  const double seconds = std::min(days, double{MAX_RETENTION_DAYS}) * 86400.0;
  return now - std::chrono::seconds(std::llround(seconds));
}

std::int64_t storage_budget_bytes(double gigabytes) {
  if (!(gigabytes > 0)) return 0;
  return std::llround(std::min(gigabytes, double{MAX_STORAGE_BUDGET_GB}) * 1024.0 * 1024.0 * 1024.0);
}

std::uint64_t disk_floor_bytes(const PrivacySettings& privacy, const DiskSpace& disk) {
  return lumaret::disk_floor_bytes(privacy, disk.size_bytes);
}

bool disk_below_floor(const PrivacySettings& privacy, const DiskSpace& disk) {
  return disk.free_bytes < disk_floor_bytes(privacy, disk);
}

void tighten_file_modes(const fs::path& appdata, bool day_folders) {
  tighten(appdata, 0700);
  std::error_code ec;
  for (fs::directory_iterator it(appdata, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) continue;
    if (it->is_directory(type_ec)) {
      tighten(it->path(), 0700);
      if (!day_folders) continue;
      std::error_code inner;
      for (fs::directory_iterator file(it->path(), inner); !inner && file != end; file.increment(inner)) {
        std::error_code file_ec;
        if (file->is_symlink(file_ec)) continue;
        tighten(file->path(), file->is_directory(file_ec) ? 0700 : 0600);
      }
    } else {
      tighten(it->path(), 0600);
    }
  }
}

namespace {

// The time before which the oldest captures hold about as much as the archive exceeds
// `budget` by, at its average size per capture; none for an empty archive.
std::optional<std::int64_t> budget_cutoff(DatabaseManager& db, const ArchiveSize& size, std::int64_t budget) {
  // A database that cannot be read has no cutoff: nothing is deleted by size.
  const std::int64_t count = db.count_dated().value_or(0);
  if (count == 0) return std::nullopt;
  const double per_capture = static_cast<double>(size.used()) / static_cast<double>(count);
  const auto n = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(size.used() - budget) / per_capture)) + 1, 1,
      count);
  // Everything strictly older than the n-th oldest capture's time, or than the next
  // time after it when many captures share the oldest time.
  const auto last = db.nth_oldest_utc_second(n).value_or(std::nullopt);
  if (!last) return std::nullopt;
  std::int64_t before = *last + (n >= count ? 1 : 0);
  if (db.count_dated_before(before).value_or(0) == 0) before = *last + 1;
  return before;
}

}  // namespace

Expected<RetentionPreview> preview_retention(const Settings& settings, const PrivacySettings& privacy) {
  RetentionPreview preview;
  std::optional<std::int64_t> before;
  if (const auto cutoff = retention_cutoff(
          privacy.retention_days, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())))
    before = cutoff->time_since_epoch().count();
  if (const std::int64_t budget = storage_budget_bytes(privacy.storage_budget_gb); budget > 0) {
    const ArchiveSize size = measure_archive(settings);
    if (size.used() > budget) {
      DatabaseManager db(settings.database_path);
      if (auto by_size = budget_cutoff(db, size, budget); by_size && (!before || *by_size > *before)) {
        before = by_size;
        preview.estimate = true;
      }
    }
  }
  if (!before) return preview;
  DeletionRequest request;
  request.kind = DeletionRequest::Kind::time_range;
  request.before = before;
  const auto counts = count_deletion(settings, request);
  if (!counts) return Unexpected(counts.error());
  preview.captures = counts->captures;
  preview.pending = counts->records + counts->screenshots;
  DatabaseManager db(settings.database_path);
  auto span = db.time_span_before(*before);
  if (!span) return Unexpected(std::string("the archive database cannot be read"));
  std::tie(preview.first, preview.last) = *span;
  return preview;
}

Expected<std::int64_t> apply_retention(const Settings& settings, const PrivacySettings& privacy,
                                       std::shared_ptr<spdlog::logger> log, int batch_limit) {
  if (!log) log = spdlog::default_logger();
  std::int64_t pruned_by_age = 0, pruned_by_size = 0;
  if (const auto cutoff = retention_cutoff(privacy.retention_days, std::chrono::floor<std::chrono::seconds>(
                                                                       std::chrono::system_clock::now()))) {
    DeletionRequest old;
    old.kind = DeletionRequest::Kind::time_range;
    old.before = cutoff->time_since_epoch().count();
    const auto pruned = delete_captures(settings, old, log, batch_limit);
    if (!pruned) return Unexpected(pruned.error());
    pruned_by_age = pruned->captures;
  }
  if (const std::int64_t budget = storage_budget_bytes(privacy.storage_budget_gb); budget > 0) {
    // Each round deletes about as many of the oldest captures as the excess holds at the
    // archive's average size per capture, then measures again: the index shrinks only once
    // it is merged, so the size after a round is the only reliable figure.
    for (int round = 0; round < 8; ++round) {
      const ArchiveSize size = measure_archive(settings);
      if (size.used() <= budget) break;
      std::optional<std::int64_t> before;
      {
        DatabaseManager db(settings.database_path, log);
        before = budget_cutoff(db, size, budget);
      }
      if (!before) break;
      DeletionRequest oldest;
      oldest.kind = DeletionRequest::Kind::time_range;
      oldest.before = before;
      const auto pruned = delete_captures(settings, oldest, log, batch_limit);
      if (!pruned) return Unexpected(pruned.error());
      pruned_by_size += pruned->captures;
      if (pruned->captures == 0) break;
    }
  }
  if (pruned_by_age + pruned_by_size > 0)
    log->info("[PRIVACY] retention pruned {} captures older than the limit and {} above the storage budget",
              pruned_by_age, pruned_by_size);
  return pruned_by_age + pruned_by_size;
}

}  // namespace lumaret::server
