/*
 * Checks the memory state in isolation, with no files: its JSON form, the refusals of its parser,
 * and the operations that build it from notes. Text goes through parse_bytes and back through
 * to_json, which pins the layout to the byte and shows where reading is more tolerant than
 * writing. The later tests feed notes to index_note, advance_session and from_raw_notes; the last
 * of these must give the same result as indexing complete batches in any order. The helpers
 * source() and note() build unvalidated notes in memory for them.
 */
#include "memory/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "memory/raw_files.h"

namespace dovek_memory::state {
namespace {

// Every member the file can hold, in the writer's order.
constexpr std::string_view kFullState = R"({
  "version": 2,
  "sessions": {
    "s-1": {
      "processed_byte": 1200,
      "last_byte_start": 800,
      "last_content_hash": "ab\"c\\\n\u001f\u00e9"
    },
    "s2": {
      "processed_byte": 18446744073709551615
    }
  },
  "scopes": {
    "global": {
      "learning": {
        "ineligible_ranges": 1,
        "abstentions": 2,
        "rejected_candidates": 3,
        "published_accounts": 4,
        "failed_attempts": 5
      },
      "task_titles": {
        "20250102T030405Z-s-1-0-1200.md": "fix the build\nship it"
      },
      "corrections": {
        "20250102T030405Z-s-1-0-1200.md": [
          "0123456789abcdef0123456789abcdef",
          "0123456789abcdef0123456789abcdef"
        ]
      },
      "last_consolidated_at": -5,
      "consumed_raw_ids": [
        "a",
        "b"
      ],
      "last_extraction_error": {
        "category": "api",
        "occurred_at": 1700000000
      },
      "last_consolidation_error": {
        "category": "lock_busy",
        "occurred_at": -9223372036854775808
      }
    },
    "project:app-0123456789abcdef01234567": {
      "learning": {
        "ineligible_ranges": 0,
        "abstentions": 0,
        "rejected_candidates": 0,
        "published_accounts": 0,
        "failed_attempts": 0
      },
      "consumed_raw_ids": []
    }
  },
  "recent_raw_files": {
    "global": [
      "20250102T030405Z-s-1-0-1200.md"
    ],
    "project:app-0123456789abcdef01234567": []
  }
}
)";

// The text doubles as input and expected output, so a change in member order, indentation or the
// final line end fails here.
TEST(MemoryStateTest, WritesTheFileByteForByte) {
  auto state = MemoryState::parse_bytes(kFullState);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->sessions.at("s-1").last_content_hash, "ab\"c\\\n\x1f\xC3\xA9");
  // The largest uint64 and, below, the smallest int64 must survive exactly. Reading numbers as
  // doubles would round the first one.
  EXPECT_EQ(state->sessions.at("s2").processed_byte, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(state->scopes.at("global").last_consolidation_error->occurred_at, std::numeric_limits<int64_t>::min());
  // Only the escape of U+00E9 is written differently: as the character itself.
  std::string expected(kFullState);
  // Six characters of escape give way to two bytes. The escape of the control character 1F stays,
  // since JSON does not allow it raw in a string.
  expected.replace(expected.find("\\u00e9"), 6, "\xC3\xA9");
  EXPECT_EQ(state->to_json(), expected);
  EXPECT_EQ(MemoryState::parse_bytes(*state->to_json()).value(), *state);
}

TEST(MemoryStateTest, EmptyMembersAreWrittenInTheirShortForms) {
  MemoryState rebuilt;
  // Naming the key is enough to make a scope record with default values.
  rebuilt.scopes["global"];
  // Empty titles and corrections and unset times or errors are left out. The learning counters and
  // consumed_raw_ids are written even when zero or empty, and so are the three top-level maps.
  EXPECT_EQ(rebuilt.to_json(), R"({
  "version": 2,
  "sessions": {},
  "scopes": {
    "global": {
      "learning": {
        "ineligible_ranges": 0,
        "abstentions": 0,
        "rejected_candidates": 0,
        "published_accounts": 0,
        "failed_attempts": 0
      },
      "consumed_raw_ids": []
    }
  },
  "recent_raw_files": {}
}
)");
  // Whitespace before and after the value is accepted, and the version is the only member that has
  // to be there.
  auto only_version = MemoryState::parse_bytes(" \n{\"version\":2}\t\r\n");
  ASSERT_TRUE(only_version.has_value());
  EXPECT_EQ(*only_version, MemoryState{});
  EXPECT_EQ(only_version->to_json(),
            "{\n  \"version\": 2,\n  \"sessions\": {},\n  \"scopes\": {},\n  \"recent_raw_files\": {}\n}\n");
}

