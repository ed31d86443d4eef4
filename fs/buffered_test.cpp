/*
 * Reads one small file with a line longer than the buffer, to cross refills, bounds, seeks and a
 * limit.
 */
#include "fs/buffered.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fs/file.h"
#include "testing/temp_home.h"

namespace dovek_fs::buffered {
namespace {

TEST(BufferedReaderTest, BoundedLinesSeeksAndExactRuns) {
  dovek_testing::TempDir dir;
  std::string text = "one\n" + std::string(20000, 'x') + "\nlast";
  std::ofstream(dir.path() / "f", std::ios::binary) << text;
  auto fd = file::open_read(dir.path() / "f").value();
  BufferedReader r(fd.get());
  std::string line;
  EXPECT_EQ(r.read_line(line).value(), 4u);
  EXPECT_EQ(line, "one\n");
  // The first 8192-byte fill leaves 8188 bytes after "one\n", so this call needs a second fill for
  // the other 1812.
  EXPECT_EQ(r.read_line(line, 10000).value(), 10000u) << "the bound cuts a long line";
  EXPECT_EQ(r.position(), 10004u);
  // The remaining 10000 letters and the line feed.
  EXPECT_EQ(r.read_line(line).value(), 10001u);
  EXPECT_EQ(r.read_line(line).value(), 4u);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(r.read_line(line).value(), 0u);

  r.seek(1);
  char buf[3];
  ASSERT_TRUE(r.read_exact(buf, 3));
  EXPECT_EQ(std::string(buf, 3), "ne\n");
  r.seek(text.size() - 2);
  EXPECT_EQ(r.read_exact(buf, 3).error().message(), "failed to fill whole buffer");

  // Offsets 2 to 5 hold "e\nxx", so the limit ends the second line without a line feed.
  BufferedReader limited(fd.get(), 2, 6);
  EXPECT_EQ(limited.read_line(line).value(), 2u);
  EXPECT_EQ(limited.read_line(line).value(), 2u);
  EXPECT_EQ(line, "xx");
  EXPECT_EQ(limited.read_line(line).value(), 0u);
}

}  // namespace
}  // namespace dovek_fs::buffered
