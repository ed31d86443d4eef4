/*
 * Pins down how memory search splits queries, ranks lines, limits its reading and names deletable
 * entries, and which files a numbered read accepts. The first tests call the pure helpers on
 * literal values, and the later ones run against a store in a temporary home. There, helper
 * methods write curated files, raw notes and the state that marks session ranges as processed, and
 * the tests then search or read through a newly built store. Files and the in-memory state must
 * agree: a change made to the state counts once it has been written to disk.
 */
#include "memory/search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "memory/curated.h"
#include "memory/forget.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/raw_testing.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"
#include "testing/temp_home.h"

namespace dovek_memory::search {
namespace {

namespace fs = std::filesystem;

// The expected lists are in byte order, which is why the Arabic digit, starting with byte 0xD9,
// stands before the Japanese word, starting with 0xE6. An underscore separates words just as a dot
// or hyphen does. The last accepted query has 1,027 bytes in all, yet passes because the
// whitespace around it is not counted against the limit of 1,024.
TEST(MemorySearchTermsTest, WordsLowerCasedSortedAndUnique) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Foo foo FOO-bar", {"bar", "foo"}},
      {"  école\tÉCOLE  ", {"école"}},
      {"a_b c.d", {"a", "b", "c", "d"}},
      {"日本語 ٣", {"٣", "日本語"}},
      {std::string(1024, 'x'), {std::string(1024, 'x')}},
      {"  " + std::string(1024, 'x') + "\n", {std::string(1024, 'x')}},
  };
  for (const auto& c : cases) {
    auto terms = query_terms(c.query);
    ASSERT_TRUE(terms) << c.query << ": " << terms.error().message();
    EXPECT_EQ(*terms, c.terms) << c.query;
  }
  // Punctuation alone is not blank text, but it leaves no word to look for, so it gets the same
  // error as an empty query instead of matching nothing or everything.
  for (const char* empty : {"", "   ", "*?!", " - "}) {
    auto terms = query_terms(empty);
    ASSERT_FALSE(terms) << empty;
    EXPECT_EQ(terms.error().message(), "memory search query must not be empty");
  }
  // One byte over the limit. The error carries the limit itself, so a caller can report it without
  // knowing the constant.
  auto large = query_terms(std::string(1025, 'x'));
  ASSERT_FALSE(large);
  ASSERT_TRUE(large.error().is<MemoryError::QueryTooLarge>());
  EXPECT_EQ(large.error().get<MemoryError::QueryTooLarge>()->max, 1024u);
}

TEST(MemorySearchRankingTest, KeysInOrder) {
  auto result = [](size_t count, MemoryScope scope, bool curated, std::optional<int64_t> at, std::string path,
                   size_t line) {
    return MemorySearchResult{.scope = scope,
                              .path = std::move(path),
                              .start_line = line,
                              .end_line = line,
                              .generated_at = at,
                              .match_count = count,
                              .curated = curated};
  };
  // Each before the next, by the first key that differs.
  const std::vector<MemorySearchResult> ordered = {
      result(3, MemoryScope::Global, false, std::nullopt, "z", 9),
      result(2, MemoryScope::Project, false, std::nullopt, "z", 9),
      result(2, MemoryScope::Global, true, std::nullopt, "z", 9),
      result(2, MemoryScope::Global, false, 20, "z", 9),
      result(2, MemoryScope::Global, false, 10, "z", 9),
      result(2, MemoryScope::Global, false, std::nullopt, "a", 9),
      result(2, MemoryScope::Global, false, std::nullopt, "b", 1),
      result(2, MemoryScope::Global, false, std::nullopt, "b", 2),
  };
  // Comparing neighbours is enough to cover each key in turn. Both directions are checked, since a
  // comparison that answered "less" both ways would break a sort.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_EQ(compare_results(ordered[i], ordered[i + 1]), std::strong_ordering::less) << i;
    EXPECT_EQ(compare_results(ordered[i + 1], ordered[i]), std::strong_ordering::greater) << i;
  }
  EXPECT_EQ(compare_results(ordered[0], ordered[0]), std::strong_ordering::equal);
}