TEST(MemoryStateTest, ReadsWhatTheWriterNeverWrites) {
  // A text the parser accepts, and the part of the output that shows how it was understood.
  struct Case {
    std::string_view text;
    std::string_view written;  // the scopes member as written back, or the sessions member
  };
  // In the array forms the position names the member: in [3,1,"h"] the 3 is processed_byte, the 1
  // is last_byte_start and "h" the hash. A repeated map key replaces the earlier record whole, so
  // nothing of the first one is merged in.
  const Case cases[] = {
      // Unknown members anywhere, and nulls for the optional ones.
      {R"({"future":[1,{"x":null}],"version":2,"scopes":{"global":{"next":1,"last_consolidated_at":null,
          "last_extraction_error":null,"last_consolidation_error":null}}})",
       R"("global": {"learning": {"ineligible_ranges": 0,"abstentions": 0,"rejected_candidates": 0,"published_accounts": 0,"failed_attempts": 0},"consumed_raw_ids": []})"},
      {R"([2,{},{"global":[[1,2,3,4,5],{},{},7,[],null,null]}])",
       R"("global": {"learning": {"ineligible_ranges": 1,"abstentions": 2,"rejected_candidates": 3,"published_accounts": 4,"failed_attempts": 5},"last_consolidated_at": 7,"consumed_raw_ids": []})"},
      // A repeated map key keeps the later value; repeated consumed ids count once.
      {R"({"version":2,"scopes":{"global":{"consumed_raw_ids":["b","a","b"]},"global":{"consumed_raw_ids":["c","c"]}}})",
       R"("global": {"learning": {"ineligible_ranges": 0,"abstentions": 0,"rejected_candidates": 0,"published_accounts": 0,"failed_attempts": 0},"consumed_raw_ids": ["c"]})"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":1,"last_byte_start":null,"last_content_hash":null,"x":0},"s":{"processed_byte":7}}})",
       R"("s": {"processed_byte": 7})"},
      // The array forms, in declaration order; trailing defaults may be left out.
      {R"([2,{"s":[3,1,"h"]}])", R"("s": {"processed_byte": 3,"last_byte_start": 1,"last_content_hash": "h"})"},
      {R"([2,{},{"global":[[1,2,3,4,5],{},{},9]}])",
       R"("global": {"learning": {"ineligible_ranges": 1,"abstentions": 2,"rejected_candidates": 3,"published_accounts": 4,"failed_attempts": 5},"last_consolidated_at": 9,"consumed_raw_ids": []})"},
  };
  // Removes line ends and the indentation after them, so that the expected parts can be written on
  // one line. Line ends within JSON strings are escaped, so a raw one is always layout.
  auto flat = [](std::string text) {
    std::string out;
    bool after_newline = false;
    for (char c : text) {
      if (c == '\n') {
        after_newline = true;
        continue;
      }
      // Only spaces that directly follow a line end are dropped. The space after a colon stays,
      // which is why the expected parts read "processed_byte": 7 with a space.
      if (after_newline && c == ' ') continue;
      after_newline = false;
      out.push_back(c);
    }
    return out;
  };
  for (const auto& c : cases) {
    auto state = MemoryState::parse_bytes(c.text);
    ASSERT_TRUE(state.has_value()) << c.text << ": " << state.error().message();
    std::string written = flat(*state->to_json());
    // The expected part begins with the key and ends with its closing brace, so an unwanted extra
    // member inside that object would break the match.
    EXPECT_NE(written.find(c.written), std::string::npos) << c.text << "\n" << written;
  }
}

