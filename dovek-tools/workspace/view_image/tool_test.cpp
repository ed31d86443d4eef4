#include "dovek-tools/workspace/view_image/tool.h"

#include <unistd.h>

#include <fstream>

#include "fs/file.h"

#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::view_image {
namespace {

namespace fs = std::filesystem;

class ViewImage : public ::testing::Test {
 protected:
  void write(const std::string& name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  std::string view(std::string path) {
    auto r = call(ViewImageArgs{std::move(path)}, *path_policy::PathPolicy::create(dir.path(), std::nullopt), images);
    return r ? *r : "ERR " + r.error().message();
  }
  dovek_testing::TempDir dir;
  ImageList images = std::make_shared<shared_list::SharedList<dovek_execution_contracts::outcome::ToolImage>>();
};

TEST_F(ViewImage, ViewsAndAttachesOneImage) {
  std::string png = dovek_testing::png_image(4, 4);
  write(
      "Shot 1\xE2\x80\xAF"
      "AM.png",
      png);
  EXPECT_EQ(view("Shot 1 AM.png"),
            "Viewed image: Shot 1\xE2\x80\xAF"
            "AM.png (image/png, " +
                std::to_string(png.size()) + " bytes)");
  auto taken = images->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].mime_type, "image/png");
  EXPECT_EQ(*taken[0].data, png);
}

TEST_F(ViewImage, Refusals) {
  write("picture.jpg", "just text");
  write("empty.png", "");
  std::string png = dovek_testing::png_image(4, 4);
  write("broken.png", png.substr(0, png.size() / 2));
  fs::create_directory(dir.path() / "d");
  std::ofstream(dir.path() / "big.png").close();
  fs::resize_file(dir.path() / "big.png", 20971521);
  EXPECT_EQ(view("picture.jpg"), "ERR unsupported image format: picture.jpg (expected PNG, JPEG, GIF, or WebP)");
  EXPECT_EQ(view("empty.png"), "ERR unsupported image format: empty.png (expected PNG, JPEG, GIF, or WebP)");
  EXPECT_EQ(view("broken.png"), "ERR invalid or corrupt image: broken.png");
  EXPECT_EQ(view("d"), "ERR image path is not a regular file: d");
  EXPECT_EQ(view("big.png"), "ERR image is too large: 20971521 bytes (max 20971520)");
  EXPECT_EQ(view("gone\t.png"), "ERR image not found: gone\\t.png");
  EXPECT_TRUE(images->take().empty());
}

// Linux's /proc/kmsg is a regular file to stat, but once it has given the kernel messages it
// holds a read waits for the next one for ever: it is refused as not regular, without waiting.
TEST_F(ViewImage, AFileThatReadsAsAStreamIsRefusedWithoutWaiting) {
  if (::access("/proc/kmsg", R_OK) != 0 || !dovek_fs::file::open_read("/proc/kmsg"))
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  EXPECT_EQ(view("/proc/kmsg"), "ERR image path is not a regular file: /proc/kmsg");
  EXPECT_TRUE(images->take().empty());
}

}  // namespace
}  // namespace dovek_tools::view_image
