/*
 * Runs the transcript search, the choice of configuration folder and the parent lookup against
 * real files in a temporary folder. Config builds that folder and an environment pointing to it;
 * its entry method makes one transcript line, and write stores the lines under the session's file
 * name. The tests then call the identity functions with that environment and compare the value or
 * the kind of error.
 */
#include "harness/claude/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_home.h"

namespace dovek_harness::claude {

namespace {

using dovek_harness::Error;
using Kind = Error::Kind;
namespace identity = dovek_harness::claude::identity;

// The hex letters are lower case on purpose: the upper-case form of this id is one of the refused
// cases.
constexpr const char* kSession = "0a1b2c3d-0000-4000-8000-00000000000a";

// The members are initialized from top to bottom, each from the one before, so their order must
// stay: dir, root, projects, env. HOME names another folder, so a lookup that preferred it would
// miss the files.
struct Config {
  dovek_testing::TempDir dir;
  std::filesystem::path root = dir.path() / "claude";
  std::filesystem::path projects = root / "projects";
  dovek_env::Environment env{{{"CLAUDE_CONFIG_DIR", root.string()}, {"HOME", "/nonexistent"}}, std::nullopt};

  // `parent` goes into the JSON as it is, so a caller passes either null or a string with its own
  // quotes. The other values are quoted here.
  std::string entry(const char* type, const std::string& cwd, const std::string& uuid = "u",
                    const std::string& parent = "null", const std::string& session = kSession) const {
    return std::string(R"({"type":")") + type + R"(","sessionId":")" + session + R"(","cwd":")" + cwd +
           R"(","uuid":")" + uuid + R"(","parentUuid":)" + parent + "}\n";
  }
  // The file is always named after kSession, even when the text inside names another session.
  void write(const std::string& project, const std::string& text) const {
    dovek_testing::write_file(projects / project / (std::string(kSession) + ".jsonl"), text);
  }
};

TEST(ClaudeIdentity, TheTranscriptMustBeThisSessionInThisFolder) {
  const struct {
    const char* name;
    std::string session;
    std::function<void(const Config&)> make;
    // Empty when the transcript must be found.
    std::optional<Kind> error;
  } cases[] = {
      {"after a summary, trailing separator", kSession,
       [](const Config& c) {
         // A project folder without the session's file must be passed over, whichever of the two
         // folders is read first.
         std::filesystem::create_directories(c.projects / "empty");
         // "/work/a/" has to match the "/work/a" asked for, and the summary line must not count as
         // the first conversation entry.
         c.write("-work-a", "{\"type\":\"summary\"}\n" + c.entry("user", "/work/a/"));
       },
       std::nullopt},
      {"upper-case id", "0A1B2C3D-0000-4000-8000-00000000000A",
       [](const Config& c) { c.write("p", c.entry("user", "/work/a")); }, Kind::ClaudeHistoryChanged},
      {"no projects folder", kSession, [](const Config&) {}, Kind::ClaudeHistoryChanged},
      {"no file of the session", kSession,
       [](const Config& c) { std::filesystem::create_directories(c.projects / "p"); }, Kind::HistoryMissing},
      {"first entry elsewhere", kSession,
       [](const Config& c) { c.write("p", c.entry("assistant", "/work/b") + c.entry("user", "/work/a")); },
       Kind::ClaudeHistoryChanged},
      {"another session", kSession,
       [](const Config& c) {
         // The file name fits the session while the entry inside does not, so a search by name
         // alone would wrongly accept it.
         c.write("p", c.entry("user", "/work/a", "u", "null", "0a1b2c3d-0000-4000-8000-00000000000b"));
       },
       Kind::ClaudeHistoryChanged},
      {"a link", kSession,
       [](const Config& c) {
         // The link's target would pass each check on its content, so the refusal can come only
         // from the link itself.
         dovek_testing::write_file(c.dir.path() / "real.jsonl", c.entry("user", "/work/a"));
         std::filesystem::create_directories(c.projects / "p");
         std::filesystem::create_symlink(c.dir.path() / "real.jsonl",
                                         c.projects / "p" / (std::string(kSession) + ".jsonl"));
       },
       Kind::ClaudeHistoryChanged},
      {"no conversation entry", kSession, [](const Config& c) { c.write("p", "{\"type\":\"summary\"}\n"); },
       Kind::ClaudeHistoryChanged},
      {"not JSON first", kSession, [](const Config& c) { c.write("p", "{\n" + c.entry("user", "/work/a")); },
       Kind::ClaudeHistoryChanged},
  };
  // Each case gets a new Config, so files from one cannot be found by the next.
  for (const auto& c : cases) {
    Config config;
    c.make(config);
    auto found = identity::transcript(config.env, c.session, "/work/a");
    // The error text is added only on failure, because error() may not be called on a result that
    // holds a value.
    ASSERT_EQ(found.has_value(), !c.error) << c.name << (found ? "" : ": " + found.error().text());
    if (c.error) {
      EXPECT_EQ(found.error().kind(), *c.error) << c.name;
    }
  }
}

