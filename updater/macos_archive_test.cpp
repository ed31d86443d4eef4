/*
 * Builds small tar archives in memory, gzips them and checks what extract_bundle() makes of them:
 * either a map keyed by path inside the bundle, or an error, mostly matched by its exact text. The
 * entry helpers feed app(), which adds the metadata and executable an archive must have to be
 * accepted, so a test spells out just the entries it is about. Refusals mostly sit in tables,
 * where an empty message has a meaning local to that table. The last test passes an extracted
 * bundle on to archive::write_bundle() and checks modes and links on disk, where links are really
 * followed.
 */
#include "updater/macos_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/tar.h"
#include "testing/temp_home.h"

namespace dovek_updater::macos_archive {
namespace {

namespace fs = std::filesystem;
using dovek_testing::pax;
using dovek_testing::TarEntry;

// Leaves header_size alone; a test that needs the header to disagree with the content sets it on
// the returned entry.
TarEntry file(std::string path, std::string content, unsigned mode = 0644) {
  TarEntry e(std::move(path), std::move(content));
  e.mode = mode;
  return e;
}
// '5' is the tar type for a folder.
TarEntry dir(std::string path) { return TarEntry(std::move(path), "", '5'); }
// '2' is the tar type for a symbolic link, and the second argument is then the link's target
// instead of file content.
TarEntry link(std::string path, std::string target) { return TarEntry(std::move(path), std::move(target), '2'); }

// The least a bundle needs, after `before` and followed by `after`.
std::vector<TarEntry> app(std::vector<TarEntry> before = {}, std::vector<TarEntry> after = {}) {
  // Position matters: entries in `before` are met while the required files are still unread, and
  // entries in `after` can clash with ones already taken, such as a second Info.plist.
  std::vector<TarEntry> all = std::move(before);
  all.push_back(file("Velmora.app/Contents/Info.plist", "<plist/>"));
  // The mode counts as much as the path: with 0644 here the archive is refused for a missing
  // executable.
  all.push_back(file("Velmora.app/Contents/MacOS/velmora", "#!/bin/sh\n", 0755));
  for (auto& e : after) all.push_back(std::move(e));
  return all;
}

// Modes are reduced to two values: 0744 comes out as 0755, and 0600, which nobody may execute,
// comes out as 0644. The "." in "Contents/./MacOS/helper" is dropped, so the file is found under
// its plain key.
TEST(ExtractBundle, AcceptsABundleWithoutFolderEntriesAndNormalisesModes) {
  auto b = extract_bundle(dovek_testing::tar_gz(app(
      {},
      {file("Velmora.app/Contents/Resources/tool", "x", 0744), file("Velmora.app/Contents/Resources/secret", "y", 0600),
       file("Velmora.app/Contents/./MacOS/helper", "z", 0755), link("Velmora.app/Contents/Frameworks/Current", "A")})));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(std::get<archive::File>(b->at("Contents/Resources/tool")).mode, 0755u);
  EXPECT_EQ(std::get<archive::File>(b->at("Contents/Resources/secret")).mode, 0644u);
  EXPECT_EQ(std::get<archive::File>(b->at("Contents/MacOS/helper")).contents, "z");
  EXPECT_EQ(std::get<archive::Symlink>(b->at("Contents/Frameworks/Current")).target, "A");
  // A folder sorts before what it holds.
  auto it = b->begin();
  // No folder entries were archived and none are made up: an added "Contents" or
  // "Contents/Frameworks" would sort ahead of this link and be first instead.
  EXPECT_EQ(it->first, "Contents/Frameworks/Current");
}

// Each row has one defect in an otherwise complete app, or lacks one required part, so the message
// shows which rule refused it.
TEST(ExtractBundle, RefusesWhatCouldLandOutsideOrIsNoApp) {
  const std::string big_header(1, 'x');
  TarEntry truncated = file("Velmora.app/Contents/Resources/t", "abc");
  // Three bytes follow but 4000 are promised, so reading the content runs into the end of the
  // archive.
  truncated.header_size = 4000;  // more than the archive holds after it
  // A folder or link whose header gives it a size: what follows it would be its data.
  TarEntry sized_dir = dir("Velmora.app/Contents/Frameworks");
  // 512 is one tar block, so a reader that believed the size would swallow the next header as this
  // folder's data.
  sized_dir.header_size = 512;
  TarEntry sized_link = link("Velmora.app/Contents/Frameworks/Current", "A");
  sized_link.header_size = 1;
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string message;
  };
  // Begins the messages of the bundle rules. "path outside app Contents" comes without it, so that
  // row spells out its whole text.
  const std::string p = "invalid release bundle: ";
  const Case cases[] = {
      {"leading ./", app({file("./Velmora.app/Contents/x", "")}), p + "non-relative or traversing path"},
      {"absolute", app({file("/Velmora.app/Contents/x", "")}), p + "non-relative or traversing path"},
      {"traversing", app({file("Velmora.app/Contents/../x", "")}), p + "non-relative or traversing path"},
      {"another top folder", app({file("Velmora.app2/Contents/x", "")}), p + "path outside bundle"},
      {"not UTF-8", app({file("Velmora.app/Contents/\xff", "")}), p + "non-UTF8 path"},
      {"backslash", app({file("Velmora.app/Contents\\x", "")}), p + "invalid path"},
      {"duplicate in another spelling", app({}, {file("Velmora.app//Contents/Info.plist/", "again")}),
       p + "duplicate path or too many entries"},
      {"link escaping upwards", app({}, {link("Velmora.app/Contents/Frameworks/Current", "../../../x")}),
       p + "symlink escapes bundle"},
      {"absolute link", app({}, {link("Velmora.app/Contents/Frameworks/Current", "/usr/lib")}),
       p + "symlink escapes bundle"},
      {"hard link", app({}, {TarEntry("Velmora.app/Contents/hard", "Velmora.app/Contents/Info.plist", '1')}),
       p + "unsupported archive entry type"},
      {"FIFO", app({}, {TarEntry("Velmora.app/Contents/fifo", "", '6')}), p + "unsupported archive entry type"},
      // Files by libarchive's reading, but of a type of their own in the archive.
      {"contiguous file", app({}, {TarEntry("Velmora.app/Contents/c", "x", '7')}),
       p + "unsupported archive entry type"},
      {"GNU sparse file", app({}, {TarEntry("Velmora.app/Contents/s", "x", 'S')}),
       p + "unsupported archive entry type"},
      {"file as the top folder", {file("Velmora.app", "x")}, p + "unsupported archive entry type"},
      {"file below a file",
       app({}, {file("Velmora.app/Contents/Resources", "x"), file("Velmora.app/Contents/Resources/x", "y")}),
       p + "non-directory ancestor"},
      {"file deep below a link, a sibling sorting between them",
       app({}, {link("Velmora.app/Contents/Frameworks", "Resources"), file("Velmora.app/Contents/Frameworks-x", "y"),
                file("Velmora.app/Contents/Frameworks/A/B/lib", "z")}),
       p + "non-directory ancestor"},
      {"executable not executable",
       {file("Velmora.app/Contents/Info.plist", ""), file("Velmora.app/Contents/MacOS/velmora", "", 0644)},
       p + "missing app metadata or executable"},
      {"no metadata", {file("Velmora.app/Contents/MacOS/velmora", "", 0755)}, p + "missing app metadata or executable"},
      {"outside Contents", app({}, {file("Velmora.app/Extra/file", "")}), "path outside app Contents"},
      {"truncated file", app({}, {truncated}), ""},
      {"folder with a size", app({}, {sized_dir}), p + "unsupported archive entry type"},
      {"link with a size", app({}, {sized_link}), p + "unsupported archive entry type"},
      {"link sized by a PAX record",
       app({}, {TarEntry("PaxHeaders/0", pax("size", "1"), 'x'), link("Velmora.app/Contents/Frameworks/Current", "A")}),
       p + "unsupported archive entry type"},
  };
  // An empty message in this table means that the wording is left open, as for the truncated file;
  // the refusal and its kind are still checked.
  for (const auto& c : cases) {
    auto b = extract_bundle(dovek_testing::tar_gz(c.entries));
    // Must be an ASSERT: calling error() on a result that holds a bundle is undefined, so the test
    // has to stop here if a bad archive is accepted.
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().kind, UpdateError::Kind::Other) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(b.error().message, c.message) << c.name;
    }
  }
  EXPECT_FALSE(extract_bundle("not gzip at all"));
}

