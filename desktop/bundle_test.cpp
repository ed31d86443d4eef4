/*
 * Runs the engine check and the session preparation on real files below a temporary home, starting
 * from a small valid engine that SetUp writes. A test typically spoils one thing and compares the
 * exact message, which shows which check refused it. Tests of the archive also renew the manifest,
 * since a digest mismatch would otherwise end the run before unpacking starts. Locks are probed
 * with flock on descriptors opened by the test, and refused runs are followed by a count of
 * session directories left in scratch.
 */
#include "desktop/bundle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/engine_testing.h"
#include "desktop/session.h"
#include "dovek-toolchain/fixture_testing.h"
#include "testing/tar.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_desktop::bundle {
namespace {

namespace fsys = std::filesystem;
using dovek_testing::pax;
using dovek_toolchain::testing_fixture::tar_gz;
using dovek_toolchain::testing_fixture::TarEntry;
using dovek_toolchain::testing_fixture::write_file;

// The engine and scratch directories lie side by side below state_root(), which is also the root
// given to prepare_from. The scratch directory does not exist until a test or prepare_from makes
// it.
class BundleTest : public dovek_testing::TempHomeTest {
 protected:
  fsys::path engine() const { return state_root() / "engine"; }
  fsys::path scratch() const { return state_root() / "repl-scratch"; }
  void SetUp() override {
    // Must come first: engine() is derived from the temporary home that the base class sets up.
    TempHomeTest::SetUp();
    engine_fixture::write_engine(engine());
  }
  // Success becomes the empty string, so a single comparison covers both outcomes.
  std::string error_of(const std::expected<void, DesktopError>& r) { return r ? "" : r.error().message(); }
  // The prepared bundle dies on return, so even a successful call has removed its session
  // directory by the time the caller looks.
  std::string prepare_error() {
    auto r = prepare_from(state_root(), engine());
    return r ? "" : r.error().message();
  }
  // Replaces the module archive and brings the manifest up to date.
  void set_archive(const std::vector<TarEntry>& entries) {
    // The archive is written first because the manifest is computed from the files in the engine
    // directory.
    write_file(engine() / "modules.tar.gz", tar_gz(entries));
    write_file(engine() / "manifest.json", engine_fixture::manifest_for(engine()));
  }
  // Keeps the length and changes one bit, so only the digest differs. The file must not be empty.
  // Mode 0755 keeps node executable; without it the mode check would answer before the digest is
  // compared.
  void flip_a_byte(const fsys::path& p) {
    std::string bytes = dovek_testing::read_file(p);
    bytes[bytes.size() / 2] ^= 1;
    write_file(p, bytes, 0755);
  }
};

TEST_F(BundleTest, VerifiesTheEngineAndRefusesEachTamper) {
  EXPECT_EQ(error_of(verify_engine(engine())), "");
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"node", "Computer-use runtime: REPL artifact digest mismatch for node"},
      {"libcua_driver_sdk.dylib", "Computer-use runtime: REPL artifact digest mismatch for libcua_driver_sdk.dylib"},
      {"modules.tar.gz", "Computer-use runtime: REPL artifact digest mismatch for modules.tar.gz"},
  };
  for (const auto& c : cases) {
    // Each round starts from a whole engine. Otherwise the damaged node of the first round, being
    // checked first, would be reported in the later ones too.
    engine_fixture::write_engine(engine());
    flip_a_byte(engine() / c.file);
    EXPECT_EQ(error_of(verify_engine(engine())), c.text) << c.file;
  }
  // A byte of the manifest: its version no longer is the pin's.
  engine_fixture::write_engine(engine());
  std::string manifest = dovek_testing::read_file(engine() / "manifest.json");
  // Same length and valid JSON, with the digests still correct, so only the comparison with the
  // pinned version can refuse it.
  manifest.replace(manifest.find("0.27.0"), 6, "0.27.1");
  write_file(engine() / "manifest.json", manifest);
  EXPECT_EQ(error_of(verify_engine(engine())), "Computer-use runtime: wrong REPL platform or release");
}

