/*
 * Checks how skills are parsed, found, loaded and rendered, using real files in a temporary
 * directory where the file system matters. The file tests lay out SKILL.md files under a project
 * and a user folder, then list them with `for_workspace` or load one by name with `load_skill`.
 * Both calls take the same two roots, so a test can set what is listed against what a load reports
 * for the same files. Links, a FIFO and files of exact sizes probe the limits of the readers. The
 * other tests need no files: they parse texts, check the built-in table and compare the rendered
 * block.
 */
#include "skills/catalog.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/feature_tables.h"
#include "log/log.h"
#include "session-store/skills.h"
#include "skills/builtin.h"
#include "testing/temp_home.h"

namespace dovek_skills {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Binary mode keeps CR and invalid bytes as given. The stream is a temporary that closes at the
// end of its statement, so the file is complete when this returns.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The name in the front matter differs from the directory names used below, so a test that passes
// shows the skill's name comes from its directory. With an empty body the result is just the front
// matter, which the size arithmetic further down uses.
std::string skill_md(std::string_view description, std::string_view body = "Body\n") {
  return "---\nname: ignored\ndescription: " + std::string(description) + "\n---\n" + std::string(body);
}

TEST(ParseFrontmatter, TakesTheDescriptionAndTheBodyOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string description_or_error;
    std::string body;  // empty for an error
  };
  // Near pairs mark the borders. "---" with no line end does not open a front matter, while
  // "---\n" opens one that is never closed. A lone quote is kept, as there is no pair to strip,
  // but two quotes strip to nothing and are refused as empty. A later empty description replaces
  // "x" and so fails too. 1025 bytes is one past kMaxDescriptionBytes.
  const Case cases[] = {
      {"---\ndescription: Plain\n---\n\nBody", "Plain", "\nBody"},
      {"---\r\ndescription: Plain\r\n---\r\nBody\r\n", "Plain", "Body\n"},
      {"---\ndescription: 'say \"hi\"'\n---\n", "say \"hi\"", ""},
      {"---\ndescription: \"\n---\nx", "\"", "x"},
      {"---\ndescription: first\ndescription: second\nno colon here\n---\nx", "second", "x"},
      {"---\ndescription: \"\"\n---\nx", "missing or empty 'description'", ""},
      {"---\n  description: indented\n---\nx", "missing or empty 'description'", ""},
      {"---\ndescription: x\ndescription:\n---\nx", "missing or empty 'description'", ""},
      {"no front matter", "missing opening '---' frontmatter delimiter", ""},
      {"---", "missing opening '---' frontmatter delimiter", ""},
      {"---\n", "missing closing '---' frontmatter delimiter", ""},
      {"---\ndescription: d\nbody", "missing closing '---' frontmatter delimiter", ""},
      {"---\ndescription: " + std::string(1025, 'd') + "\n---\n", "description exceeds 1024 bytes", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_frontmatter(c.text);
    // The case does not say which outcome it expects, yet a wrong one still fails: the shared
    // field then compares a description with an error text.
    if (r) {
      EXPECT_EQ(r->description, c.description_or_error) << c.text;
      EXPECT_EQ(r->body, c.body) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.description_or_error) << c.text;
    }
  }
}

// The temporary path is made canonical because project skills are read without following links, so
// a link above the directory would hide every project skill. `tmp_` must stay declared before
// `top_`, since members are initialised in that order and `top_` reads `tmp_.path()`.
class SkillsCatalogTest : public ::testing::Test {
 protected:
  SkillsCatalogTest() : top_(fs::canonical(tmp_.path())) {}
  fs::path user() const { return top_ / "state" / "skills"; }
  fs::path project() const { return top_ / "project" / "skills"; }
  SkillsCatalog catalog(const dovek_config::SkillsConfig& config = {}) const {
    return SkillsCatalog::for_workspace(user(), {project()}, config);
  }

  dovek_testing::TempDir tmp_;
  fs::path top_;
};

