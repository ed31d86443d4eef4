/*
 * Pins the layout under the state root, the rules for roots and names, and the naming of cron
 * files. Layout and name checks use made-up roots that need not exist, because those paths are
 * computed without touching the disk. The cron tests create real folders in a temporary directory,
 * since resolving a folder requires it to be there.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "formats/digest.h"
#include "testing/temp_home.h"

namespace dovek_config::paths {
namespace {

namespace fs = std::filesystem;

// Dereferences without a check, so it is meant for roots known to be valid.
Paths at(const char* root) { return *Paths::from_root(root); }

TEST(Paths, DiscoverUsesTheHomeDirectory) {
  auto p = Paths::discover(dovek_env::Environment({}, "/Users/ann"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root(), "/Users/ann/.velmora");
  EXPECT_EQ(p->config_file(), "/Users/ann/.velmora/config.toml");
  // An environment built without a home has nothing to put the root under, so discovery reports an
  // error rather than falling back to another folder.
  auto homeless = Paths::discover(dovek_env::Environment());
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().to_string(), "config error: could not resolve home directory");
}

TEST(Paths, FromRootAcceptsAbsoluteRootsOnly) {
  struct Case {
    const char* root;
    bool ok;
  };
  // "/tmp/.." is refused although it would resolve to a directory, since the rule looks at
  // components and not at where they lead. A "." component and a missing folder are both fine.
  const Case cases[] = {
      {"/tmp/state", true},
      {"/tmp/./state", true},
      {"/definitely/not/there", true},
      {"", false},
      {"state", false},
      {"./state", false},
      {"/", false},
      {"//", false},
      {"/tmp/..", false},
      {"/tmp/../state", false},
  };
  for (const auto& c : cases) {
    auto p = Paths::from_root(c.root);
    EXPECT_EQ(p.has_value(), c.ok) << c.root;
    if (p) {
      // The root comes back as given, with "/tmp/./state" not shortened. The prompt root starts
      // out equal to it.
      EXPECT_EQ(p->root(), c.root);
      EXPECT_EQ(p->prompt_root(), c.root);
    } else {
      EXPECT_EQ(p.error().to_string(),
                "config error: state root must be an absolute directory without parent traversal");
    }
  }
}

TEST(Paths, PromptSourcesComeFromTheOtherValue) {
  // The left value supplies the state files and the argument supplies the commands folder alone.
  Paths p = at("/a").with_prompt_sources(at("/b"));
  EXPECT_EQ(p.root(), "/a");
  EXPECT_EQ(p.config_file(), "/a/config.toml");
  EXPECT_EQ(p.commands_dir(), "/b/commands");
}

TEST(Paths, LayoutUnderTheRoot) {
  Paths p = at("/s");
  const std::pair<fs::path, const char*> cases[] = {
      {p.config_file(), "/s/config.toml"},
      {p.config_lock_file(), "/s/config.lock"},
      {p.auth_file(), "/s/auth.json"},
      {p.sessions_dir(), "/s/sessions"},
      {p.subagent_session_dir("r1"), "/s/subagents/r1"},
      {p.memories_dir(), "/s/memories"},
      {p.project_memories_dir(), "/s/memories/projects"},
      {p.mcp_auth_file("github"), "/s/mcp-auth/github.json"},
      {p.logs_dir(), "/s/logs"},
      {p.mcp_log_dir(), "/s/logs/mcp"},
      {p.update_dir(), "/s/update"},
      {p.update_version_file(), "/s/update/version.json"},
      {p.changelog_state_file(), "/s/update/changelog.json"},
      {p.update_lock_file(), "/s/update/update.lock"},
      {p.changelog_lock_file(), "/s/update/changelog.lock"},
      {p.startup_tip_file(), "/s/startup-tip.json"},
      {p.startup_tip_lock_file(), "/s/startup-tip.lock"},
      {p.history_file(), "/s/history.jsonl"},
      {p.agents_file(), "/s/AGENTS.md"},
      {p.app_server_dir(), "/s/app-server"},
      {p.themes_dir(), "/s/themes"},
      {p.scratch_dir(), "/s/scratch"},
      {p.image_operations_dir(), "/s/image-operations"},
      {p.playwright_runtime_dir(), "/s/playwright/0.0.83"},
      {p.playwright_mcp_entry(), "/s/playwright/0.0.83/node_modules/@playwright/mcp/cli.js"},
      {p.commands_dir(), "/s/commands"},
  };
  // File and directory names are on-disk format: changing one would orphan what is already stored
  // under the old name.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Paths, NamesFromDataAreCheckedAsPathComponents) {
  Paths p = at("/s");
  EXPECT_EQ(*p.root_agent_dir("abc-123"), "/s/root-agents/abc-123");
  EXPECT_EQ(*p.memory_lock_file("consolidate"), "/s/memories/locks/consolidate.lock");
  EXPECT_EQ(*p.project_memory_dir("k_1"), "/s/memories/projects/k_1");

  struct Case {
    std::expected<fs::path, ConfigError> got;
    const char* error;
  };
  // The label passed by each method opens its message, which tells the caller which value was bad.
  // ".." needs no rule of its own, as the dot is already disallowed.
  const Case cases[] = {
      {p.root_agent_dir("a.b"), "root_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {p.root_agent_dir("a/b"), "root_session_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
      {p.root_agent_dir(""), "root_session_id must not be empty"},
      {p.memory_lock_file(".."), "memory_lock_name contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {p.project_memory_dir(""), "project_memory_key must not be empty"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.error;
    // A bad name is reported as the Io kind, whose text carries no "config error: " prefix, unlike
    // a bad root.
    EXPECT_TRUE(c.got.error().is<ConfigError::Io>());
    EXPECT_EQ(c.got.error().to_string(), c.error);
  }
}

TEST(Paths, CronJobsFileNamesFolderBySlugAndDigest) {
  dovek_testing::TempDir tmp;
  // The temporary directory may itself be reached through a link. Starting from its canonical form
  // makes the expected digest, taken from dir, match the one computed from the resolved path.
  fs::path real = fs::canonical(tmp.path());
  Paths p = at("/s");
  struct Case {
    std::string folder;  // created under the temp dir
    std::string slug;
  };
  // The accented letter is two bytes but one code point, hence a single underscore; the last name
  // is two characters in six bytes. The 60-letter name shows the cut at 48.
  const Case cases[] = {
      {"my app", "my_app"},
      {"caf\xC3\xA9", "caf_"},
      {"a.b-c_d", "a.b-c_d"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},
  };
  for (const auto& c : cases) {
    fs::path dir = real / c.folder;
    fs::create_directory(dir);
    auto got = p.project_cron_jobs_file(dir);
    ASSERT_TRUE(got) << c.folder;
    EXPECT_EQ(*got, fs::path("/s/cron/projects") / (c.slug + "-" + dovek_formats::sha256_hex(dir.string()) + ".json"));
  }

  // A link to a folder names the same file as the folder itself.
  fs::create_directory_symlink(real / "my app", real / "link");
  // Slug and digest both come from the target, so "link" appears nowhere in the name.
  EXPECT_EQ(*p.project_cron_jobs_file(real / "link"), *p.project_cron_jobs_file(real / "my app"));
  // A detour through ".." resolves to the same folder and so to the same file.
  EXPECT_EQ(*p.project_cron_jobs_file(real / "my app" / ".." / "my app"), *p.project_cron_jobs_file(real / "my app"));

  // "/" has no last component, so the slug falls back to "project" while the digest is still that
  // of "/".
  EXPECT_EQ(*p.project_cron_jobs_file("/"),
            fs::path("/s/cron/projects/project-" + dovek_formats::sha256_hex("/") + ".json"));

  fs::path bad_utf8 = real / "x\xFF";
  fs::create_directory(bad_utf8);
  // 0xFF can't occur in UTF-8, so the whole name is given up, including its readable "x". Eight
  // characters cover "project-" and leave the digest out.
  EXPECT_EQ(p.project_cron_jobs_file(bad_utf8)->filename().string().substr(0, 8), "project-");
}

TEST(Paths, CronJobsFileFailsForMissingFolder) {
  dovek_testing::TempDir tmp;
  // Left uncanonicalized on purpose of the comparison below: the message quotes the folder as it
  // was passed in.
  fs::path missing = tmp.path() / "nope";
  auto got = at("/s").project_cron_jobs_file(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "config error: could not resolve automation cwd " + missing.string() +
                                         ": No such file or directory (os error 2)");

  // The explicit length of 8 keeps the NUL and the "b" after it; without it the string would end
  // at "/tmp/a". The failure must come from the NUL itself, not from a lookup of the shortened
  // path.
  auto nul = at("/s").project_cron_jobs_file(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().to_string().ends_with(": file name contained an unexpected NUL byte"))
      << nul.error().to_string();
}

}  // namespace
}  // namespace dovek_config::paths
