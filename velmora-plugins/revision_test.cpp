/*
 * Opens packages built on disk by PackageTree and checks what comes back, down to the exact error
 * text. A test usually seals a good tree, which writes the provenance record and gives the
 * revision id, then changes something and opens the tree again. If it does not seal again, the old
 * record and id stay in force and the change itself must be caught; if it does, the digests agree
 * and a later rule has to refuse. The last tests leave out Revision::open and pin the byte layout
 * of the digests, the canonical record and the strict parser.
 */
#include "velmora-plugins/revision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "formats/digest.h"
#include "testing/temp_home.h"
#include "text/ascii.h"
#include "velmora-plugins/package_testing.h"

namespace velmora_plugins::revision {
namespace {

using fixture::PackageTree;
namespace fs = std::filesystem;

// These texts are compared with Error::to_string() character for character, so rewording an error
// means changing them here too.
const std::string kConflict = "existing revision differs from its expected content or provenance";
const std::string kUnsupported = "package contains a symlink or unsupported filesystem entry";
const std::string kLimit = "package exceeds resource limits";

// "ok", "json" for any Json error, or the error's text.
std::string outcome(const fs::path& root, std::string_view id) {
  // The kind is looked at before the text, so rows that expect "json" do not depend on the wording
  // of a parse error.
  auto r = Revision::open(root, id);
  if (r) return "ok";
  if (r.error().kind() == error::Error::Kind::Json) return "json";
  return r.error().to_string();
}

TEST(RevisionTest, FixtureOpensWithEveryFileInMemory) {
  PackageTree tree;
  const std::string id = tree.seal();
  auto r = Revision::open(tree.root(), id);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(r->manifest.id, "acme/review-kit");
  EXPECT_EQ(r->provenance.executable_paths, std::vector<std::string>{"skills/review/scripts/check.sh"});
  std::vector<std::string> paths;
  for (const auto& [path, file] : r->files) paths.push_back(path);
  // Files is a std::map, so the paths come in byte order: '.' sorts before 'R', and 'R' before the
  // lower-case letters. The provenance record is not in the list.
  EXPECT_EQ(paths,
            (std::vector<std::string>{".velmora-plugin/plugin.json", "README.md", "assets/icon.png", "commands/ship.md",
                                      "skills/review/SKILL.md", "skills/review/scripts/check.sh"}));
  EXPECT_TRUE(r->files.at("skills/review/scripts/check.sh").executable);
  EXPECT_FALSE(r->files.at("README.md").executable);
  EXPECT_EQ(r->files.at("README.md").contents, "Review kit\n");
}

// Each case changes a sealed fixture (and reseals it where it says so) and names the outcome.
TEST(RevisionTest, TamperTable) {
  // `change` takes the id by reference so that a row can replace it with the id of a resealed
  // tree, or spoil it on purpose.
  struct Case {
    std::string name;
    std::function<void(PackageTree&, std::string& id)> change;
    std::string want;
  };
  // Makes the record and id agree with the changed tree, so that a content conflict cannot hide
  // the rule the row is about.
  auto reseal = [](PackageTree& t, std::string& id) { id = t.seal(); };
  const std::string icon = "invalid plugin field `icon`: expected a static square PNG up to 256 pixels and 16 KiB";
  const std::string spelling = "invalid plugin field `resource_path`: path must match the on-disk spelling";
  const std::string traversal =
      "invalid plugin field `resource_path`: expected a normalized relative path without traversal";
  const std::string collide =
      "invalid plugin field `resource_path`: paths collide on a case-insensitive or Unicode-normalizing filesystem";
  const std::string no_skill = "invalid plugin field `skill`: requires a nonempty SKILL.md file";
  const std::string command = "invalid plugin field `commands`: expected a nonempty Markdown file up to 32000 bytes";
  // Many rows expect a more specific error than kConflict although they do not reseal, so they
  // also pin that those checks come before the digest comparison. Directories are not part of the
  // content digest: the empty `docs/aux.` passes without a reseal, even though relative_path would
  // refuse its name.
  const std::vector<Case> cases = {
      {"untouched", [](PackageTree&, std::string&) {}, "ok"},
      {"extra file", [](PackageTree& t, std::string&) { t.write("notes.txt", "x"); }, kConflict},
      {"empty extra file", [](PackageTree& t, std::string&) { t.write("empty", ""); }, kConflict},
      {"changed byte", [](PackageTree& t, std::string&) { t.write("README.md", "Review kiT\n"); }, kConflict},
      {"bad PNG chunk",
       [](PackageTree& t, std::string&) {
         // Only the checksum of the first chunk is wrong. The file also no longer matches the
         // sealed digest, yet the icon error must be the one reported.
         auto chunks = fixture::png_chunks(64, 64);
         chunks[0].bad_crc = true;
         t.write("assets/icon.png", fixture::png_file(chunks));
       },
       icon},
      {"link out of the package",
       [](PackageTree& t, std::string&) { fs::create_directory_symlink("/etc", t.root() / "etc"); }, kUnsupported},
      {"link inside a skill",
       [](PackageTree& t, std::string&) { fs::create_symlink("SKILL.md", t.root() / "skills/review/again.md"); },
       kUnsupported},
      {"path escape in the manifest",
       [](PackageTree& t, std::string&) {
         // The path is refused as text, because the segment `..` ends in a dot; no file outside
         // the package has to exist for this row.
         t.write_manifest(R"([{"kind":"skill","id":"review","path":"../review","description":"R"}])");
       },
       traversal},
      {"NFC clash",
       [](PackageTree& t, std::string&) {
         // One name has the composed letter, the other an `e` followed by a combining accent. The
         // bytes differ, but NFC makes them equal, so both get one collision key.
         t.write("skills/review/caf\u00e9.md", "a");
         t.write("skills/review/cafe\u0301.md", "b");
       },
       collide},
      {"case clash",
       [](PackageTree& t, std::string&) {
         // Both names have the key `SKILLS/REVIEW/README.MD`. The temporary directory must be on a
         // case-sensitive file system, or the second write would land in the first file.
         t.write("skills/review/README.md", "a");
         t.write("skills/review/Readme.md", "b");
       },
       collide},
      {"sharp s clash",
       [](PackageTree& t, std::string&) {
         // Full upper-casing turns the sharp s into `SS`, so both names become `STRASSE.MD`. A
         // mapping of one character to one character would miss this clash.
         t.write("skills/review/stra\u00dfe.md", "a");
         t.write("skills/review/STRASSE.md", "b");
       },
       collide},
      {"execute bit not listed",
       [](PackageTree& t, std::string&) { fs::permissions(t.root() / "README.md", fs::perms(0755)); }, kConflict},
      {"listed file not executable",
       [](PackageTree& t, std::string&) {
         // The opposite of the row before last: the provenance lists the script as executable, but
         // the file has no execute bit.
         fs::permissions(t.root() / "skills/review/scripts/check.sh", fs::perms(0644));
       },
       kConflict},
      {"owner execute bit alone counts",
       [](PackageTree& t, std::string&) {
         // Mode 0744 gives execute to the owner and to nobody else, which is enough for a listed
         // file.
         fs::permissions(t.root() / "skills/review/scripts/check.sh", fs::perms(0744));
       },
       "ok"},
      {"expected id in upper case", [](PackageTree&, std::string& id) { id = dovek_text::to_ascii_upper(id); },
       kConflict},
      {"FIFO", [](PackageTree& t, std::string&) { ASSERT_EQ(::mkfifo((t.root() / "pipe").c_str(), 0644), 0); },
       kUnsupported},
      {"name not UTF-8", [](PackageTree& t, std::string&) { t.write("bad\xff", "x"); }, kUnsupported},
      {"provenance schema version 2",
       [](PackageTree& t, std::string& id) {
         // The record is sealed with version 2, so its id is correct and it parses. The refusal is
         // therefore a conflict and not a Json error.
         Provenance p = PackageTree::default_provenance();
         p.schema_version = 2;
         id = t.seal(p);
       },
       kConflict},
      {"provenance key not in the table",
       [](PackageTree& t, std::string&) {
         // Cuts the text at its last closing brace and puts one more key before a new brace. The
         // JSON stays well formed, so it is the unknown key that the strict reader refuses.
         std::string text = dovek_testing::read_file(t.root() / kProvenancePath);
         t.write(kProvenancePath, text.substr(0, text.rfind('}')) + R"(,"notes":"x"})");
       },
       "json"},
      {"provenance reformatted",
       [](PackageTree& t, std::string&) {
         Provenance p = *parse_provenance(dovek_testing::read_file(t.root() / kProvenancePath));
         std::string paths;
         for (const std::string& e : p.executable_paths) paths += (paths.empty() ? "\"" : ",\"") + e + "\"";
         t.write(kProvenancePath,
                 "\n{ \"sha256\" : \"" + p.sha256 + "\", \"license\": null, \"marketplace\": null,\n" +
                     "  \"executable_paths\": [" + paths + "], \"author\": {\"name\": \"\\u0041cme\"},\n" +
                     "  \"selected_paths\": [\"plugins\\/review-kit\"], \"plugin_path\": \"plugins/review-kit\",\n" +
                     "  \"plugin\": \"review-kit\", \"schema_version\": 1,\n" +
                     "  \"source\": {\"repository\": \"https://git.example.com/acme/plugins\", \"commit\": "
                     "\"0123abcd\"}}\n");
       },
       "ok"},
      {"provenance value changed",
       [](PackageTree& t, std::string&) {
         // One character of the commit changes. The record still parses and its content digest
         // still fits the files, but the id computed from it is a different one.
         Provenance p = *parse_provenance(dovek_testing::read_file(t.root() / kProvenancePath));
         p.source.commit = "0123abce";
         t.write(kProvenancePath, revision_record(p));
       },
       kConflict},
      {"empty directory outside the skills",
       [](PackageTree& t, std::string&) { fs::create_directories(t.root() / "docs/aux."); }, "ok"},
      {"command spelled otherwise on disk",
       [reseal](PackageTree& t, std::string& id) {
         // The manifest still names the command `ship`, which asks for `commands/ship.md`. After
         // the reseal the digests fit, so only the difference in spelling is left to refuse.
         fs::rename(t.root() / "commands/ship.md", t.root() / "commands/Ship.md");
         reseal(t, id);
       },
       spelling},
      {"command only white space",
       [reseal](PackageTree& t, std::string& id) {
         // U+3000 is the ideographic space. The file has bytes in it but counts as empty, because
         // white space beyond ASCII is recognised too.
         t.write("commands/ship.md", " \n\t\u3000\n");
         reseal(t, id);
       },
       command},
      {"command of 32000 bytes",
       [reseal](PackageTree& t, std::string& id) {
         // Exactly kMaxCommandBytes: the limit is inclusive, and the next row goes one byte over
         // it.
         t.write("commands/ship.md", std::string(32'000, 'x'));
         reseal(t, id);
       },
       "ok"},
      {"command of 32001 bytes",
       [reseal](PackageTree& t, std::string& id) {
         t.write("commands/ship.md", std::string(32'001, 'x'));
         reseal(t, id);
       },
       command},
      {"skill.md instead of SKILL.md",
       [reseal](PackageTree& t, std::string& id) {
         // The name must be `SKILL.md` exactly. Unlike the renamed command above, this is reported
         // as a missing skill file and not as a spelling error.
         fs::rename(t.root() / "skills/review/SKILL.md", t.root() / "skills/review/skill.md");
         reseal(t, id);
       },
       no_skill},
      {"empty SKILL.md",
       [reseal](PackageTree& t, std::string& id) {
         t.write("skills/review/SKILL.md", "");
         reseal(t, id);
       },
       no_skill},
      {"file over 16 MiB",
       [](PackageTree& t, std::string&) {
         // Growing an empty file gives kMaxFileBytes plus one without building 16 MiB in memory.
         // The expected limit error shows that size is judged before content.
         t.write("big.bin", "");
         fs::resize_file(t.root() / "big.bin", 16'777'217);
       },
       kLimit},
      {"35 levels of folders",
       [](PackageTree& t, std::string&) {
         // The deepest folder is at level 35, which equals kMaxDepth and is still allowed. The
         // next row adds level 36 and must hit the limit, though the package gains no file in
         // either row.
         fs::path p = t.root();
         for (int i = 0; i < 35; ++i) p /= "d";
         fs::create_directories(p);
       },
       "ok"},
      {"36 levels of folders",
       [](PackageTree& t, std::string&) {
         fs::path p = t.root();
         for (int i = 0; i < 36; ++i) p /= "d";
         fs::create_directories(p);
       },
       kLimit},
      {"manifest of 262145 bytes",
       [](PackageTree& t, std::string&) {
         // Adds 262,145 spaces to the manifest, so it is over kMaxManifestBytes whatever its own
         // length. White space after a JSON value is legal, so the text would still parse; the
         // error names the manifest and is not the general limit error.
         t.write(kManifestPath, dovek_testing::read_file(t.root() / kManifestPath) + std::string(262'145, ' '));
       },
       "invalid plugin field `manifest`: exceeds 256 KiB"},
      {"manifest not UTF-8",
       [](PackageTree& t, std::string&) {
         // Drops the last byte, which has to be the closing brace, and adds a string holding 0xff,
         // a byte that never occurs in UTF-8. Such text is reported like a failed read, not as a
         // Json error.
         std::string text = dovek_testing::read_file(t.root() / kManifestPath);
         t.write(kManifestPath, text.substr(0, text.size() - 1) + ",\"author\":\"\xff\"}");
       },
       "package filesystem operation failed"},
      {"provenance of 16 MiB and one byte",
       [](PackageTree& t, std::string&) {
         // One byte over kMaxProvenanceBytes. The zero bytes are no JSON either, so the limit
         // error shows that the size is checked before parsing.
         t.write(kProvenancePath, "");
         fs::resize_file(t.root() / kProvenancePath, 16'777'217);
       },
       kLimit},
  };
  // Each case gets a fresh tree, so no change leaks into the next one, and the name in the message
  // tells which row failed.
  for (const Case& c : cases) {
    PackageTree tree;
    std::string id = tree.seal();
    c.change(tree, id);
    EXPECT_EQ(outcome(tree.root(), id), c.want) << c.name;
  }
}

// The link leads to a valid tree and the id is right, yet it is refused, because the root itself
// may not be a symbolic link. The same tree opens under its own path.
TEST(RevisionTest, RootMustBeTheDirectoryItself) {
  PackageTree tree;
  const std::string id = tree.seal();
  dovek_testing::TempDir other;
  fs::create_directory_symlink(tree.root(), other.path() / "link");
  EXPECT_EQ(outcome(other.path() / "link", id), kUnsupported);
  EXPECT_EQ(outcome(tree.root(), id), "ok");
  EXPECT_EQ(outcome(other.path() / "missing", id), "package filesystem operation failed");
}

TEST(RevisionTest, EntryLimitCountsTheRoot) {
  PackageTree tree;
  // Starts at 1 for the root, which the iterator does not yield but the limit counts.
  size_t entries = 1;
  for (auto it = fs::recursive_directory_iterator(tree.root()); it != fs::end(it); ++it) ++entries;
  // The provenance record counts as an entry but is written by seal().
  entries += fs::exists(tree.root() / kProvenancePath) ? 0 : 1;
  // The new directory is an entry as well, so it is counted before the loop fills the tree to
  // exactly 8,192 entries.
  fs::create_directories(tree.root() / "many");
  ++entries;
  for (size_t i = 0; entries < 8192; ++i, ++entries) tree.write("many/" + std::to_string(i), "");
  const std::string id = tree.seal();
  EXPECT_EQ(outcome(tree.root(), id), "ok");
  // This is entry 8,193. Sealing again rewrites the provenance record without adding an entry and
  // makes the digests fit, so only the limit can refuse the tree.
  tree.write("many/one-more", "");
  EXPECT_EQ(outcome(tree.root(), tree.seal()), kLimit);
}

TEST(RevisionTest, ProvenanceReadAgainDuringTheWalkMustMatch) {
  PackageTree tree;
  tree.seal();
  // Stands for the first reading of the record; verify_content reads it a second time while it
  // walks the tree.
  const Provenance read = *parse_provenance(dovek_testing::read_file(tree.root() / kProvenancePath));
  auto files = verify_content(tree.root(), read.sha256, read);
  ASSERT_TRUE(files) << files.error().debug();
  EXPECT_FALSE(files->contains(std::string(kProvenancePath)));
  // A record replaced between the two reads: the one read first no longer matches the tree.
  Provenance earlier = read;
  // The license does not affect the content digest, so the files still match. Only comparing the
  // whole record with the one on disk finds the difference.
  earlier.license = "MIT";
  EXPECT_EQ(verify_content(tree.root(), read.sha256, earlier).error(), error::Error::revision_conflict());
  EXPECT_EQ(verify_content(tree.root(), std::string(64, '0'), read).error(), error::Error::revision_conflict());
  // A record that is gone by the second reading is a conflict as well, not a file system error.
  fs::remove(tree.root() / kProvenancePath);
  EXPECT_EQ(verify_content(tree.root(), read.sha256, read).error(), error::Error::revision_conflict());
}

TEST(RevisionTest, ContentDigestFramesEveryFile) {
  // The length 26 is given so that the closing NUL is part of the prefix; building the string from
  // the literal alone would stop before it. With no files, the digest covers the prefix only.
  EXPECT_EQ(content_digest({}), dovek_formats::sha256_hex(std::string("velmora-plugin-content-v1\0", 26)));
  // Each file adds an 8-byte big-endian path length, the path, one byte for the execute bit, an
  // 8-byte content length and the contents. For `a.txt` that is 5, the name, 0, 3, `abc`. The
  // lengths keep bytes from moving between a path and its contents without changing the digest.
  const std::string framed = std::string("velmora-plugin-content-v1\0", 26) + std::string("\0\0\0\0\0\0\0\5", 8) +
                             "a.txt" + std::string(1, '\0') + std::string("\0\0\0\0\0\0\0\3", 8) + "abc" +
                             std::string("\0\0\0\0\0\0\0\1", 8) + "b" + std::string(1, '\1') + std::string(8, '\0');
  EXPECT_EQ(content_digest({{"a.txt", {.contents = "abc"}}, {"b", {.contents = "", .executable = true}}}),
            dovek_formats::sha256_hex(framed));
}

TEST(RevisionTest, RevisionRecordIsCompactAndCanonical) {
  Provenance p = PackageTree::default_provenance();
  p.sha256 = std::string(64, 'a');
  p.plugin = "q\"\\/\x01\t\x7f\u00e9";
  EXPECT_EQ(revision_record(p),
            R"({"schema_version":1,"source":{"repository":"https://git.example.com/acme/plugins","commit":"0123abcd"},)"
            R"("marketplace":null,"plugin":"q\"\\/\u0001\t)"
            "\x7f\u00e9"
            R"(","plugin_path":"plugins/review-kit","selected_paths":["plugins/review-kit"],"sha256":")" +
                std::string(64, 'a') + R"(","author":{"name":"Acme"},"license":null,"executable_paths":[]})");
  // The id hashes its own prefix, again with the NUL, so a revision id and a content digest never
  // cover the same input.
  EXPECT_EQ(revision_record_digest(p),
            dovek_formats::sha256_hex(std::string("velmora-plugin-revision-v1\0", 27) + revision_record(p)));
  // An absent email is left out of the author object, whereas an absent marketplace or license is
  // written as null.
  p.author->url = "https://acme.example";
  EXPECT_NE(revision_record(p).find(R"("author":{"name":"Acme","url":"https://acme.example"})"), std::string::npos);
}

TEST(RevisionTest, ProvenanceArrayForms) {
  // A record may also be an array with its values in field order. Here the author has a name and
  // two nulls, for email and url.
  const std::string array =
      R"([1,["r","c"],null,"p","pp",[],")" + std::string(64, '0') + R"(",["n",null,null],null,["x"]])";
  auto p = parse_provenance(array);
  ASSERT_TRUE(p) << p.error().debug();
  EXPECT_EQ(p->author->name, "n");
  EXPECT_EQ(p->executable_paths, std::vector<std::string>{"x"});
  // The refused forms are an author array without its optional places, a record of nine values
  // instead of ten, an unknown key inside `source`, and null for the list `selected_paths`.
  EXPECT_FALSE(parse_provenance(R"([1,["r","c"],null,"p","pp",[],"s",["n"],null,[]])"));
  EXPECT_FALSE(parse_provenance(R"([1,["r","c"],null,"p","pp",[],"s",null,null])"));
  EXPECT_FALSE(parse_provenance(R"({"schema_version":1,"source":{"repository":"r","commit":"c","x":1}})"));
  EXPECT_FALSE(parse_provenance(R"([1,["r","c"],null,"p","pp",null,"s",null,null,[]])"));
}

}  // namespace
}  // namespace velmora_plugins::revision
