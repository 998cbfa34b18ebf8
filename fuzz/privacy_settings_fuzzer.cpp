// Any bytes as privacy.json, read as both programs read it: whole or "broken", never a crash;
// a file that reads is written back and reads the same, unknown keys included.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "privacy_settings.h"
#include "support/temp_folder.h"

using namespace lumaret;

namespace {

// Where the file is written and read back, removed when the run ends.
std::unique_ptr<lumaret::testing::TempFolder> scratch;
std::filesystem::path folder;

void check(bool holds) {
  if (!holds) std::abort();
}

bool same(const lumaret::PrivacySettings& a, const lumaret::PrivacySettings& b) {
  return a.excluded_sites == b.excluded_sites && a.excluded_apps == b.excluded_apps &&
         a.retention_days == b.retention_days && a.storage_budget_gb == b.storage_budget_gb &&
         a.disk_floor_mb == b.disk_floor_mb && a.disk_floor_percent == b.disk_floor_percent &&
         a.unknown_keys_json == b.unknown_keys_json;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = std::make_unique<lumaret::testing::TempFolder>("lumaret-fuzz-privacy");
  folder = scratch->path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_privacy_settings(text);
  std::ofstream(privacy_settings_path(folder), std::ios::binary | std::ios::trunc) << text;
  const LoadedSettings loaded = load_privacy_settings(folder);
  check(loaded.state != SettingsState::defaults);
  check(parsed.has_value() == (loaded.state == SettingsState::read));
  if (loaded.state == SettingsState::read) {
    check(save_privacy_settings(folder, loaded.settings).has_value());
    const LoadedSettings again = load_privacy_settings(folder);
    check(again.state == SettingsState::read);
    check(same(again.settings, loaded.settings));
  }
  return 0;
}
