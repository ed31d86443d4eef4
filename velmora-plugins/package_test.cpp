/*
 * Runs checked_path, inventory and validate_icon against real files in temporary package trees and
 * compares the text of each result. Most tests are tables: a row gives a path, a change to the
 * tree or the bytes of an icon, and outcome turns the result into the string the row expects. Rows
 * that change the tree or write an icon get a new PackageTree each, so none sees what another left
 * behind. The limits are tested on both sides, at the last accepted value and one step past it.
 */
#include "velmora-plugins/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "velmora-plugins/package_testing.h"

namespace velmora_plugins::package {
namespace {

using fixture::PackageTree;
using fixture::png_chunks;
using fixture::png_file;
namespace fs = std::filesystem;

// The single message for an icon that was found but refused, whether for its size, shape, format
// or file type. A missing file gives a filesystem error instead.
const std::string kIcon = "invalid plugin field `icon`: expected a static square PNG up to 256 pixels and 16 KiB";

// Drops the value on success, so a test that cares about the returned path or list has to check it
// separately.
template <class T>
std::string outcome(const std::expected<T, error::Error>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(CheckedPathTest, SpellingLinksAndTraversal) {
  PackageTree tree;
  // The link leads to a folder inside the same package, so the `linked/review` row shows that a
  // link is refused for being one, not for where it points.
  fs::create_directory_symlink(tree.root() / "skills", tree.root() / "linked");
  tree.write("docs/caf\u00e9.md", "x");
  const std::string spelling = "invalid plugin field `resource_path`: path must match the on-disk spelling";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"commands/ship.md", "ok"},
      {"skills/review", "ok"},
      {"Commands/ship.md", spelling},
      {"commands/Ship.md", spelling},
      {"docs/cafe\u0301.md", spelling},  // the other normalisation of the name on disk
      {"docs/caf\u00e9.md", "ok"},
      {"linked/review", "package contains a symlink or unsupported filesystem entry"},
      {"README.md/x", "package filesystem operation failed"},
      {"../revision/README.md",
       "invalid plugin field `resource_path`: expected a normalized relative path without traversal"},
      {"/etc/passwd", "invalid plugin field `resource_path`: expected a normalized relative path without traversal"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(checked_path(tree.root(), c.path)), c.want) << c.path;
  // The table only sees "ok"; this also pins the returned path, which is `root` joined with the
  // components.
  EXPECT_EQ(*checked_path(tree.root(), "skills/review"), tree.root() / "skills" / "review");
}

TEST(InventoryTest, ListsFilesSortedByComponents) {
  PackageTree tree;
  // As plain strings `a-c` would come before `a/b`, because '-' (0x2D) is less than '/' (0x2F).
  // Compared by components, `a` is a prefix of `a-c` and comes first, which is the order expected
  // below.
  tree.write("skills/review/a-c", "x");
  tree.write("skills/review/a/b", "xy");
  InventoryTotals totals;
  auto files = inventory(tree.root(), "skills/review", totals);
  ASSERT_TRUE(files) << files.error().debug();
  EXPECT_EQ(*files, (std::vector<std::string>{"skills/review/SKILL.md", "skills/review/a/b", "skills/review/a-c",
                                              "skills/review/scripts/check.sh"}));
  // The skill folder, SKILL.md, scripts, check.sh, a, a/b and a-c.
  EXPECT_EQ(totals.entries, 7u);
  // The 3 is the one byte of `a-c` plus the two bytes of `a/b`; directories add to the entries but
  // not to the bytes.
  EXPECT_EQ(totals.bytes, fs::file_size(tree.root() / "skills/review/SKILL.md") +
                              fs::file_size(tree.root() / "skills/review/scripts/check.sh") + 3);
}

TEST(InventoryTest, FailuresTable) {
  const std::string limit = "package exceeds resource limits";
  const std::string no_skill = "invalid plugin field `skill`: requires a nonempty SKILL.md file";
  struct Case {
    std::string name;
    // Applied to a new valid tree before the inventory, so the row's change is the only reason for
    // a failure.
    std::function<void(PackageTree&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SKILL.md only in a sub-folder",
       [](PackageTree& t) {
         // The file still exists below the skill folder, so the row fails only because SKILL.md
         // has to be directly in it.
         fs::rename(t.root() / "skills/review/SKILL.md", t.root() / "skills/review/scripts/SKILL.md");
       },
       no_skill},
      {"skill folder is a file",
       [](PackageTree& t) {
         // The folder has to go first, since a file cannot be written at a path a directory
         // occupies.
         fs::remove_all(t.root() / "skills/review");
         t.write("skills/review", "x");
       },
       "package contains a symlink or unsupported filesystem entry"},
      {"reserved name inside", [](PackageTree& t) { t.write("skills/review/nul.txt", "x"); },
       "invalid plugin field `resource_path`: expected a normalized relative path without traversal"},
      {"file of 16 MiB",
       [](PackageTree& t) {
         t.write("skills/review/big", "");
         // Grows the empty file to the limit without writing the data from the test; resize_file
         // needs the file to exist, hence the write before it.
         fs::resize_file(t.root() / "skills/review/big", 16'777'216);
       },
       "ok"},
      {"file of 16 MiB and one byte",
       [](PackageTree& t) {
         t.write("skills/review/big", "");
         fs::resize_file(t.root() / "skills/review/big", 16'777'217);
       },
       limit},
      {"files over 64 MiB together",
       [](PackageTree& t) {
         // Four files of 16,777,216 bytes make exactly 67,108,864, the shared limit, and each is
         // within the limit for one file. The bytes of SKILL.md and check.sh from the base tree
         // take the sum over it.
         for (int i = 0; i < 4; ++i) {
           t.write("skills/review/big" + std::to_string(i), "");
           fs::resize_file(t.root() / ("skills/review/big" + std::to_string(i)), 16'777'216);
         }
       },
       limit},
      {"33 levels deep",
       [](PackageTree& t) {
         fs::path p = t.root() / "skills/review";
         // Depth counts from the skill folder, so the 33rd nested `d` is one past kMaxSkillDepth.
         // The folders hold no files: directories alone can break the limit.
         for (int i = 0; i < 33; ++i) p /= "d";
         fs::create_directories(p);
       },
       limit},
      {"32 levels deep",
       [](PackageTree& t) {
         fs::path p = t.root() / "skills/review";
         for (int i = 0; i < 32; ++i) p /= "d";
         fs::create_directories(p);
       },
       "ok"},
      {"unreadable folder",
       [](PackageTree& t) {
         fs::create_directories(t.root() / "skills/review/locked");
         // Permission bits do not stop root from listing the folder, so the expected result
         // depends on the effective user.
         fs::permissions(t.root() / "skills/review/locked", fs::perms::none);
       },
       ::geteuid() == 0 ? "ok" : "package contains a symlink or unsupported filesystem entry"},
  };
  for (const Case& c : cases) {
    PackageTree tree;
    c.change(tree);
    InventoryTotals totals;
    EXPECT_EQ(outcome(inventory(tree.root(), "skills/review", totals)), c.want) << c.name;
    // An ordinary user cannot list a folder without permissions, so they are given back before the
    // tree goes out of scope. Only one row creates this folder, hence the check.
    if (fs::exists(tree.root() / "skills/review/locked"))
      fs::permissions(tree.root() / "skills/review/locked", fs::perms::owner_all);
  }
}

TEST(InventoryTest, EntryLimitIsSharedByTheSkills) {
  PackageTree tree;
  // Two skill folders of 2,048 entries each, the folders themselves counted.
  for (const std::string skill : {"skills/one", "skills/two"}) {
    tree.write(skill + "/SKILL.md", "x");
    // 2,046 files, SKILL.md and the folder itself make 2,048 entries, so two skills reach exactly
    // 4,096.
    for (int i = 0; i < 2046; ++i) tree.write(skill + "/f" + std::to_string(i), "");
  }
  InventoryTotals totals;
  EXPECT_EQ(outcome(inventory(tree.root(), "skills/one", totals)), "ok");
  EXPECT_EQ(outcome(inventory(tree.root(), "skills/two", totals)), "ok");
  EXPECT_EQ(totals.entries, 4096u);
  tree.write("skills/two/one-more", "");
  // Needs new counters: `totals` already stands at 4,096, so even the first skill would fail with
  // it. With `again` the first skill takes 2,048 and the second, now 2,049, brings the sum to
  // 4,097.
  InventoryTotals again;
  ASSERT_TRUE(inventory(tree.root(), "skills/one", again));
  EXPECT_EQ(outcome(inventory(tree.root(), "skills/two", again)), "package exceeds resource limits");
}

TEST(IconTest, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Positions refer to the list IHDR, IDAT, IEND: 1 inserts before the image data and 2 after it.
  // The list is taken by value, so the caller's chunks stay unchanged.
  auto with = [](std::vector<fixture::PngChunk> chunks, size_t at, fixture::PngChunk extra) {
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(at), std::move(extra));
    return png_file(chunks);
  };
  std::string jpeg = "\xff\xd8\xff\xe0" + std::string(200, '\0');
  std::vector<fixture::PngChunk> spoilt_ancillary = png_chunks(16, 16);
  // The explicit length keeps the zero byte between keyword and text, where a plain literal would
  // end.
  spoilt_ancillary.insert(spoilt_ancillary.begin() + 1, {"tEXt", std::string("k\0v", 3), /*bad_crc=*/true});
  std::vector<fixture::PngChunk> spoilt_data = png_chunks(16, 16);
  spoilt_data[1].bad_crc = true;
  std::vector<fixture::PngChunk> bad_deflate = png_chunks(16, 16);
  // The CRC is computed from whatever data the chunk holds, so it is correct here and the row
  // reaches the inflate step instead of failing on the checksum.
  bad_deflate[1].data = "not deflate";
  // Exactly at the size limit, and also the source of the cut files. An empty IEND takes 12 bytes
  // (length, type, CRC), so dropping 12 removes just that chunk. The signature and IHDR take 8 +
  // 25 = 33 bytes, so a cut at 40 falls inside the header of the next chunk.
  const std::string full = png_file(png_chunks(256, 256), 16'384);
  const std::vector<Case> cases = {
      {"256 by 256 of 16 KiB", full, "ok"},
      {"16 KiB and one byte", png_file(png_chunks(256, 256), 16'385), kIcon},
      {"257 by 257", fixture::png_icon(257), kIcon},
      {"256 by 255", png_file(png_chunks(256, 255)), kIcon},
      {"animated", with(png_chunks(16, 16), 1, {"acTL", std::string(8, '\0')}), kIcon},
      {"animation control after the image data", with(png_chunks(16, 16), 2, {"acTL", std::string(8, '\0')}), kIcon},
      {"cut short before IEND", full.substr(0, full.size() - 12), kIcon},
      {"cut inside a chunk", full.substr(0, 40), kIcon},
      {"JPEG named icon.png", jpeg, kIcon},
      {"empty", "", kIcon},
      {"spoilt CRC of an ancillary chunk is skipped", png_file(spoilt_ancillary), "ok"},
      {"spoilt CRC of the image data", png_file(spoilt_data), kIcon},
      {"image data that does not inflate", png_file(bad_deflate), kIcon},
      {"unknown critical chunk", with(png_chunks(16, 16), 1, {"QUUX", "x"}), kIcon},
  };
  for (const Case& c : cases) {
    PackageTree tree;
    tree.write("icon.png", c.bytes);
    EXPECT_EQ(outcome(validate_icon(tree.root() / "icon.png")), c.want) << c.name;
  }
}

TEST(IconTest, NotARegularFile) {
  PackageTree tree;
  fs::create_directories(tree.root() / "dir.png");
  EXPECT_EQ(outcome(validate_icon(tree.root() / "dir.png")), kIcon);
  // A plain blocking open of a pipe without a writer would wait, so this row also needs
  // validate_icon to return without one.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe.png").c_str(), 0644), 0);
  EXPECT_EQ(outcome(validate_icon(tree.root() / "pipe.png")), kIcon);
  EXPECT_EQ(outcome(validate_icon(tree.root() / "missing.png")), "package filesystem operation failed");
}

}  // namespace
}  // namespace velmora_plugins::package
