#include <gtest/gtest.h>

#include <sstream>

#include "lumaret_version.h"
#include "server.h"

using namespace lumaret::server;

namespace {

struct Parsed {
  CommandLine result;
  std::string out, err;
};

Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "server");
  std::ostringstream out, err;
  Parsed parsed{parse_command_line(static_cast<int>(args.size()), args.data(), out, err), {}, {}};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

}  // namespace

TEST(CommandLine, AcceptsTheAppDataFolderInBothForms) {
  for (const auto& args :
       {std::vector<const char*>{"--appdata=/x"}, std::vector<const char*>{"--appdata", "/x"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.result.appdata, "/x");
    EXPECT_EQ(p.out + p.err, "");
  }
  EXPECT_EQ(parse({"--appdata=relative/AppData"}).result.appdata, "relative/AppData");
  EXPECT_EQ(parse({"--appdata=/a b/c=d"}).result.appdata, "/a b/c=d");
}

TEST(CommandLine, HelpAndUsageErrors) {
  for (const char* help : {"-h", "--help"}) {
    auto p = parse({help});
    EXPECT_FALSE(p.result.appdata);
    EXPECT_EQ(p.result.exit_status, 0);
    EXPECT_NE(p.out.find("Usage: server"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Pass APPDATA path to the server."), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Path to the APPDATA directory."), std::string::npos) << p.out;
  }
  const std::vector<std::vector<const char*>> errors = {
      {},     {"--appdata"}, {"/x"}, {"--appdata=/x", "extra"}, {"--appdata=/x", "--port=1"},
      {"-x"}, {"--app=/x"}};
  for (const auto& args : errors) {
    auto p = parse(args);
    EXPECT_FALSE(p.result.appdata);
    EXPECT_EQ(p.result.exit_status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind("usage: server", 0), 0u) << p.err;
    EXPECT_NE(p.err.find("error: "), std::string::npos) << p.err;
  }
}

TEST(CommandLine, VersionNeedsNoAppDataFolder) {
  for (const auto& args :
       {std::vector<const char*>{"--version"}, std::vector<const char*>{"--appdata=/x", "--version"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.result.appdata);
    EXPECT_EQ(p.result.exit_status, 0);
    EXPECT_EQ(p.out, "server (Lumaret) " LUMARET_VERSION "\n");
    EXPECT_EQ(p.err, "");
  }
}