TEST_F(SkillsCatalogTest, ProjectSkillsHideUserSkillsAndBadEntriesAreSkipped) {
  // Each entry stands for one rule. `shared` is in both roots and the project copy wins, while the
  // malformed project `broken` does not hide the user's good one. `loop` is a built-in name, 65
  // bytes is one past kMaxSkillNameBytes, and `off` is disabled by the config below.
  write(project() / "shared" / "SKILL.md", skill_md("project copy"));
  write(user() / "shared" / "SKILL.md", skill_md("user copy"));
  write(project() / "broken" / "SKILL.md", "no front matter");
  write(user() / "broken" / "SKILL.md", skill_md("user fallback"));
  write(user() / "loop" / "SKILL.md", skill_md("built-in name"));
  write(user() / std::string(65, 'n') / "SKILL.md", skill_md("too long"));
  write(user() / "has space" / "SKILL.md", skill_md("bad name"));
  write(user() / "off" / "SKILL.md", skill_md("disabled"));
  write(top_ / "elsewhere" / "SKILL.md", skill_md("linked"));
  // The same target is linked from both roots. The project entries are dropped whether the file or
  // its directory is the link; the user entry is followed and listed under its own directory name,
  // with the link's path.
  fs::create_directories(project() / "linked_file");
  fs::create_symlink(top_ / "elsewhere" / "SKILL.md", project() / "linked_file" / "SKILL.md");
  fs::create_directory_symlink(top_ / "elsewhere", project() / "linked_dir");
  fs::create_directories(user() / "user_link");
  fs::create_symlink(top_ / "elsewhere" / "SKILL.md", user() / "user_link" / "SKILL.md");
  // Both bodies are 2 MiB (2 << 20 = 2097152 bytes). That is over the 1 MiB bound of project
  // skills but well within the 16 MiB bound of user skills, so `big` is listed and `huge` is not.
  write(project() / "huge" / "SKILL.md", skill_md("huge", std::string(2 << 20, 'h')));
  write(user() / "big" / "SKILL.md", skill_md("big", std::string(2 << 20, 'b')));

  // The capture has to exist before the scan to receive its events.
  dovek_log::Capture log;
  auto c = catalog(dovek_config::SkillsConfig{true, {"off"}});
  std::vector<SkillMeta> expected = {
      {"big", "big", user() / "big" / "SKILL.md", false},
      {"broken", "user fallback", user() / "broken" / "SKILL.md", false},
      {"shared", "project copy", project() / "shared" / "SKILL.md", true},
      {"user_link", "linked", user() / "user_link" / "SKILL.md", false},
  };
  EXPECT_EQ(c.skills, expected);
  // Just two of the skipped entries are reported: the malformed file and the invalid name. Links,
  // the over-long name, the built-in name, the disabled skill and the oversized file leave no
  // event here. The project root is scanned first, so `broken` comes before `has space`.
  std::vector<dovek_log::Event> events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "dovek_skills");
  EXPECT_EQ(events[0].message, "skipping skill: malformed SKILL.md");
  EXPECT_EQ(events[0].fields, (Fields{{"skill", "broken"}, {"reason", "missing opening '---' frontmatter delimiter"}}));
  EXPECT_EQ(events[1].message, "skipping skill: directory name is not a valid identifier");
  EXPECT_EQ(events[1].fields, (Fields{{"skill", "has space"}}));

  // With skills switched off the result is empty although the files are still in place.
  EXPECT_TRUE(catalog(dovek_config::SkillsConfig{false, {}}).skills.empty());
}

TEST_F(SkillsCatalogTest, ProjectDirectoryReachedThroughALinkContributesNothing) {
  write(project() / "p" / "SKILL.md", skill_md("p"));
  fs::create_directory_symlink(top_ / "project", top_ / "alias");
  // The link is in the middle of the path, above the skills directory itself, and still nothing is
  // listed. A "." component has the same effect, so callers must pass project paths already
  // normalised. The plain path to the same directory then lists one skill, which shows that the
  // form of the path made the difference.
  EXPECT_TRUE(SkillsCatalog::for_workspace(user(), {top_ / "alias" / "skills"}, {}).skills.empty());
  EXPECT_TRUE(SkillsCatalog::for_workspace(user(), {top_ / "project" / "." / "skills"}, {}).skills.empty());
  EXPECT_EQ(SkillsCatalog::for_workspace(user(), {project()}, {}).skills.size(), 1u);
}