// Each step leaves out the variables ranked higher, and the last has none. CLAUDE_CONFIG_DIR is
// taken as the folder itself, while the other two get ".claude" added.
TEST(ClaudeIdentity, TheConfigFolderComesFromItsVariableFirst) {
  EXPECT_EQ(identity::config_dir(dovek_env::Environment({{"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, std::nullopt)),
            std::filesystem::path("/c"));
  EXPECT_EQ(identity::config_dir(dovek_env::Environment({{"HOME", "/h"}, {"USERPROFILE", "/u"}}, std::nullopt)),
            std::filesystem::path("/h/.claude"));
  EXPECT_EQ(identity::config_dir(dovek_env::Environment({{"USERPROFILE", "/u"}}, std::nullopt)),
            std::filesystem::path("/u/.claude"));
  EXPECT_EQ(identity::config_dir(dovek_env::Environment()), std::nullopt);
}

TEST(ClaudeIdentity, TheEntryBeforeAPrompt) {
  const std::string p1 = "11111111-1111-4111-8111-111111111111";
  const std::string a1 = "22222222-2222-4222-8222-222222222222";
  const std::string p2 = "33333333-3333-4333-8333-333333333333";
  Config config;
  // The first three entries form the chain p1, a1, p2, each naming the one before as its parent.
  // The last two are traps: one belongs to another session, the other has a parent that is not a
  // UUID.
  config.write("p", config.entry("user", "/work/a", p1) + config.entry("assistant", "/work/a", a1, "\"" + p1 + "\"") +
                        config.entry("user", "/work/a", p2, "\"" + a1 + "\"") +
                        config.entry("user", "/work/a", "elsewhere", "null", "0a1b2c3d-0000-4000-8000-00000000000b") +
                        config.entry("user", "/work/a", "bad-parent", "\"not-a-uuid\""));
  auto first = identity::prompt_parent(config.env, kSession, "/work/a", p1);
  ASSERT_TRUE(first) << first.error().text();
  // The outer result holds a value and the inner optional is empty: success, with no entry before
  // the prompt.
  EXPECT_EQ(*first, std::nullopt);
  auto second = identity::prompt_parent(config.env, kSession, "/work/a", p2);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, std::optional<std::string>(a1));
  // A parent in any form that reads as a UUID is given back as written.
  for (const std::string parent :
       {"{22222222-2222-4222-8222-222222222222}", "22222222222242228222222222222222",
        "urn:uuid:22222222-2222-4222-8222-222222222222", "22222222-2222-4222-8222-22222222222A"}) {
    // The transcript starts with a valid entry, so the search accepts the file and the parent's
    // form alone is tested.
    Config other;
    other.write("p", other.entry("user", "/work/a", p1) + other.entry("user", "/work/a", p2, "\"" + parent + "\""));
    auto got = identity::prompt_parent(other.env, kSession, "/work/a", p2);
    ASSERT_TRUE(got) << parent << ": " << got.error().text();
    EXPECT_EQ(*got, std::optional<std::string>(parent));
  }
  // Three ways to the same error: a matching uuid in another session, an unreadable parent, and a
  // uuid found nowhere before the end of the file.
  for (const char* bad : {"elsewhere", "bad-parent", "missing"}) {
    auto got = identity::prompt_parent(config.env, kSession, "/work/a", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), Kind::ClaudeHistoryChanged) << bad;
  }
}

}  // namespace

}  // namespace dovek_harness::claude