// Names as a PAX header gives them, in UTF-8 whatever the locale: judged by their own bytes.
TEST(ExtractBundle, NamesFromPaxHeadersAreJudgedAsWritten) {
  struct Case {
    const char* name;
    std::string path;
    std::string link_target;  // a link when not empty
    std::string message;      // accepted when empty
  };
  // The two UTF-8 bytes of an accented e.
  const std::string accent = "\xc3\xa9";
  // These 31 bytes count towards the limit of 4096, since the whole archived path is measured and
  // not just the part inside the bundle: 4065 more bytes are accepted and 4066 are refused.
  const std::string res = "Velmora.app/Contents/Resources/";
  const Case cases[] = {
      {"UTF-8 file name", "Velmora.app/Contents/Resources/caf" + accent, "", ""},
      {"a name of the most bytes", res + std::string(4096 - res.size(), 'n'), "", ""},
      {"a name one byte longer", res + std::string(4097 - res.size(), 'n'), "", "invalid release bundle: invalid path"},
      {"a link target of the most bytes", res + "link", std::string(4096, 'n'), ""},
      {"a link target one byte longer", res + "link", std::string(4097, 'n'), "invalid release bundle: invalid path"},
      {"UTF-8 link target", "Velmora.app/Contents/Resources/link", "caf" + accent, ""},
      {"not UTF-8", "Velmora.app/Contents/Resources/caf\xff", "", "invalid release bundle: non-UTF8 path"},
  };
  for (const auto& c : cases) {
    std::vector<TarEntry> extra;
    if (c.link_target.empty()) {
      // The 'x' header has to come directly before the file it describes.
      extra = {TarEntry("PaxHeaders/0", pax("path", c.path), 'x'), file("stand-in", "q")};
    } else {
      // This file is what the UTF-8 link target points to. The 4096-byte target names nothing in
      // the archive and is accepted too, because extraction does not require a link's target to
      // exist.
      extra = {file("Velmora.app/Contents/Resources/caf" + accent, "q"),
               TarEntry("PaxHeaders/0", pax("path", c.path) + pax("linkpath", c.link_target), 'x'),
               link("stand-in", "stand-in")};
    }
    auto b = extract_bundle(dovek_testing::tar_gz(app({}, extra)));
    if (c.message.empty()) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message;
      // Keys leave out the top folder: "Velmora.app/Contents/Resources/link" is stored as
      // "Contents/Resources/link".
      const std::string key = c.path.substr(std::string("Velmora.app/").size());
      ASSERT_TRUE(b->contains(key)) << c.name;
      if (!c.link_target.empty()) {
        EXPECT_EQ(std::get<archive::Symlink>(b->at(key)).target, c.link_target);
      }
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message, c.message) << c.name;
    }
  }
}

