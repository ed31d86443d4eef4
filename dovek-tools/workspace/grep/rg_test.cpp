#include "dovek-tools/workspace/grep/rg.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_tools::grep {
namespace {

namespace fs = std::filesystem;

TEST(FindRg, FirstExecutableAbsoluteEntry) {
  dovek_testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  for (const char* d : {"plain", "exec", "later", "rel/x"}) fs::create_directories(base / d);
  std::ofstream(base / "plain/rg") << "#!/bin/sh\n";  // not executable
  for (const char* d : {"exec", "later"}) {
    std::ofstream(base / d / "rg") << "#!/bin/sh\n";
    fs::permissions(base / d / "rg", fs::perms::owner_all);
  }
  fs::create_directories(base / "dir/rg");  // a directory named rg
  std::string b = base.string();
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  } cases[] = {
      {b + "/plain:" + b + "/dir:" + b + "/exec:" + b + "/later", base / "exec/rg"},
      {b + "/later:" + b + "/exec", base / "later/rg"},
      {"", std::nullopt},
      {"::" + b + "/missing:", std::nullopt},
      // Relative and empty entries never count, whatever the working directory holds.
      {"exec:.:" + b + "/later", base / "later/rg"},
      {":" + b + "/exec", base / "exec/rg"},
  };
  fs::path old = fs::current_path();
  fs::current_path(base);
  for (const auto& c : cases) EXPECT_EQ(find_rg(c.path), c.want) << c.path;
  fs::current_path(old);
}

TEST(FindRg, LocationIsSearchedOnce) {
  dovek_testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  std::ofstream(base / "rg") << "#!/bin/sh\n";
  fs::permissions(base / "rg", fs::perms::owner_all);
  RgLocation location;
  const auto& first = location.get(base.string());
  EXPECT_EQ(first, base / "rg");
  EXPECT_EQ(&location.get("/nowhere"), &first);
  EXPECT_EQ(location.get("/nowhere"), base / "rg");

  // The process's own lookup: whichever call came first, in this test or another, it stays put.
  const auto& process = rg_location(base.string());
  EXPECT_EQ(&rg_location("/nowhere"), &process);
}

}  // namespace
}  // namespace dovek_tools::grep
