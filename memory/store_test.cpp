/*
 * Exercises the memory store and its file helpers against real folders and links under a temporary
 * home. The store tests build a store through one fixture helper, then check derived paths,
 * refused scopes, folders created by the first write, the size limit and symbolic links. The later
 * tests call the file helpers directly, so a failure there points below the store. Throughout,
 * three outcomes are kept apart: a value, a successful absence (nullopt or false) and an error
 * whose exact text is compared.
 */
#include "memory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "memory/files.h"
#include "testing/temp_home.h"

namespace dovek_memory::store {
namespace {

namespace fs = std::filesystem;

// lstat reads the entry itself, so a link would report its own mode and not its target's. The mask
// drops the file type bits and keeps the permissions with setuid, setgid and sticky, which lets
// the result compare directly with 0700 or 0600. If lstat fails, the test is marked failed and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using dovek_testing::write_file;

class MemoryStoreTest : public dovek_testing::TempHomeTest {
 protected:
  // With no project the store serves only the global scope. A null root means the fixture's state
  // root; the link test passes its own root instead.
  MemoryStore store(std::optional<identity::ProjectMemoryIdentity> project = std::nullopt,
                    const fs::path* root = nullptr) const {
    auto paths = dovek_config::paths::Paths::from_root(root ? *root : state_root());
    EXPECT_TRUE(paths);
    return MemoryStore(*paths, std::move(project), true);
  }
  identity::ProjectMemoryIdentity project() const {
    return identity::ProjectMemoryIdentity::from_canonical_root("/srv/app");
  }
};

TEST_F(MemoryStoreTest, ScopePathsKeysAndLockNames) {
  auto s = store(project());
  // The key comes from a second call to project(), not from the store, so the path checks also
  // need from_canonical_root to give equal keys for equal roots.
  const std::string key = project().key;
  auto global = s.scope_paths(MemoryScope::Global);
  auto proj = s.scope_paths(MemoryScope::Project);
  ASSERT_TRUE(global && proj);
  EXPECT_EQ(global->dir, state_root() / "memories");
  EXPECT_EQ(global->memory_file, state_root() / "memories" / "MEMORY.md");
  EXPECT_EQ(global->raw_dir, state_root() / "memories" / "raw");
  EXPECT_EQ(proj->dir, state_root() / "memories" / "projects" / key);
  EXPECT_EQ(proj->raw_dir, state_root() / "memories" / "projects" / key / "raw");
  EXPECT_EQ(s.scope_key(MemoryScope::Global), "global");
  // The scope key joins its parts with a colon, while the lock name below uses a dash.
  EXPECT_EQ(s.scope_key(MemoryScope::Project), "project:" + key);
  EXPECT_EQ(s.scope_lock_name(MemoryScope::Project), "project-" + key);
  EXPECT_EQ(s.pending_forget_file(MemoryScope::Project), proj->dir / "pending-forget.json");
}

TEST_F(MemoryStoreTest, WithoutAProjectTheProjectScopeIsUnavailable) {
  auto s = store();
  // Every call below must fail with this same text, the write included: a missing project is
  // refused and never falls back to the global scope.
  const char* text = "project memory is unavailable for this working directory";
  EXPECT_EQ(s.scope_paths(MemoryScope::Project).error().message(), text);
  EXPECT_EQ(s.scope_key(MemoryScope::Project).error().message(), text);
  EXPECT_EQ(s.scope_dir_exists(MemoryScope::Project).error().message(), text);
  EXPECT_EQ(s.read_curated_text(MemoryScope::Project).error().message(), text);
  EXPECT_EQ(s.write_curated(MemoryScope::Project, "x").error().message(), text);
}

TEST_F(MemoryStoreTest, ARefusedProjectKeyIsAnInvalidComponent) {
  // The identity is filled in directly, bypassing from_canonical_root, so that a key with a dot
  // reaches the check inside scope_paths.
  auto s = store(identity::ProjectMemoryIdentity{"/srv/app", "bad.key"});
  EXPECT_EQ(s.scope_paths(MemoryScope::Project).error().message(),
            "memory path component is invalid: project_memory_key contains disallowed character '.'; allowed: "
            "[A-Za-z0-9_-]");
}

TEST_F(MemoryStoreTest, FoldersAppearOnTheFirstWriteOwnerOnly) {
  auto s = store(project());
  // These two checks must come before the write: they show that building a store and reading from
  // it create nothing, and that a missing file reads as a successful nullopt.
  EXPECT_EQ(s.scope_dir_exists(MemoryScope::Project), false);
  EXPECT_EQ(s.read_curated_text(MemoryScope::Project), std::nullopt);
  ASSERT_TRUE(s.write_curated(MemoryScope::Project, "# Memory\n"));
  EXPECT_EQ(s.scope_dir_exists(MemoryScope::Project), true);
  // The project folder lies under "memories", so a project write also brings the global scope's
  // folder into being.
  EXPECT_EQ(s.scope_dir_exists(MemoryScope::Global), true);
  auto paths = *s.scope_paths(MemoryScope::Project);
  // The list covers each level from "memories" down, plus the raw folder, which the curated write
  // creates although it puts nothing there.
  for (const auto& dir :
       {state_root() / "memories", state_root() / "memories" / "projects", paths.dir, paths.raw_dir}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(paths.memory_file), 0600u);
  EXPECT_EQ(s.read_curated_text(MemoryScope::Project), "# Memory\n");
  // The global scope's file is still missing.
  EXPECT_EQ(s.read_curated_text(MemoryScope::Global), std::nullopt);
}

TEST_F(MemoryStoreTest, CuratedTextLimit) {
  auto s = store();
  // The limit is inclusive: 262144 bytes are stored and read back, one more is refused.
  std::string exact(files::kCuratedLimit, 'a');
  ASSERT_TRUE(s.write_curated(MemoryScope::Global, exact));
  EXPECT_EQ(s.read_curated_text(MemoryScope::Global), exact);

  auto too_long = s.write_curated(MemoryScope::Global, exact + "a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "memory entry exceeds 262144 bytes");
  // The refused write must leave the earlier text whole, not truncated or replaced.
  EXPECT_EQ(s.read_curated_text(MemoryScope::Global), exact);

  // Writing past the store puts 262145 bytes on disk, which shows that reads enforce the limit
  // themselves and return an error instead of a shortened text.
  write_file(state_root() / "memories" / "MEMORY.md", exact + "a");
  EXPECT_EQ(s.read_curated_text(MemoryScope::Global).error().message(), "memory entry exceeds 262144 bytes");
}

TEST_F(MemoryStoreTest, LinksInTheChainAreUnsafe) {
  // The state root itself a link to a real folder.
  fs::path real = home() / "real-root";
  // The target holds a real "memories" folder, so the link above it is the only reason left to
  // refuse.
  fs::create_directories(real / "memories");
  fs::path linked_root = home() / "linked-root";
  fs::create_directory_symlink(real, linked_root);
  auto by_link = store(project(), &linked_root);
  // Checks and reads report an unsafe path, while calls that create folders report that it is not
  // a directory. Both name the link itself, not its target.
  EXPECT_EQ(by_link.scope_dir_exists(MemoryScope::Global).error().message(),
            "memory path is unsafe: " + linked_root.string());
  EXPECT_EQ(by_link.write_curated(MemoryScope::Global, "x").error().message(),
            "private directory path is not a directory: " + linked_root.string());

  // The memories folder a link.
  fs::create_directory_symlink(real / "memories", state_root() / "memories");
  auto s = store(project());
  // The project's folder lies deeper, yet the error names "memories", the link met on the way
  // down.
  EXPECT_EQ(s.scope_dir_exists(MemoryScope::Project).error().message(),
            "memory path is unsafe: " + (state_root() / "memories").string());
  EXPECT_EQ(s.read_curated_text(MemoryScope::Global).error().message(),
            "memory path is unsafe: " + (state_root() / "memories").string());
  EXPECT_EQ(s.ensure_scope_dirs(MemoryScope::Global).error().message(),
            "private directory path is not a directory: " + (state_root() / "memories").string());
}

class CheckedFilesTest : public dovek_testing::TempHomeTest {};

TEST_F(CheckedFilesTest, PrivateReads) {
  fs::path file = home() / "note.md";
  EXPECT_EQ(files::read_private_file(file, 10), std::nullopt);

  write_file(file, "0123456789");
  ::chmod(file.c_str(), 0644);
  // Ten bytes fit a limit of 10. The read also tightens the file from 0644 to 0600, as the next
  // check shows.
  EXPECT_EQ(files::read_private_file(file, 10), "0123456789");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(files::read_private_file(file, 9).error().message(), "memory entry exceeds 9 bytes");

  // The first five bytes are "ok " and a valid two-byte character at indexes 3 and 4; the space is
  // at 5, so the bad byte 0xFF sits at index 6, as the message says.
  write_file(file, "ok \xC3\xA9 \xFF");
  auto text = files::read_private_text(file, 100);
  ASSERT_FALSE(text);
  ASSERT_TRUE(text.error().is<MemoryError::Io>());
  EXPECT_EQ(text.error().get<MemoryError::Io>()->error.kind(), dovek_fs::io::ErrorKind::InvalidData);
  EXPECT_EQ(text.error().message(), "invalid utf-8 sequence of 1 bytes from index 6");
  // The byte reader returns the same content unchanged; only the text reader checks UTF-8.
  EXPECT_EQ(files::read_private_file(file, 100), "ok \xC3\xA9 \xFF");

  fs::path link = home() / "link.md";
  fs::create_symlink(file, link);
  // The link leads to a file that was just read successfully, so the refusal is due to the link
  // alone. A folder gets the same error.
  EXPECT_EQ(files::read_private_file(link, 100).error().message(), "memory path is unsafe: " + link.string());
  EXPECT_EQ(files::read_private_file(home(), 100).error().message(), "memory path is unsafe: " + home().string());
}

TEST_F(CheckedFilesTest, FolderChecks) {
  fs::path dir = home() / "raw";
  EXPECT_EQ(files::dir_exists_checked(dir), false);
  auto none = files::open_dir_if_present(dir);
  // The outer layer carries an error, the inner one absence: a missing folder is a success with no
  // listing.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  fs::create_directory(dir);
  write_file(dir / "a.md", "a");
  EXPECT_EQ(files::dir_exists_checked(dir), true);
  auto listing = files::open_dir_if_present(dir);
  ASSERT_TRUE(listing && listing->has_value());
  auto entry = (*listing)->next();
  ASSERT_TRUE(entry && entry->has_value());
  // The folder holds one file, so getting it first also shows that "." and ".." are not handed out
  // ahead of it.
  EXPECT_EQ((*entry)->name, "a.md");

  fs::create_directory_symlink(dir, home() / "raw-link");
  // Something that exists but is not a real folder is an error, not false, so callers can't
  // mistake it for a missing folder.
  for (const fs::path& p : {home() / "raw-link", dir / "a.md"}) {
    EXPECT_EQ(files::dir_exists_checked(p).error().message(), "memory path is unsafe: " + p.string());
    EXPECT_EQ(files::open_dir_if_present(p).error().message(), "memory path is unsafe: " + p.string());
  }
}

TEST(HexLowerTest, TwoDigitsPerByte) {
  // The explicit length of 4 is needed because the first byte is zero and would otherwise end the
  // string at once. Bytes below 0x10 keep their leading zero, as in "0f".
  EXPECT_EQ(files::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(files::hex_lower(""), "");
}

}  // namespace
}  // namespace dovek_memory::store