// A name in a PAX record or a GNU long-name header is its whole data: a NUL inside it is part of
// the name, never its end, so the entry is refused rather than unpacked under the part before it.
TEST(ExtractBundle, ANulInsideALongNameIsPartOfIt) {
  const std::string res = "Velmora.app/Contents/Resources/";
  // Built by count, because a "\0" literal converted to std::string would be empty.
  const std::string nul(1, '\0');
  // 181 bytes, more than the 100 that the name field of a tar header holds, so it really needs a
  // long-name header.
  const std::string long_name = res + std::string(150, 'n');
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string message;  // accepted when empty
  };
  const std::string p = "invalid release bundle: ";
  const Case cases[] = {
      {"PAX path",
       {TarEntry("PaxHeaders/0", pax("path", res + "a" + nul + "/../../../x"), 'x'), file("stand-in", "q")},
       p + "invalid path"},
      {"PAX path behind an earlier record",
       {TarEntry("PaxHeaders/0", pax("mtime", "1") + pax("path", res + "a" + nul + "b"), 'x'), file("stand-in", "q")},
       p + "invalid path"},
      {"PAX path not UTF-8 after its NUL",
       {TarEntry("PaxHeaders/0", pax("path", res + "a" + nul + "\xff"), 'x'), file("stand-in", "q")},
       p + "non-UTF8 path"},
      {"GNU long name",
       {TarEntry("././@LongLink", res + "a" + nul + "b" + nul, 'L'), file("stand-in", "q")},
       p + "invalid path"},
      {"GNU long name after a PAX header",
       {TarEntry("PaxHeaders/0", pax("mtime", "1"), 'x'), TarEntry("././@LongLink", res + "a" + nul + "b", 'L'),
        file("stand-in", "q")},
       p + "invalid path"},
      {"GNU long name after a PAX global header",
       {TarEntry("pax_global_header", pax("comment", "x"), 'g'), TarEntry("././@LongLink", res + "a" + nul + "b", 'L'),
        file("stand-in", "q")},
       p + "invalid path"},
      {"PAX link target",
       {TarEntry("PaxHeaders/0", pax("path", res + "link") + pax("linkpath", "A" + nul + "/../../../x"), 'x'),
        link("stand-in", "stand-in")},
       p + "invalid path"},
      {"GNU long link target",
       {TarEntry("././@LongLink", "A" + nul + "/../../../x" + nul, 'K'), link(res + "link", "stand-in")},
       p + "invalid path"},
      {"GNU long name ended by its NULs",
       {TarEntry("././@LongLink", long_name + nul + nul, 'L'), file("stand-in", "q")},
       ""},
  };
  for (const auto& c : cases) {
    auto b = extract_bundle(dovek_testing::tar_gz(app({}, c.entries)));
    if (c.message.empty()) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message;
      // NULs at the very end are only terminators, so the two after this name are dropped and the
      // file appears under the full long name.
      EXPECT_EQ(std::get<archive::File>(b->at(long_name.substr(std::string("Velmora.app/").size()))).contents, "q");
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message, c.message) << c.name;
    }
  }
}