// Nothing is created under this folder, so the expected answers rest on the text of the paths
// alone. Dot components are refused even where they would lead back inside, as in
// "/state/memories/raw/../MEMORY.md". The memories folder itself leaves an empty remainder, so its
// refusal names an empty path like that of an empty request.
TEST(MemoryPathTest, RequestedPathsBecomeMemoryRelative) {
  const fs::path memories = "/state/memories";
  struct Case {
    std::string requested;
    std::optional<std::string> relative;  // none: refused
    std::string refused_path;             // the path the refusal names
  };
  const Case cases[] = {
      {"MEMORY.md", "MEMORY.md", ""},
      {"raw/a.md", "raw/a.md", ""},
      {"/state/memories/raw/a.md", "raw/a.md", ""},
      {"/state/memories/projects/k/MEMORY.md", "projects/k/MEMORY.md", ""},
      {"", std::nullopt, ""},
      {"/state/memories", std::nullopt, ""},
      {"/state/memories/", std::nullopt, ""},
      {"/state/other/MEMORY.md", std::nullopt, "/state/other/MEMORY.md"},
      {"/etc/passwd", std::nullopt, "/etc/passwd"},
      {"../state.json", std::nullopt, "../state.json"},
      {"raw/../state.json", std::nullopt, "raw/../state.json"},
      {"..", std::nullopt, ".."},
      {"./MEMORY.md", std::nullopt, "./MEMORY.md"},
      {"/state/memories/raw/../MEMORY.md", std::nullopt, "/state/memories/raw/../MEMORY.md"},
  };
  for (const auto& c : cases) {
    auto r = memory_relative_path(memories, c.requested);
    if (c.relative) {
      ASSERT_TRUE(r) << c.requested << ": " << r.error().message();
      EXPECT_EQ(r->generic_string(), *c.relative);
    } else {
      ASSERT_FALSE(r) << c.requested;
      // The expected path is a column of its own because it is not always the request: for
      // "/state/memories/" the message ends right after the colon.
      EXPECT_EQ(r.error().message(), "memory path is not a readable memory Markdown file: " + c.refused_path)
          << c.requested;
    }
  }
  // The single invalid byte 0xFF becomes the three bytes of U+FFFD, so the shown path can be
  // longer than the real one and may not lead back to the file.
  EXPECT_EQ(display_memory_path("raw\\a\xff.md"), "raw/a\xEF\xBF\xBD.md");
}

