/*
 * Checks that file names are formed exactly as expected, that session and stem can be read back
 * from them, and that bad sources and foreign names are refused. Each test walks a table of inputs
 * with the expected result or error text, so a change to the name format shows up as a changed
 * literal here.
 */
#include "memory/raw_files.h"

#include <gtest/gtest.h>

namespace dovek_memory::raw_files {
namespace {

// The range is fixed at 0 to 1200, so the names expected from it differ only in the stamp.
raw::MemorySource source_at(int64_t generated_at, std::string session_id = "sess-1") {
  return raw::MemorySource{.session_id = std::move(session_id),
                           .byte_start = 0,
                           .byte_end = 1200,
                           .generated_at = generated_at,
                           .content_hash = std::string(64, '0')};
}

TEST(RawNoteFileNameTest, StampSessionAndRange) {
  struct Case {
    int64_t generated_at;
    const char* name;
  };
  // The ordinary time is followed by the epoch, the second before it, and the last and first
  // seconds that can be named.
  const Case cases[] = {
      {1'735'787'045, "20250102T030405Z-sess-1-0-1200.md"},
      {0, "19700101T000000Z-sess-1-0-1200.md"},
      {-1, "19691231T235959Z-sess-1-0-1200.md"},
      {253'402'300'799, "99991231T235959Z-sess-1-0-1200.md"},
      {-377'705'116'800, "-99990101T000000Z-sess-1-0-1200.md"},
  };
  for (const auto& c : cases) {
    auto name = raw_note_file_name(source_at(c.generated_at));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(raw_note_stem(std::filesystem::path("/m/raw") / *name),
              std::string(c.name).substr(0, std::string(c.name).size() - 3));
    EXPECT_EQ(raw_note_session_of_name(*name), "sess-1");
  }
}

TEST(RawNoteFileNameTest, TheSessionIsReadBackFromTheName) {
  struct Case {
    const char* name;
    std::optional<std::string> session;
  };
  // "aZ-b" holds a second "Z-" and a hyphen, so it comes back whole only if the stamp ends at the
  // first "Z-" and the offsets are taken from the right. In "s-1" the first cut leaves "s", with
  // no hyphen for the second.
  const Case cases[] = {
      {"20250102T030405Z-3f1c2a9e-7b4d-4e21-9a0c-5d6e7f809102-0-1200.md", "3f1c2a9e-7b4d-4e21-9a0c-5d6e7f809102"},
      {"20250102T030405Z-aZ-b-12-40.md", "aZ-b"},
      {"20250102T030405Z-s-1.md", std::nullopt},
      {"20250102T030405Z--0-1.md", std::nullopt},
      {"20250102T030405Z-s-0-x.md", std::nullopt},
      {"20250102T030405Z-s-0-.md", std::nullopt},
      {"20250102T030405-s-0-1.md", std::nullopt},
      {"20250102T030405Z-s-0-1.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_note_session_of_name(c.name), c.session) << c.name;
}

TEST(RawNoteFileNameTest, RefusesBadSessionsAndTimes) {
  struct Case {
    raw::MemorySource source;
    const char* error;
  };
  // The two times lie one second outside each end of the accepted range; the sessions fail before
  // the time is looked at.
  const Case cases[] = {
      {source_at(0, "a.b"), "memory_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {source_at(0, "a/b"), "memory_session_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
      {source_at(0, ""), "memory_session_id must not be empty"},
      {source_at(253'402'300'800), "raw memory note is malformed: timestamp was not in range"},
      {source_at(-377'705'116'801), "raw memory note is malformed: timestamp was not in range"},
  };
  for (const auto& c : cases) {
    auto name = raw_note_file_name(c.source);
    ASSERT_FALSE(name) << *name;
    EXPECT_EQ(name.error().message(), c.error);
  }
}

TEST(RawNoteStemTest, RecognisesRawNoteNames) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  // Only the last dot starts the extension, so "a.b.md" and "a..md" leave stems that still hold a
  // dot, which a path component may not. The extension is matched with its case.
  const Case cases[] = {
      {"raw/20250102T030405Z-s-0-1.md", "20250102T030405Z-s-0-1"},
      {"a_b-C9.md", "a_b-C9"},
      {"raw/a.b.md", std::nullopt},
      {"raw/a..md", std::nullopt},
      {"raw/.md", std::nullopt},
      {"raw/note.MD", std::nullopt},
      {"raw/note.markdown", std::nullopt},
      {"raw/note", std::nullopt},
      {"raw/note.md/..", std::nullopt},
      {"raw/no te.md", std::nullopt},
      {"raw/\xff.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_note_stem(c.path), c.stem) << c.path;
  // The length limit applies to the stem alone: 256 characters pass although the whole name has
  // 259.
  EXPECT_EQ(raw_note_stem(std::string(256, 'a') + ".md"), std::string(256, 'a'));
  EXPECT_EQ(raw_note_stem(std::string(257, 'a') + ".md"), std::nullopt);
}

}  // namespace
}  // namespace dovek_memory::raw_files
