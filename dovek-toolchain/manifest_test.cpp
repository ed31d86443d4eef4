/*
 * Checks the reading of toolchain manifests by editing one good JSON text and comparing the
 * outcome with what the rules demand. The good text comes from a fixture, and the helpers rewrite
 * a piece of it and recompute its digest, so that an edit gets past the digest check and reaches
 * the step under test. Refusals by a manifest rule are told from refusals by the JSON reader
 * through the error's kind, label or message. The path, file metadata and capability report
 * functions are also called directly, without a manifest around them.
 */
#include "dovek-toolchain/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dovek-toolchain/fixture_testing.h"
#include "formats/digest.h"
#include "formats/record.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_toolchain::manifest {
namespace {

using testing_fixture::FakeFile;
using testing_fixture::FakeToolchain;

// The digest of 64 letters a and the size 100 belong to the archive, and later edits find the
// archive by these two values. Changing them here means changing every pattern that searches for
// them.
std::string good() { return FakeToolchain().manifest_json(std::string(64, 'a'), 100); }

// The expected revision is computed from the text itself, so the digest always matches and a
// refusal comes from the size limit, the JSON reader or a later rule.
[[nodiscard]] std::expected<Manifest, Error> parse_text(const std::string& text) {
  return Manifest::parse(text, dovek_formats::sha256_hex(text));
}

// Edits only the first occurrence, on a copy, so patterns must carry enough neighbouring text to
// pick the right one. A pattern that is not found is reported with its text, and the replace at
// npos then throws, so a stale pattern cannot pass as an unedited manifest.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ManifestTest, ReadsAGoodManifest) {
  auto m = parse_text(good());
  // The message after an assertion is evaluated only when the assertion fails, so error() is not
  // read from a result that holds a manifest.
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->development);
  // Other tests build on these four fixture files: the file count limit is reached by adding
  // 19,996 to them.
  EXPECT_EQ(m->files.size(), 4u);
  EXPECT_EQ(m->archive.size, 100u);
  EXPECT_EQ(m->norv.cli_version, "1.4.0");
}