TEST_F(BundleTest, RefusesManifestsThatAreNotExactlyTheRelease) {
  const std::string good = dovek_testing::read_file(engine() / "manifest.json");
  // Installs a manifest text and returns the outcome; the artifacts stay untouched throughout this
  // test.
  auto with = [&](const std::string& text) {
    write_file(engine() / "manifest.json", text);
    return error_of(verify_engine(engine()));
  };
  std::string extra = good;
  // Position 1 is just behind the opening brace, so the new member becomes the first.
  extra.insert(1, R"("other":"x",)");
  EXPECT_NE(with(extra), "");
  std::string repeated = good;
  repeated.insert(1, R"("target":"aarch64-apple-darwin",)");
  // The message comes from the decoder, before any comparison with the release, and so has no
  // "Computer-use runtime: " prefix. The column is left open because it depends on the manifest's
  // length.
  EXPECT_EQ(with(repeated).rfind("duplicate field `target` at line 1 column ", 0), 0u) << with(repeated);
  // Cuts everything between the brace and "version", which works because revision is the first
  // member the fixture writes.
  const std::string missing = "{" + good.substr(good.find("\"version\""));
  EXPECT_EQ(with(missing).rfind("missing field `revision`", 0), 0u) << with(missing);
  std::string five = good;
  // The 9 steps over "files":{ to just inside the object. All four real artifacts are still listed
  // correctly; the count of five alone causes the refusal.
  five.insert(five.find("\"files\":{") + 9, R"("more":"00",)");
  EXPECT_EQ(with(five), "Computer-use runtime: wrong REPL platform or release");
  std::string target = good;
  target.replace(target.find("aarch64"), 7, "x86_64");
  EXPECT_EQ(with(target), "Computer-use runtime: wrong REPL platform or release");
  std::string upper = good;
  // The 8 steps over "node":" to the first of the digest's 64 hex digits. The value is the same
  // number in upper case, yet it is refused because digests are compared as text.
  const size_t digest = upper.find("\"node\":\"") + 8;
  upper.replace(digest, 64, dovek_text::to_ascii_upper(upper.substr(digest, 64)));
  EXPECT_EQ(with(upper), "Computer-use runtime: REPL artifact digest mismatch for node");
  // Padded with white space after the object: 4,096 bytes are read, one more is refused.
  std::string full = good + std::string(kManifestLimit - good.size(), ' ');
  EXPECT_EQ(with(full), "");
  // 4,097 bytes: the size check refuses it although the JSON itself is still valid.
  EXPECT_EQ(with(full + " "), "Computer-use runtime: invalid engine manifest");
  // One stray character behind the object is within the size limit, so here it is the decoder that
  // refuses.
  EXPECT_NE(with(good + "x"), "");
}

TEST_F(BundleTest, RefusesArtifactsThatAreNotPlainFiles) {
  ::chmod((engine() / "node").c_str(), 0644);
  // The content is unchanged; only the missing execute bits make node invalid.
  EXPECT_EQ(error_of(verify_engine(engine())), "Computer-use runtime: invalid REPL artifact node");
  engine_fixture::write_engine(engine());
  const auto lib = engine() / "libcua_driver_sdk.dylib";
  // The link leads to the genuine bytes, whose digest would match, so it is the link itself that
  // is refused.
  fsys::rename(lib, engine() / "real.dylib");
  fsys::create_symlink(engine() / "real.dylib", lib);
  EXPECT_EQ(error_of(verify_engine(engine())), "Computer-use runtime: invalid REPL artifact libcua_driver_sdk.dylib");
  const auto linked = state_root() / "linked-engine";
  fsys::create_directory_symlink(engine(), linked);
  // The engine behind this link still holds the linked library from above, yet the message is
  // about the directory, because that is checked before any artifact.
  EXPECT_EQ(error_of(verify_engine(linked)), "Computer-use runtime: invalid engine directory");
}

TEST_F(BundleTest, EnginePathFollowsTheExecutablesPlace) {
  EXPECT_EQ(engine_dir_for("/opt/velmora/bin"), fsys::path("/opt/velmora/bin/desktop-engine"));
  EXPECT_EQ(engine_dir_for("/Applications/Velmora.app/Contents/MacOS"),
            fsys::path("/Applications/Velmora.app/Contents/MacOS/../Resources/desktop-engine"));
  // engine_dir only works out a path and does not require it to exist. Just the last component is
  // compared, since the place of the test executable varies.
  auto here = engine_dir();
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(here->filename(), "desktop-engine");
}

