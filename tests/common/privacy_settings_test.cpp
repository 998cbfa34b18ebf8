// The privacy settings file both programs read, the server writes, and the rule that says
// which pages an excluded site covers.
#include "privacy_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_folder.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the capture skips and what a deletion of the site removes.
TEST(SiteEntries, HostsCoverSubdomainsAndPathsCoverWholeSegments) {
  const struct {
    const char* entry;
    const char* address;
    bool matches;
  } cases[] = {
      {"example.org", "https://example.org/", true},
      {"example.org", "http://a.b.example.org/x?y#z", true},
      {"example.org", "https://EXAMPLE.Org./", true},
      {"example.org", "https://user:pw@example.org:8443/p", true},
      {"example.org", "http://user:pw@WWW.Example.ORG:8080/x", true},
      {"example.org", "https://badexample.org/", false},
      {"example.org", "https://example.org.evil.test/", false},
      {"example.org", "https://evil.test/?u=https://example.org/", false},
      {"example.org", "about:blank", false},
      {"example.org", "", false},
      {"https://Example.org/", "https://www.example.org/a", true},
      {"news.example.com/private", "https://news.example.com/private", true},
      {"news.example.com/private", "https://news.example.com/private/a?b", true},
      {"news.example.com/private/", "https://www.news.example.com/private/a?b", true},
      {"news.example.com/private", "https://news.example.com/private#top", true},
      {"news.example.com/private", "https://news.example.com/privateer", false},
      {"news.example.com/private", "https://news.example.com/Private", false},
      {"news.example.com/private", "https://news.example.com/", false},
      {"news.example.com/private", "https://news.example.com", false},
      {"news.example.com/private", "https://example.com/private", false},
      // Every spelling of a host is the host.
      {"example.org", "https://example%2Eorg/", true},
      {"example.org", "https://www.example%2eorg%2E/", true},
      {"example.org", "https://example%2Eorg.evil.test/", false},
      {"bücher.example", "https://xn--bcher-kva.example/", true},
      {"xn--bcher-kva.example", "https://www.BÜCHER.example./a", true},
      {"BÜCHER.example", "https://bücher.example/", true},
      {"bücher.example", "https://bucher.example/", false},
      {"bücher.example/a", "https://xn--bcher-kva.example/a/b", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> entry = normalize_site_entry(c.entry);
    ASSERT_TRUE(entry) << c.entry;
    EXPECT_EQ(site_matches(*entry, c.address), c.matches) << c.entry << " / " << c.address;
  }
  EXPECT_EQ(normalize_site_entry(" https://News.Example.com/private/?q#x "), "news.example.com/private");
  EXPECT_EQ(normalize_site_entry("example.org."), "example.org");
  for (const char* nothing : {"", "   ", "/", "/path", "https:///path", "...", "exa mple.org", "<script>"})
    EXPECT_EQ(normalize_site_entry(nothing), std::nullopt) << nothing;
}

TEST(PrivacySettingsText, ReadsTheServersFileAndRejectsWrongTypes) {
  auto parsed =
      parse_privacy_settings(R"({"version": 1, "excludedSites": ["example.org", "news.example.com/private"],
      "excludedApps": ["Firefox"], "retentionDays": 30, "storageBudgetGB": 1.5, "diskFloorMB": 512,
      "diskFloorPercent": 5, "somethingNew": {"kept": true}})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_THAT(parsed->excluded_sites, ElementsAre("example.org", "news.example.com/private"));
  EXPECT_THAT(parsed->excluded_apps, ElementsAre("Firefox"));
  EXPECT_EQ(parsed->retention_days, 30);
  EXPECT_EQ(parsed->storage_budget_gb, 1.5);
  EXPECT_EQ(parsed->disk_floor_mb, 512);
  EXPECT_EQ(parsed->disk_floor_percent, 5);
  EXPECT_EQ(parsed->unknown_keys_json, R"({"somethingNew":{"kept":true}})");

  auto defaults = parse_privacy_settings("{}");
  ASSERT_TRUE(defaults);
  EXPECT_THAT(defaults->excluded_sites, IsEmpty());
  EXPECT_EQ(defaults->disk_floor_mb, 1024);
  EXPECT_EQ(defaults->disk_floor_percent, 2);

  for (const char* broken : {"", "{", "[]", "null", R"({"excludedSites": "example.org"})",
                             R"({"excludedSites": ["a.org", 7]})", R"({"excludedApps": {"Firefox": true}})",
                             R"({"diskFloorMB": "1024"})", R"({"diskFloorPercent": -1})"})
    EXPECT_FALSE(parse_privacy_settings(broken)) << broken;
  // What is wrong stands apart from the parser's account, which quotes the text.
  auto not_json = parse_privacy_settings("{\"secret.example");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().what, "not valid JSON");
  EXPECT_NE(not_json.error().text().find("parse error"), std::string::npos);
}

