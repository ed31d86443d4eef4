/*
 * Checks the parsing, editing and topic matching of curated memory by whole results: full texts,
 * exact byte offsets and exact error messages. Most tests walk a table of cases, build a memory
 * with parsed or with_learned, run one operation and compare, printing the input when a comparison
 * fails. Topics borrow from the memory they were read from, so the tests keep that memory in a
 * local variable while they use them. The last test chains the edits on a file from testdata and
 * compares the outcome with golden files.
 */
#include "memory/curated.h"

#include <gtest/gtest.h>

#include "fs/file.h"
#include "testing/golden.h"

namespace dovek_memory::curated {
namespace {

// Both ids are 32 hex digits, the one form a sources list accepts; the recognition cases lengthen,
// shorten or alter them to get invalid ones.
constexpr std::string_view kId1 = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kId2 = "fedcba9876543210fedcba9876543210";

// Folds success and failure into one string, so a table can hold "ok" beside error messages.
std::string message_of(const std::expected<CuratedMemory, MemoryError>& r) {
  return r ? std::string("ok") : r.error().message();
}

CuratedMemory parsed(std::string text) {
  auto r = CuratedMemory::parse(std::move(text));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // value.
  EXPECT_TRUE(r) << r.error().message();
  // Falls back to the template so that the calling test can go on after the failure has been
  // recorded.
  return r ? *r : CuratedMemory::fresh();
}

// The argument becomes the Learned body byte for byte, so offsets in the topic tests count from
// the argument's first byte.
std::string with_learned(std::string_view learned) {
  return "# Memory\n\n## Pinned\n\n## Learned\n" + std::string(learned);
}

TEST(CuratedMemoryTest, TheTemplateParses) {
  CuratedMemory m = CuratedMemory::fresh();
  EXPECT_EQ(m.text().size(), 32u);
  EXPECT_EQ(m.pinned_body(), "\n");
  EXPECT_EQ(m.learned(), "");
  EXPECT_EQ(m, parsed(std::string(CuratedMemory::kTemplate)));
  // The title line and the empty line take 10 bytes and "## Pinned\n" another 10, so the Pinned
  // body starts at 20. Its single "\n" puts the Learned heading at 21, and the 11 bytes of that
  // line end at 32.
  EXPECT_EQ(m.pinned_body_start(), 20u);
  EXPECT_EQ(m.learned_heading_start(), 21u);
  EXPECT_EQ(m.learned_body_start(), 32u);
}

TEST(CuratedMemoryTest, ParseFindsHeadingsByWholeLines) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // The accepted cases show that any run of "\r" before the "\n" is ignored and that the last
  // heading needs no line end. Spaces around a heading or another letter case make it plain text.
  // Where a text has several faults, the expected message shows the order of checks: Pinned,
  // Learned, their order, then the title. The last case shows that a code fence does not hide a
  // heading.
  const Case cases[] = {
      {"# Memory\r\n\r\n## Pinned\r\n\r\n## Learned\r\n", "ok"},
      {"# Memory\n\n## Pinned\r\r\n\n## Learned\n", "ok"},
      {"# Memory\n## Pinned\n## Learned", "ok"},
      {"# Memory\npreface\n## Pinned\n- a\n## Learned\n### t\n", "ok"},
      {"# Memory\n\n## Pinned \n\n## Learned\n", "memory file is malformed: missing ## Pinned heading"},
      {"# Memory\n\n## Pinned\n\n ## Learned\n", "memory file is malformed: missing ## Learned heading"},
      {"# Memory\n\n## pinned\n\n## Learned\n", "memory file is malformed: missing ## Pinned heading"},
      {"# Memory notes\n\n## Pinned\n\n## Learned\n", "memory file is malformed: missing # Memory title"},
      {"# Memory", "memory file is malformed: missing ## Pinned heading"},
      {"# Memory notes\n\n## Learned\n", "memory file is malformed: missing ## Pinned heading"},
      {"\n# Memory\n\n## Pinned\n\n## Learned\n", "memory file is malformed: missing # Memory title"},
      {"# Memory\n## Pinned\n## Pinned\n## Learned\n", "memory file is malformed: duplicate ## Pinned heading"},
      {"# Memory\n## Pinned\n## Learned\n## Learned\n", "memory file is malformed: duplicate ## Learned heading"},
      {"# Memory\n## Learned\n## Learned\n", "memory file is malformed: missing ## Pinned heading"},
      {"# Memory\n## Learned\n## Pinned\n", "memory file is malformed: Pinned must appear before Learned"},
      {"# Memory\n## Pinned\n```\n## Learned\n```\n## Learned\n",
       "memory file is malformed: duplicate ## Learned heading"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(CuratedMemory::parse(c.text)), c.outcome) << c.text;
  }
}

TEST(CuratedMemoryTest, SectionsAreTheRangesBetweenHeadings) {
  // The line "about" sits between the title and the Pinned heading: it is allowed, and it is in
  // neither section.
  CuratedMemory m = parsed("# Memory\r\nabout\r\n## Pinned\r\n- a\r\n\r\n## Learned\r\n### t\r\n");
  EXPECT_EQ(m.pinned_body(), "- a\r\n\r\n");
  EXPECT_EQ(m.learned(), "### t\r\n");
  // With no line end after the heading, the Learned body starts at the very end of the text and is
  // empty.
  EXPECT_EQ(parsed("# Memory\n## Pinned\n## Learned").learned(), "");
}

TEST(CuratedMemoryTest, AppendAddsABlockBeforeTheLearnedHeading) {
  struct Case {
    std::string before;
    std::string entry;
    std::string after;
  };
  // The template already has an empty line before the Learned heading, so nothing is added before
  // the first entry. The case with "\r\n" shows that the added line ends are plain "\n" and that
  // the existing ones are left as they were.
  const Case cases[] = {
      {std::string(CuratedMemory::kTemplate), "  use tabs \n", "# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n"},
      {"# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n", "run tests\nwith -j4",
       "# Memory\n\n## Pinned\n\nuse tabs\n\nrun tests\nwith -j4\n\n## Learned\n"},
      // A content line right above the heading gets a blank line after it.
      {"# Memory\n## Pinned\nuse tabs\n## Learned\nx\n", "b", "# Memory\n## Pinned\nuse tabs\n\nb\n\n## Learned\nx\n"},
      {"# Memory\n## Pinned\n## Learned\n", "b", "# Memory\n## Pinned\n\nb\n\n## Learned\n"},
      {"# Memory\r\n## Pinned\r\n## Learned\r\n", "b", "# Memory\r\n## Pinned\r\n\nb\n\n## Learned\r\n"},
  };
  for (const Case& c : cases) {
    auto r = parsed(c.before).append_pinned(c.entry);
    // Stops the test on failure, because the next line reads through r.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), c.after);
  }
}

TEST(CuratedMemoryTest, AppendRefusesBlankOversizedAndHeadingEntries) {
  const CuratedMemory m = CuratedMemory::fresh();
  std::string limit(8192, 'x');
  // The limit is 8192 bytes after trimming, so an entry of exactly that size passes even with
  // white space around it.
  EXPECT_TRUE(m.append_pinned(" \n" + limit + "\t\n"));
  struct Case {
    std::string entry;
    const char* error;
  };
  // Trimming also takes off U+3000, a space outside ASCII. The two heading cases are refused by
  // the second parse and not by a check of the entry itself, which is why they carry the message
  // for a malformed file.
  const Case cases[] = {
      {"", "memory entry must not be empty"},
      {" \n\t\u3000", "memory entry must not be empty"},
      {limit + "x", "memory entry exceeds 8192 bytes"},
      {"a\n## Learned\nb", "memory file is malformed: duplicate ## Learned heading"},
      {"## Pinned", "memory file is malformed: duplicate ## Pinned heading"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(m.append_pinned(c.entry)), c.error) << c.entry;
  }
}

TEST(CuratedMemoryTest, ReplaceLearnedRewritesEverythingAfterTheHeading) {
  struct Case {
    std::string before;
    std::string learned;
    std::string after;
  };
  // New text is set off from the heading by an empty line and ends with one "\n", whatever white
  // space the argument had. Blank text drops the old body and leaves the heading line last. A
  // heading without a line end gets one first.
  const Case cases[] = {
      {std::string(CuratedMemory::kTemplate), "one line", "# Memory\n\n## Pinned\n\n## Learned\n\none line\n"},
      {with_learned("\nold\n"), " \n\t", "# Memory\n\n## Pinned\n\n## Learned\n"},
      {"# Memory\n## Pinned\n## Learned", "\n### t\nbody\n\n", "# Memory\n## Pinned\n## Learned\n\n### t\nbody\n"},
      {"# Memory\r\n## Pinned\r\nkeep\r\n## Learned\r\nold\r\n", "new",
       "# Memory\r\n## Pinned\r\nkeep\r\n## Learned\r\n\nnew\n"},
  };
  for (const Case& c : cases) {
    auto r = parsed(c.before).replace_learned(c.learned);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), c.after);
  }
  // The Pinned heading inside the new body is found as a second one when the whole text is parsed
  // again.
  EXPECT_EQ(message_of(CuratedMemory::fresh().replace_learned("## Pinned")),
            "memory file is malformed: duplicate ## Pinned heading");
}