TEST_F(SkillsCatalogTest, LoadSkillFindsTheExactNameOrSaysWhy) {
  write(project() / "proj" / "SKILL.md", skill_md("p", "project body"));
  write(user() / "mine" / "SKILL.md", skill_md("m", "user body"));
  // Three ways for a user skill to fail: a front matter without a description, a directory without
  // a SKILL.md, and a body holding the byte 0xff, which is not valid UTF-8. The second counts as
  // not found, the third as a failed read.
  write(user() / "bad" / "SKILL.md", "---\nno description\n---\n");
  fs::create_directories(user() / "empty");
  write(user() / "notutf" / "SKILL.md", skill_md("x", "\xff"));

  auto load = [&](std::string_view name, dovek_config::SkillsConfig config = {}) {
    return project::load_skill(user(), {project()}, name, config);
  };
  EXPECT_EQ(*load("proj"), (dovek_session_store::skills::SkillContext{
                               "proj", (project() / "proj" / "SKILL.md").string(), "project body"}));
  EXPECT_EQ(load("mine")->body, "user body");
  struct Case {
    std::string name;
    std::string error;
  };
  // The match is exact, so "Mine" does not find `mine`. A name with a disallowed character gets
  // its own error, naming that character, instead of "no such skill". The built-in `loop` is not
  // found here, because this function serves skills from the two roots.
  const Case cases[] = {
      {"Mine", "no such skill \"Mine\""},
      {"bad name",
       "invalid skill name \"bad name\": skill name contains disallowed character ' '; allowed: [A-Za-z0-9_-]"},
      {"loop", "no such skill \"loop\""},
      {"bad", "skill \"bad\": malformed SKILL.md (missing or empty 'description')"},
      {"empty", "no such skill \"empty\""},
      {"notutf", "reading skill \"notutf\": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = load(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A disabled skill and skills switched off give the same message as a missing one, so the caller
  // can't tell these apart by the text.
  EXPECT_EQ(load("mine", {true, {"mine"}}).error().message(), "no such skill \"mine\"");
  EXPECT_EQ(load("mine", {false, {}}).error().message(), "no such skill \"mine\"");
}

TEST_F(SkillsCatalogTest, NoFollowReaderJudgesTextBeforeSize) {
  constexpr size_t kMiB = 1 << 20;
  // Each character takes two bytes, so every even prefix of this text is valid UTF-8. A read that
  // stops one byte past the bound, at 1048577, keeps just the first half of a character. The case
  // below therefore expects the UTF-8 error and not the size error, although the whole file is
  // valid text.
  std::string accents;
  while (accents.size() < 2 * kMiB) accents += "\u00e9";
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: read whole
  };
  // The bound is inclusive: 1048576 bytes are read whole and one more fails. When a file is both
  // too large and not UTF-8, the encoding error is the one reported.
  const Case cases[] = {
      {"at_the_bound", std::string(kMiB, 'a'), ""},
      {"one_past", std::string(kMiB + 1, 'a'), "skill exceeds 1 MiB"},
      {"cut_character", accents, "stream did not contain valid UTF-8"},
      {"huge_binary", "\xff" + std::string(2 * kMiB, 'a'), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = top_ / c.name / "SKILL.md";
    write(file, c.content);
    auto r = read_skill_file_nofollow(file);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.content.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(SkillsCatalogTest, UserSkillReadIsBoundedAndNeverWaits) {
  // 16 << 20 is 16777216, the number in the error messages below.
  constexpr uint64_t kBound = 16 << 20;
  // Sparse files: the size is what counts, the zeros after the front matter are text.
  auto sized = [&](const std::string& name, uint64_t size) {
    fs::path file = user() / name / "SKILL.md";
    write(file, skill_md(name));
    // Growing the file keeps the front matter and the short body, and fills the rest with zero
    // bytes.
    fs::resize_file(file, size);
  };
  sized("at_bound", kBound);
  sized("past", kBound + 1);
  sized("huge", uint64_t{1} << 30);
  fs::create_directories(user() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // reader that waited would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((user() / "fifo" / "SKILL.md").c_str(), 0600), 0);

  // The scan passes over the unreadable files and keeps the one exactly at the bound. Loading the
  // others by name below gives the reason for each, not "no such skill".
  auto c = catalog();
  ASSERT_EQ(c.skills.size(), 1u);
  EXPECT_EQ(c.skills[0].name, "at_bound");

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"past", "reading skill \"past\": file is larger than 16777216 bytes"},
      {"huge", "reading skill \"huge\": file is larger than 16777216 bytes"},
      {"fifo", "reading skill \"fifo\": not a regular file: " + (user() / "fifo" / "SKILL.md").string()},
  };
  for (const auto& c : cases) {
    auto r = project::load_skill(user(), {project()}, c.name, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The front matter written for `at_bound` is 44 bytes, so the body must be 16777216 - 44 =
  // 16777172 bytes, trailing zeros included.
  EXPECT_EQ(project::load_skill(user(), {project()}, "at_bound", {})->body.size(),
            kBound - skill_md("at_bound", "").size());
}

TEST(BuiltinSkills, TextsParseToTheirTableDescriptions) {
  // The table keeps each description apart from the text that also contains it. Parsing the text
  // and comparing the two catches an edit made to just one of them.
  for (const auto& b : builtin_skills) {
    auto parsed = parse_frontmatter(b.text);
    ASSERT_TRUE(parsed) << b.name;
    EXPECT_EQ(parsed->description, b.description);
    EXPECT_TRUE(parsed->body.starts_with("\n# ")) << b.name;
    EXPECT_TRUE(b.text.starts_with("---\nname: " + std::string(b.name) + "\ndescription: \""));
  }
  // The fixed index also pins the order of the table, so a new entry placed before this one breaks
  // the check.
  EXPECT_EQ(builtin_skills[2].description,
            "Use for recurring tasks, periodic checks, status polling, or repeated work on an interval. Do not use for "
            "one-off tasks.");
  // A built-in body keeps its front matter, unlike the body of a loaded skill file, which starts
  // after the closing line. Look-up is case-sensitive, and the path of a built-in context is a
  // "builtin:" label in place of a file path.
  EXPECT_TRUE(load_builtin_body("loop")->starts_with("---\n"));
  EXPECT_FALSE(load_builtin_body("Loop"));
  EXPECT_EQ(builtin_context("megaplan")->path, "builtin:megaplan");
  EXPECT_EQ(builtin_context("megaplan")->body, *load_builtin_body("megaplan"));
  EXPECT_FALSE(builtin_context("review"));
}

TEST(SkillsBlock, ListsBuiltinsAndSkillsByNameWithinItsSize) {
  SkillsCatalog c{{{"alpha", "First skill.", "/s/alpha/SKILL.md", false}}};
  const std::string closing =
      "\nWhen a request matches a skill's description, call the `read_skill` tool with that skill's name to load its "
      "full instructions, then follow them. Only load a skill when the task clearly matches its description. If a "
      "`<skill>` block was already provided with the user message, its instructions are preloaded: follow that block "
      "and do not call `read_skill` for the same skill.\n";
  const std::string header =
      "# Skills\n\nSkills are reusable instruction sets for specific tasks. Each entry below gives a skill's name and "
      "a "
      "description of when it applies.\n\n## Available skills\n\n";
  EXPECT_EQ(closing.size(), 375u);
  EXPECT_EQ(*c.render_system_block_with(/*builtins=*/false), header + "- **alpha**: First skill.\n" + closing);
  // Built-in entries are merged with the catalog's by name, so `alpha` comes before `loop` and not
  // after a separate built-in group.
  auto with = *c.render_system_block_with(/*builtins=*/true);
  EXPECT_TRUE(with.starts_with(header + "- **alpha**: First skill.\n- **loop**: "));
  EXPECT_NE(with.find("- **visualize**: Draw a diagram"), std::string::npos);
  // No entries means no block at all, not a header with nothing under it.
  EXPECT_FALSE(SkillsCatalog{}.render_system_block_with(/*builtins=*/false));

  SkillsCatalog big;
  // Each entry renders to 213 bytes, so sixty need 12780 and cannot fit in 8192. Names from s100
  // to s159 have equal length, which keeps them in byte order.
  for (int i = 0; i < 60; ++i)
    big.skills.push_back({"s" + std::to_string(100 + i), std::string(200, 'd'), "/x", false});
  big.skills.push_back({"t", "short", "/x", false});
  auto block = *big.render_system_block_with(/*builtins=*/false);
  EXPECT_LE(block.size(), 8192u);
  EXPECT_NE(block.find("Additional skill descriptions omitted. Use /skills to browse the full catalog.\n\nWhen"),
            std::string::npos);
  // The entry for `t` takes just 15 bytes, yet it must be absent: after the first entry that does
  // not fit, a shorter one is not used to fill the gap.
  EXPECT_EQ(block.find("- **t**"), std::string::npos);
}

}  // namespace
}  // namespace dovek_skills