TEST(MemoryStateTest, RefusesWhatTheRulesRefuse) {
  // A text the parser must refuse, with the complete message including its position.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Positions count bytes up to where the fault is noticed. In {"version":2.0} the number ends at
  // column 14, and a missing member is noticed at the closing brace, such as column 15 of
  // {"sessions":{}}. The unsupported version has no position, because it is judged only after the
  // whole text has been parsed.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":1})", "unsupported memory state version: 1"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 14"},
      {R"({"sessions":{}})", "missing field `version` at line 1 column 15"},
      {R"({"version":2,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":2} x)", "trailing characters at line 1 column 15"},
      {R"({"version":3,"sessions":{"s":{}}})", "missing field `processed_byte` at line 1 column 31"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":1,"processed_byte":1}}})",
       "duplicate field `processed_byte` at line 1 column 65"},
      {R"({"version":2,"sessions":null})", "invalid type: null, expected a map at line 1 column 28"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":null}}})",
       "invalid type: null, expected u64 at line 1 column 51"},
      {R"({"version":2,"scopes":{"g":{"learning":{}}}})", "missing field `ineligible_ranges` at line 1 column 41"},
      {R"({"version":2,"scopes":{"g":{"learning":{"ineligible_ranges":0,"rejected_candidates":0,"published_accounts":0}}}})",
       "missing field `abstentions` at line 1 column 109"},
      // Only the optional members take null; a member with a default does not.
      {R"({"version":2,"scopes":{"g":{"learning":null}}})",
       "invalid type: null, expected struct LearningCounts at line 1 column 43"},
      {R"({"version":2,"scopes":{"g":{"consumed_raw_ids":null}}})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"version":2,"scopes":{"g":{"task_titles":null}}})",
       "invalid type: null, expected a map at line 1 column 46"},
      {R"({"version":2,"scopes":{"g":{"corrections":null}}})",
       "invalid type: null, expected a map at line 1 column 46"},
      {R"([2,{},{"g":[[1,2,3,4,5],null]}])", "invalid type: null, expected a map at line 1 column 28"},
      {R"({"version":2,"scopes":{"g":{"last_extraction_error":{"occurred_at":1}}}})",
       "missing field `category` at line 1 column 69"},
      {R"({"version":2,"scopes":{"g":{"last_extraction_error":{}}}})", "missing field `category` at line 1 column 54"},
      {R"({"version":2,"scopes":{"g":{"learning":{"ineligible_ranges":0,"ineligible_ranges":0}}}})",
       "duplicate field `ineligible_ranges` at line 1 column 81"},
      {R"({"version":2,"scopes":{"g":{"last_consolidation_error":{"category":"x","occurred_at":1,"category":"y"}}}})",
       "duplicate field `category` at line 1 column 97"},
      {R"({"version":2,"recent_raw_files":{"global":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {R"([])", "invalid length 0, expected struct MemoryState with 4 elements at line 1 column 2"},
      {R"([2,{"s":[1]}])", "invalid length 1, expected struct MemorySessionState with 3 elements at line 1 column 11"},
      {R"([2,{},{"g":[]}])", "invalid length 3, expected struct MemoryScopeState with 7 elements at line 1 column 13"},
      // A malformed part wins over a wrong version.
      {R"({"version":7,"scopes":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto state = MemoryState::parse_bytes(c.text);
    ASSERT_FALSE(state.has_value()) << c.text;
    EXPECT_EQ(state.error().message(), c.error) << c.text;
  }
  // The two refusals differ in kind: 1 is a valid u32 but an unsupported version, while -1 does
  // not fit the type and is a JSON error.
  EXPECT_TRUE(MemoryState::parse_bytes(R"({"version":1})").error().is<MemoryError::UnsupportedStateVersion>());
  EXPECT_TRUE(MemoryState::parse_bytes(R"({"version":-1})").error().is<MemoryError::Json>());
}