// The text covers both line endings: the "\r" of "two\r\n" is not part of the line shown, and the
// last "\n" does not open a fourth line. A start and a count of 0 each act as 1. A window that
// begins past the end stays empty and keeps the requested start, so start 9 gives end 8 and is not
// truncated.
TEST(MemoryWindowTest, NumberedLinesWithinTheLimits) {
  const std::string text = "one\ntwo\r\nthree\n";
  struct Case {
    size_t start, count;
    std::string content;
    size_t start_line, end_line;
    bool truncated;
  };
  const Case cases[] = {
      {0, 0, "1: one\n", 1, 1, true},
      {1, 2, "1: one\n2: two\n", 1, 2, true},
      {2, 10, "2: two\n3: three\n", 2, 3, false},
      {3, 1, "3: three\n", 3, 3, false},
      {4, 5, "", 4, 3, false},
      {9, 5, "", 9, 8, false},
  };
  for (const auto& c : cases) {
    const MemoryFileWindow w = window_of(text, c.start, c.count);
    EXPECT_EQ(w.content, c.content) << c.start << "," << c.count;
    EXPECT_EQ(w.start_line, c.start_line);
    EXPECT_EQ(w.end_line, c.end_line);
    EXPECT_EQ(w.truncated, c.truncated) << c.start << "," << c.count;
    // Adding 1 before subtracting keeps the unsigned arithmetic from going below zero on an empty
    // window: for start 4 and end 3 it gives 3 + 1 - 4 = 0.
    EXPECT_EQ(w.lines.size(), c.end_line + 1 - c.start_line);
  }
  const MemoryFileWindow w = window_of(text, 2, 1);
  EXPECT_EQ(w.lines, (std::vector<WindowLine>{{.display = "2: two", .text = "two"}}));
  EXPECT_EQ(w.staleness, "Historical local memory; verify drift-prone facts.");

  // 600 lines: at most 500 are shown.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "x\n";
  // The request for 1,000 lines is lowered to 500 without an error, and the truncated flag is what
  // tells the caller that more lines follow.
  EXPECT_EQ(window_of(many, 1, 1000).end_line, 500u);
  EXPECT_TRUE(window_of(many, 1, 1000).truncated);

  // A line that would take the content past 65,536 bytes ends the window before it.
  const std::string line(40'000, 'y');
  // Each line takes 40,004 bytes with its "1: " or "2: " prefix and its newline. The first fits,
  // while both together would need 80,008, so the second is left out whole and not cut in the
  // middle.
  const MemoryFileWindow big = window_of(line + "\n" + line + "\n", 1, 10);
  EXPECT_EQ(big.end_line, 1u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.content.size(), 3 + line.size() + 1);
}

// Gives each test a store for the fixed project root "/srv/app" under the temporary home. The
// project key derived from that root therefore stays the same between calls.
class ResolveMemoryFileTest : public dovek_testing::TempHomeTest {
 protected:
  store::MemoryStore store() const {
    return store::MemoryStore(*dovek_config::paths::Paths::from_root(state_root()),
                              identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true);
  }
};

TEST_F(ResolveMemoryFileTest, OnlyAScopesMemoryFileAndRawNotes) {
  const auto s = store();
  const std::string key = s.project()->key;
  // This has to run before the folders are made: the same path is refused here and accepted in the
  // first case below.
  EXPECT_EQ(resolve_memory_file(s, "MEMORY.md").error().message(),
            "memory path is not a readable memory Markdown file: MEMORY.md");
  ASSERT_TRUE(s.ensure_scope_dirs(MemoryScope::Global));
  ASSERT_TRUE(s.ensure_scope_dirs(MemoryScope::Project));
  const fs::path memories = state_root() / "memories";

  struct Case {
    std::string relative;
    std::optional<fs::path> absolute;  // none: refused
    MemoryScope scope = MemoryScope::Global;
    bool curated = false;
  };
  // No case writes its file, so resolving settles the name, scope and size limit without needing
  // the file to exist. Refusals cover a suffix in capitals, a second dot in the name, a subfolder
  // of raw and the key of another project.
  const Case cases[] = {
      {"MEMORY.md", memories / "MEMORY.md", MemoryScope::Global, true},
      {"raw/20250102T030405Z-s-0-1.md", memories / "raw" / "20250102T030405Z-s-0-1.md"},
      {"projects/" + key + "/MEMORY.md", memories / "projects" / key / "MEMORY.md", MemoryScope::Project, true},
      {"projects/" + key + "/raw/a.md", memories / "projects" / key / "raw" / "a.md", MemoryScope::Project},
      {"state.json", std::nullopt},
      {"locks/state.lock", std::nullopt},
      {"raw/a.MD", std::nullopt},
      {"raw/a.b.md", std::nullopt},
      {"raw/a", std::nullopt},
      {"raw/sub/a.md", std::nullopt},
      {"projects/other/MEMORY.md", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_memory_file(s, c.relative);
    if (!c.absolute) {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error().message(), "memory path is not a readable memory Markdown file: " + c.relative);
      continue;
    }
    ASSERT_TRUE(r) << c.relative << ": " << r.error().message();
    EXPECT_EQ(r->relative_path, c.relative);
    EXPECT_EQ(r->absolute_path, *c.absolute);
    EXPECT_EQ(r->scope, c.scope);
    EXPECT_EQ(r->curated, c.curated);
    // Curated files may hold 262,144 bytes, four times the 65,536 allowed for a raw note.
    EXPECT_EQ(r->max_bytes, c.curated ? 262'144u : 65'536u);
  }

  // A raw folder that is a link is refused, not followed.
  fs::remove(memories / "raw");
  // The link points to a real folder inside the memories, so following it would work. The separate
  // "unsafe" message shows that the link itself is the reason for the refusal.
  fs::create_directory_symlink(memories / "projects", memories / "raw");
  EXPECT_EQ(resolve_memory_file(s, "raw/a.md").error().message(),
            "memory path is unsafe: " + (memories / "raw").string());
}

using dovek_testing::write_file;

using dovek_memory::raw::RawMemoryNote;
namespace raw_testing = dovek_memory::raw::raw_testing;

// Builds a memory on disk step by step. Stores are made anew for each call, so what a search sees
// comes from the files and not from an object kept between the calls.
class MemorySearchTest : public dovek_testing::TempHomeTest {
 protected:
  store::MemoryStore store(bool explicit_writes = true) const {
    return store::MemoryStore(*dovek_config::paths::Paths::from_root(state_root()),
                              identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), explicit_writes);
  }
  std::string key(MemoryScope scope) const { return *store().scope_key(scope); }

  // A note of one candidate per (category, text) of the session's bytes 0 to `end`, written and
  // made durable; gives its memory-relative path.
  std::string put(const std::string& session, uint64_t end, MemoryScope scope,
                  const std::vector<std::pair<std::string, std::string>>& items, int64_t generated_at = 1'735'787'045,
                  bool durable = true) {
    // The range from 0 to `end` goes into the note and into the session's progress alike; a note
    // whose range is not recorded there counts as unprocessed. EXPECT is used since GoogleTest's
    // ASSERT macros need a function that returns void.
    const RawMemoryNote note = raw_testing::note(raw_testing::source(session, 0, end, generated_at), scope, items);
    EXPECT_TRUE(store::raw_files::write_raw(store(), note));
    // Skipping this step is how a test gets a note that is on disk but must not be shown.
    if (durable) state_.advance_session(session, 0, end, "");
    notes_.push_back(note);
    // The whole accumulated state is written again each time, so corrections, titles or progress
    // that a test put into `state_` earlier are saved here too.
    EXPECT_TRUE(state::write_state(store(), state_));
    return relative(scope, *dovek_memory::raw_files::raw_note_file_name(note.source));
  }
  std::string relative(MemoryScope scope, const std::string& name) const {
    return scope == MemoryScope::Global ? "raw/" + name : "projects/" + store().project()->key + "/raw/" + name;
  }
  void curated(MemoryScope scope, std::string pinned, std::string learned = "") {
    auto memory = curated::CuratedMemory::fresh().append_pinned(pinned);
    ASSERT_TRUE(memory);
    if (!learned.empty()) memory = memory->replace_learned(learned);
    ASSERT_TRUE(memory);
    ASSERT_TRUE(store().write_curated(scope, memory->text()));
  }
  std::vector<MemorySearchResult> found(std::string_view query, std::optional<MemoryScope> scope = std::nullopt,
                                        size_t limit = 25) {
    // A failed search is recorded as a test failure before the empty list is returned, so a test
    // that expects no results cannot pass because of an error.
    auto r = search(store(), query, scope, limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<MemorySearchResult>{};
  }
  static std::vector<std::string> paths_of(const std::vector<MemorySearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.path + ":" + std::to_string(r.start_line));
    return out;
  }

  // Tests may change this directly, but must then call write_state, or use `put`, before the
  // change can affect a search.
  state::MemoryState state_;
  // In the order of the `put` calls, so back() is the note written last; tests use it to get
  // candidate ids or to write an altered copy.
  std::vector<RawMemoryNote> notes_;
};