// The release is a gzip stream: a tar that was never compressed is not one.
TEST(ExtractBundle, OnlyAGzipStreamIsRead) {
  // The same entries pass once compressed, so the refusal below can only come from the missing
  // gzip layer.
  ASSERT_TRUE(extract_bundle(dovek_testing::tar_gz(app())));
  auto plain = extract_bundle(dovek_testing::tar(app()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, UpdateError::Kind::Other);
}

TEST(ExtractBundle, LimitsAreCheckedFromTheHeadersBeforeReading) {
  TarEntry huge = file("Velmora.app/Contents/huge", "");
  // The entry has no content at all. Getting the size message instead of a read error shows that
  // the header alone was enough to refuse it.
  huge.header_size = MAX_FILE_SIZE + 1;
  auto b = extract_bundle(dovek_testing::tar_gz(app({}, {huge})));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "invalid release bundle: expanded bundle exceeds size limit");
  std::vector<TarEntry> many;
  // The folders use up the entry limit exactly and all have different names, so it is the count,
  // and not a duplicate, that the required files after them break.
  for (size_t i = 0; i < MAX_BUNDLE_ENTRIES; ++i) many.push_back(dir("Velmora.app/Contents/d" + std::to_string(i)));
  auto too_many = extract_bundle(dovek_testing::tar_gz(app(many)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "invalid release bundle: duplicate path or too many entries");
}

// The bundle is written under a umask of 077, which would turn 0755 into 0700 and 0644 into 0600
// if the modes were left to file creation. The expected modes therefore need to be set explicitly.
TEST(WriteBundle, WritesFoldersFilesThenLinksAndChecksTheLinks) {
  dovek_testing::TempDir tmp;
  auto b = extract_bundle(dovek_testing::tar_gz(app(
      {}, {file("Velmora.app/Contents/Frameworks/A/lib", "L"), link("Velmora.app/Contents/Frameworks/Current", "A")})));
  ASSERT_TRUE(b);
  ::umask(077);
  auto written = archive::write_bundle(tmp.path() / "Velmora.app", *b);
  ::umask(022);
  ASSERT_TRUE(written) << written.error().message();
  const fs::path root = tmp.path() / "Velmora.app";
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root / "Contents/MacOS").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root / "Contents/MacOS/velmora").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root / "Contents/Info.plist").permissions(), fs::perms(0644));
  // Reading through "Current" shows that the link resolves, and that the folder "A", which has no
  // entry of its own, was created for the file in it.
  EXPECT_EQ(dovek_testing::read_file(root / "Contents/Frameworks/Current/lib"), "L");
  // The root must be new.
  EXPECT_FALSE(archive::write_bundle(root, *b));

  // A link to something missing fails when it is resolved.
  auto dangling =
      extract_bundle(dovek_testing::tar_gz(app({}, {link("Velmora.app/Contents/Frameworks/Current", "A")})));
  // Extraction accepts the link although "A" is not in the archive; only writing finds out.
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(archive::write_bundle(tmp.path() / "Dangling.app", *dangling));
  // A link through another link that leaves the bundle is caught on disk.
  archive::Bundle sneaky = *b;
  // Entries are put into the map directly, so they skip the checks of extract_bundle(). From
  // inside Contents, ".." is the bundle's root and so does not leave it.
  sneaky["Contents/up"] = archive::Symlink{".."};
  // Read as text, "up/.." is Contents again. On disk "up" is followed to the bundle's root first,
  // so ".." then leads to the folder that holds the bundle.
  sneaky["Contents/out"] = archive::Symlink{"up/.."};
  auto escaped = archive::write_bundle(tmp.path() / "Sneaky.app", sneaky);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "symlink resolves outside bundle");
}

}  // namespace
}  // namespace dovek_updater::macos_archive
