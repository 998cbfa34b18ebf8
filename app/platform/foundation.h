#pragma once
// Foundation: the file manager and file handles, dates and their formatters with the
// user's time zone and locale, the main bundle and the standard user defaults.
// Processes (NSTask, NSPipe) have their own header.
//
// File locations are std::filesystem::path (file URLs); "paths" are their texts.
// Every family here may be used from any thread unless its comment says otherwise.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "platform.h"

namespace lumaret::platform {

using Path = std::filesystem::path;
using Data = std::vector<std::uint8_t>;

// FileManager.SearchPathDirectory and SearchPathDomainMask, with the platform's values.
enum class SearchPathDirectory { applicationSupportDirectory = 14 };
enum class SearchPathDomainMask { userDomainMask = 1 };

// A file opened for writing (NSFileHandle). Not thread-safe; closed on destruction.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Moves to the end of the file and returns the new offset.
  virtual std::uint64_t seekToEndOfFile() = 0;
  // Writes all of `data` at the current offset.
  virtual Status writeData(std::string_view data) = 0;
  virtual void closeFile() = 0;
};

// attributesOfItemAtPath: reduced to what tells a changed file from an unchanged one.
struct FileAttributes {
  std::uint64_t size = 0;
  std::int64_t modificationNanoseconds = 0;  // since the epoch
  std::uint64_t fileNumber = 0;              // the inode: an atomic replace changes it
  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

// attributesOfFileSystemForPath: the size of the volume holding a path and the space on it
// that this user may still fill.
struct FileSystemAttributes {
  std::uint64_t systemSize = 0;
  std::uint64_t systemFreeSize = 0;
};

// Files and folders the application creates are its owner's only (0600 / 0700): they hold
// browsing history.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // urlForDirectory:inDomain:appropriateForURL:create:error: (no reference location).
  // With create, a missing directory is made; failing that is an error.
  virtual Result<Path> urlForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain,
                                       bool create) = 0;
  // createDirectoryAtURL:withIntermediateDirectories:attributes:error: with no
  // attributes. With intermediate directories an existing directory is success.
  virtual Status createDirectory(const Path& url, bool withIntermediateDirectories) = 0;
  // fileExistsAtPath: true for a file, a directory or anything else at the path.
  virtual bool fileExistsAtPath(const std::string& path) = 0;
  // createFileAtPath:contents:attributes: with no attributes; replaces an existing file.
  virtual bool createFileAtPath(const std::string& path, const Data* contents) = 0;
  // Data.write(to:) without the atomic option: replaces any file there.
  virtual Status writeData(const Data& data, const Path& url) = 0;
  // fileHandleForWritingAtPath:, nullptr when the file cannot be opened.
  virtual std::unique_ptr<FileHandle> fileHandleForWritingAtPath(const std::string& path) = 0;
  // Renames `from` to `to` in one step (rename(2)), replacing a file at `to`; both in
  // the same folder, so that readers see the old file or the new one, never a part.
  virtual Status moveItem(const Path& from, const Path& to) = 0;
  // removeItemAtURL:error: for a file.
  virtual Status removeItem(const Path& url) = 0;
  virtual Result<FileAttributes> attributesOfItemAtPath(const std::string& path) = 0;
  // contentsAtPath: the whole file.
  virtual Result<std::string> contentsAtPath(const std::string& path) = 0;
  virtual Result<FileSystemAttributes> attributesOfFileSystemForPath(const std::string& path) = 0;
  // setAttributes: with NSFilePosixPermissions.
  virtual Status setPosixPermissions(const Path& url, unsigned mode) = 0;
};

inline FileManager& fileManager() { return detail::family(&Platform::files, "FileManager"); }

// The user's current settings that date formatters start from (NSTimeZone.localTimeZone,
// NSLocale.currentLocale). Identifiers are ICU/IANA names ("Europe/Berlin", "fa_IR").
class UserLocale {
 public:
  virtual ~UserLocale() = default;
  virtual std::string timeZoneIdentifier() = 0;
  virtual std::string localeIdentifier() = 0;
};

inline UserLocale& userLocale() { return detail::family(&Platform::userLocale, "UserLocale"); }

struct TimeZone {
  std::string identifier;
  // TimeZone(identifier:): nothing when the zone is unknown.
  static std::optional<TimeZone> withIdentifier(std::string_view identifier);
};

struct Locale {
  std::string identifier;
  // "en_US_POSIX": Gregorian calendar and ASCII digits whatever the user has chosen.
  static Locale posix() { return Locale{"en_US_POSIX"}; }
};

// NSDateFormatter on ICU patterns ("yyyyMMdd", "yyyy-MM-dd'T'HH:mm:ss'Z'"). A new
// formatter takes the user's locale (with its calendar and digits) and time zone.
// Not thread-safe: one formatter per thread.
class DateFormatter {
 public:
  DateFormatter();
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  void setDateFormat(std::string_view pattern);
  void setTimeZone(const TimeZone& zone);
  void setLocale(const Locale& locale);
  std::string stringFromDate(Date date) const;

 private:
  std::string pattern_;
  std::string zone_;
  std::string locale_;
};

// NSBundle.main.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // May be absent (an unbundled build).
  virtual std::optional<std::string> bundleIdentifier() = 0;
  // The bundle folder ("…/Lumaret.app").
  virtual std::string bundlePath() = 0;
};

inline Bundle& mainBundle() { return detail::family(&Platform::bundle, "Bundle"); }

// UserDefaults.standard, reduced to the text values the application stores.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual void setString(const std::string& value, const std::string& key) = 0;
};

inline UserDefaults& standardUserDefaults() {
  return detail::family(&Platform::userDefaults, "UserDefaults");
}

// An Error from an errno value, in the POSIX domain, with strerror's text.
Error posixError(int code);

}  // namespace lumaret::platform