TEST_F(MemorySearchTest, RanksByMatchesScopeAndKind) {
  const std::string pkey = store().project()->key;
  curated(MemoryScope::Global, "deploy with make");
  curated(MemoryScope::Project, "deploy with make");
  const std::string g = put("s1", 10, MemoryScope::Global, {{"fact", "deploy with make"}});
  const std::string p = put("s2", 10, MemoryScope::Project, {{"fact", "deploy with make"}});
  const std::string older = put("s3", 10, MemoryScope::Project, {{"fact", "deploy"}}, 100);
  const std::string twice = put("s4", 10, MemoryScope::Global, {{"fact", "deploy, deploy again"}});

  const auto results = found("Deploy");
  EXPECT_EQ(paths_of(results), (std::vector<std::string>{twice + ":8", "projects/" + pkey + "/MEMORY.md:5", p + ":8",
                                                         older + ":8", "MEMORY.md:5", g + ":8"}));
  EXPECT_EQ(results[0].match_count, 2u);
  const MemorySearchResult& raw = results[2];
  EXPECT_EQ(raw.scope, MemoryScope::Project);
  EXPECT_EQ(raw.text, "deploy with make");
  EXPECT_EQ(raw.deletion_unit, "deploy with make");
  EXPECT_EQ(raw.source_session, "s2");
  EXPECT_EQ(raw.generated_at, 1'735'787'045);
  EXPECT_EQ(raw.staleness, "Historical local memory; verify drift-prone facts.");
  EXPECT_FALSE(raw.curated);
  EXPECT_EQ(results[1].source_session, std::nullopt);
  EXPECT_TRUE(results[1].curated);

  EXPECT_EQ(paths_of(found("deploy", MemoryScope::Global)),
            (std::vector<std::string>{twice + ":8", "MEMORY.md:5", g + ":8"}));
  // A limit of 0 is raised to 1, so the best result is still returned.
  EXPECT_EQ(found("deploy", std::nullopt, 0).size(), 1u);
  EXPECT_EQ(found("zebra quagga").size(), 0u);
}

TEST_F(MemorySearchTest, CountsEveryTermInEachLine) {
  curated(MemoryScope::Global, "foofoo bar\nno match here\nBAR");
  const auto results = found("Foo foo FOO-bar");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].start_line, 5u);
  EXPECT_EQ(results[0].end_line, 5u);
  // Matches are counted inside words and without regard to case: "foofoo bar" holds "foo" twice
  // and "bar" once, which makes 3. The repeated words of the query add nothing, since its terms
  // are distinct.
  EXPECT_EQ(results[0].match_count, 3u);
  // The entry runs to the next blank line or the end of its section, so it includes the middle
  // line that matches nothing.
  EXPECT_EQ(results[0].deletion_unit, "foofoo bar\nno match here\nBAR\n");
  EXPECT_EQ(results[1].text, "BAR");
  EXPECT_EQ(results[1].match_count, 1u);
}

