#pragma once
#include "platform/foundation.h"

namespace lumaret::platform {

// The file manager of the machine, on std::filesystem. The application-support folder
// is $XDG_DATA_HOME, or ~/.local/share when that is unset or not absolute.
class LocalFileManager : public FileManager {
 public:
  Result<Path> urlForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain,
                               bool create) override;
  Status createDirectory(const Path& url, bool withIntermediateDirectories) override;
  bool fileExistsAtPath(const std::string& path) override;
  bool createFileAtPath(const std::string& path, const Data* contents) override;
  Status writeData(const Data& data, const Path& url) override;
  std::unique_ptr<FileHandle> fileHandleForWritingAtPath(const std::string& path) override;
  Status moveItem(const Path& from, const Path& to) override;
  Status removeItem(const Path& url) override;
  Result<FileAttributes> attributesOfItemAtPath(const std::string& path) override;
  Result<std::string> contentsAtPath(const std::string& path) override;
  Result<FileSystemAttributes> attributesOfFileSystemForPath(const std::string& path) override;
  Status setPosixPermissions(const Path& url, unsigned mode) override;
};

}  // namespace lumaret::platform
