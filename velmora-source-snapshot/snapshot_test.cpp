#include "velmora-source-snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "velmora-source-snapshot/git.h"

namespace velmora_source_snapshot {
namespace {

std::string message_of(const SnapshotError& e) { return e.to_string(); }

TEST(SnapshotPathTest, OnlyPlainRelativeComponentsPass) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"src/main.cpp", true},
      {"notes \"draft\".md", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {".git/config", false},
      {"sub/.GIT/x", false},
      {"sub/.Git", false},
      {".gitignore", true},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"caf\xc3\xa9", true},
      {"bad\xff", false},
  };
  for (const auto& c : cases) {
    auto r = validate_path(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(message_of(r.error()), "repository snapshot: unsafe snapshot path");
    }
  }
}

TEST(SnapshotIndexTest, ListingRecordsAreCheckedInOrder) {
  const std::string blob = "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 ";
  struct Case {
    std::string listing;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"H " + blob + "0\tb.txt" + '\0' + "H " + blob + "0\ta.txt" + '\0' + '\0', ""},
      {"H\tno-blank", "invalid Git index flags"},
      {"S " + blob + "0\ta.txt", "sparse working trees are not supported; use a complete checkout"},
      {"H " + blob + "0 a.txt", "invalid Git index"},
      {"M " + blob + "2\ta.txt", "resolve merge conflicts before sharing a snapshot"},
      {"H 160000 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tsub", "submodule snapshots are not supported"},
      {"H " + blob + "0\t.git/HEAD", "unsafe snapshot path"},
  };
  for (const auto& c : cases) {
    auto r = tracked_paths(c.listing);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, (std::set<std::string>{"a.txt", "b.txt"}));
    } else {
      ASSERT_FALSE(r) << c.listing;
      EXPECT_EQ(r.error().to_string(), "repository snapshot: " + c.error);
    }
  }
}

TEST(SnapshotStreamTest, FileCommandsQuoteThePathAndRefuseLfsPointers) {
  std::string stream;
  ASSERT_TRUE(append_file(stream, "100755", "say \"hi\".sh", "echo\n"));
  EXPECT_EQ(stream, "M 100755 inline \"say \\\"hi\\\".sh\"\ndata 5\necho\n\n");
  EXPECT_EQ(quote_path("a\\b\x01\n"), "\"a\\\\b\\u0001\\n\"");
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\n";
  std::string ignored;
  EXPECT_EQ(append_file(ignored, "100644", "big.bin", pointer + "oid sha256:00\n").error(),
            invalid("Git LFS snapshots are not supported"));
  // The 42 bytes before the line's newline are only text.
  EXPECT_TRUE(append_file(ignored, "100644", "note.txt", pointer.substr(0, 42)));
  EXPECT_EQ(review::require_no_untracked({"a"}).error(), invalid("untracked selection requires a working-tree review"));
  EXPECT_EQ(io(dovek_fs::io::IoError::from_errno(2)).to_string(),
            "repository snapshot I/O failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora_source_snapshot
