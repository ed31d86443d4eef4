/*
 * Runs call() against real files in a temporary directory and compares the exact text or error
 * message it returns. Each test gets a fresh directory and cache from the fixture, but reads
 * within one test share that cache, which the rewrite and kernel file tests depend on. Tests that
 * need special kernel files skip themselves where these cannot be used. The last test drives
 * ReadFileCache directly.
 */
#include "dovek-tools/workspace/read_file/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dovek-tools/workspace/read_file/cache.h"
#include "testing/temp_home.h"

namespace dovek_tools::read_file {
namespace {

namespace fs = std::filesystem;
using dovek_testing::TempDir;

class ReadFileCall : public ::testing::Test {
 protected:
  // Writing to an existing name truncates it in place, so the inode stays the same. The temporary
  // stream closes at the end of the statement, which puts the bytes in the file before any read.
  void write(const std::string& name, std::string_view bytes) {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  [[nodiscard]] std::expected<std::string, ReadFileError> read(std::string cmd, uint32_t offset = 0,
                                                               uint32_t limit = 2000, ReadMode mode = ReadMode::Lines) {
    return call(ReadFileArgs{std::move(cmd), offset, limit, mode}, policy(), &cache);
  }
  // A read that succeeds comes back marked "ok: ", so it cannot match an expected error and the
  // failure shows what was read.
  std::string error(std::string cmd, uint32_t limit = 2000) {
    auto r = read(std::move(cmd), 0, limit);
    return r ? "ok: " + *r : r.error().message();
  }
  path_policy::PathPolicy policy() { return *path_policy::PathPolicy::create(dir.path(), dir.path()); }
  TempDir dir;
  ReadFileCache cache{ReadFileCache::kSessionCapacity};
};

TEST_F(ReadFileCall, ReadsTextBinaryAndInvalidUtf8) {
  write("a.txt", "one\ntwo\n");
  // All 512 sampled bytes are NUL, well over the limit of 153.
  write("bin", std::string(600, '\0'));
  // 0xC3 opens a two-byte character, but "(" cannot continue it: only the bad byte is replaced and
  // "(" survives.
  write("bad.txt", "x\xC3(y\n");
  EXPECT_EQ(*read("a.txt"), "L1: one\nL2: two\n");
  EXPECT_EQ(*read(dir.path().string() + "/a.txt", 1), "L2: two\n");
  EXPECT_EQ(*read("~/a.txt"), "L1: one\nL2: two\n");
  EXPECT_EQ(*read("bin"), "[binary file: 600 bytes]");
  EXPECT_EQ(*read("bad.txt"), "L1: x\xEF\xBF\xBD(y\n");
}

TEST_F(ReadFileCall, Errors) {
  write("img.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  fs::create_directory(dir.path() / "sub");
  // Nothing writes to this fifo, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The limit of 0 is paired with a missing file to show that arguments are checked before the
  // file is opened. The tab case expects an escaped name in the message.
  struct Case {
    std::string cmd;
    uint32_t limit;
    std::string want;
  } cases[] = {
      {std::string(4097, 'a'), 2000, "invalid read_file arguments: path exceeds 4 KiB"},
      {"missing", 0, "invalid read_file arguments: limit must be at least 1"},
      {"missing\t1", 2000, "file not found: missing\\t1"},
      {"sub", 2000, "not a regular file: sub"},
      {"fifo", 2000, "not a regular file: fifo"},
      {"img.png", 2000, "image file: img.png; use view_image to inspect images"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.cmd, c.limit), c.want) << c.cmd;
  // 4096 bytes pass the length check and fail later.
  EXPECT_NE(error(std::string(4096, 'a')), "invalid read_file arguments: path exceeds 4 KiB");
}

TEST_F(ReadFileCall, TooLarge) {
  std::ofstream(dir.path() / "huge").close();
  // Only the size is set, with no data written. The size from stat is already one byte over the
  // maximum, so call() refuses before reading.
  fs::resize_file(dir.path() / "huge", kMaxFileBytes + 1);
  EXPECT_EQ(error("huge"), "file too large: 104857601 bytes (max 104857600)");
}

// Linux's /proc/kmsg is a regular file to stat, but once it has given the kernel messages it
// holds a read waits for the next one for ever: it is refused as not regular, without waiting.
// Files of the same kind that come to an end, as /proc/self/status does, read as usual.
TEST_F(ReadFileCall, AFileThatReadsAsAStreamIsRefusedWithoutWaiting) {
  EXPECT_TRUE(read("/proc/self/status")->starts_with("L1: Name:\t"));
  if (int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK); fd < 0) {
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  } else {
    ::close(fd);
  }
  EXPECT_EQ(error("/proc/kmsg"), "not a regular file: /proc/kmsg");
  EXPECT_EQ(error("/proc/kmsg"), "not a regular file: /proc/kmsg") << "nothing was cached";
}

TEST_F(ReadFileCall, RepairsSpaceVariantNameButNotOverADanglingLink) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the "A"
  // of "AM" is one. The bytes encode U+202F, a narrow no-break space, while the read asks for a
  // plain space.
  write(
      "Shot 10.00\xE2\x80\xAF"
      "AM.txt",
      "hello\n");
  EXPECT_EQ(*read("Shot 10.00 AM.txt"), "L1: hello\n");
  // The requested name exists as a link to nothing, and its no-break space twin is a readable
  // file. The error must stand, since falling back to the twin would show a file other than the
  // one named.
  fs::create_symlink(dir.path() / "gone", dir.path() / "x y");
  write("x\xC2\xA0y", "other\n");
  EXPECT_EQ(error("x y"), "file not found: x y");
}

TEST_F(ReadFileCall, CacheSeesSameSizeRewriteAndSharesResolvedPaths) {
  write("c.txt", "aaaa\n");
  EXPECT_EQ(*read("c.txt"), "L1: aaaa\n");
  EXPECT_EQ(*read(dir.path().string() + "/./c.txt"), "L1: aaaa\n");
  struct stat before;
  ::stat((dir.path() / "c.txt").c_str(), &before);
  // Rewrite in place with the same size and the same modification time.
  write("c.txt", "bbbb\n");
  // The array holds access time, then modification time. Path, size, inode and modification time
  // now all match the cached key, so changed_ns is left to tell the versions apart: utimensat
  // cannot set the change time back.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (dir.path() / "c.txt").c_str(), times, 0);
  EXPECT_EQ(*read("c.txt"), "L1: bbbb\n");
}

// A kernel file reports size 0 whatever it holds and keeps its times as it changes, so its key
// says nothing of its content: each read reads it again. Here the position of an open file.
TEST_F(ReadFileCall, KernelFilesAreNotCached) {
  int fd = ::open((dir.path() / "pos.txt").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  struct stat st;
  if (::stat(info.c_str(), &st) != 0 || st.st_size != 0) {
    ::close(fd);
    GTEST_SKIP() << "no kernel file with size 0 for an open file here";
  }
  for (off_t at : {5, 9}) {
    ::lseek(fd, at, SEEK_SET);
    // Eleven bytes are the 9 of the label and "pos:\t", one digit and the line feed, so the
    // positions must stay single digits. A cached first read would still show 5 on the second
    // pass.
    EXPECT_EQ(read(info, 0, 1).value_or("").substr(0, 11), "L1: pos:\t" + std::to_string(at) + "\n");
  }
  ::close(fd);
}

TEST_F(ReadFileCall, FenceHidesCredentials) {
  write(".velmora/auth.json", "{\"token\":1}");
  write(".velmora/config.toml", "x = 1\n");
  auto fence = std::make_shared<const path_policy::CredentialFence>(
      path_policy::CredentialFence::for_state_root(dir.path() / ".velmora"));
  // The same policy with the fence added refuses the credential file as a path error, yet still
  // reads its neighbour in the same directory.
  auto p = policy().with_fence(fence);
  auto denied = call(ReadFileArgs{"~/.velmora/auth.json"}, p, &cache);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(std::holds_alternative<ReadFileError::Path>(denied.error().value));
  EXPECT_EQ(*call(ReadFileArgs{"~/.velmora/config.toml"}, p, &cache), "L1: x = 1\n");
}

// The keys differ only in path. Weights of 6 and 4 fill the capacity of 10 exactly, which evicts
// nothing; the later insertions go over it, and "a" leaves first as the least recently used.
TEST(ReadFileCache, EvictsByWeight) {
  ReadFileCache c(10);
  auto key = [](const char* p) {
    return CacheKey{.path = p, .size = 1, .modified_ns = 1, .changed_ns = 1, .device = 1, .inode = 1};
  };
  c.insert(key("a"), std::make_shared<const Decoded>(Decoded{false, "123456"}));
  c.insert(key("b"), std::make_shared<const Decoded>(Decoded{false, "1234"}));
  EXPECT_EQ(c.weight(), 10u);
  c.insert(key("c"), std::make_shared<const Decoded>(Decoded{false, ""}));
  c.insert(key("d"), std::make_shared<const Decoded>(Decoded{false, "12"}));
  EXPECT_EQ(c.get(key("a")), nullptr);
  EXPECT_NE(c.get(key("c")), nullptr);
  EXPECT_LE(c.weight(), 10u);
}

}  // namespace
}  // namespace dovek_tools::read_file