// advance_session takes start before end, but MemorySessionState lists the end first: the call
// with 0, 100 is expected as {100, 0, "h1"}.
TEST(MemoryStateTest, SessionsAdvanceOnlyForward) {
  MemoryState state;
  state.advance_session("s", 0, 100, "h1");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 0, "h1"}));
  // An equal end still replaces the start and the hash, so the latest of two calls that reach the
  // same byte wins.
  state.advance_session("s", 40, 100, "h2");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 40, "h2"}));
  // An end of 99 lies behind the cursor at 100, so the call changes nothing at all, not even the
  // hash.
  state.advance_session("s", 10, 99, "h3");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 40, "h2"}));
  // An unknown session is recorded even with an end of 0, and a start beyond the end is not
  // refused.
  state.advance_session("t", 5, 0, "h4");
  EXPECT_EQ(state.sessions.at("t"), (MemorySessionState{0, 5, "h4"}));
}

// The hash of 64 times 'a' comes back in the session cursor that the rebuild test expects.
raw::MemorySource source(std::string session, uint64_t start, uint64_t end, int64_t generated_at = 1700000000) {
  return {std::move(session), start, end, generated_at, std::string(64, 'a')};
}

// A note as the state operations see it; they do not validate.
raw::RawMemoryNote note(raw::MemorySource src, MemoryScope scope,
                        std::vector<std::pair<std::string, std::string>> candidates) {
  // version keeps its default, with which a note can be recent and give titles; tests that need
  // the older behaviour set it to 1.
  raw::RawMemoryNote n;
  n.source = std::move(src);
  n.scope = scope;
  // A note that names only its own scope is a complete batch by itself. Tests that need a wider
  // batch overwrite this member.
  n.batch_scopes = {scope};
  // The index starts over in every note, so the ids tell apart the candidates of one note: the
  // first two of session "s" are id0s and id1s.
  int i = 0;
  for (auto& [category, text] : candidates)
    n.candidates.push_back({"id" + std::to_string(i++) + n.source.session_id, scope, category, text});
  return n;
}

TEST(MemoryStateTest, RecentFilesKeepTheSixteenGreatestNamesSorted) {
  std::vector<std::string> names;
  // The names differ in one letter, from 'a' to 't', so their string order is known.
  for (int i = 0; i < 20; ++i) names.push_back("2025010" + std::string(1, static_cast<char>('a' + i)) + ".md");
  std::vector<std::string> shuffled = names;
  // The fixed seed gives the same order of insertion on every run of one build, so a failure can
  // be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  MemoryState state;
  for (const auto& name : shuffled)
    state.index_note("global", name, note(source("s", 0, 1), MemoryScope::Global, {{"fact", "x"}}));
  // Indexing a name that is already listed must not list it twice, which would push another name
  // out of the sixteen.
  state.index_note("global", names[19], note(source("s", 0, 1), MemoryScope::Global, {{"fact", "x"}}));
  // The names with 'a' to 'd' are dropped and those with 'e' to 't' remain, whatever order they
  // came in.
  EXPECT_EQ(state.recent_raw_files.at("global"), std::vector<std::string>(names.begin() + 4, names.end()));
  // Neither a note without candidates nor one of version 1 is recent; the scope record is not made.
  state.index_note("project:p", "z.md", note(source("s", 0, 1), MemoryScope::Project, {}));
  auto v1 = note(source("s", 0, 1), MemoryScope::Project, {{"fact", "x"}});
  v1.version = 1;
  state.index_note("project:p", "z.md", v1);
  EXPECT_FALSE(state.recent_raw_files.contains("project:p"));
  // Not even the global scope has a record, although it has recent files: facts give no title, and
  // nothing else here needs one.
  EXPECT_TRUE(state.scopes.empty());
}

