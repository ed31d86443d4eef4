/*
 * Exercises the storing and listing of raw notes against real files under a temporary home. The
 * fixture builds stores and notes from fixed inputs, so a test can work out the path a note will
 * take and compare the bytes found there. write_raw is checked for first writes, repeats, name
 * collisions, the size limit and refusals, and raw_memory_paths for which files it lists and how
 * it names them. Several tests put files, folders or links in place by hand to reach states that
 * write_raw does not produce.
 */
#include "memory/store/raw_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "memory/raw_files.h"
#include "memory/raw_testing.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::raw_files {
namespace {

namespace fs = std::filesystem;
using dovek_memory::raw::RawMemoryNote;
using dovek_memory::raw_files::raw_note_file_name;

using dovek_testing::write_file;

// Holds no state of its own: each helper builds a fresh store over the same state root, so
// whatever one call must see of another has to be on disk.
class RawFilesStoreTest : public dovek_testing::TempHomeTest {
 protected:
  MemoryStore store() const {
    auto paths = dovek_config::paths::Paths::from_root(state_root());
    EXPECT_TRUE(paths);
    return MemoryStore(*paths, identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true);
  }
  fs::path raw_dir(MemoryScope scope) const { return store().scope_paths(scope)->raw_dir; }
  fs::path raw_path(const RawMemoryNote& note) const {
    return store().scope_paths(note.scope)->raw_dir / *raw_note_file_name(note.source);
  }
  // Session, byte range and time make up the source, and the file name comes from the source
  // alone. Two notes that differ just in text therefore share a path, which the collision case
  // relies on.
  static RawMemoryNote note(std::string text, MemoryScope scope = MemoryScope::Global, std::string session = "s1") {
    return dovek_memory::raw::raw_testing::note(
        dovek_memory::raw::raw_testing::source(std::move(session), 0, 10, 1'735'787'045), scope,
        {{"fact", std::move(text)}});
  }
};

TEST_F(RawFilesStoreTest, WritesOnceAndRecognisesTheSameNote) {
  const auto s = store();
  const RawMemoryNote n = note("x");
  // The value says whether the same note was already stored: false for a first write, true for a
  // repeat. Neither is an error.
  EXPECT_EQ(write_raw(s, n), false);
  EXPECT_EQ(write_raw(s, n), true);
  EXPECT_EQ(dovek_testing::read_file(raw_path(n)), *n.to_markdown());
  // Counts directory entries of every kind, so a temporary file left beside the note would fail
  // here too.
  EXPECT_EQ(std::distance(fs::directory_iterator(raw_dir(MemoryScope::Global)), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(raw_path(n).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same source with another candidate would take the same name.
  auto collision = write_raw(s, note("y"));
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().message(), "raw memory note is malformed: raw note filename collision");
  EXPECT_EQ(dovek_testing::read_file(raw_path(n)), *n.to_markdown());

  // The same source in the other scope has a folder of its own.
  EXPECT_EQ(write_raw(s, note("x", MemoryScope::Project)), false);
}

TEST_F(RawFilesStoreTest, NotesOfUpTo65536BytesAreWrittenAndRead) {
  // A text of n bytes appears twice in the file; the session id's length settles the parity.
  auto note_of_size = [](size_t size) {
    // Base is the size without the text: a one-byte text adds 2, which is taken off again. A text
    // of n bytes then gives base + 2n, so size - base must be even. Were base 301 for "s1", 65536
    // - 301 = 65235 is odd and the loop would go on to "s12".
    for (std::string session : {"s1", "s12"}) {
      const size_t base = note("a", MemoryScope::Global, session).to_markdown()->size() - 2;
      if ((size - base) % 2 == 0) return note(std::string((size - base) / 2, 'a'), MemoryScope::Global, session);
    }
    return RawMemoryNote{};
  };
  const auto s = store();
  const RawMemoryNote fits = note_of_size(65'536);
  ASSERT_EQ(fits.to_markdown()->size(), 65'536u);
  EXPECT_EQ(write_raw(s, fits), false);
  EXPECT_EQ(write_raw(s, fits), true);

  // One byte more flips the parity, so this note gets the other session id and with it another
  // source. Its path is thus not the one where `fits` was just stored, and the last check on it
  // looks at a separate name.
  const RawMemoryNote over = note_of_size(65'537);
  ASSERT_EQ(over.to_markdown()->size(), 65'537u);
  auto refused = write_raw(s, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "memory entry exceeds 65536 bytes");
  EXPECT_NE(dovek_testing::read_file(raw_path(over)), *over.to_markdown());

  // A stored note one byte over the limit is not read.
  const RawMemoryNote n = note("x");
  ASSERT_TRUE(s.ensure_scope_dirs(MemoryScope::Global));
  // These bytes are no note at all, yet both calls below report the size, so the limit applies
  // before the content is parsed or compared.
  write_file(raw_path(n), std::string(65'537, 'x'));
  EXPECT_EQ(write_raw(s, n).error().message(), "memory entry exceeds 65536 bytes");
  // An oversized file fails the whole listing; it is not passed over.
  EXPECT_EQ(raw_memory_paths(s, MemoryScope::Global).error().message(), "memory entry exceeds 65536 bytes");
}

TEST_F(RawFilesStoreTest, RefusesBeforeWritingAnything) {
  const auto s = store();
  RawMemoryNote n = note("x");
  // Changed after the note was built, so the bad id reaches write_raw and has to be caught there,
  // before a folder is made.
  n.source.session_id = "a.b";
  EXPECT_EQ(write_raw(s, n).error().message(),
            "memory_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]");
  EXPECT_FALSE(fs::exists(state_root() / "memories"));

  const RawMemoryNote good = note("x");
  // create_directory makes just the last level, so the raw folder has to exist before a directory
  // can take the note's name.
  ASSERT_TRUE(s.ensure_scope_dirs(MemoryScope::Global));
  fs::create_directory(raw_path(good));
  EXPECT_EQ(write_raw(s, good).error().message(), "memory path is unsafe: " + raw_path(good).string());
}

TEST_F(RawFilesStoreTest, ListsNotesWithCandidatesAndBrokenFiles) {
  const auto s = store();
  EXPECT_EQ(raw_memory_paths(s, MemoryScope::Global), std::vector<std::string>{});

  const RawMemoryNote a = note("x", MemoryScope::Global, "sa");
  const RawMemoryNote b = note("x", MemoryScope::Global, "sb");
  // Written in reverse, so the expected order below is not the order of writing.
  ASSERT_TRUE(write_raw(s, b));
  ASSERT_TRUE(write_raw(s, a));
  // A note without candidates can be stored but is left out of the listing. The unparseable
  // broken.md is listed, so a file is dropped for being empty, not for being unreadable as a note.
  auto empty = RawMemoryNote::create(dovek_memory::raw::raw_testing::source("sc", 0, 1, 0), MemoryScope::Global, {});
  ASSERT_TRUE(empty && write_raw(s, *empty));
  const fs::path dir = raw_dir(MemoryScope::Global);
  write_file(dir / "broken.md", "not a note");
  write_file(dir / "notes.txt", "ignored");
  // The bare extension has no stem and does not count as a note.
  write_file(dir / ".md", "ignored");
  const std::string name_a = *raw_note_file_name(a.source), name_b = *raw_note_file_name(b.source);
  EXPECT_EQ(raw_memory_paths(s, MemoryScope::Global),
            (std::vector<std::string>{"raw/" + name_a, "raw/" + name_b, "raw/broken.md"}));

  const RawMemoryNote p = note("x", MemoryScope::Project);
  ASSERT_TRUE(write_raw(s, p));
  // Paths are relative to the memories folder, so a project note carries its project's folder
  // while a global one starts at raw/.
  EXPECT_EQ(raw_memory_paths(s, MemoryScope::Project),
            std::vector<std::string>{"projects/" + s.project()->key + "/raw/" + *raw_note_file_name(p.source)});
}

TEST_F(RawFilesStoreTest, ARawFolderThatIsALinkIsUnsafe) {
  const auto s = store();
  ASSERT_TRUE(s.ensure_scope_dirs(MemoryScope::Global));
  const fs::path dir = raw_dir(MemoryScope::Global);
  // remove takes a directory just when it is empty, which holds here because no note was written.
  fs::remove(dir);
  // The link gets a real directory as its target, so the refusal comes from the link itself and
  // not from a missing folder.
  fs::create_directory(state_root() / "elsewhere");
  fs::create_directory_symlink(state_root() / "elsewhere", dir);
  EXPECT_EQ(raw_memory_paths(s, MemoryScope::Global).error().message(), "memory path is unsafe: " + dir.string());
}

}  // namespace
}  // namespace dovek_memory::store::raw_files
