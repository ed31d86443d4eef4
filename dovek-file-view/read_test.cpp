#include "dovek-file-view/read.h"

#include <unistd.h>

#include <fstream>

#include "fs/file.h"

#include "formats/digest.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_file_view {
namespace {

namespace fs = std::filesystem;

class FileViewRead : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  }
  dovek_testing::TempDir dir;
};

TEST_F(FileViewRead, TextAndBinary) {
  auto v = read(write("empty", ""), std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<TextBody>(v->body).text, "");
  std::string exact(kTextWindow, 'a');
  EXPECT_FALSE(std::get<TextBody>(read(write("exact", exact), std::nullopt)->body).truncated);
  auto over = read(write("over", exact + "b"), std::nullopt);
  EXPECT_TRUE(std::get<TextBody>(over->body).truncated);
  EXPECT_EQ(over->size, kTextWindow + 1);
  std::string cut(kTextWindow - 1, 'a');
  cut += "\xC3\xA9";  // the window ends inside this character
  EXPECT_EQ(std::get<TextBody>(read(write("cut", cut), std::nullopt)->body).text.size(), kTextWindow - 1);
  EXPECT_TRUE(std::holds_alternative<BinaryBody>(read(write("nul", std::string("a\0b", 3)), std::nullopt)->body));
  EXPECT_TRUE(std::holds_alternative<BinaryBody>(read(write("bad", "a\xFFz"), std::nullopt)->body));
  EXPECT_EQ(read(dir.path(), std::nullopt).error().message(), "That is not a regular file");
  fs::create_symlink(dir.path() / "empty", dir.path() / "link");
  EXPECT_EQ(read(dir.path() / "link", std::nullopt).error().message(), "The file could not be read");
}

// Linux's /proc/kmsg is a regular file to stat, but once it has given the kernel messages it
// holds a read waits for the next one for ever: it is refused as not regular, without waiting.
// Files of the same kind that come to an end, as /proc/self/status does, read as usual.
TEST_F(FileViewRead, AFileThatReadsAsAStreamIsRefusedWithoutWaiting) {
  auto status = read("/proc/self/status", std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::get<TextBody>(status->body).text.starts_with("Name:\t"));
  if (::access("/proc/kmsg", R_OK) != 0 || !dovek_fs::file::open_read("/proc/kmsg"))
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  EXPECT_EQ(read("/proc/kmsg", std::nullopt).error().message(), "That is not a regular file");
}

TEST_F(FileViewRead, ImagePages) {
  std::string png = dovek_testing::png_of_size(1 << 20);
  auto p = write("a.png", png);
  auto first = read(p, std::nullopt);
  ASSERT_TRUE(first);
  const auto& page = std::get<ImagePage>(first->body);
  EXPECT_EQ(page.data.size(), kImagePage);
  EXPECT_EQ(page.next_offset, kImagePage);
  EXPECT_EQ(page.sha256, dovek_formats::sha256_hex(png));
  auto second = read(p, ImageCursor{page.sha256, kImagePage});
  EXPECT_EQ(std::get<ImagePage>(second->body).next_offset, std::nullopt);
  EXPECT_EQ(read(p, ImageCursor{page.sha256, png.size()}).error().message(), "Invalid image page");
  EXPECT_EQ(read(p, ImageCursor{"0", 0}).error().message(), "This file changed; reload it to view the current image");
  std::string broken = dovek_testing::png_image(8, 8);
  EXPECT_EQ(read(write("b.png", broken.substr(0, broken.size() - 20)), std::nullopt).error().message(),
            "This image could not be decoded");
}

}  // namespace
}  // namespace dovek_file_view
