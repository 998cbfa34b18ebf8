#include "executable.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(BundleFolderTest, OnlyContentsMacOSMakesABundle) {
  struct Case {
    const char* executable;
    const char* bundle;  // nullptr: not in a bundle
  } cases[] = {
      {"/opt/Lumaret.app/Contents/MacOS/Lumaret", "/opt/Lumaret.app"},
      {"/home/zoë/Lumaret.app/Contents/MacOS/server", "/home/zoë/Lumaret.app"},
      {"/Contents/MacOS/server", "/"},
      {"/work/lumaret/build/server", nullptr},  // a build tree
      {"/usr/bin/lumaret", nullptr},
      {"/opt/Lumaret.app/MacOS/server", nullptr},  // no Contents folder
      {"/opt/Lumaret.app/Contents/macos/server", nullptr},
      {"/opt/Lumaret.app/Contents/MacOS", nullptr},  // the folder itself
      {"Contents/MacOS/server", nullptr},            // no bundle above it
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto bundle = bundle_folder(c.executable);
    if (c.bundle)
      EXPECT_EQ(bundle, std::filesystem::path(c.bundle)) << c.executable;
    else
      EXPECT_EQ(bundle, std::nullopt) << c.executable;
  }
}

}  // namespace
}  // namespace lumaret