TEST(CuratedMemoryTest, RemoveMatchingBlockTakesOutOneWholeBlock) {
  // The blocks differ on purpose: one plain, one with spaces on both sides, one of two lines
  // ending in "\r\n", and a topic whose sources line is a block of its own.
  const std::string file =
      "# Memory\n\n## Pinned\n\nuse tabs\n\n  indent two  \n\nfirst line\nsecond line\r\n\n## Learned\n\n"
      "### Builds\nbuilds use ninja\n\nSources: " +
      std::string(kId1) + "\n\n";
  struct Case {
    std::string entry;
    std::string after;  // empty: nothing removed
  };
  // The empty lines on both sides of a removed block stay, so two of them meet where it was.
  // "builds use ninja" takes the "### Builds" line with it, since both are in one block, and
  // leaves the sources line behind. Part of a line, or an entry with an extra space at its end,
  // matches nothing.
  const Case cases[] = {
      {"use tabs",
       "# Memory\n\n## Pinned\n\n\n  indent two  \n\nfirst line\nsecond line\r\n\n## Learned\n\n"
       "### Builds\nbuilds use ninja\n\nSources: " +
           std::string(kId1) + "\n\n"},
      // The block trimmed, and a line of a block (without its "\r"), both match.
      {"indent two",
       "# Memory\n\n## Pinned\n\nuse tabs\n\n\nfirst line\nsecond line\r\n\n## Learned\n\n"
       "### Builds\nbuilds use ninja\n\nSources: " +
           std::string(kId1) + "\n\n"},
      {"second line",
       "# Memory\n\n## Pinned\n\nuse tabs\n\n  indent two  \n\n\n## Learned\n\n"
       "### Builds\nbuilds use ninja\n\nSources: " +
           std::string(kId1) + "\n\n"},
      {"builds use ninja",
       "# Memory\n\n## Pinned\n\nuse tabs\n\n  indent two  \n\nfirst line\nsecond line\r\n\n"
       "## Learned\n\n\nSources: " +
           std::string(kId1) + "\n\n"},
      {"tabs", ""},
      {"use tabs ", ""},
      {"second", ""},
  };
  for (const Case& c : cases) {
    auto r = parsed(file).remove_matching_block(c.entry);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->changed, !c.after.empty()) << c.entry;
    // Without a match the text must come back unchanged, not just with the flag unset.
    EXPECT_EQ(r->memory.text(), c.after.empty() ? file : c.after) << c.entry;
  }
}

