#include "atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  testing::TempFolder folder{"lumaret-atomic"};
  const fs::path dir = folder.path();
};

TEST_F(ReplaceFileTest, ReplacesWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "settings.json", temporary = dir / ".settings.json.tmp";
  std::ofstream(target) << "old";
  ASSERT_TRUE(replace_file(target, temporary, std::string("new\0text", 8)));
  EXPECT_EQ(contents(target), std::string("new\0text", 8));
  EXPECT_FALSE(fs::exists(temporary));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A temporary name taken by a link (or a file with wider modes) from an earlier attempt is
// replaced, not written through.
TEST_F(ReplaceFileTest, NeverWritesThroughALeftoverTemporaryLink) {
  const fs::path target = dir / "journal", temporary = dir / "journal.tmp", elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, temporary);
  bool called = false;
  FileWriteOptions options;
  options.sync = false;
  options.before_rename = [&] {
    called = true;
    EXPECT_FALSE(fs::exists(target));
  };
  ASSERT_TRUE(replace_file(target, temporary, "entry", options));
  EXPECT_TRUE(called);
  EXPECT_EQ(contents(target), "entry");
  EXPECT_EQ(contents(elsewhere), "keep");
}

// Each failing step is named with its errno; the target keeps what it held and no temporary
// file stays behind.
TEST_F(ReplaceFileTest, AFailureNamesItsStepAndChangesNothing) {
  const auto missing = replace_file(dir / "missing" / "file", dir / "missing" / "file.tmp", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileWriteError::Step::create);
  EXPECT_EQ(missing.error().code, ENOENT);

  // A folder at the target's name cannot be replaced by a file.
  const fs::path target = dir / "taken";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  const auto taken = replace_file(target, dir / "taken.tmp", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, FileWriteError::Step::rename);
  EXPECT_EQ(taken.error().code, EISDIR);
  EXPECT_EQ(taken.error().what(), "cannot rename");
  EXPECT_EQ(contents(target / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

}  // namespace
}  // namespace lumaret
