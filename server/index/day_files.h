#pragma once
// The indexer's access to the files of a day folder: reading page records and screenshots
// without following links or blocking on odd files, removing them, and the errors of these
// calls as failures of the kind they are.
#include <cstdint>
#include <filesystem>
#include <string>

#include "index/indexer_failure.h"

namespace lumaret::server {

// A page record holds at most the writer's word limit of page text; anything far larger
// is not a page record and is refused before it is read into memory.
inline constexpr std::uintmax_t MAX_RECORD_BYTES = 64ull * 1024 * 1024;

// The failure for a failed system call on one of a record's files: the machine's errors
// stop the pass, access errors keep the record, anything else is the record's own.
Failure errno_failure(const std::string& what, int err);

// Present as a directory entry, whatever it is (a dangling symbolic link included).
bool entry_exists(const std::filesystem::path& path);

// Removes the directory entry itself: a symbolic link goes, never what it points at.
// Nothing to remove is no failure.
Expected<void, Failure> remove_if_present(const std::filesystem::path& path);

struct DayFile {
  std::string bytes;     // empty unless read
  std::string identity;  // inode, size and modification time: tells a new file from an old one
  std::uintmax_t size = 0;
};

// Reads a page record whole: a regular file of at most MAX_RECORD_BYTES, opened without
// blocking (a FIFO named like a record cannot hang the indexer) and never through a
// symbolic link, which could lead out of the AppData folder.
Expected<DayFile, Failure> read_record_file(const std::filesystem::path& path);

// The size and identity of a screenshot, checked to be readable the same way: a screenshot
// that cannot be opened for a reason of the machine or of its permissions keeps its record.
Expected<DayFile, Failure> stat_screenshot(const std::filesystem::path& path);

}  // namespace lumaret::server
