#pragma once
// The archive on disk: its size, the disk's free space, file modes, and keeping the archive
// within the user's retention and storage budget.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "expected.h"
#include "privacy_settings.h"

namespace spdlog {
class logger;
}

namespace lumaret::server {

struct ArchiveSize {
  std::int64_t database_bytes = 0;    // the database file
  std::int64_t wal_bytes = 0;         // its write-ahead log
  std::int64_t free_page_bytes = 0;   // zeroed pages inside the database file, reused by new rows
  std::int64_t screenshot_bytes = 0;  // WebP archives, screenshots and page records in day folders
  std::int64_t total() const { return database_bytes + wal_bytes + screenshot_bytes; }
  // What the captures take: the free pages do not count against a budget.
  std::int64_t used() const { return total() - free_page_bytes; }
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to the user
  std::uint64_t size_bytes = 0;
};

ArchiveSize measure_archive(const Settings& settings);
std::optional<DiskSpace> disk_space(const std::filesystem::path& folder);

// The time before which retention deletes captures: `days` before `now`, however large or
// odd the number (none for 0, a negative or a non-number; a century at most).
std::optional<std::chrono::sys_seconds> retention_cutoff(double days, std::chrono::sys_seconds now);
// A budget in gigabytes as bytes, 0 (no budget) for 0, a negative or a non-number; at most
// MAX_STORAGE_BUDGET_GB.
std::int64_t storage_budget_bytes(double gigabytes);

// The floor below which capture pauses: the smaller of diskFloorMB and diskFloorPercent of
// the disk (1 GiB on a large disk, 2 % on a small one).
std::uint64_t disk_floor_bytes(const PrivacySettings& privacy, const DiskSpace& disk);
bool disk_below_floor(const PrivacySettings& privacy, const DiskSpace& disk);

// Folders 0700 and files 0600: the AppData folder and what lies at its top at once, and with
// `day_folders` every day folder and file in them too. Symbolic links are left alone.
void tighten_file_modes(const std::filesystem::path& appdata, bool day_folders);

// What applying `privacy` now would delete, for the Privacy view to show before it saves.
struct RetentionPreview {
  std::int64_t captures = 0;
  std::int64_t pending = 0;                // page records and screenshots not yet indexed
  std::optional<std::string> first, last;  // local times of the oldest and newest to go
  bool estimate = false;                   // the storage budget's count, estimated from the average size
  bool deletes() const { return captures + pending > 0; }
};
Expected<RetentionPreview> preview_retention(const Settings& settings, const PrivacySettings& privacy);

// Prunes the oldest captures while the settings ask for it (captures older than
// retentionDays, an archive above storageBudgetGB), in small batches. Returns the number of
// captures pruned, or why a deletion failed; logs only counts.
Expected<std::int64_t> apply_retention(const Settings& settings, const PrivacySettings& privacy,
                                       std::shared_ptr<spdlog::logger> log = nullptr, int batch_limit = 200);

}  // namespace lumaret::server