// Every text here is well-formed JSON of the right shape, so each refusal comes from a rule and
// its message tells which step refused. Cases with two faults pin the order of the steps.
TEST(ManifestTest, RefusalsInCheckOrder) {
  FakeToolchain t;
  const std::string g = good();
  struct Case {
    std::string text;
    std::string want;  // the error text
  };
  // One label covers several rules: both schema versions, the canvas protocol, the report's target
  // and features, the source revision, and the Node and npm version strings.
  const std::string caps = "Toolchain verification failed: toolchain capabilities.";
  const std::string archive = "Toolchain verification failed: archive inventory.";
  const std::string files = "Toolchain verification failed: file inventory.";
  // The pattern stops after the digest, so swapping it for another path leaves the size and
  // executable flag behind it intact. The entry stays valid and only the npm entry point is
  // missing.
  const std::string npm_file =
      "\"node/lib/node_modules/npm/bin/npm-cli.js\":{\"sha256\":\"" + dovek_formats::sha256_hex("// npm\n") + "\"";
  const FakeFile& npm = t.files.at("node/bin/npm");
  // Ends just before the flag's value, so a case can turn true into false for this one file
  // without touching the other executables.
  const std::string npm_exe = "\"node/bin/npm\":{\"sha256\":\"" + dovek_formats::sha256_hex(npm.content) +
                              "\",\"size\":" + std::to_string(npm.content.size()) + ",\"executable\":";
  // A valid entry of one byte, so a refusal of a case that uses it comes from the path or the
  // number of files, not from the entry itself.
  const std::string file_value = "{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false}";
  // 19,996 more files: 20,000 in all.
  std::string many_files;
  // Each entry ends in a comma, so the run can be put straight after the opening brace of the
  // files object, ahead of the fixture's own entries.
  for (int i = 0; i < 19996; ++i) many_files += "\"node/f" + std::to_string(i) + "\":" + file_value + ",";
  // The text after a target decides which one is edited: "norv" follows the manifest's own,
  // "canvas" the one in the capability report. Some sizes lie one past a bound: 536870913 is 512
  // MiB plus one for the archive, 2147483649 is 2 GiB plus one for a file. A file of 2147483000
  // passes alone, and only the sum with the fixture's files is too large. With "node/z b" after
  // the 19,996 added files there are 20,001, so the count is refused under the archive label
  // before the space in that path matters.
  Case cases[] = {
      {replaced(g, "\"target\":\"aarch64-apple-darwin\",\"norv\"", "\"target\":\"x86_64-linux\",\"norv\""),
       "This toolchain is not qualified for this host target."},
      {replaced(g, "\"schema_version\":1,\"development\"", "\"schema_version\":2,\"development\""), caps},
      {replaced(g, "\"canvas_protocol\":1", "\"canvas_protocol\":2"), caps},
      {replaced(g, "\"target\":\"aarch64-apple-darwin\",\"canvas", "\"target\":\"x86_64-linux\",\"canvas"), caps},
      {replaced(g, "\"visualize.shutdown\"", "\"visualize.other\""), caps},
      {replaced(g, "0123456789abcdef0123456789ABCDEF01234567", "0123456789abcdef0123456789ABCDEF0123456"), caps},
      {replaced(g, "\"node_version\":\"v22.1.0\"", "\"node_version\":\"\""), caps},
      {replaced(g, "\"npm_version\":\"10.7.0\"", "\"npm_version\":\"" + std::string(65, 'x') + "\""), caps},
      {replaced(g, "\"name\":\"norv.tar.gz\"", "\"name\":\"a/b.tar.gz\""), archive},
      {replaced(g, "\"size\":100}", "\"size\":0}"), archive},
      {replaced(g, "\"size\":100}", "\"size\":536870913}"), archive},
      {replaced(g, std::string(64, 'a'), std::string(64, 'A')), archive},
      {replaced(
           g, "\"files\":{",
           "\"files\":{\"other/x\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},"),
       files},
      {replaced(g, "\"files\":{",
                "\"files\":{\"node/big\":{\"sha256\":\"" + std::string(64, 'b') +
                    "\",\"size\":2147483649,\"executable\":false},"),
       files},
      {replaced(g, "\"files\":{",
                "\"files\":{\"node/a\":{\"sha256\":\"" + std::string(64, 'b') +
                    "\",\"size\":2147483000,\"executable\":false},"),
       "Toolchain verification failed: expanded size."},
      {replaced(g, "\"node/bin/npm\":{\"sha256\"", "\"node/bin/npx\":{\"sha256\""),
       "Toolchain verification failed: required executable."},
      {replaced(g, npm_file, "\"node/lib/other.js\":{\"sha256\":\"" + dovek_formats::sha256_hex("// npm\n") + "\""),
       "Toolchain verification failed: npm entry point."},
      // Another host named by both targets is still that host's toolchain.
      {replaced(replaced(g, "\"target\":\"aarch64-apple-darwin\",\"norv\"", "\"target\":\"x86_64-linux\",\"norv\""),
                "\"target\":\"aarch64-apple-darwin\",\"canvas", "\"target\":\"x86_64-linux\",\"canvas"),
       "This toolchain is not qualified for this host target."},
      {replaced(g, "{\"schema_version\":1,\"cli_version\"", "{\"schema_version\":2,\"cli_version\""), caps},
      {replaced(g, "\"name\":\"norv.tar.gz\"", "\"name\":\"..\""), archive},
      {replaced(g, "\"name\":\"norv.tar.gz\"", "\"name\":\"norv tar.gz\""), archive},
      {replaced(g, npm_exe + "true}", npm_exe + "false}"), "Toolchain verification failed: required executable."},
      // The first failing step decides: capabilities before the archive, the archive's file count
      // before any file, a bad file before the total, executables before npm's entry point.
      {replaced(replaced(g, "\"canvas_protocol\":1", "\"canvas_protocol\":2"), "\"size\":100}", "\"size\":0}"), caps},
      {replaced(replaced(g, "\"size\":100}", "\"size\":0}"), "\"files\":{",
                "\"files\":{\"other/x\":" + file_value + ","),
       archive},
      {replaced(g, "\"files\":{", "\"files\":{" + many_files + "\"node/z b\":" + file_value + ","), archive},
      {replaced(g, "\"files\":{",
                "\"files\":{\"node/a\":{\"sha256\":\"" + std::string(64, 'b') +
                    "\",\"size\":2147483648,\"executable\":false},\"node/z b\":" + file_value + ","),
       files},
      {replaced(
           replaced(g, npm_file, "\"node/lib/other.js\":{\"sha256\":\"" + dovek_formats::sha256_hex("// npm\n") + "\""),
           "\"node/bin/npm\":{\"sha256\"", "\"node/bin/npx\":{\"sha256\""),
       "Toolchain verification failed: required executable."},
  };
  for (const auto& c : cases) {
    auto m = parse_text(c.text);
    // The text is cut to 2,000 characters because the case with 20,001 files runs to more than two
    // million.
    ASSERT_FALSE(m) << c.text.substr(0, 2000);
    EXPECT_EQ(m.error().to_string(), c.want) << c.text.substr(0, 2000);
  }
  // Exactly 20,000 files are accepted. The added entries take about 2.4 million bytes, so the text
  // also stays under the limit of 4,194,304 and the count alone is on its bound.
  auto most = parse_text(replaced(g, "\"files\":{", "\"files\":{" + many_files));
  ASSERT_TRUE(most) << most.error().to_string();
  EXPECT_EQ(most->files.size(), 20000u);
}

