/*
 * Checks the listing end to end against fake agents that play scripted replies, and on their own
 * the parsing of single entries and the search for an agent's program on PATH. A listing test puts
 * a script in place, runs list_standalone to its end on a Runtime, then checks the outcome along
 * with what the fake agent noted about its run, such as its pid. An empty pid note shows that
 * nothing was started. The search tests use real files in temporary folders and start no agent.
 */
#include "harness/prompt_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "harness/catalog.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::agent_testing::FakeAgents;
using dovek_harness::catalog::DESCRIPTORS;
using dovek_harness::prompt_catalog::Catalog;
using dovek_harness::prompt_catalog::Prompt;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace prompt_catalog = dovek_harness::prompt_catalog;
namespace catalog = dovek_harness::catalog;

// The agent is an index into DESCRIPTORS: 0 is Codex, 1 Pi and 2 Claude Code. The version "9.9"
// has to match the clientInfo that the first Codex script expects.
[[nodiscard]] std::expected<Catalog, Error> list(dovek_async::Runtime& rt, const FakeAgents& agents, size_t agent,
                                                 const dovek_env::Environment& env) {
  return dovek_testing::block_on_value(
      rt.executor(), prompt_catalog::list_standalone(rt.executor(), env, DESCRIPTORS[agent], agents.work(), "9.9"));
}

