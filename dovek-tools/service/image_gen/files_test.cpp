/*
 * Checks the file helpers against a real temporary directory: bounded reads, format detection,
 * directory creation, locking and publication. Refusals are compared by their message through
 * failure, which tells apart checks that would otherwise look the same. Each test makes its own
 * directory, so none depends on another.
 */
#include "dovek-tools/service/image_gen/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next line runs.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A success turns into "ok", so a case that should have been refused shows up as a readable
// mismatch.
template <class T>
std::string failure(const std::expected<T, Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

constexpr std::string_view kOperation = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a10";

TEST(ImageFiles, ReadsOnlyRegularFilesWithinTheLimit) {
  dovek_testing::TempDir dir;
  // Ten bytes against a limit of 10 is the largest file that passes; eleven is the smallest that
  // does not.
  write(dir.path() / "ten", "0123456789");
  write(dir.path() / "eleven", "0123456789a");
  fs::create_symlink(dir.path() / "ten", dir.path() / "link");
  EXPECT_EQ(files::read(dir.path() / "ten", 10).value_or("failed"), "0123456789");
  struct Case {
    fs::path path;
    std::string shown;
  } cases[] = {
      {dir.path() / "eleven", "Image file exceeds its byte limit"},
      {dir.path() / "link", "Expected a regular image file"},
      {dir.path(), "Expected a regular image file"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(files::read(c.path, 10)), c.shown) << c.path;
  // Only the prefix is compared, because the rest of an Io message comes from the system.
  EXPECT_TRUE(failure(files::read(dir.path() / "missing", 10)).starts_with("Image file operation failed: "));
}

// Linux's /proc/kmsg is a regular file to stat, but once it has given the kernel messages it
// holds a read waits for the next one for ever: it is refused without waiting.
TEST(ImageFiles, AKernelFileThatReadsAsAStreamIsRefusedWithoutWaiting) {
  // Opens the file only to find out whether this system and user may read it, and closes it before
  // the real call.
  if (int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK); fd < 0) {
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  } else {
    ::close(fd);
  }
  // The limit is 16777216 bytes, so that the size check is not what refuses the file.
  EXPECT_EQ(failure(files::read("/proc/kmsg", uint64_t{1} << 24)), "Expected a regular image file");
}

TEST(ImageFiles, DecodeKnowsTheFormatFromTheBytesAndKeepsTheLimits) {
  // The side of 2049 is one over 2048: the same bytes pass here with a limit of 4096 and fail
  // below with 2048.
  std::string png = dovek_testing::png_image(2049, 10);
  auto as_reference = files::decode(png, 4096, 67108864);
  ASSERT_TRUE(as_reference);
  EXPECT_EQ(as_reference->mime, "image/png");
  EXPECT_EQ(as_reference->width, 2049u);
  EXPECT_EQ(as_reference->height, 10u);
  auto jpeg = files::decode(dovek_testing::jpeg_image(8, 6), 4096, 67108864);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->mime, "image/jpeg");
  EXPECT_EQ(files::decode(dovek_testing::webp_image(3, 4), 4096, 67108864).value_or(files::Decoded{}).mime,
            "image/webp");
  // The half PNG still has its signature and fails in the decoder, while the one without its first
  // byte fails at the signature.
  struct Case {
    std::string bytes;
    uint32_t max_side;
    std::string shown;
  } cases[] = {
      {png, 2048, "Invalid or oversized image"},
      {dovek_testing::png_image(4097, 10), 4096, "Invalid or oversized image"},
      {png.substr(0, png.size() / 2), 4096, "Invalid or oversized image"},
      {png.substr(1), 4096, "Expected PNG, JPEG or WebP image bytes"},
      {dovek_testing::gif_image(), 4096, "Expected PNG, JPEG or WebP image bytes"},
      {"", 4096, "Expected PNG, JPEG or WebP image bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(files::decode(c.bytes, c.max_side, 67108864)), c.shown);
}

TEST(ImageFiles, OperationDirectoriesAreRealAndOwnerOnly) {
  dovek_testing::TempDir dir;
  fs::path root = dir.path() / "state" / "image-operations";
  auto made = files::operation_dir(root, kOperation);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, root / std::string(kOperation));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  // The added group bit shows whether a second call leaves the mode alone or sets it to 0700
  // again.
  fs::permissions(*made, fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(files::operation_dir(root, kOperation).value_or(""), *made);  // existing: left as it is
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);

  // A canonical id whose name is taken by a plain file, so creation gives EEXIST and the type
  // check has to refuse it.
  write(root / "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a11", "file");
  // Through this link the path still leads to the real root, so only the walk over the ancestors
  // can notice it.
  fs::create_symlink(dir.path() / "state", dir.path() / "linked");
  struct Case {
    fs::path root;
    std::string id;
    std::string shown;
  } cases[] = {
      {root, "0B6C1E9A-2F43-4D7E-9A51-3C8D2E7F6A10", "Expected a canonical image operation UUID"},
      {root, "0b6c1e9a2f434d7e9a513c8d2e7f6a10", "Expected a canonical image operation UUID"},
      {root, "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a11", "Invalid image operation directory"},
      {dir.path() / "linked" / "image-operations", std::string(kOperation), "Image state must use real directories"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(files::operation_dir(c.root, c.id)), c.shown) << c.id;
}

TEST(ImageFiles, TheLockIsExclusiveWhileItsFileIsOpen) {
  dovek_testing::TempDir dir;
  auto first = files::lock(dir.path());
  ASSERT_TRUE(first);
  // The second attempt opens the file anew in the same process, so the lock must conflict between
  // two descriptors and not just between processes.
  EXPECT_EQ(failure(files::lock(dir.path())), "Image operation is already running locally");
  *first = dovek_fs::file::Fd();
  // The lock file itself stays on disk after a release; what counts is the lock on it, not its
  // existence.
  EXPECT_TRUE(files::lock(dir.path()));
  dovek_testing::TempDir other;
  fs::create_directory(other.path() / "lock");
  EXPECT_EQ(failure(files::lock(other.path())), "Invalid image operation lock");
}

TEST(ImageFiles, PublishNeverReplacesAndLeavesNoTemporaryFile) {
  dovek_testing::TempDir dir;
  fs::path out = dir.path() / "a" / "b" / "cat.png";
  ASSERT_TRUE(files::publish(out, "first"));
  EXPECT_EQ(files::read(out, 100).value_or(""), "first");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The second call gets as far as the rename, which finds the name taken, hence an Io error and
  // not Invalid.
  EXPECT_TRUE(failure(files::publish(out, "second")).starts_with("Image file operation failed: "));
  EXPECT_EQ(files::read(out, 100).value_or(""), "first");
  // Any other name here would be the temporary file of the refused second call.
  for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path().filename(), "cat.png");
  EXPECT_EQ(failure(files::publish("/", "x")), "Output has no parent directory");
}

}  // namespace
}  // namespace dovek_tools::image_gen