// Guards against rules that are too strict: features may come in another order, be repeated or
// include unknown names, as long as the required ones are there.
TEST(ManifestTest, AcceptsWhatTheRulesLeaveFree) {
  const std::string g = good();
  // Must match the fixture's feature list byte for byte, order included, since it is the pattern
  // being searched for.
  const std::string features =
      "[\"app.dev\",\"visualize.init\",\"visualize.formats\",\"visualize.inspect\",\"visualize.typecheck\","
      "\"visualize.dev\",\"visualize.shutdown\"]";
  // A file may be empty, unlike the archive, whose size 0 is refused. The paths also show that a
  // segment may begin with a dot and contain @.
  const std::string extra_files = "\"node/.bin/x\":{\"sha256\":\"" + std::string(64, 'b') +
                                  "\",\"size\":0,\"executable\":false},\"node/x@1.0/y\":{\"sha256\":\"" +
                                  std::string(64, 'c') + "\",\"size\":3,\"executable\":true},";
  for (const std::string& text :
       {replaced(g, features,
                 "[\"visualize.shutdown\",\"more\",\"visualize.dev\",\"visualize.typecheck\",\"visualize.inspect\","
                 "\"visualize.formats\",\"visualize.init\",\"app.dev\",\"app.dev\"]"),
        replaced(g, "\"files\":{", "\"files\":{" + extra_files)}) {
    auto m = parse_text(text);
    EXPECT_TRUE(m) << text << "\n" << m.error().to_string();
  }
}

TEST(ManifestTest, RegularFileReadsWithoutFollowingLinks) {
  dovek_testing::TempDir dir;
  const auto file = dir.path() / "f";
  testing_fixture::write_file(file, "x");
  // The link points at a regular file that exists, so a check that followed links would accept it
  // and the loop below would fail.
  std::filesystem::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto ok = regular_file(file);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->st_size, 1);
  // The dot names the temporary directory itself, so a link, a pipe and a directory are all
  // covered, and all get the same message.
  for (const char* name : {"link", "fifo", "."})
    EXPECT_EQ(regular_file(dir.path() / name).error().to_string(),
              "Toolchain verification failed: expected a regular file.")
        << name;
  auto missing = regular_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // A missing path is an I/O error, not a failed verification, so callers can tell an absent file
  // from one of the wrong type.
  EXPECT_TRUE(missing.error().is<Error::Io>()) << missing.error().debug();
  EXPECT_EQ(missing.error().to_string(),
            "Toolchain filesystem operation failed: No such file or directory (os error 2)");
}