TEST(PromptCatalog, EachAgentListsItsCommandsAndSkillsAndIsStopped) {
  FakeAgents agents;
  const std::string work = agents.work().string();
  // Scripts with expect pin the requests; those with read go on to the replies. In the first, the
  // element 7 and the "/elsewhere" entry are skipped, and the folder with "//" after it still
  // matches by components. Of its five skills a and e remain: b is off, c has no enabled field and
  // "d" is no object.
  const struct {
    size_t agent;
    std::string script;
    // An error is a wanted result too. In the Pi row that lists N twice, both entries stay in
    // order, the first marked as a skill by its source, the second not. In the first Claude Code
    // row y is marked because the skills answer names it, while z, which is no command, adds
    // nothing.
    std::expected<Catalog, Error> want;
  } cases[] = {
      {0,
       "expect "
       "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"velmora_dovek\",\"version\":\"9.9\"}"
       ","
       "\"capabilities\":{\"experimentalApi\":true}}}\n"
       "write {\"id\":1,\"result\":{}}\n"
       "expect {\"method\":\"initialized\",\"params\":{}}\n"
       "expect {\"id\":2,\"method\":\"skills/list\",\"params\":{\"cwds\":[\"" +
           work +
           "\"],\"forceReload\":true}}\n"
           "write {\"id\":2,\"result\":{\"data\":[7,{\"cwd\":\"/elsewhere\",\"skills\":[]},{\"cwd\":\"" +
           work +
           "//"
           "\",\"skills\":[{\"name\":\"a\",\"description\":\"A\",\"enabled\":true},{\"name\":\"b\",\"enabled\":false},"
           "{\"name\":\"c\"},\"d\",{\"name\":\"e\",\"enabled\":true}]}]}}\n",
       Catalog{{"a", "A", "$a", true}, {"e", "", "$e", true}}},
      {1,
       "expect {\"id\":\"1\",\"type\":\"get_commands\"}\n"
       "write {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,\"data\":{\"commands\":"
       "[{\"name\":\"N\",\"description\":\"D\",\"source\":\"skill\"},{\"name\":\"M\"},{\"name\":\"N\",\"source\":"
       "\"extension\"}]}}\n",
       Catalog{{"N", "D", "/N", true}, {"M", "", "/M", false}, {"N", "", "/N", false}}},
      {2,
       "expect {\"type\":\"control_request\",\"request_id\":\"1\",\"request\":{\"subtype\":\"initialize\"}}\n"
       "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\",\"response\":"
       "{\"commands\":[{\"name\":\"x\",\"description\":\"X\"},{\"name\":\"y\"}]}}}\n"
       "expect {\"type\":\"control_request\",\"request_id\":\"2\",\"request\":{\"subtype\":\"get_skills_dialog\"}}\n"
       "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\",\"response\":"
       "{\"skills\":[{\"name\":\"y\"},{\"name\":\"z\"},3]}}}\n",
       Catalog{{"x", "X", "/x", false}, {"y", "", "/y", true}}},
      {1,
       "read\nwrite {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,\"data\":"
       "{\"commands\":[{\"name\":\"ok\"},{\"name\":\"two words\"}]}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {1,
       "read\nwrite "
       "{\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,\"data\":{\"commands\":[{"
       "\"name\":\"\"}]}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {1,
       "read\nwrite "
       "{\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":false,\"error\":\"no\"}\n",
       std::unexpected(Error(Kind::PiRejected))},
      {0,
       "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite "
       "{\"id\":2,\"result\":{\"data\":[{\"cwd\":\"/elsewhere\",\"skills\":[]}]}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {0,
       "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":{\"data\":[{\"cwd\":\"" + work +
           "/./.\",\"skills\":[{\"name\":\"dot\",\"enabled\":true}]}]}}\n",
       Catalog{{"dot", "", "$dot", true}}},
      {0, "read\nwrite {\"id\":1,\"error\":{\"code\":-32601,\"message\":\"no\"}}\n",
       std::unexpected(Error::codex_rejected(-32601))},
      {2,
       "read\nwrite "
       "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\",\"response\":{}}}\n"
       "read\nwrite "
       "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\",\"response\":{"
       "\"skills\":[]}}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {2, "read\nexit 1\n", std::unexpected(Error(Kind::ProtocolUnavailable))},
  };
  dovek_async::Runtime rt(2);
  for (const auto& c : cases) {
    const std::string id(DESCRIPTORS[c.agent].id);
    agents.scenario(id, c.script);
    auto got = list(rt, agents, c.agent, agents.env());
    // Stops here on a mismatch, since reading the value of an error, or the error of a value,
    // would be undefined below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << id << ": " << (got ? std::string() : got.error().text());
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << id;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << id << ": " << got.error().text();
    }
    // A request that differs from the script shows up here, even when the result happens to be the
    // wanted one.
    EXPECT_EQ(agents.noted(id, "failures"), "") << id;
    // The noted arguments are JSON text, so the wanted ones are put into an array and dumped for
    // the comparison.
    EXPECT_EQ(agents.noted(id, "args"), Json([&] {
                                          dovek_formats::json::Array a;
                                          for (const auto& s : prompt_catalog::listing_args(DESCRIPTORS[c.agent]))
                                            a.emplace_back(s);
                                          return a;
                                        }())
                                            .dump());
    int pid = std::stoi(agents.noted(id, "pid"));
    // This can be checked as soon as list returns, because the listing waits for the shutdown,
    // also in the rows that end in an error.
    EXPECT_TRUE(dovek_harness::agent_testing::process_gone(pid)) << id << ": the listing leaves no agent behind";
    // Several rows use the same agent, and the next must not see the failures of this one.
    std::filesystem::remove(agents.home() / (id + ".scenario.failures"));
  }
}

TEST(PromptCatalog, AnAgentNotOnThePathStartsNothing) {
  FakeAgents agents;
  dovek_async::Runtime rt(2);
  agents.scenario("pi", "exit 0\n");
  // The environment has a home but no PATH. The script is ready, so the empty pid note below means
  // the program was not started, not that it had nothing to play.
  auto got = list(rt, agents, 1, dovek_env::Environment({{"HOME", agents.home().string()}}, agents.home()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::ProtocolUnavailable);
  EXPECT_EQ(agents.noted("pi", "pid"), "");
}

// The process's working folder for the length of a scope.
class InFolder {
 public:
  // The old folder is read in the initializer list, before the body changes it. If the change
  // throws, the destructor does not run, and there is nothing to restore.
  explicit InFolder(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(before_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// A match through a relative PATH entry, an empty one included, is the file in this process's
// working folder: the agent started for the listing, in another folder, is that file.
TEST(PromptCatalog, AnAgentFoundThroughARelativePathEntryIsTheOneStarted) {
  FakeAgents agents;
  dovek_async::Runtime rt(2);
  // "bin" is looked up from the parent of the bin folder. In ":/nowhere" the text before the colon
  // is empty and stands for the working folder, here the bin folder itself.
  const struct {
    const char* name;
    std::filesystem::path from;
    std::string path;
  } cases[] = {
      {"a relative entry", agents.bin().parent_path(), "bin"},
      {"an empty entry", agents.bin(), ":/nowhere"},
  };
  for (const auto& c : cases) {
    agents.scenario("pi",
                    "read\nwrite {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,"
                    "\"data\":{\"commands\":[{\"name\":\"go\"}]}}\n");
    // Has to cover both the search and the listing; the old folder is back before the next row.
    InFolder here(c.from);
    dovek_env::Environment env({{"HOME", agents.home().string()}, {"PATH", c.path}}, agents.home());
    auto found = catalog::find_executable("pi", env);
    ASSERT_TRUE(found) << c.name;
    // The agent is started in agents.work(), where a relative "bin/pi" would name another file or
    // none.
    EXPECT_TRUE(found->is_absolute()) << c.name << ": " << *found;
    EXPECT_TRUE(std::filesystem::equivalent(*found, agents.bin() / "pi")) << c.name;
    auto got = list(rt, agents, 1, env);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, (Catalog{{"go", "", "/go", false}})) << c.name;
  }
}

// Only Codex takes the working folder as text; Pi and Claude Code list their commands in a folder
// whose name is not UTF-8, and Codex refuses such a folder before anything is started.
TEST(PromptCatalog, AFolderNameThatIsNotTextStopsOnlyCodex) {
  FakeAgents agents;
  dovek_async::Runtime rt(2);
  // In UTF-8 the byte E9 opens a sequence of three bytes, but here the name ends after it, so the
  // name is not valid text.
  const std::filesystem::path odd = agents.work() / "caf\xe9";
  std::filesystem::create_directory(odd);
  const struct {
    size_t agent;
    std::string script;
  } cases[] = {
      {1,
       "read\nwrite {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,"
       "\"data\":{\"commands\":[{\"name\":\"go\"}]}}\n"},
      {2,
       "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\","
       "\"response\":{\"commands\":[{\"name\":\"go\"}]}}}\n"
       "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\","
       "\"response\":{\"skills\":[]}}}\n"},
  };
  for (const auto& c : cases) {
    const std::string id(DESCRIPTORS[c.agent].id);
    agents.scenario(id, c.script);
    auto got = dovek_testing::block_on_value(
        rt.executor(), prompt_catalog::list_standalone(rt.executor(), agents.env(), DESCRIPTORS[c.agent], odd, "9.9"));
    ASSERT_TRUE(got) << id << ": " << got.error().text();
    EXPECT_EQ(*got, (Catalog{{"go", "", "/go", false}})) << id;
  }
  agents.scenario("codex", "exit 0\n");
  auto refused = dovek_testing::block_on_value(
      rt.executor(), prompt_catalog::list_standalone(rt.executor(), agents.env(), DESCRIPTORS[0], odd, "9.9"));
  ASSERT_FALSE(refused);
  // Invalid comes from folder_text and differs from the InvalidFrame of a bad answer; the empty
  // pid note shows that the check ran before the launch.
  EXPECT_EQ(refused.error().kind(), Kind::Invalid);
  EXPECT_EQ(agents.noted("codex", "pid"), "");
}

// Codex is told the folder as given and names, in its listing, the folder it runs in with its
// links resolved: an entry for the folder a link leads to is this folder's, and one for the
// folder another link leads to is not.
TEST(PromptCatalog, CodexSkillsOfAFolderGivenThroughALink) {
  FakeAgents agents;
  dovek_async::Runtime rt(2);
  // Made canonical because the temporary folder may itself lie behind a link, and the first row
  // needs the fully resolved form.
  const std::filesystem::path work = std::filesystem::canonical(agents.work());
  const std::filesystem::path other = agents.home() / "other";
  std::filesystem::create_directory(other);
  const std::filesystem::path linked = agents.home() / "linked-work";
  std::filesystem::create_directory_symlink(work, linked);
  std::filesystem::create_directory_symlink(other, agents.home() / "linked-other");
  // Row by row: linked resolves to work and matches; the same holds with a slash at the end of
  // both; linked matches as given, with no resolving; linked-other resolves to other, which is not
  // work, so no entry is left and the listing fails.
  const struct {
    std::filesystem::path cwd;
    std::string listed;
    bool found;
  } cases[] = {
      {linked, work.string(), true},
      {linked / "", work.string() + "/", true},
      {linked, linked.string(), true},
      {agents.home() / "linked-other", work.string(), false},
  };
  for (const auto& c : cases) {
    // The request is expected to carry the folder with its link unresolved, although the answer is
    // compared with both forms.
    agents.scenario("codex",
                    "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
                    "expect {\"id\":2,\"method\":\"skills/list\",\"params\":{\"cwds\":[\"" +
                        c.cwd.string() +
                        "\"],\"forceReload\":true}}\n"
                        "write {\"id\":2,\"result\":{\"data\":[{\"cwd\":\"" +
                        c.listed + "\",\"skills\":[{\"name\":\"s\",\"enabled\":true}]}]}}\n");
    auto got = dovek_testing::block_on_value(
        rt.executor(), prompt_catalog::list_standalone(rt.executor(), agents.env(), DESCRIPTORS[0], c.cwd, "9.9"));
    EXPECT_EQ(agents.noted("codex", "failures"), "") << c.cwd;
    if (c.found) {
      ASSERT_TRUE(got) << c.cwd << ": " << got.error().text();
      EXPECT_EQ(*got, (Catalog{{"s", "", "$s", true}})) << c.cwd;
    } else {
      ASSERT_FALSE(got) << c.cwd;
      EXPECT_EQ(got.error().kind(), Kind::InvalidFrame) << c.cwd;
    }
  }
}

// The raw strings leave the escapes to the JSON parser, so "a\tb" holds a real tab by the time the
// name is checked. The refused characters beyond ASCII are a no-break space, an ideographic space
// and a line separator at the end of the name; an accented letter passes.
TEST(PromptEntries, NamesWithoutWhiteSpace) {
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {R"({"name":"review"})", true},
      {R"({"name":"a-b_c"})", true},
      {R"({"name":""})", false},
      {R"({"name":"a b"})", false},
      {R"({"name":"a\tb"})", false},
      {R"({"name":"a\u00a0b"})", false},
      {R"({"name":"a\u3000b"})", false},
      {R"({"name":"a\u2028"})", false},
      {R"({"name":7})", false},
      {R"({})", false},
      {R"(["name"])", false},
      {R"({"name":"caf\u00e9"})", true},
  };
  for (const auto& c : cases) {
    auto p = Prompt::make(*dovek_formats::json::parse(c.value), '/', false);
    EXPECT_EQ(p.has_value(), c.ok) << c.value;
  }
  // The number 5 is no text, so the description ends up empty and the entry is still accepted.
  auto described = Prompt::make(*dovek_formats::json::parse(R"({"name":"n","description":5})"), '$', true);
  ASSERT_TRUE(described);
  EXPECT_EQ(*described, (Prompt{"n", "", "$n", true}));
}

TEST(AgentSearch, InstalledMeansAnExecutableRegularFileOnThePath) {
  // Under bin, codex is a directory, pi lacks the execute bit, and claude is a link to the
  // executable pi in home/tools.
  dovek_testing::TempDir dir;
  auto bin = dir.path() / "bin";
  auto home_bin = dir.path() / "home" / "tools";
  std::filesystem::create_directories(bin / "codex");  // a directory does not count
  std::filesystem::create_directories(home_bin);
  dovek_testing::write_file(bin / "pi", "#!/bin/sh\n");  // not executable
  dovek_testing::write_file(home_bin / "pi", "#!/bin/sh\n");
  std::filesystem::permissions(home_bin / "pi", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(home_bin / "pi", bin / "claude");  // a link to an executable does
  // Without a value PATH is left unset, which is not the same as an empty one. The second argument
  // is the home folder that "~" stands for.
  auto env_of = [&](std::optional<std::string> path) {
    std::map<std::string, std::string, std::less<>> vars;
    if (path) vars.emplace("PATH", *path);
    return dovek_env::Environment(std::move(vars), dir.path() / "home");
  };
  auto installed = [&](const dovek_env::Environment& env) {
    std::vector<std::string> ids;
    // The ids come out in the order of DESCRIPTORS, whatever the order on PATH.
    for (const auto& d : DESCRIPTORS) {
      if (d.installed(env)) ids.emplace_back(d.id);
    }
    return ids;
  };
  EXPECT_EQ(installed(env_of(std::nullopt)), std::vector<std::string>{});
  EXPECT_EQ(installed(env_of(bin.string())), std::vector<std::string>{"claude"});
  // The pi in the first folder cannot be run, so the search has to go on to "~/tools", which is
  // home/tools.
  EXPECT_EQ(installed(env_of(bin.string() + ":~/tools")), (std::vector<std::string>{"pi", "claude"}));
  EXPECT_EQ(catalog::find_executable("pi", env_of(bin.string() + ":~/tools")), home_bin / "pi");
  // Installed between two searches: the second finds it.
  dovek_testing::write_file(bin / "codex2", "");
  // The directory has to go before a file can take its name; remove works because it is empty.
  std::filesystem::remove(bin / "codex");
  dovek_testing::write_file(bin / "codex", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  EXPECT_EQ(installed(env_of(bin.string())), (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(DESCRIPTORS[2].label, "Claude Code");
  EXPECT_EQ(DESCRIPTORS[1].wire(), dovek_harness::ExternalAgent::Pi);
}

// Without a home folder a "~" entry's first component stands for nothing: the rest of the entry
// names a folder below the working folder, not below the root.
TEST(AgentSearch, ATildeEntryWithoutAHomeIsBelowTheWorkingFolder) {
  dovek_testing::TempDir dir;
  auto tools = dir.path() / "tools";
  std::filesystem::create_directories(tools);
  dovek_testing::write_file(tools / "pi", "#!/bin/sh\n");
  std::filesystem::permissions(tools / "pi", std::filesystem::perms::owner_all);
  const auto cwd = std::filesystem::current_path();
  // In the root folder both readings of the entry would name the same place, and the test would
  // prove nothing.
  ASSERT_NE(cwd, cwd.root_path());
  auto homeless = [](std::string path) { return dovek_env::Environment({{"PATH", std::move(path)}}, std::nullopt); };
  // With a working folder /a/b and tools at /t/tools this is "../../t/tools", so the entry is
  // "~/../../t/tools" and the wanted answer /a/b/../../t/tools/pi. Paths compare without being
  // normalized, so the ".." parts must still be there.
  const auto below = std::filesystem::relative(tools, cwd);
  EXPECT_EQ(catalog::find_executable("pi", homeless("~/" + below.string())), cwd / below / "pi");
  // The same folder named from the root is not searched there.
  EXPECT_EQ(catalog::find_executable("pi", homeless("~" + tools.string())), std::nullopt);
}

}  // namespace

}  // namespace dovek_harness
