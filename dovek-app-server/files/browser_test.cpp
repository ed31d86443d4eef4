/*
 * Tests the browser on a real temporary tree in which "root" is the only admitted folder and
 * "away" lies beside it as the outside. The cases cover how links are shown, where a listing is
 * cut, and which text each refusal gives. Every test gets a fresh tree from the fixture, and the
 * workspace is built anew for each call.
 */
#include "dovek-app-server/files/browser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_app_server::files {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listings report resolved paths, so the expected ones must be resolved too; the temporary
    // folder may itself be reached through a link.
    top = fs::canonical(dir.path());
    fs::create_directories(top / "root" / "dir");
    fs::create_directories(top / "away");
    std::ofstream(top / "root" / "file.txt") << "hello";
  }
  workspace::Workspace ws() const {
    return workspace::Workspace(workspace::Workspace::Machine{
        .roots = {top / "root"}, .trust = std::nullopt, .scratch = std::nullopt, .env = {}});
  }
  // Pads each number on the left with 'n': 42 at length 8 becomes "nnnnnn42". The length must be
  // at least the digits of the largest number, or the subtraction wraps around.
  static void touch_many(const fs::path& folder, size_t count, size_t name_length) {
    fs::create_directories(folder);
    for (size_t i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, name_length - name.size(), 'n');
      std::ofstream(folder / name).put('x');
    }
  }

  dovek_testing::TempDir dir;
  fs::path top;
};

TEST_F(BrowserTest, ListingSortsKindsSizesAndLinks) {
  fs::create_directory_symlink(top / "root" / "dir", top / "root" / "inner-link");
  fs::create_directory_symlink(top / "away", top / "root" / "outer-link");
  // The target never exists, so this link cannot be resolved.
  fs::create_symlink(top / "root" / "gone", top / "root" / "dangling");
  auto listing = list(ws(), (top / "root").string());
  ASSERT_TRUE(listing) << listing.error().to_string();
  std::vector<std::tuple<std::string, int32_t, uint64_t>> got;
  for (const auto& e : listing->entries) got.emplace_back(e.name, dovek_protocol::v1::number(e.kind), e.size);
  // Kind 1 is a folder, 2 a file and 3 a link. The inner link takes its target's kind, while the
  // outer and the dangling one stay links of size 0.
  EXPECT_EQ(got,
            (decltype(got){
                {"dangling", 3, 0}, {"dir", 1, 0}, {"file.txt", 2, 5}, {"inner-link", 1, 0}, {"outer-link", 3, 0}}));
  EXPECT_FALSE(listing->truncated);
  EXPECT_EQ(listing->path, (top / "root").string());
  // The root's parent is not admitted.
  EXPECT_FALSE(listing->parent);
  EXPECT_EQ(list(ws(), (top / "root" / "dir").string())->parent, (top / "root").string());
}

TEST_F(BrowserTest, ListingLimits) {
  struct Case {
    const char* name;
    size_t count;
    size_t name_length;
    size_t listed;
    bool truncated;
  } cases[] = {
      {"5000 entries fit", 5000, 8, 5000, false},
      {"5001 entries", 5001, 8, 5000, true},
      {"the name budget", 4000, 200, 3511, true},
  };
  // Each case fills a folder of its own, named after the case. Names of 8 bytes cost 32 each, so
  // 5000 of them use only 160000 of the budget and the entry count decides; with 200-byte names
  // the budget runs out first.
  for (const auto& c : cases) {
    const fs::path folder = top / "root" / c.name;
    touch_many(folder, c.count, c.name_length);
    auto listing = list(ws(), folder.string());
    ASSERT_TRUE(listing) << c.name;
    EXPECT_EQ(listing->entries.size(), c.listed) << c.name;
    EXPECT_EQ(listing->truncated, c.truncated) << c.name;
    EXPECT_TRUE(std::ranges::is_sorted(listing->entries, {}, &v1::DirectoryEntry::name)) << c.name;
  }
}

TEST_F(BrowserTest, RefusalsOfListCreateAndRead) {
  const std::string outside = "That folder is outside the folders this machine allows";
  // Folds success and failure into one string, so a call that wrongly succeeds shows up as "ok" in
  // the comparison.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  const std::string root = (top / "root").string();
  EXPECT_EQ(text(list(ws(), (top / "away").string())), outside);
  EXPECT_EQ(text(list(ws(), root + "/file.txt")), "path must be a folder");
  EXPECT_EQ(text(list(ws(), root + "/none")), "That path does not exist");
  EXPECT_EQ(text(read(ws(), root + "/file.txt", std::nullopt)), "ok");
  EXPECT_EQ(text(read(ws(), (top / "away").string(), std::nullopt)), outside);
  EXPECT_EQ(text(create(ws(), root + "/file.txt", "x")), "parent must be a folder");
  EXPECT_EQ(text(create(ws(), (top / "away").string(), "x")), outside);
  // The length given for the last name keeps its NUL, which would otherwise end it at "a". The
  // 256-byte name is one over the limit; the 255-byte one further down is the longest accepted.
  for (const std::string& bad :
       std::vector<std::string>{".", "..", "a/b", "a\\b", "", std::string(256, 'n'), std::string("a\0b", 3)})
    EXPECT_EQ(text(create(ws(), root, bad)), "folder name must be one path component") << bad.size();
  // An ordinary file blocks the name just as a folder would.
  EXPECT_EQ(text(create(ws(), root, "file.txt")), "a file or folder with that name already exists");
  auto made = create(ws(), root, std::string(255, 'n'));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->path, root + "/" + std::string(255, 'n'));
  EXPECT_TRUE(made->entries.empty());
}

}  // namespace
}  // namespace dovek_app_server::files