TEST_F(MemorySearchTest, CuratedDeletionUnitsAreTheBlocksOfEachSection) {
  // With " learned" after it, this line takes 9,008 bytes, more than the 8,192 that a deletion
  // unit may have. The line is still found, but carries no unit.
  const std::string big(9000, 'w');
  curated(MemoryScope::Global, "pinned learned fact\n\nsecond learned entry\nits next line",
          "### Learned topic\nlearned line\n\nSources: a\n\n" + big + " learned");
  const auto results = found("learned");
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& r : results) got.emplace_back(r.text.substr(0, 20), r.deletion_unit);
  // All the lines have one match and share one file, so they come in line order. The "## Learned"
  // heading is no part of an entry and has no unit, whereas a "###" heading belongs to the block
  // below it and is deleted together with it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"pinned learned fact", "pinned learned fact\n"},
      {"second learned entry", "second learned entry\nits next line\n"},
      {"## Learned", std::nullopt},
      {"### Learned topic", "### Learned topic\nlearned line\n"},
      {"learned line", "### Learned topic\nlearned line\n"},
      {std::string(20, 'w'), std::nullopt},
  };
  EXPECT_EQ(got, expected);
  // The long line is cut to 2,000 characters.
  EXPECT_EQ(results.back().text, std::string(2000, 'w') + "...");
}

