/*
 * Runs the chunk writer on real file descriptors and compares both the file and the digest with
 * what was accepted. Chunks go in order into one Download, whose running total decides when the
 * next is refused. A refused chunk must show up in neither the file nor the digest.
 */
#include "dovek-cli/cmd/browser/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_home.h"

namespace velmora::cmd::browser {
namespace {

TEST(DownloadWriterTest, WritesUpToTheAdvertisedSizeAndRefusesMore) {
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "pelko.zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  Download d{.received = 0, .advertised = 10, .digest = {}, .fd = fd};
  ASSERT_TRUE(write_download_chunk(d, "hello"));
  ASSERT_TRUE(write_download_chunk(d, "world"));  // exactly the advertised size
  auto over = write_download_chunk(d, "!");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Pelko download exceeded its advertised size");
  ::close(fd);
  EXPECT_EQ(dovek_testing::read_file(path), "helloworld");
  EXPECT_EQ(d.digest.finish_hex(), dovek_formats::sha256_hex("helloworld"));
}

TEST(DownloadWriterTest, AChunkLargerThanTheWholeSizeIsNeitherHashedNorWritten) {
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "pelko.zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Download d{.received = 0, .advertised = 4, .digest = {}, .fd = fd};
  // 1,048,576 bytes meet an advertised 4, so the first chunk is refused whole and not cut down to
  // the 4 bytes that would fit.
  EXPECT_FALSE(write_download_chunk(d, std::string(1 << 20, 'x')));
  ::close(fd);
  EXPECT_EQ(dovek_testing::read_file(path), "");
  EXPECT_EQ(d.digest.finish_hex(), dovek_formats::sha256_hex(""));
}

TEST(DownloadWriterTest, AFailedWriteNamesDiskSpaceAndTheSystemsError) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  int fd = ::open("/dev/full", O_WRONLY);
  // 100 leaves room for the 4 bytes of "data", so the size check passes and the device's own error
  // comes back.
  Download d{.received = 0, .advertised = 100, .digest = {}, .fd = fd};
  auto failed = write_download_chunk(d, "data");
  ::close(fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write Pelko download; check available disk space: No space left on device (os error 28)");
}

}  // namespace
}  // namespace velmora::cmd::browser