TEST(CuratedMemoryTest, RemoveMatchingBlockRefusals) {
  // One match in each section is enough to be ambiguous; the sections are not ranked.
  const CuratedMemory twice = parsed("# Memory\n## Pinned\n\nsame\n\n## Learned\n\nsame\n");
  EXPECT_EQ(twice.remove_matching_block("same").error().message(), "memory entry matches more than one curated block");
  struct Case {
    std::string entry;
    const char* error;
  };
  // The blank test comes before the size test. The last entry is 8193 bytes and is refused,
  // although trimming would bring it down to the limit: removal measures the entry as given.
  const Case cases[] = {
      {" \n", "memory entry must not be empty"},
      {std::string(8192, ' '), "memory entry must not be empty"},
      {" " + std::string(8192, 'x'), "memory entry exceeds 8192 bytes"},
  };
  for (const Case& c : cases) {
    auto r = CuratedMemory::fresh().remove_matching_block(c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Exactly 8192 bytes is allowed, and finding no match is a success, not an error.
  EXPECT_TRUE(CuratedMemory::fresh().remove_matching_block(std::string(8192, 'x')));
}

TEST(CuratedMemoryTest, PinnedContextIsTheTextBeforeLearned) {
  struct Case {
    const char* text;
    std::optional<std::string_view> excerpt;
  };
  // The excerpt runs from the first byte of the text, so it includes the title and the Pinned
  // heading. "anything" in place of the title is accepted here, though parse would refuse it. A
  // Pinned body of white space only, a duplicate, a missing heading or the wrong order gives no
  // excerpt.
  const Case cases[] = {
      {"# Memory\n\n## Pinned\n\n## Learned\n", std::nullopt},
      {"# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n### t\n",
       std::string_view("# Memory\n\n## Pinned\n\nuse tabs\n\n")},
      {"anything\n## Pinned\nx\n## Learned\n", std::string_view("anything\n## Pinned\nx\n")},
      {"# Memory\n## Pinned\n \t\n\n## Learned\nlearned\n", std::nullopt},
      {"# Memory\n## Learned\nx\n## Pinned\ny\n", std::nullopt},
      {"# Memory\n## Pinned\nx\n## Pinned\n## Learned\n", std::nullopt},
      {"# Memory\n## Pinned\nx\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pinned_context(c.text), c.excerpt) << c.text;
  }
}

TEST(LearnedTopicsTest, ATopicEndsWithItsSourcesLine) {
  const std::string body = "### T\ncontent\n\nSources: " + std::string(kId1) + "\n\n";
  CuratedMemory m = parsed(with_learned(body));
  auto topics = m.learned_topics();
  ASSERT_EQ(topics.size(), 1u);
  // The ids are views, but the comparison is by content, so they equal kId1 without pointing at
  // it.
  EXPECT_EQ(topics[0].source_ids, std::vector<std::string_view>{kId1});
  EXPECT_EQ(topics[0].body, "T\ncontent");
  EXPECT_EQ(topics[0].body_with_sources, "T\ncontent\n\nSources: " + std::string(kId1));
  EXPECT_EQ(topics[0].start, 0u);
  // The end lies past the empty line after the sources line, so cutting the topic out takes that
  // line along.
  EXPECT_EQ(topics[0].end, body.size());
}

TEST(LearnedTopicsTest, Recognition) {
  const std::string id1(kId1);
  const std::string id2(kId2);
  struct Case {
    std::string body;
    // Per topic: start, end and ids joined by " ".
    std::vector<std::tuple<size_t, size_t, std::string>> topics;
  };
  // Offsets can be counted from the parts: "### T\n\n" is 7 bytes, "Sources: " 9 and an id 32, so
  // a topic with one id ends at 48, or at 49 with its "\n". One more empty line is included, in
  // either line-end style, but following text such as "next" is not. A sources line needs an empty
  // line right before it and an open heading above it, and one bad piece in the list drops the
  // topic.
  const Case cases[] = {
      {"### T\ncontent\nSources: " + id1 + "\n\n", {}},
      {"### T\n\nSources: existing-learned\n\n", {}},
      {"### T\n\nSources: existing-learned, " + id2 + "\n", {{0, 67, id2}}},
      {"### T\n\nSources: " + id1 + "," + id2 + "\n", {{0, 82, id1 + " " + id2}}},
      {"### T\n\nSources: " + id1.substr(1) + "\n", {}},
      {"### T\n\nSources: " + id1 + "0\n", {}},
      {"### T\n\nSources: " + id1.substr(1) + "g\n", {}},
      {"### T\n\nSources: " + id1 + ",\n", {}},
      {"### T\n\nSources:  " + id1 + " \n", {{0, 51, id1}}},
      {"### A\nx\n### B\n\nSources: " + id1 + "\n", {{8, 57, id1}}},
      {"### T\n\nSources: " + id1 + "\r\n\r\nnext", {{0, 52, id1}}},
      {"### T\n\nSources: " + id1 + "\nnext\n", {{0, 49, id1}}},
      {"### T\n\nSources: " + id1, {{0, 48, id1}}},
      {"\nSources: " + id1 + "\n\n", {}},
      // A sources line closes the topic even when it records nothing; the next one is plain text.
      {"### T\n\nSources: bad\n\nSources: " + id1 + "\n", {}},
      // One to three bytes are plain content, yet they end the empty line's run.
      {"### T\n\nabc\nSources: " + id1 + "\n", {}},
      {"intro\n\n### T\n\nSources: " + id1 + "\n\n### U\nu\n\nSources: " + id2 + "\n", {{7, 57, id1}, {57, 108, id2}}},
  };
  for (const Case& c : cases) {
    // The topics view into the memory, which must outlive them.
    const CuratedMemory m = parsed(with_learned(c.body));
    auto topics = m.learned_topics();
    std::vector<std::tuple<size_t, size_t, std::string>> got;
    for (const LearnedTopic& t : topics) {
      std::string ids;
      // Joins the ids with single spaces, in written order, to match the form used in the table.
      for (std::string_view id : t.source_ids) ids += (ids.empty() ? "" : " ") + std::string(id);
      got.emplace_back(t.start, t.end, ids);
    }
    EXPECT_EQ(got, c.topics) << c.body;
  }
}

TEST(LearnedTopicsTest, AnEntryNamesATopicByLineBlockOrTitle) {
  // The first heading ends in "\r\n" and the other lines in "\n", so the title has to be compared
  // without its "\r". The empty lines split the topic into three blocks.
  const std::string body =
      "### Build tools\r\nninja and ccache\nmold links\n\nnotes here\n\nSources: " + std::string(kId1) +
      "\n\n### Other\n\nSources: " + std::string(kId2) + "\n";
  CuratedMemory m = parsed(with_learned(body));
  auto topics = m.learned_topics();
  // The cases below index topics[0], so a wrong count must stop the test here.
  ASSERT_EQ(topics.size(), 2u);
  struct Case {
    const char* entry;
    bool matches;
  };
  // An entry may have white space at its end for the line test, but not at its start. A whole
  // block matches with white space on both sides, yet two lines out of its three do not. "Build
  // tools" matches as a line because the stored text begins after "### ", while "### Build tools"
  // goes through the title test, which needs the space and the full title.
  const Case cases[] = {
      {"ninja and ccache", true},
      {"ninja and ccache  \t", true},
      {"  ninja and ccache", false},
      // The title line belongs to the first block.
      {"ninja and ccache\nmold links", false},
      {"  Build tools\r\nninja and ccache\nmold links\n", true},
      {"### Build tools", true},
      {"### Build tools   ", true},
      {"  ### Build tools", true},
      {"Build tools", true},
      {"###Build tools", false},
      {"ninja", false},
      {"notes here", true},
      {"### Build", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(topic_matches_entry(topics[0], c.entry), c.matches) << c.entry;
  }
  EXPECT_EQ(matching_topic_source_ids(topics, "notes here"), std::vector<std::string>{std::string(kId1)});
  // The sources line is a line of the topic too.
  EXPECT_EQ(matching_topic_source_ids(topics, "Sources: " + std::string(kId2)),
            std::vector<std::string>{std::string(kId2)});
  EXPECT_TRUE(matching_topic_source_ids(topics, "absent").empty());
}

TEST(LearnedTopicsTest, RemovingTopicsThatCiteIds) {
  const std::string id1(kId1);
  const std::string id2(kId2);
  // The same digits as kId1 in capitals: a valid id, but a different one, since ids are compared
  // byte for byte.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string a = "### A\na\n\nSources: " + id1 + "\n\n";
  const std::string b = "### B\nb\n\nSources: " + id2 + ", " + id1 + "\n\n";
  const std::string c = "### C\nc\n\nSources: " + upper + "\n";
  // The text before the first topic and the line between two topics show that whatever is not in a
  // cut topic is kept in place.
  const CuratedMemory m = parsed(with_learned("\n" + a + "between\n\n" + b + c));
  struct Case {
    std::set<std::string> ids;
    std::string learned_after;  // empty: unchanged
  };
  // kId1 is cited by A alone and by B as its second id, so asking for it cuts both. B and C touch,
  // so cutting both copies nothing between them. The last set holds an id that no topic cites, and
  // the empty set cites nothing either; both leave the memory unchanged.
  const Case cases[] = {
      {{}, ""},
      {{"0123456789abcdef0123456789abcdef"}, "\nbetween\n\n" + c},
      {{id2}, "\n" + a + "between\n\n" + c},
      {{std::string(upper)}, "\n" + a + "between\n\n" + b},
      // Topics side by side cut together, and every topic cut.
      {{id2, std::string(upper)}, "\n" + a + "between\n\n"},
      {{id1, std::string(upper)}, "\nbetween\n\n"},
      {{"0123456789ABCDEF0123456789ABCDEE"}, ""},
  };
  for (const Case& k : cases) {
    auto r = m.remove_topics_citing(k.ids);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->changed, !k.learned_after.empty());
    EXPECT_EQ(r->memory.learned(), k.learned_after.empty() ? m.learned() : k.learned_after);
  }
  // Cutting the only topic leaves the empty line that stood before it.
  auto only = parsed(with_learned("\n" + a)).remove_topics_citing({id1});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->memory.learned(), "\n");
}

// A file as people and consolidation leave it: read back byte for byte, then edited the way
// pinning, forgetting and consolidation do.
TEST(CuratedMemoryTest, GoldenRoundTrip) {
  auto original = dovek_fs::file::read_regular_file(dovek_testing::source_dir() / "memory/testdata/MEMORY.md");
  ASSERT_TRUE(original);
  CuratedMemory m = parsed(*original);
  // parse keeps the bytes as they are, with no change to line ends or spacing.
  EXPECT_EQ(m.text(), *original);

  // One line per topic with its range, text and ids, so the golden file pins offsets as well as
  // content.
  std::string topics;
  for (const LearnedTopic& t : m.learned_topics()) {
    topics += std::to_string(t.start) + ".." + std::to_string(t.end) + " [" + std::string(t.body) + "]";
    for (std::string_view id : t.source_ids) topics += " " + std::string(id);
    topics += "\n";
  }
  EXPECT_TRUE(dovek_testing::matches_golden("memory/testdata/MEMORY.topics.txt", topics));

  // Each step works on the memory the step before returned, because an edit leaves its source as
  // it was; m itself still holds the original text.
  auto pinned = m.append_pinned("\tThe release branch is cut on Thursdays.\n");
  ASSERT_TRUE(pinned);
  auto removed = pinned->remove_matching_block("Prefer `scripts/test` over calling ctest directly.");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->changed);
  auto forgotten = removed->memory.remove_topics_citing({"5f1c0ad2c4e94b1f9d0e6a7b8c9d0e1f"});
  ASSERT_TRUE(forgotten);
  EXPECT_TRUE(forgotten->changed);
  EXPECT_TRUE(dovek_testing::matches_golden("memory/testdata/MEMORY.edited.md", forgotten->memory.text()));
  // Equality covers the text and the three offsets, so this also checks that an edited memory has
  // the offsets a new parse of its text gives.
  EXPECT_EQ(parsed(forgotten->memory.text()), forgotten->memory);
}

}  // namespace
}  // namespace dovek_memory::curated
