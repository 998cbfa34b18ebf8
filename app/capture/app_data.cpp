#include "capture/app_data.h"

#include <mutex>

#include "platform/log.h"

namespace lumaret {

std::string makeDateText(platform::Date date) {
  platform::DateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd");
  formatter.setLocale(platform::Locale::posix());
  return formatter.stringFromDate(date);
}

std::optional<platform::Path> createDayFolder(const std::string& appDataPath, const std::string& dateText) {
  platform::Logger logger = platform::appLogger("Capturer");
  platform::Path location = platform::Path(appDataPath) / dateText;
  std::string path = location.string();
  platform::FileManager& files = platform::fileManager();
  if (files.fileExistsAtPath(path)) {
    logger.log("%s already exists", path);
    return location;
  }
  platform::Status created = files.createDirectory(location, true);
  if (created) {
    logger.log("Successfully created directory %s", path);
    return location;
  }
  logger.error("Error creating directory: %s", created.error().localizedDescription);
  return std::nullopt;
}

std::string archiveTimestamp() {
  platform::DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd'T'HH:mm:ss'Z'");
  formatter.setLocale(platform::Locale::posix());
  if (auto utc = platform::TimeZone::withIdentifier("UTC")) formatter.setTimeZone(*utc);
  return formatter.stringFromDate(platform::now());
}

std::string uniquePageStem(const std::string& timestamp) {
  static std::mutex mutex;
  static std::string lastTimestamp;
  static int pagesInThatSecond = 0;
  std::lock_guard lock(mutex);
  if (timestamp != lastTimestamp) {
    lastTimestamp = timestamp;
    pagesInThatSecond = 1;
    return timestamp;
  }
  ++pagesInThatSecond;
  return timestamp + "-" + std::to_string(pagesInThatSecond);
}

PagePaths makePagePaths(const platform::Path& dayFolder, const std::string& dateText,
                        const std::string& pageStem) {
  return PagePaths{dayFolder / (pageStem + ".png"), dayFolder / (pageStem + ".txt"),
                   dateText + "/" + pageStem};
}

std::optional<platform::Path> getAppDataFolder() {
  platform::FileManager& files = platform::fileManager();
  platform::Logger logger = platform::appLogger("Utils");
  platform::Result<platform::Path> support =
      files.urlForDirectory(platform::SearchPathDirectory::applicationSupportDirectory,
                            platform::SearchPathDomainMask::userDomainMask, true);
  if (!support) {
    logger.error("Error getting app support folder: %@", support.error());
    return std::nullopt;
  }
  platform::Path folder = *support / kAppDataRelativePath;
  if (platform::Status created = files.createDirectory(folder, true); !created) {
    logger.error("Error getting app support folder: %@", created.error());
    return std::nullopt;
  }
  return folder;
}

}  // namespace lumaret