TEST(ManifestTest, UnsafeFilePathsAreRefused) {
  // The last path ends in a valid two-byte UTF-8 letter, so the JSON reader takes it and the path
  // rule is what refuses it. The first would lead back to a required file, yet its ".." segment is
  // enough to refuse it.
  for (std::string p : {"norv/../node/bin/node", "node//x", "node/x/", "node/a b", "node/\xc3\xa9"}) {
    std::string text = replaced(
        good(), "\"files\":{",
        "\"files\":{\"" + p + "\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},");
    auto m = parse_text(text);
    ASSERT_FALSE(m) << p;
    // The four fixture files are still present and valid, so the label can only come from the
    // added path.
    EXPECT_EQ(m.error().label(), "file inventory") << p;
  }
}

TEST(ManifestTest, DigestAndSizeComeBeforeTheJson) {
  const std::string g = good();
  auto wrong = Manifest::parse(g, std::string(64, '0'));
  EXPECT_EQ(wrong.error().to_string(), "Toolchain verification failed: manifest digest or size.");
  // The expected revision has to be in lower case: the right digest in upper case is refused like
  // a wrong one.
  std::string upper = dovek_text::to_ascii_upper(dovek_formats::sha256_hex(g));
  EXPECT_EQ(Manifest::parse(g, upper).error().label(), "manifest digest or size");
  // The bytes are not JSON and the digest is that of another text. Getting the digest label
  // instead of a JSON error shows that nothing is parsed before the digest matches.
  EXPECT_EQ(Manifest::parse("not json", dovek_formats::sha256_hex("other")).error().label(), "manifest digest or size");
  // Exactly the limit is read (and fails only as JSON); one byte more is refused by size.
  std::string padded = g + std::string(kManifestLimit - g.size(), ' ');
  // The padding is whitespace after the closing brace, which counts towards the size but means
  // nothing to the reader, so 4,194,304 bytes still parse.
  EXPECT_TRUE(parse_text(padded));
  // The digest is right here too, so the label can only come from the 4,194,305th byte.
  EXPECT_EQ(parse_text(padded + " ").error().label(), "manifest digest or size");
}

TEST(ManifestTest, JsonShapeErrors) {
  const std::string g = good();
  // In order: an unknown member, a missing one, an unknown one inside a file entry, text after the
  // document, and a negative size. The size -1 fails while being read as unsigned, whereas 0 is
  // read and then refused by the archive rule.
  for (const std::string& text :
       {replaced(g, "\"schema_version\":1,\"development\"", "\"extra\":1,\"schema_version\":1,\"development\""),
        replaced(g, "\"cli_version\":\"1.4.0\",", ""),
        replaced(g, "\"executable\":false}", "\"executable\":false,\"x\":1}"), g + "x",
        replaced(g, "\"size\":100}", "\"size\":-1}")}) {
    auto m = parse_text(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().is<Error::Json>()) << m.error().debug();
    EXPECT_TRUE(m.error().to_string().starts_with("Invalid toolchain manifest: ")) << m.error().to_string();
    EXPECT_NE(m.error().to_string().find(" at line 1 column "), std::string::npos) << m.error().to_string();
  }
}