// Each note but the first breaks one rule, and all hold the word searched for, so any that slipped
// through would appear as an extra result. The search still succeeds: a raw note that does not
// qualify is passed over, not reported.
TEST_F(MemorySearchTest, LeavesOutRawNotesThatAreNotInOrder) {
  const std::string shown = put("s1", 10, MemoryScope::Global, {{"fact", "kept observation"}});
  put("s2", 10, MemoryScope::Global, {{"fact", "unprocessed observation"}}, 1, /*durable=*/false);
  const fs::path raw_dir = store().scope_paths(MemoryScope::Global)->raw_dir;

  // Edited by hand below its front matter.
  const std::string edited = put("s3", 10, MemoryScope::Global, {{"fact", "edited observation"}}, 2);
  // The session's range was already recorded by `put`, so the added line is what keeps this note
  // out.
  write_file(state_root() / "memories" / edited, *notes_.back().to_markdown() + "more\n");
  // An old version.
  RawMemoryNote old =
      raw_testing::note(raw_testing::source("s4", 0, 10, 3), MemoryScope::Global, {{"fact", "old observation"}});
  old.version = 1;
  write_file(raw_dir / *dovek_memory::raw_files::raw_note_file_name(old.source), *old.to_markdown());
  // The range is marked as processed so that the version, and not missing progress, is what
  // excludes the note. The project note below is treated the same way.
  state_.advance_session("s4", 0, 10, "");
  // A project note in the global folder.
  const RawMemoryNote foreign =
      raw_testing::note(raw_testing::source("s5", 0, 10, 4), MemoryScope::Project, {{"fact", "foreign observation"}});
  write_file(raw_dir / *dovek_memory::raw_files::raw_note_file_name(foreign.source), *foreign.to_markdown());
  state_.advance_session("s5", 0, 10, "");
  // Malformed, and not a raw note name.
  write_file(raw_dir / "broken.md", "---\n{}\n---\nobservation\n");
  // An exact copy of the note that is shown; nothing but the second dot in its name keeps it from
  // being found twice.
  write_file(raw_dir / "a.b.md", *notes_.front().to_markdown());
  ASSERT_TRUE(state::write_state(store(), state_));

  EXPECT_EQ(paths_of(found("observation")), std::vector<std::string>{shown + ":8"});
}

TEST_F(MemorySearchTest, SupersededTaskAccountsAreNeitherFoundNorShown) {
  const std::string path =
      put("s1", 10, MemoryScope::Project, {{"task", "Old account of the build"}, {"fact", "the build uses make"}});
  const std::string superseded = notes_.back().candidates[0].id;
  // The correction is filed under another note's name, yet it hides the account in this one:
  // superseded ids apply to the whole scope, wherever they are listed.
  state_.scopes[key(MemoryScope::Project)].corrections["other.md"] = {superseded};
  ASSERT_TRUE(state::write_state(store(), state_));

  const auto results = found("build");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "the build uses make");
  EXPECT_EQ(results[0].start_line, 8u);  // as the note renders without the superseded account

  auto window = read_memory_file(store(), path, 1, 100);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(window->content.find("Old account"), std::string::npos);
  EXPECT_EQ(window->lines.at(7).text, "the build uses make");
  EXPECT_EQ(window->lines.at(7).display, "8: the build uses make");
}

// MEMORY.md takes one of the 64 places, which leaves 63 for the 70 notes, and the oldest is among
// those not searched.
TEST_F(MemorySearchTest, AtMost64FilesPerScopeTaskTitlesFirst) {
  curated(MemoryScope::Global, "nothing to see");
  // 70 notes; the term is in the oldest only.
  std::string oldest;
  for (int i = 0; i < 70; ++i) {
    const std::string text = i == 0 ? "needle here" : "hay " + std::to_string(i);
    const std::string p = put("s" + std::to_string(i), 10, MemoryScope::Global, {{"fact", text}}, 1000 + i);
    if (i == 0) oldest = p;
  }
  EXPECT_EQ(found("needle").size(), 0u);
  // 69 notes hold the word, but the result limit of 25 applies after the limit on files.
  EXPECT_EQ(found("hay").size(), 25u);
  // Its task title names the term: it is searched first.
  state_.scopes["global"].task_titles[oldest.substr(4)] = "The NEEDLE task";
  ASSERT_TRUE(state::write_state(store(), state_));
  // The title decides which files are read but is no result itself: what comes back is the
  // matching line of the note.
  EXPECT_EQ(paths_of(found("needle")), std::vector<std::string>{oldest + ":8"});
}

