/*
 * Exercises the link-refusing open on a real directory tree: a plain path reads back, while a link
 * in the middle or at the end, a relative path and a missing name each fail in their own way.
 */
#include "fs/no_links.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testing/temp_home.h"

namespace dovek_fs::file {
namespace {

namespace fs = std::filesystem;
using io::ErrorKind;

TEST(OpenWithoutLinks, RefusesALinkAnywhereOnThePath) {
  dovek_testing::TempDir dir;
  // The temporary directory may itself lie behind a link, which would make even the plain path
  // fail, so it is resolved first.
  const fs::path d = fs::canonical(dir.path());
  fs::create_directories(d / "real" / "sub");
  std::ofstream(d / "real" / "sub" / "f", std::ios::binary) << "text";
  fs::create_directory_symlink(d / "real", d / "linked_dir");
  fs::create_symlink(d / "real" / "sub" / "f", d / "real" / "sub" / "linked_file");

  auto ok = open_without_links(d / "real" / "sub" / "f");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(read_at_most(*ok, 100).value(), "text");
  EXPECT_TRUE(open_without_links(d / "real" / "." / "sub" / "f"));

  for (const fs::path& link : {d / "linked_dir" / "sub" / "f", d / "real" / "sub" / "linked_file"}) {
    auto r = open_without_links(link);
    ASSERT_FALSE(r) << link;
    // The links are opened with different flags: linked_dir, as an inner component, also gets
    // O_DIRECTORY, so either errno is accepted.
    EXPECT_TRUE(r.error().raw_os_error() == ELOOP || r.error().raw_os_error() == ENOTDIR) << r.error().message();
  }
  EXPECT_EQ(open_without_links("real/sub/f").error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(open_without_links(d / "missing").error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace dovek_fs::file