TEST_F(BundleTest, PreparesAPrivateLockedSessionAndRemovesItWithTheBundle) {
  // Declared outside the block so that the path can still be checked after the bundle is gone.
  fsys::path session;
  {
    auto prepared = prepare_from(state_root(), engine());
    ASSERT_TRUE(prepared) << prepared.error().message();
    session = prepared->session.path();
    EXPECT_EQ(session.parent_path(), scratch());
    EXPECT_TRUE(session.filename().native().starts_with("session-"));
    // Eight characters of "session-" and six random ones.
    EXPECT_EQ(session.filename().native().size(), 14u);
    EXPECT_TRUE(fsys::is_regular_file(session / session::kReplEntry));
    EXPECT_EQ(fsys::status(scratch()).permissions() & fsys::perms::mask, fsys::perms::owner_all);
    // Another holder finds the lock taken.
    int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY);
    // A flock belongs to the open file, not to the process, so this second descriptor conflicts
    // with the bundle's own even within one process.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  // The end of the block destroyed the bundle, which removes the directory before it releases the
  // lock.
  EXPECT_FALSE(fsys::exists(session));
}

TEST_F(BundleTest, MissingParentsOfTheScratchDirectoryAreMadePrivateToo) {
  // Neither "new" nor "root" exists, so the directories have to be made from the top down, three
  // levels with the scratch directory.
  const fsys::path root = state_root() / "new" / "root";
  auto prepared = prepare_from(root, engine());
  ASSERT_TRUE(prepared) << prepared.error().message();
  for (const fsys::path& dir : {state_root() / "new", root, root / "repl-scratch"})
    EXPECT_EQ(fsys::status(dir).permissions() & fsys::perms::mask, fsys::perms::owner_all) << dir;
}

