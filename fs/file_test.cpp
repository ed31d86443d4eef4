#include "fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_home.h"

namespace dovek_fs::file {
namespace {

namespace fs = std::filesystem;
using io::ErrorKind;

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "ten", std::ios::binary) << "0123456789";
  std::ofstream(d / "empty", std::ios::binary);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_symlink(d / "ten", d / "link");
  fs::create_directory(d / "sub");

  struct Case {
    fs::path path;
    ReadOptions options;
    std::string bytes;  // expected content, or the error's message
    bool ok;
  };
  const Case cases[] = {
      {d / "ten", {}, "0123456789", true},
      {d / "empty", {}, "", true},
      {d / "ten", {10, true}, "0123456789", true},
      {d / "ten", {9, true}, "file is larger than 9 bytes", false},
      {d / "link", {}, "0123456789", true},
      {d / "link", {100, false}, "Too many levels of symbolic links (os error 40)", false},
      {d / "fifo", {}, "not a regular file: " + (d / "fifo").string(), false},
      {d / "zero", {}, "not a regular file: " + (d / "zero").string(), false},
      {d / "sub", {}, "Is a directory (os error 21)", false},
      {d / "missing", {}, "No such file or directory (os error 2)", false},
      {fs::path(std::string("a\0b", 3)), {}, "file name contained an unexpected NUL byte", false},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, c.options);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.bytes) << c.path;
  }
}

TEST(OpenRegular, NamesTheKindOfRefusal) {
  dovek_testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_regular(dir.path() / "fifo").error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(open_regular(dir.path()).error().kind(), ErrorKind::IsADirectory);
}

TEST(WriteAll, CountsWhatReachedTheFile) {
  dovek_testing::TempDir dir;
  const fs::path p = dir.path() / "out";
  std::ofstream(p, std::ios::binary) << "";
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Fd owned(fd);
  size_t written = 0;
  ASSERT_TRUE(write_all(owned.get(), "hello", &written));
  EXPECT_EQ(written, 5u);
  ASSERT_TRUE(owned.close());
  EXPECT_FALSE(owned);
  size_t none = 9;
  auto bad = write_all(-1, "x", &none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(*read_regular_file(p), "hello");
}

}  // namespace
}  // namespace dovek_fs::file