TEST(MemoryStateTest, TaskTitlesAndCorrections) {
  MemoryState state;
  // Covers each rule for titles: only the exact category "task" counts, only the first line of a
  // text is used, without its carriage return, and the results are joined by line ends.
  auto tasks =
      note(source("s", 0, 1), MemoryScope::Project,
           {{"task", "Fix The BUILD\r\nsecond line"}, {"fact", "Not A Task"}, {"Task", "NOT"}, {"task", "Ship İt"}});
  state.index_note("project:p", "a.md", tasks);
  EXPECT_EQ(state.scopes.at("project:p").task_titles.at("a.md"), "fix the build\nship i\xCC\x87t");
  auto leading = note(source("s", 0, 1), MemoryScope::Project, {{"task", "\nrest"}, {"task", "Next"}});
  state.index_note("project:p", "b.md", leading);
  // The first text begins with a line end, so its title is empty. It still takes its place in the
  // join: an empty title, a line end, then "next".
  EXPECT_EQ(state.scopes.at("project:p").task_titles.at("b.md"), "\nnext");

  // Version 1: no title (the earlier one goes), no recent file, but its corrections count.
  auto old = tasks;
  old.version = 1;
  // The ids are stored as a list under the note's file name, in the order given here.
  old.supersedes = {std::string(32, 'c'), std::string(32, 'd')};
  // The same file name is indexed again, so what the note no longer provides has to disappear: the
  // title from the first call must not linger.
  state.index_note("project:p", "a.md", old);
  EXPECT_FALSE(state.scopes.at("project:p").task_titles.contains("a.md"));
  EXPECT_EQ(state.scopes.at("project:p").corrections.at("a.md"), old.supersedes);
  // No supersedes leaves the corrections; task candidates with empty texts give no title.
  auto empty = note(source("s", 0, 1), MemoryScope::Project, {{"task", ""}});
  // "a.md" already has no title, so this call is about its corrections: an empty supersedes list
  // does not erase them.
  state.index_note("project:p", "a.md", empty);
  // "b.md" did have a title. A join that comes out empty removes the entry and does not store an
  // empty string.
  state.index_note("project:p", "b.md", empty);
  EXPECT_EQ(state.scopes.at("project:p").corrections.at("a.md"), old.supersedes);
  EXPECT_TRUE(state.scopes.at("project:p").task_titles.empty());
  // Without a scope record, a note without title makes none.
  state.index_note("global", "a.md", empty);
  // Indexing a note with nothing to record must not leave an empty scope record, which would show
  // up in the written file.
  EXPECT_FALSE(state.scopes.contains("global"));
}

TEST(MemoryStateTest, TaskTitlesDropTheSmallestNamesPastTheLimit) {
  MemoryState state;
  auto task = note(source("s", 0, 1), MemoryScope::Global, {{"task", "t"}});
  // The names run from 100.md to 355.md, exactly 256 of them. With three digits each, string order
  // and number order agree.
  for (int i = 100; i < 356; ++i) state.index_note("global", std::to_string(i) + ".md", task);
  // This reference is read again after further index_note calls, so those must change the scope's
  // record in place and not replace it.
  auto& titles = state.scopes.at("global").task_titles;
  ASSERT_EQ(titles.size(), 256u);
  // The 257th name pushes out the smallest, 100.md, and leaves 101.md to 355.md and 500.md.
  state.index_note("global", "500.md", task);
  EXPECT_EQ(titles.size(), 256u);
  EXPECT_FALSE(titles.contains("100.md"));
  EXPECT_TRUE(titles.contains("500.md"));
  // A name smaller than all the others is itself the one to go, so indexing a note does not
  // guarantee that its title is kept.
  state.index_note("global", "000.md", task);
  EXPECT_EQ(titles.size(), 256u);
  EXPECT_FALSE(titles.contains("000.md"));
}

TEST(MemoryStateTest, ProcessedNotesAndPendingCandidates) {
  MemoryState state;
  // The note covers bytes 10 to 20, and the three candidates include one task, which the pending
  // count leaves out.
  auto n = note(source("s", 10, 20), MemoryScope::Global, {{"fact", "a"}, {"task", "b"}, {"fact", "c"}});
  // A session without a cursor counts as unprocessed.
  EXPECT_FALSE(state.has_processed(n));
  // A cursor at 19 has passed the note's start but not its end at 20, so the note is not processed
  // yet; reaching 20 exactly is enough.
  state.advance_session("s", 0, 19, "h");
  EXPECT_FALSE(state.has_processed(n));
  state.advance_session("s", 0, 20, "h");
  EXPECT_TRUE(state.has_processed(n));
  // The two facts are pending. Below, the first fact and the task are given as consumed, which
  // leaves one.
  EXPECT_EQ(pending_candidate_count(n.candidates, {}), 2u);
  EXPECT_EQ(pending_candidate_count(n.candidates, {n.candidates[0].id, n.candidates[1].id}), 1u);
}