TEST(PrivacySettingsText, TheSmallerFloorHolds) {
  PrivacySettings settings;
  constexpr std::uint64_t MIB = 1024 * 1024;
  EXPECT_EQ(disk_floor_bytes(settings, 1000 * 1024 * MIB), 1024 * MIB);  // a large disk: 1 GiB
  EXPECT_EQ(disk_floor_bytes(settings, 1000 * MIB), 20 * MIB);           // a small one: 2 %
  settings.disk_floor_mb = 0;
  EXPECT_EQ(disk_floor_bytes(settings, 1000 * MIB), 0u);  // off
  settings.disk_floor_mb = settings.disk_floor_percent = 1e300;
  EXPECT_EQ(disk_floor_bytes(settings, 1000 * MIB), 1000 * MIB);  // never a floor past the disk
}

TEST(PrivacySettingsFile, WrittenWholeWithOwnerOnlyModeAndUnknownKeysKept) {
  testing::TempFolder dir;
  std::ofstream(dir.path() / "privacy.json")
      << R"({"version":1,"excludedSites":["example.org"],"futureKey":[1,2]})";
  LoadedSettings loaded = load_privacy_settings(dir.path());
  ASSERT_EQ(loaded.state, SettingsState::read);
  loaded.settings.excluded_apps.push_back("Firefox");
  loaded.settings.storage_budget_gb = 2.5;
  ASSERT_TRUE(save_privacy_settings(dir.path(), loaded.settings));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "privacy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_bytes(dir.path() / "privacy.json");
  EXPECT_NE(text.find("\"futureKey\""), std::string::npos);
  const LoadedSettings again = load_privacy_settings(dir.path());
  EXPECT_EQ(again.settings.excluded_sites, std::vector<std::string>{"example.org"});
  EXPECT_EQ(again.settings.excluded_apps, std::vector<std::string>{"Firefox"});
  EXPECT_EQ(again.settings.storage_budget_gb, 2.5);
  EXPECT_EQ(again.settings.retention_days, 0);
}

TEST(PrivacySettingsFile, BrokenFilesAreReportedNotTakenAsDefaults) {
  for (const char* text : {"{not json", "[]", R"({"excludedSites":"example.org"})",
                           R"({"excludedSites":[""]})", R"({"retentionDays":-1})", R"({"version":2})"}) {
    testing::TempFolder dir;
    std::ofstream(dir.path() / "privacy.json") << text;
    const LoadedSettings loaded = load_privacy_settings(dir.path());
    EXPECT_EQ(loaded.state, SettingsState::broken) << text;
    EXPECT_FALSE(loaded.problem.empty()) << text;
  }
  testing::TempFolder empty;
  EXPECT_EQ(load_privacy_settings(empty.path()).state, SettingsState::defaults);
}

