/*
 * Checks the saved text form of an identity, its comparison with Pi's state, and the check of the
 * session file against real files in a temporary folder. The tables vary one property at a time
 * from a good case, so a refusal can be traced to that property. The error kind matters as well:
 * only a file that is not there counts as missing history, the other refusals as changed history.
 */
#include "harness/pi/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace dovek_harness::pi {

namespace {

using dovek_harness::Error;
using dovek_harness::pi::identity::Identity;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;

// For literals known to be valid JSON: the result is dereferenced without a check.
Json parse(const std::string& text) { return *dovek_formats::json::parse(text); }

TEST(PiIdentity, TextFormAndChecksOfPisState) {
  Identity id{.session_id = "S", .session_file = "/tmp/x.jsonl"};
  auto text = id.encode();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"sessionFile":"/tmp/x.jsonl","sessionId":"S"})");
  // Comparing the result with a plain Identity is false when decode fails, so no separate check is
  // needed.
  EXPECT_EQ(Identity::decode(*text), id);
  // Unknown members are ignored, and an inner "." is accepted where ".." is not. A number as
  // session id counts as absent, and an array has no members to find.
  const struct {
    const char* text;
    bool ok;
  } decodes[] = {
      {R"({"sessionId":"S","sessionFile":"/tmp/x.jsonl","extra":1})", true},
      {R"({"sessionId":"S","sessionFile":"tmp/x.jsonl"})", false},
      {R"({"sessionId":"","sessionFile":"/tmp/x.jsonl"})", false},
      {R"({"sessionId":"S","sessionFile":""})", false},
      {R"({"sessionId":"S","sessionFile":"/tmp/../x.jsonl"})", false},
      {R"({"sessionId":"S","sessionFile":"/tmp/./x.jsonl"})", true},
      {R"({"sessionId":7,"sessionFile":"/tmp/x.jsonl"})", false},
      {R"(["S"])", false},
      {"not json", false},
  };
  for (const auto& d : decodes) {
    auto got = Identity::decode(d.text);
    EXPECT_EQ(got.has_value(), d.ok) << d.text;
    if (!got) {
      EXPECT_EQ(got.error().kind(), Kind::PiHistoryChanged);
    }
  }
  // Differences in spelling alone still match: a doubled separator, an inner "." and a trailing
  // one. "/tmp/y/../x.jsonl" does not, although it may lead to the same file, because ".." is not
  // folded.
  EXPECT_TRUE(id.matches(parse(R"({"sessionId":"S","sessionFile":"/tmp//x.jsonl"})")));
  EXPECT_TRUE(id.matches(parse(R"({"sessionId":"S","sessionFile":"/tmp/./x.jsonl/"})")));
  EXPECT_FALSE(id.matches(parse(R"({"sessionId":"T","sessionFile":"/tmp/x.jsonl"})")));
  EXPECT_FALSE(id.matches(parse(R"({"sessionId":"S","sessionFile":"/tmp/y/../x.jsonl"})")));
  EXPECT_FALSE(id.matches(parse(R"({"sessionId":"S"})")));
}

// The good case records "/work/a/" and is checked for "/work/a", which match by components without
// that folder having to exist. The unfinished header is the good one less its line feed. In the
// overlong line the 70,000 bytes of padding alone exceed the limit of 65,536; its type, id and
// folder are right.
TEST(PiIdentity, TheSessionFileMustStillBeThisSessions) {
  dovek_testing::TempDir dir;
  const auto file = dir.path() / "s.jsonl";
  const std::string good = R"({"type":"session","id":"S","cwd":"/work/a/"})";
  const struct {
    const char* name;
    std::string content;  // none written when empty and `kind` says so
    int kind;             // 0 file, 1 missing, 2 directory, 3 link to a good file, 4 FIFO
    std::optional<Kind> error;
  } cases[] = {
      {"good, trailing slash in cwd", good + "\n{\"type\":\"message\"}\n", 0, std::nullopt},
      {"missing", "", 1, Kind::HistoryMissing},
      {"a directory", "", 2, Kind::PiHistoryChanged},
      {"a link", "", 3, Kind::PiHistoryChanged},
      {"a FIFO", "", 4, Kind::PiHistoryChanged},
      {"no final line feed", good, 0, Kind::PiHistoryChanged},
      {"empty", "", 0, Kind::PiHistoryChanged},
      {"another id",
       R"({"type":"session","id":"T","cwd":"/work/a"})"
       "\n",
       0, Kind::PiHistoryChanged},
      {"another folder",
       R"({"type":"session","id":"S","cwd":"/work/b"})"
       "\n",
       0, Kind::PiHistoryChanged},
      {"another type",
       R"({"type":"message","id":"S","cwd":"/work/a"})"
       "\n",
       0, Kind::PiHistoryChanged},
      {"not JSON", "{\"type\":\n", 0, Kind::PiHistoryChanged},
      {"first line too long",
       "{\"type\":\"session\",\"id\":\"S\",\"cwd\":\"/work/a\",\"pad\":\"" + std::string(70000, 'x') + "\"}\n", 0,
       Kind::PiHistoryChanged},
  };
  for (const auto& c : cases) {
    // An earlier case may have left a directory, a link or a FIFO under this name. For a link,
    // remove_all takes away the link and not its target.
    std::filesystem::remove_all(file);
    if (c.kind == 0) dovek_testing::write_file(file, c.content);
    if (c.kind == 2) std::filesystem::create_directory(file);
    // The target would pass by itself, so the refusal can only come from the link.
    if (c.kind == 3) {
      dovek_testing::write_file(dir.path() / "real.jsonl", good + "\n");
      std::filesystem::create_symlink(dir.path() / "real.jsonl", file);
    }
    // If the file were opened before its type is checked, this case would hang instead of failing,
    // as nobody writes to the FIFO.
    if (c.kind == 4) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    Identity id{.session_id = "S", .session_file = file.string()};
    auto got = id.validate_file("/work/a");
    // Stops the test on a mismatch, so error() below is not read from a result without one.
    ASSERT_EQ(got.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(got.error().kind(), *c.error) << c.name;
    }
  }
}

// Pi records the folder it runs in with every symbolic link resolved; a working folder given
// through a link to that folder is the same folder, and a link to another one is not.
TEST(PiIdentity, AFolderGivenThroughALinkIsTheFolderPiRecorded) {
  dovek_testing::TempDir dir;
  // The temporary folder may itself lie behind a link, and the header has to hold the resolved
  // form, as Pi would write it.
  const auto work = std::filesystem::canonical(dir.path()) / "work";
  const auto other = work.parent_path() / "other";
  std::filesystem::create_directory(work);
  std::filesystem::create_directory(other);
  std::filesystem::create_directory_symlink(work, dir.path() / "to-work");
  std::filesystem::create_directory_symlink(other, dir.path() / "to-other");
  const auto file = dir.path() / "s.jsonl";
  dovek_testing::write_file(file, R"({"type":"session","id":"S","cwd":")" + work.string() + "\"}\n");
  const Identity id{.session_id = "S", .session_file = file.string()};
  // The empty last component adds a trailing separator to the link. "to-other" resolves, but to
  // the neighbouring folder. "gone" cannot be resolved and is compared as given, which does not
  // match either.
  const struct {
    std::filesystem::path cwd;
    bool passes;
  } cases[] = {
      {work, true},
      {dir.path() / "to-work", true},
      {dir.path() / "to-work" / "", true},
      {dir.path() / "to-other", false},
      {dir.path() / "gone", false},
  };
  for (const auto& c : cases) {
    auto got = id.validate_file(c.cwd);
    EXPECT_EQ(got.has_value(), c.passes) << c.cwd;
    if (!got) {
      EXPECT_EQ(got.error().kind(), Kind::PiHistoryChanged) << c.cwd;
    }
  }
}

}  // namespace

}  // namespace dovek_harness::pi