TEST_F(MemorySearchTest, APendingDeletionIsFinishedFirstOrRefusesTheScope) {
  curated(MemoryScope::Global, "shared word\n\nold shared entry");
  curated(MemoryScope::Project, "shared word");
  const fs::path pending = state_root() / "memories" / "pending-forget.json";
  write_file(pending,
             forget::write_pending_forget(forget::ForgetIntent{.text = "old shared entry", .remove_literal = true}));

  // Without explicit writes the scope is refused, or left out of a search over both.
  const auto reader = store(/*explicit_writes=*/false);
  auto both = search(reader, "shared", std::nullopt, 25);
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].scope, MemoryScope::Project);
  EXPECT_EQ(search(reader, "shared", MemoryScope::Global, 25).error().message(),
            "memory deletion is pending for Global");
  EXPECT_EQ(read_memory_file(reader, "MEMORY.md", 1, 10).error().message(), "memory deletion is pending for Global");
  EXPECT_EQ(store::raw_files::raw_memory_paths(reader, MemoryScope::Global).error().message(),
            "memory deletion is pending for Global");

  // With them the deletion is completed before the scope is read.
  auto global = search(store(/*explicit_writes=*/true), "shared", MemoryScope::Global, 25);
  ASSERT_TRUE(global) << global.error().message();
  // Two lines held the word before; a single one now shows that the entry was removed before the
  // file was searched.
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ((*global)[0].text, "shared word");
  EXPECT_FALSE(fs::exists(pending));
}