// Hostile bytes where the manifest's JSON is read: each is refused by the reader, whose message
// names where, and nothing of the document is taken.
TEST(ManifestTest, HostileDocumentsAreJsonErrors) {
  const std::string g = good();
  const std::string node = "\"node_version\":\"" + FakeToolchain().node_version + "\"";
  // 200,000 nested arrays, used as the whole document and as a member's value. The reader has to
  // return an error for such depth and not run out of stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& text : {
           // The escape case holds a backslash and the characters ud800, not raw bytes. The NUL is
           // built as a string of length one because a literal would end at it and lose it.
           replaced(g, node, "\"node_version\":\"v\xff\xfe\""),                      // bytes that are not UTF-8
           replaced(g, node, "\"node_version\":\"v\xc0\xaf\""),                      // an overlong form
           replaced(g, node, "\"node_version\":\"v\xed\xa0\x80\""),                  // an encoded surrogate
           replaced(g, node, "\"node_version\":\"v\\ud800\""),                       // a lone surrogate escape
           replaced(g, node, "\"node_version\":\"v" + std::string(1, '\0') + "\""),  // a raw NUL in a string
           deep,
           replaced(g, "\"development\":true", "\"development\":" + deep),
       }) {
    auto m = parse_text(text);
    ASSERT_FALSE(m) << text.substr(0, 80);
    EXPECT_TRUE(m.error().is<Error::Json>()) << m.error().debug();
    EXPECT_NE(m.error().to_string().find(" at line 1 column "), std::string::npos) << m.error().to_string();
  }
}

// What the JSON reader takes besides the plain object form, and what it refuses as `Json`.
TEST(ManifestTest, ReaderForms) {
  FakeToolchain t;
  const std::string g = good();
  // The same text stands inside the good manifest, so it also serves as the pattern for replacing
  // the whole report.
  const std::string caps = dovek_formats::to_json(t.caps);
  // In the array form the values stand in the order of the struct's fields, without names.
  const std::string caps_array =
      "[1,\"1.4.0\",\"0123456789abcdef0123456789ABCDEF01234567\",\"rt-9\",\"aarch64-apple-darwin\",1,[\"app.dev\","
      "\"visualize.init\",\"visualize.formats\",\"visualize.inspect\",\"visualize.typecheck\",\"visualize.dev\","
      "\"visualize.shutdown\"]]";
  const std::string archive = "{\"name\":\"norv.tar.gz\",\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":100}";
  const std::string archive_array = "[\"norv.tar.gz\",\"" + std::string(64, 'a') + "\",100]";
  const std::string npm_sum = dovek_formats::sha256_hex("// npm\n");
  // Size 7 is the length of "// npm" and its newline. It must equal the fixture's entry exactly or
  // the pattern is not found.
  const std::string npm_file = "{\"sha256\":\"" + npm_sum + "\",\"size\":7,\"executable\":false}";
  const std::string files = t.files_json();
  struct Case {
    std::string text;
    bool accepted;
  };
  // Structs may be arrays of exactly their number of values: an archive of two or four is refused,
  // and so is an array around the files map. Repeated struct members are refused. The numbers 1.0
  // and 1e0 are not integers to the reader, and 4294967297 is 2^32 + 1, which would become a valid
  // 1 if it were cut to 32 bits. Space, tab, CR and LF may surround the document, but a form feed
  // or a byte order mark may not.
  Case cases[] = {
      {" \t\r\n" + g + "\r\n\t ", true},
      {replaced(replaced(g, caps, caps_array), archive, archive_array), true},
      {replaced(g, npm_file, "[\"" + npm_sum + "\",7,false]"), true},
      {"[1,true,\"aarch64-apple-darwin\"," + caps + ",\"v22.1.0\",\"10.7.0\"," + archive + "," + files + "]", true},
      {replaced(g, "\"files\":" + files, "\"files\":[" + files + "]"), false},
      {replaced(g, archive, "[\"norv.tar.gz\",\"" + std::string(64, 'a') + "\"]"), false},
      {replaced(g, archive, "[\"norv.tar.gz\",\"" + std::string(64, 'a') + "\",100,1]"), false},
      {replaced(g, "\"target\":\"aarch64-apple-darwin\",\"norv\"",
                "\"target\":\"aarch64-apple-darwin\",\"target\":\"aarch64-apple-darwin\",\"norv\""),
       false},
      {replaced(g, "\"size\":100}", "\"size\":100,\"size\":100}"), false},
      {replaced(g, "\"schema_version\":1,\"development\"", "\"schema_version\":1.0,\"development\""), false},
      {replaced(g, "\"schema_version\":1,\"development\"", "\"schema_version\":1e0,\"development\""), false},
      {replaced(g, "\"schema_version\":1,\"development\"", "\"schema_version\":4294967297,\"development\""), false},
      {replaced(g, "\"development\":true", "\"development\":1"), false},
      {replaced(g, "\"canvas_protocol\":1", "\"canvas_protocol\":\"1\""), false},
      {replaced(g, "\"runtime_version\":\"rt-9\"", "\"runtime_version\":\"rt-9\",\"x\":1"), false},
      {replaced(g, "\"size\":100}", "\"size\":100,\"x\":1}"), false},
      {replaced(g, "\"npm_version\":\"10.7.0\"", "\"npm_version\":\"10.7.\xff\""), false},
      {g + "\f", false},
      {"\xef\xbb\xbf" + g, false},
  };
  for (const auto& c : cases) {
    auto m = parse_text(c.text);
    if (c.accepted) {
      EXPECT_TRUE(m) << c.text << "\n" << m.error().to_string();
      if (m) {
        // The array forms must give the same four files, not merely parse.
        EXPECT_EQ(m->files.size(), 4u);
      }
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_TRUE(m.error().is<Error::Json>()) << c.text << "\n" << m.error().debug();
    }
  }
  // The reader's message names what is missing and where.
  auto no_norv = parse_text(replaced(g, "\"norv\":" + caps + ",", ""));
  ASSERT_FALSE(no_norv);
  const std::string text = no_norv.error().to_string();
  EXPECT_TRUE(text.starts_with("Invalid toolchain manifest: ")) << text;
  EXPECT_NE(text.find("norv"), std::string::npos) << text;
  EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
}

