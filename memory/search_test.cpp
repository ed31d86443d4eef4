#include "memory/search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::search {
namespace {

namespace fs = std::filesystem;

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
  for (const char* empty : {"", "   ", "*?!", " - "}) {
    auto terms = query_terms(empty);
    ASSERT_FALSE(terms) << empty;
    EXPECT_EQ(terms.error().message(), "memory search query must not be empty");
  }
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
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_EQ(compare_results(ordered[i], ordered[i + 1]), std::strong_ordering::less) << i;
    EXPECT_EQ(compare_results(ordered[i + 1], ordered[i]), std::strong_ordering::greater) << i;
  }
  EXPECT_EQ(compare_results(ordered[0], ordered[0]), std::strong_ordering::equal);
}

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
      EXPECT_EQ(r.error().message(), "memory path is not a readable memory Markdown file: " + c.refused_path)
          << c.requested;
    }
  }
  EXPECT_EQ(display_memory_path("raw\\a\xff.md"), "raw/a\xEF\xBF\xBD.md");
}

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
    EXPECT_EQ(w.lines.size(), c.end_line + 1 - c.start_line);
  }
  const MemoryFileWindow w = window_of(text, 2, 1);
  EXPECT_EQ(w.lines, (std::vector<WindowLine>{{.display = "2: two", .text = "two"}}));
  EXPECT_EQ(w.staleness, "Historical local memory; verify drift-prone facts.");

  // 600 lines: at most 500 are shown.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "x\n";
  EXPECT_EQ(window_of(many, 1, 1000).end_line, 500u);
  EXPECT_TRUE(window_of(many, 1, 1000).truncated);

  // A line that would take the content past 65,536 bytes ends the window before it.
  const std::string line(40'000, 'y');
  const MemoryFileWindow big = window_of(line + "\n" + line + "\n", 1, 10);
  EXPECT_EQ(big.end_line, 1u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.content.size(), 3 + line.size() + 1);
}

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
    EXPECT_EQ(r->max_bytes, c.curated ? 262'144u : 65'536u);
  }

  // A raw folder that is a link is refused, not followed.
  fs::remove(memories / "raw");
  fs::create_directory_symlink(memories / "projects", memories / "raw");
  EXPECT_EQ(resolve_memory_file(s, "raw/a.md").error().message(),
            "memory path is unsafe: " + (memories / "raw").string());
}

}  // namespace
}  // namespace dovek_memory::search