TEST_F(BundleTest, SweepRemovesOnlyUnheldSessionDirectories) {
  fsys::create_directories(scratch());
  // create_directories leaves a mode that depends on the umask; without this step prepare_from
  // could refuse the scratch directory before sweeping it.
  fsys::permissions(scratch(), fsys::perms::owner_all);
  // The inner directory makes the stale one non-empty, so its removal has to be recursive.
  fsys::create_directories(scratch() / "session-stale1" / "x");
  // The bare prefix counts as a session name too; no random part is required.
  fsys::create_directories(scratch() / "session-");
  fsys::create_directories(scratch() / "session-held01");
  fsys::create_directories(scratch() / "other");
  // Has the prefix but is no directory, so the sweep must pass over it, like the link made below.
  write_file(scratch() / "session-file", "x");
  fsys::create_directories(state_root() / "target");
  fsys::create_directory_symlink(state_root() / "target", scratch() / "session-link");
  // Plays the part of a live owner: the lock is held through this descriptor until the end of the
  // test.
  int held = ::open((scratch() / "session-held01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto prepared = prepare_from(state_root(), engine());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(fsys::exists(scratch() / "session-stale1"));
  EXPECT_FALSE(fsys::exists(scratch() / "session-"));
  EXPECT_TRUE(fsys::exists(scratch() / "session-held01"));
  EXPECT_TRUE(fsys::exists(scratch() / "other"));
  EXPECT_TRUE(fsys::exists(scratch() / "session-file"));
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_TRUE(fsys::is_symlink(scratch() / "session-link"));
  ::close(held);
}

TEST_F(BundleTest, RefusesAScratchDirectoryThatIsNotPrivate) {
  fsys::create_directories(scratch());
  fsys::permissions(scratch(), fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec);
  EXPECT_EQ(prepare_error(), "expected a private REPL scratch directory");
  // The refusal must leave the mode as it was: 0750, not tightened to 0700.
  EXPECT_EQ(fsys::status(scratch()).permissions() & fsys::perms::mask, fsys::perms(0750));
  // A plain remove is enough because the refused call made nothing inside.
  fsys::remove(scratch());
  fsys::create_directories(state_root() / "private");
  // The target has the right mode, so only the link in place of the directory can cause the second
  // refusal.
  fsys::permissions(state_root() / "private", fsys::perms::owner_all);
  fsys::create_directory_symlink(state_root() / "private", scratch());
  EXPECT_EQ(prepare_error(), "expected a private REPL scratch directory");
}

TEST_F(BundleTest, RefusesArchiveEntriesOutsideNodeModules) {
  const std::string entry(session::kReplEntry);
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
  };
  // Several cases put a good file before the bad entry. That file is already on disk when the
  // refusal comes, which gives the count of leftovers below something to catch.
  const Case cases[] = {
      {"directory entry", {TarEntry("node_modules/", "", '5'), TarEntry(entry, "x")}},
      {"dot prefix", {TarEntry("./" + entry, "x")}},
      {"other folder", {TarEntry("other/x.js", "x")}},
      {"parent step", {TarEntry("node_modules/../x", "x")}},
      {"absolute", {TarEntry("/node_modules/x", "x")}},
      {"symbolic link", {TarEntry("node_modules/link", "", '2')}},
      {"hard link", {TarEntry(entry, "x"), TarEntry("node_modules/hard", entry, '1')}},
      {"FIFO", {TarEntry("node_modules/fifo", "", '6')}},
      // Files by libarchive's reading, but of a type of their own in the archive.
      {"contiguous file", {TarEntry(entry, "x"), TarEntry("node_modules/c.js", "x", '7')}},
      {"GNU sparse file", {TarEntry(entry, "x"), TarEntry("node_modules/s.js", "x", 'S')}},
      // Headers of their own that libarchive reads past on the way to the next file.
      {"global PAX header", {TarEntry("pax_global_header", pax("comment", "abc"), 'g'), TarEntry(entry, "x")}},
      {"global PAX header between files",
       {TarEntry(entry, "x"), TarEntry("pax_global_header", pax("comment", "abc"), 'g'),
        TarEntry("node_modules/y.js", "y")}},
      {"volume label", {TarEntry("label", "", 'V'), TarEntry(entry, "x")}},
  };
  for (const auto& c : cases) {
    set_archive(c.entries);
    EXPECT_EQ(prepare_error(), "Computer-use runtime: invalid module archive entry") << c.label;
  }
  // Nothing of a refused unpacking is left behind.
  size_t left = 0;
  // The comparison yields 0 or 1, so the sum is the number of session directories; other names are
  // ignored.
  for (const auto& e : fsys::directory_iterator(scratch()))
    left += e.path().filename().native().starts_with("session-");
  EXPECT_EQ(left, 0u);
  // A counterpart to the refusals: ordinary files, one of them in a subdirectory, are accepted
  // through the same helper.
  set_archive({TarEntry(entry, "x"), TarEntry("node_modules/a/b.js", "y")});
  EXPECT_EQ(prepare_error(), "");
}

// A file is unpacked with its permission bits less set-user, set-group and sticky, and with its
// modification time; a later entry of the same path replaces the earlier one.
TEST_F(BundleTest, UnpacksModesAndTimesAndTheLastCopyOfAPath) {
  const std::string entry(session::kReplEntry);
  auto with_mode = [](std::string path, std::string content, unsigned mode) {
    TarEntry e(std::move(path), std::move(content));
    e.mode = mode;
    return e;
  };
  // The tool comes twice with different content, mode and time. The PAX header of type 'x' applies
  // only to the entry right after it, the second copy, so its time also shows which copy was kept.
  set_archive({TarEntry(entry, "x"), with_mode("node_modules/bin/tool", "old", 07755),
               with_mode("node_modules/secret.js", "s", 0600),
               TarEntry("PaxHeaders/0", pax("mtime", "1234567890.5"), 'x'),
               with_mode("node_modules/bin/tool", "new", 06711)});
  auto prepared = prepare_from(state_root(), engine());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const fsys::path tool = prepared->session.path() / "node_modules/bin/tool";
  EXPECT_EQ(dovek_testing::read_file(tool), "new");
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  // The mask 07777 includes the three special bits, so a set-user or set-group bit that survived
  // would show: 06711 must come out as 0711.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // The .5 of the PAX time is half a second, 500,000,000 nanoseconds; a reader of whole seconds
  // would give 0.
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(::stat((prepared->session.path() / "node_modules/secret.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A package file whose name a PAX header gives in UTF-8 (or in bytes that are no UTF-8 at all)
// is unpacked under the name's own bytes, whatever the process's locale.
TEST_F(BundleTest, NamesFromPaxHeadersAreUnpackedAsWritten) {
  const std::string entry(session::kReplEntry);
  for (const std::string name : {"node_modules/pkg/caf\xc3\xa9.js", "node_modules/pkg/caf\xff.js"}) {
    set_archive({TarEntry(entry, "x"), TarEntry("PaxHeaders/0", pax("path", name), 'x'), TarEntry("stand-in", "q")});
    auto prepared = prepare_from(state_root(), engine());
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(dovek_testing::read_file(prepared->session.path() / name), "q");
  }
  // The name still has to lie below node_modules.
  set_archive({TarEntry("PaxHeaders/0", pax("path", "other/caf\xc3\xa9.js"), 'x'), TarEntry("node_modules/x", "q")});
  // The reverse of the cases above: the header's own name is acceptable and the PAX name is not,
  // and the PAX name decides.
  EXPECT_EQ(prepare_error(), "Computer-use runtime: invalid module archive entry");
}

// A name in a PAX record or a GNU long-name header is its whole data: a NUL inside it is part of
// the name, so the entry is refused rather than unpacked under the part before the NUL.
TEST_F(BundleTest, ANulInsideALongNameIsPartOfIt) {
  const std::string entry(session::kReplEntry);
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // 17 + 150 + 3 = 170 characters, more than the 100 bytes of a tar header's name field, so it
  // needs a long-name header.
  const std::string long_name = "node_modules/pkg/" + std::string(150, 'n') + ".js";
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    bool refused;
  };
  // In the refused cases the part before the NUL is itself an acceptable path, such as
  // node_modules/a.js, so a check of the shortened name would let them pass. In the last case the
  // NULs only end the name and are not part of it.
  const Case cases[] = {
      {"PAX path",
       {TarEntry(entry, "x"), TarEntry("PaxHeaders/0", pax("path", "node_modules/a.js" + nul + "/../../../x"), 'x'),
        TarEntry("stand-in", "q")},
       true},
      {"PAX path behind an earlier record",
       {TarEntry(entry, "x"),
        TarEntry("PaxHeaders/0", pax("mtime", "1") + pax("path", "node_modules/a" + nul + "b"), 'x'),
        TarEntry("stand-in", "q")},
       true},
      {"GNU long name",
       {TarEntry(entry, "x"), TarEntry("././@LongLink", "node_modules/a.js" + nul + "b" + nul, 'L'),
        TarEntry("stand-in", "q")},
       true},
      {"GNU long name as the first entry",
       {TarEntry("././@LongLink", entry + nul + "/../../x", 'L'), TarEntry("stand-in", "q")},
       true},
      {"GNU long name ended by its NULs",
       {TarEntry(entry, "x"), TarEntry("././@LongLink", long_name + nul + nul, 'L'), TarEntry("stand-in", "q")},
       false},
  };
  for (const auto& c : cases) {
    set_archive(c.entries);
    auto prepared = prepare_from(state_root(), engine());
    // Reading the file back under its full name shows that the long name was kept whole and
    // without its closing NULs.
    if (!c.refused) {
      ASSERT_TRUE(prepared) << c.label << ": " << prepared.error().message();
      EXPECT_EQ(dovek_testing::read_file(prepared->session.path() / long_name), "q") << c.label;
      continue;
    }
    ASSERT_FALSE(prepared) << c.label;
    EXPECT_EQ(prepared.error().message(), "Computer-use runtime: invalid module archive entry") << c.label;
    // Counted after each refused case, since the leading good file may already have been written
    // when the name is rejected.
    size_t left = 0;
    for (const auto& e : fsys::directory_iterator(scratch()))
      left += e.path().filename().native().starts_with("session-");
    EXPECT_EQ(left, 0u) << c.label;
  }
}

TEST_F(BundleTest, TheModuleArchiveMustBeGzip) {
  // A valid tar with an acceptable entry, merely not compressed. The manifest is renewed for it,
  // so the digest check passes and the refusal comes from the look at the compression.
  write_file(engine() / "modules.tar.gz", dovek_testing::tar({TarEntry(std::string(session::kReplEntry), "x")}));
  write_file(engine() / "manifest.json", engine_fixture::manifest_for(engine()));
  auto prepared = prepare_from(state_root(), engine());
  ASSERT_FALSE(prepared);
  // The kind of error matters as well: this one is reported as an I/O error and so without the
  // "Computer-use runtime: " prefix.
  EXPECT_TRUE(prepared.error().is<DesktopError::Io>()) << prepared.error().debug();
  EXPECT_EQ(prepared.error().message(), "invalid gzip header");
  size_t left = 0;
  for (const auto& e : fsys::directory_iterator(scratch()))
    left += e.path().filename().native().starts_with("session-");
  // The session directory already existed when the archive was opened, so its absence shows that
  // the early return removed it.
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace dovek_desktop::bundle