TEST(MemoryStateTest, RebuildsFromCompleteBatchesOnly) {
  // Computes the key under which a rebuild lists a note, since from_raw_notes gets scope keys and
  // notes but no file names.
  auto name_of = [](const raw::RawMemoryNote& n) { return raw_files::raw_note_file_name(n.source).value(); };
  // A complete two-scope batch and a later one-scope batch of session a.
  auto g1 = note(source("a", 0, 100), MemoryScope::Global, {{"fact", "g"}});
  auto p1 = note(source("a", 0, 100), MemoryScope::Project, {{"task", "Do It"}});
  // Both notes must declare the same scopes, and a note must exist for each of them, or the batch
  // is left out.
  g1.batch_scopes = p1.batch_scopes = {MemoryScope::Global, MemoryScope::Project};
  // The later time gives this note a greater file name, so it sorts last among the recent files.
  auto g2 = note(source("a", 100, 250, 1700000100), MemoryScope::Global, {{"fact", "h"}});
  // Consolidated twice over: the greatest time wins, task candidates are not consumed.
  auto c1 = note(source("c", 0, 5), MemoryScope::Global, {{"task", "t"}, {"fact", "x"}, {"fact", "y"}});
  c1.consolidated_at = 1700000500;
  auto c2 = note(source("c", 5, 9), MemoryScope::Global, {{"fact", "z"}});
  c2.consolidated_at = 1700000400;
  // Incomplete: a declared project note is missing; two notes disagree on their batch.
  auto lone = note(source("b", 0, 50), MemoryScope::Global, {{"fact", "l"}});
  lone.batch_scopes = {MemoryScope::Global, MemoryScope::Project};
  // The latest time of all is planted on a note that must be ignored. If it were counted,
  // last_consolidated_at below would show it.
  lone.consolidated_at = 1800000000;
  // d1 declares only the global scope while d2 declares both. They share session and range, so
  // they belong to one batch and neither counts, although both notes are there.
  auto d1 = note(source("d", 0, 7), MemoryScope::Global, {{"fact", "d"}});
  auto d2 = note(source("d", 0, 7), MemoryScope::Project, {{"fact", "d"}});
  d2.batch_scopes = {MemoryScope::Global, MemoryScope::Project};

  std::vector<std::pair<std::string, raw::RawMemoryNote>> notes = {{"global", g1}, {"project:p", p1}, {"global", g2},
                                                                   {"global", c1}, {"global", c2},    {"global", lone},
                                                                   {"global", d1}, {"project:p", d2}};
  const MemoryState state = MemoryState::from_raw_notes(notes);
  // Sessions "a" and "c" remain; "b" and "d" had no complete batch, so their cursors are not
  // advanced.
  EXPECT_EQ(state.sessions.size(), 2u);
  // The cursor of "a" comes from g2, the batch that reaches furthest: end 250, start 100.
  EXPECT_EQ(state.sessions.at("a"), (MemorySessionState{250, 100, std::string(64, 'a')}));
  EXPECT_EQ(state.sessions.at("c").processed_byte, 9u);
  // g1, c1 and c2 share one time, so the session and then the byte range decide their order.
  EXPECT_EQ(state.recent_raw_files.at("global"),
            (std::vector<std::string>{name_of(g1), name_of(c1), name_of(c2), name_of(g2)}));
  EXPECT_EQ(state.recent_raw_files.at("project:p"), std::vector<std::string>{name_of(p1)});
  EXPECT_EQ(state.scopes.at("project:p").task_titles.at(name_of(p1)), "do it");
  const MemoryScopeState& global = state.scopes.at("global");
  EXPECT_EQ(global.last_consolidated_at, 1700000500);
  EXPECT_EQ(global.consumed_raw_ids,
            (std::set<std::string>{c1.candidates[1].id, c1.candidates[2].id, c2.candidates[0].id}));
  // Notes do not hold the counters, so a rebuild starts them at zero.
  EXPECT_EQ(global.learning, LearningCounts{});

  // The listing order does not matter.
  std::reverse(notes.begin(), notes.end());
  EXPECT_EQ(MemoryState::from_raw_notes(notes), state);
}

}  // namespace
}  // namespace dovek_memory::state