// The Privacy view shows what is wrong with a broken file, naming the setting at fault.
TEST(PrivacySettingsFile, TheProblemNamesWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "the file holds no JSON object"},
      {R"({"version":"1"})", "the file's version is not 1"},
      {R"({"excludedSites":"example.org"})", "excludedSites is not a list"},
      {R"({"excludedSites":["example.org",3]})", "excludedSites holds something that is not a text"},
      {R"({"excludedSites":["/"]})", "excludedSites holds an entry that names no site"},
      {R"({"excludedApps":[""]})", "excludedApps holds an empty name"},
      {R"({"storageBudgetGB":"5"})", "storageBudgetGB is not a number of zero or more"},
      {R"({"retentionDays":3,"diskFloorPercent":-2})", "diskFloorPercent is not a number of zero or more"},
      {R"({"retentionDays":36501})", "retentionDays is above 36500"},
      {R"({"retentionDays":365000})", "retentionDays is above 36500"},
      {R"({"retentionDays":1e300})", "retentionDays is above 36500"},
      {R"({"storageBudgetGB":1e10})", "storageBudgetGB is above 100000"},
  };
  for (const auto& [text, problem] : cases) {
    testing::TempFolder dir;
    std::ofstream(dir.path() / "privacy.json") << text;
    const LoadedSettings loaded = load_privacy_settings(dir.path());
    EXPECT_EQ(loaded.state, SettingsState::broken) << text;
    EXPECT_EQ(loaded.problem, problem) << text;
    EXPECT_EQ(loaded.settings.retention_days, 0) << "nothing of a broken file is taken: " << text;
  }
  testing::TempFolder dir;
  std::ofstream(dir.path() / "privacy.json") << "{not json";
  EXPECT_NE(load_privacy_settings(dir.path()).problem.find("parse error"), std::string::npos);
}

// A hostile file costs neither memory nor the stack, and nothing but a regular file is read:
// each is broken (shown as such, the defaults used) and the reader never waits on it.
TEST(PrivacySettingsFile, HostileFilesAreBrokenNotFollowed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = R"({"excludedSites":)" + deep + "}";
  const std::string large = R"({"excludedApps":[")" + std::string(MAX_PRIVACY_SETTINGS_BYTES, 'a') + R"("]})";
  const std::string nested_ok = R"({"futureKey":[[[[{"a":["[[[[[[[[[[[[[[[[[["]}]]]]})";
  const std::pair<std::string, const char*> texts[] = {
      {deep, "the file nests lists or objects deeper than 16 levels"},
      {deep_object, "the file nests lists or objects deeper than 16 levels"},
      {large, "the file is larger than 1024 KiB"},
      {nested_ok, nullptr},
  };
  for (const auto& [text, problem] : texts) {
    testing::TempFolder dir;
    std::ofstream(dir.path() / "privacy.json") << text;
    const LoadedSettings loaded = load_privacy_settings(dir.path());
    EXPECT_EQ(loaded.state, problem ? SettingsState::broken : SettingsState::read) << text.substr(0, 40);
    if (problem) {
      EXPECT_EQ(loaded.problem, problem);
    }
    EXPECT_EQ(parse_privacy_settings(text).has_value(), problem == nullptr);
  }
  struct Place {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* problem;
  } places[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "the file is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "the file is not a regular file"},
      {"link",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".real") << R"({"excludedSites":["example.org"]})";
         fs::create_symlink(p.string() + ".real", p);
       },
       "the file is a symbolic link"},
  };
  for (const auto& place : places) {
    testing::TempFolder dir;
    place.make(dir.path() / "privacy.json");
    const LoadedSettings loaded = load_privacy_settings(dir.path());
    EXPECT_EQ(loaded.state, SettingsState::broken) << place.name;
    EXPECT_EQ(loaded.problem, place.problem) << place.name;
    EXPECT_THAT(loaded.settings.excluded_sites, IsEmpty()) << place.name;
  }
}

}  // namespace
}  // namespace lumaret