TEST(ManifestTest, LaterDuplicateFileWinsAndUpperCaseSourceRevisionPasses) {
  // The inserted entry comes first and is not executable, the fixture's comes later and is. Had
  // the first won, the manifest would be refused for a required executable. The fixture's source
  // revision already contains upper-case letters.
  std::string text = replaced(
      good(), "\"files\":{",
      "\"files\":{\"node/bin/npm\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},");
  auto m = parse_text(text);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->files.at("node/bin/npm").executable);
}

TEST(ManifestTest, SafePathRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Builds "a" and 32 times "/a", which is 33 segments. Dropping the first two characters leaves
  // 32, the most that is allowed.
  std::string segs33;
  for (int i = 0; i < 33; ++i) segs33 += (i ? "/a" : "a");
  // The 512 and 513 byte paths are single segments, so they test the length limit apart from the
  // segment limit.
  Case cases[] = {{"node/.bin/x", true},
                  {"node/x@1.0/y", true},
                  {"a+b-c_d", true},
                  {"", false},
                  {"/abs", false},
                  {"./x", false},
                  {"a/../b", false},
                  {"a//b", false},
                  {"a/", false},
                  {"a b", false},
                  {"a\\b", false},
                  {std::string(512, 'a'), true},
                  {std::string(513, 'a'), false},
                  {segs33, false},
                  {segs33.substr(2), true}};
  for (const auto& c : cases) EXPECT_EQ(safe_path(c.path), c.safe) << c.path;
}

TEST(ManifestTest, CapabilityReportIsStrict) {
  FakeToolchain t;
  std::string report = dovek_formats::to_json(t.caps);
  ASSERT_TRUE(parse_capabilities(report));
  EXPECT_EQ(*parse_capabilities(report), t.caps);
  // A newline after the report is accepted, as it is whitespace.
  EXPECT_TRUE(parse_capabilities(report + "\n"));
  // The last text strips the outer braces and puts them back around the same members plus an
  // unknown one, so only that member is at fault.
  for (const std::string& bad :
       {std::string(), report + "x", "{" + report.substr(1, report.size() - 2) + ",\"x\":1}"}) {
    auto r = parse_capabilities(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<Error::Json>());
  }
}

}  // namespace
}  // namespace dovek_toolchain::manifest
