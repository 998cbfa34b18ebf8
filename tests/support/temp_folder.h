// A fresh folder below the system's temporary folder for one test, removed with everything in
// it when the test is done. A folder that cannot be made throws, so the test fails there
// instead of writing somewhere else.
#pragma once

#include <filesystem>
#include <string>

namespace lumaret::testing {

class TempFolder {
 public:
  // `prefix` names the folder ("lumaret-test-XXXXXX") so that a kept one can be told apart.
  explicit TempFolder(const std::string& prefix = "lumaret-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside it, as text.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumaret::testing