// A pending deletion that cannot be finished fails a search of its scope; one over both scopes
// leaves that scope out and keeps the other's results.
TEST_F(MemorySearchTest, ADeletionThatCannotBeFinishedLeavesItsScopeOut) {
  curated(MemoryScope::Global, "shared word");
  curated(MemoryScope::Project, "shared word");
  const fs::path pending = state_root() / "memories" / "pending-forget.json";
  struct Case {
    std::string_view name;
    std::function<std::optional<lock::MemoryLock>()> make;  // a lock it holds meanwhile
    std::string error;
  };
  const Case cases[] = {
      {"unreadable plan",
       [&]() -> std::optional<lock::MemoryLock> {
         // No lock is needed here: the text does not parse as a plan, and that parse error is what
         // the search of the scope reports.
         write_file(pending, "garbage");
         return std::nullopt;
       },
       "expected value at line 1 column 1"},
      {"scope lock held elsewhere",
       [&]() -> std::optional<lock::MemoryLock> {
         write_file(pending, forget::write_pending_forget(forget::ForgetIntent{.text = "shared word"}));
         return *lock::MemoryLock::acquire(store(), "global", 0);
       },
       "memory lock is already held: global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never read again, but it has to live to the end of the loop body, so that the lock is still
    // held during the searches below.
    auto held = c.make();
    auto both = search(store(), "shared", std::nullopt, 25);
    ASSERT_TRUE(both) << both.error().message();
    ASSERT_EQ(both->size(), 1u);
    EXPECT_EQ((*both)[0].scope, MemoryScope::Project);
    // With explicit writes the error is the cause that stopped the deletion, not the general
    // message that one is pending.
    EXPECT_EQ(search(store(), "shared", MemoryScope::Global, 25).error().message(), c.error);
    EXPECT_EQ(found("shared", MemoryScope::Project).size(), 1u);
    // The plan must outlast a failed attempt, or the deletion that was asked for would be lost.
    EXPECT_TRUE(fs::exists(pending));
  }
}

TEST_F(MemorySearchTest, SearchFailsOnUnreadableFiles) {
  curated(MemoryScope::Global, "a word");
  // Written directly, since the `curated` helper gives well-formed text. Unlike a pending
  // deletion, a malformed curated file fails the search over both scopes and is not left out.
  write_file(state_root() / "memories" / "MEMORY.md", "# Memory\n\n## Learned\n");
  EXPECT_EQ(search(store(), "word", std::nullopt, 25).error().message(),
            "memory file is malformed: missing ## Pinned heading");
  // The malformed file is still in place, so this message shows that the query is checked before
  // the file can fail the search.
  EXPECT_EQ(search(store(), "  ", std::nullopt, 25).error().message(), "memory search query must not be empty");
  const auto no_project = store::MemoryStore(*dovek_config::paths::Paths::from_root(state_root()), std::nullopt, true);
  EXPECT_EQ(search(no_project, "word", MemoryScope::Project, 25).error().message(),
            "project memory is unavailable for this working directory");
}

TEST_F(MemorySearchTest, ReadsNumberedWindows) {
  curated(MemoryScope::Global, "first entry");
  // Takes the absolute path and gets back the memory-relative one; start and count of 0 give the
  // first line alone.
  auto curated_window = read_memory_file(store(), (state_root() / "memories" / "MEMORY.md").string(), 0, 0);
  ASSERT_TRUE(curated_window) << curated_window.error().message();
  EXPECT_EQ(curated_window->path, "MEMORY.md");
  EXPECT_EQ(curated_window->content, "1: # Memory\n");
  EXPECT_TRUE(curated_window->truncated);
  EXPECT_EQ(curated_window->source_transcript_available, std::nullopt);

  const std::string session = "0195d3c2-6f1a-7b00-8000-000000000001";
  const std::string path = put(session, 10, MemoryScope::Global, {{"fact", "one\ntwo"}});
  auto window = read_memory_file(store(), path, 8, 5);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(window->path, path);
  EXPECT_EQ(window->content, "8: one\n9: two\n");
  EXPECT_EQ(window->end_line, 9u);
  EXPECT_FALSE(window->truncated);
  EXPECT_EQ(window->source_transcript_available, false);

  // The transcript is found by the session id in its file name. The same read then gives true
  // instead of false, so the flag follows what is on disk at the time of the read.
  write_file(state_root() / "sessions" / ("20250102T030405-" + session + ".jsonl"), "{}\n");
  EXPECT_EQ(read_memory_file(store(), path, 8, 5)->source_transcript_available, true);
}

TEST_F(MemorySearchTest, RefusesReadsOfFilesNotShown) {
  const std::string unprocessed = put("s1", 10, MemoryScope::Global, {{"fact", "x"}}, 1, /*durable=*/false);
  const fs::path memories = state_root() / "memories";
  // A path that resolves but whose note may not be shown is named in absolute form; the two
  // refused before that, further down, are named as they were requested.
  EXPECT_EQ(read_memory_file(store(), unprocessed, 1, 10).error().message(),
            "memory path is not a readable memory Markdown file: " + (memories / unprocessed).string());
  EXPECT_EQ(read_memory_file(store(), "raw/missing.md", 1, 10).error().message(),
            "memory path is not a readable memory Markdown file: " + (memories / "raw/missing.md").string());
  EXPECT_EQ(read_memory_file(store(), "raw/../state.json", 1, 10).error().message(),
            "memory path is not a readable memory Markdown file: raw/../state.json");
  EXPECT_EQ(read_memory_file(store(), "state.json", 1, 10).error().message(),
            "memory path is not a readable memory Markdown file: state.json");

  // A raw note one byte over its limit is not read.
  write_file(memories / "raw" / "big.md", std::string(65'537, 'x'));
  // The content is no valid note either, so the size error shows that the limit is applied before
  // the text is parsed.
  EXPECT_EQ(read_memory_file(store(), "raw/big.md", 1, 10).error().message(), "memory entry exceeds 65536 bytes");
  // Nor one stored under another scope than its folder's.
  const RawMemoryNote foreign =
      raw_testing::note(raw_testing::source("s2", 0, 10, 4), MemoryScope::Project, {{"fact", "y"}});
  write_file(memories / "raw" / "foreign.md", *foreign.to_markdown());
  // A search passes over such a note, but a read that names it directly fails and gives the
  // reason.
  EXPECT_EQ(read_memory_file(store(), "raw/foreign.md", 1, 10).error().message(),
            "raw memory note is malformed: raw note is stored under the wrong scope");
}

}  // namespace
}  // namespace dovek_memory::search
