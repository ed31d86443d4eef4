// The native agents through a real `velmora app-server` daemon on its socket, the agents being the
// scripted fake on the daemon's PATH under their names: their commands and skills for a project
// folder, each agent started for the listing, its entries in its order and one missing from the
// PATH unavailable; and the agent catalog, which lists the installed agents and reads their
// models only when asked.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using daemon_testing::FrameServer;

// A daemon whose environment puts `path` first on PATH.
class Daemon {
 public:
  // Returns once the socket accepts connections or the process has ended. The home is kept by
  // reference and must outlive the daemon, because the log is read from it later.
  Daemon(const dovek_testing::TempHome& home, const std::string& path)
      : home_(home),
        process_(dovek_testing::FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                                                   {"HOME=" + home.home().string(), "PATH=" + path},
                                                   home.home() / "daemon.err")) {
    const auto socket = home.state_root() / "app-server" / "control.sock";
    // The probe's connection is dropped at once; the one used for requests is opened afterwards.
    // Checking for an exit in the same condition avoids the full 30 seconds when the daemon fails
    // to start.
    EXPECT_TRUE(dovek_testing::wait_until(
        [&] {
          return dovek_fs::unix_socket::connect(socket).has_value() || process_.wait_exit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    auto c = dovek_testing::FrameClient::connect_unix(socket);
    // A fatal assertion cannot be used in a constructor, so a failed connect is recorded with the
    // daemon's log and leaves `server_` empty.
    EXPECT_TRUE(c.has_value()) << log();
    if (c) server_.emplace(home, std::move(*c));
  }
  // Closes the client connection first, then signals the process if it still runs. The zero wait
  // keeps the signal from going to a process that has already ended, and the last wait holds the
  // test until the daemon is gone, before its home is removed.
  ~Daemon() {
    server_.reset();
    if (!process_.wait_exit(std::chrono::milliseconds(0))) ::kill(process_.pid(), SIGTERM);
    (void)process_.wait_exit();
  }
  FrameServer& server() { return *server_; }
  std::string log() const { return dovek_testing::read_file(home_.home() / "daemon.err"); }

 private:
  const dovek_testing::TempHome& home_;
  dovek_testing::FrameClient process_;
  std::optional<FrameServer> server_;
};

// A signed-in home whose agents folder holds the fake under each agent's name.
class NativeAgents : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the home, issuer and folder declared below
  // are ready here. All three links lead to one binary, and each scenario file carries the name of
  // its link.
  NativeAgents() {
    daemon_testing::sign_in_with(home, issuer);
    std::filesystem::create_directories(bin);
    for (const char* name : {"codex", "pi", "claude"}) std::filesystem::create_symlink(FAKE_AGENT_BINARY, bin / name);
  }
  // A daemon that finds the agents first on its PATH.
  Daemon start_daemon() const { return Daemon(home, bin.string() + ":/usr/bin:/bin"); }

  dovek_testing::TempHome home;
  dovek_testing::HttpServer issuer;
  // Built from `home`, so it must stay declared after it.
  const std::filesystem::path bin = home.home() / "agents";
};
class NativePromptCatalogTest : public NativeAgents {};
class NativeAgentCatalogTest : public NativeAgents {};

// Flattens a reply into one string, so that a single comparison checks entries, kinds,
// descriptions and order, and a failure shows its reason in the same place. A skill `$tidy`
// described as "Tidies" becomes "$tidy skill Tidies;", while one without a description keeps the
// space, as in "$fix skill ;".
std::string catalog_text(const std::optional<v1::Response>& r) {
  if (!r) return "no reply";
  if (r->error()) return "error: " + r->error()->message;
  if (!r->prompt_catalog_response()) return "another reply";
  std::string out;
  for (const auto& e : r->prompt_catalog_response()->entries) {
    out += e.invocation + (e.kind == v1::PromptCatalogEntryKind::Skill ? " skill" : " command") + " " + e.description +
           ";";
  }
  return out;
}

TEST_F(NativePromptCatalogTest, EachAgentIsAskedAndAMissingOneIsUnavailable) {
  const auto project = home.home() / "proj";
  std::filesystem::create_directories(project);
  // The resolved path goes both into the request and into the scripted reply's `cwd`, so the two
  // agree even when the temporary folder is reached through a link.
  const std::string work = std::filesystem::canonical(project).string();
  // The fake finds its scenario in HOME, which the agent's allow-list keeps.
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "expect {\"id\":1,\"method\":\"initialize\"}\nwrite {\"id\":1,\"result\":{}}\n"
      "expect {\"method\":\"initialized\"}\n"
      "expect {\"id\":2,\"method\":\"skills/list\"}\n"
      "write {\"id\":2,\"result\":{\"data\":[{\"cwd\":\"" +
          work +
          "\",\"skills\":[{\"name\":\"tidy\",\"description\":\"Tidies\",\"enabled\":true},{\"name\":\"off\"},"
          "{\"name\":\"fix\",\"enabled\":true}]}]}}\n");
  // The entry with source "skill" is expected back as a skill, and the one without a source as a
  // command.
  dovek_testing::write_file(
      home.home() / "pi.scenario",
      "expect {\"id\":\"1\",\"type\":\"get_commands\"}\n"
      "write {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,\"data\":{\"commands\":"
      "[{\"name\":\"review\",\"description\":\"Reviews\"},{\"name\":\"plan\",\"source\":\"skill\"}]}}\n");

  // `docs` is in both the command list and the skill list. It is expected once, in its command
  // position, but marked as a skill.
  dovek_testing::write_file(
      home.home() / "claude.scenario",
      "expect {\"type\":\"control_request\",\"request_id\":\"1\",\"request\":{\"subtype\":\"initialize\"}}\n"
      "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\","
      "\"response\":{\"commands\":[{\"name\":\"compact\",\"description\":\"Compacts\"},{\"name\":\"docs\"}]}}}\n"
      "expect {\"type\":\"control_request\",\"request_id\":\"2\",\"request\":{\"subtype\":\"get_skills_dialog\"}}\n"
      "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\","
      "\"response\":{\"skills\":[{\"name\":\"docs\"}]}}}\n");

  auto daemon = start_daemon();
  auto initialized = daemon.server().initialize_for_agents(/*answers=*/false);
  ASSERT_TRUE(initialized && initialized->initialize_response()) << daemon.log();
  auto ask = [&](uint64_t id, v1::Backend backend) {
    v1::Request r;
    r.id = id;
    r.set_prompt_catalog_request().set_project() = v1::PromptCatalogProject{.backend = backend, .cwd = work};
    return catalog_text(daemon.server().call(std::move(r)));
  };
  // `off` has no `enabled` field and is left out; `fix` is enabled without a description, hence
  // the space before its semicolon.
  EXPECT_EQ(ask(2, v1::Backend::Codex), "$tidy skill Tidies;$fix skill ;") << daemon.log();
  EXPECT_EQ(ask(3, v1::Backend::Pi), "/review command Reviews;/plan skill ;");
  EXPECT_EQ(ask(4, v1::Backend::ClaudeCode), "/compact command Compacts;/docs skill ;");
  // Every request searches the PATH again: an agent gone from it is not started.
  std::filesystem::remove(bin / "claude");
  // The daemon's PATH still ends in the system folders, so this result also relies on no `claude`
  // being installed there.
  EXPECT_EQ(ask(5, v1::Backend::ClaudeCode), "error: Native agent protocol is unavailable");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "claude.scenario.failures"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "codex.scenario.failures"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "pi.scenario.failures"), "");
}

// Writes backend, name, availability and detail, then one bracket for each model with its efforts
// and default. Enums appear as numbers: a model with efforts 3 and 5 and default 5 reads "[gpt-x 3
// 5 default 5]".
std::string agents_text(const std::optional<v1::Response>& r) {
  if (!r) return "no reply";
  if (r->error()) return "error: " + r->error()->message;
  if (!r->agent_catalog_response()) return "another reply";
  std::string out;
  for (const auto& a : r->agent_catalog_response()->agents) {
    out += std::to_string(static_cast<int>(a.backend)) + " " + a.name + " " +
           std::to_string(static_cast<int>(a.availability)) + " " + a.detail;
    for (const auto& o : a.model_options) {
      out += " [" + o.id;
      for (auto e : o.efforts) out += " " + std::to_string(static_cast<int>(e));
      if (o.default_effort) out += " default " + std::to_string(static_cast<int>(*o.default_effort));
      out += "]";
    }
    out += ";";
  }
  return out;
}

TEST_F(NativeAgentCatalogTest, InstalledAgentsAreListedAndStartedOnlyForTheirModels) {
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "expect {\"id\":1,\"method\":\"initialize\"}\nwrite {\"id\":1,\"result\":{}}\n"
      "expect {\"method\":\"initialized\"}\n"
      "expect {\"id\":2,\"method\":\"model/list\",\"params\":{\"limit\":100}}\n"
      "write {\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-x\",\"supportedReasoningEfforts\":[{\"reasoningEffort\":"
      "\"low\"},{\"reasoningEffort\":\"turbo\"},{\"reasoningEffort\":\"high\"}],\"defaultReasoningEffort\":\"high\"},"
      "{\"model\":\"gpt-y\"},{\"model\":\"secret\",\"hidden\":true}]}}\n");
  // This agent reads and then exits with status 3 without answering, which makes its model
  // discovery fail.
  dovek_testing::write_file(home.home() / "pi.scenario", "read\nexit 3\n");
  // A valid answer with an empty model list: the agent works but offers nothing, which must give
  // another message than a failed discovery.
  dovek_testing::write_file(
      home.home() / "claude.scenario",
      "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"initialize\"}}\n"
      "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\","
      "\"response\":{\"models\":[]}}}\n");

  auto daemon = start_daemon();
  auto initialized = daemon.server().initialize_for_agents(/*answers=*/false);
  ASSERT_TRUE(initialized && initialized->initialize_response()) << daemon.log();
  auto ask = [&](uint64_t id, bool models) {
    v1::Request r;
    r.id = id;
    r.set_agent_catalog_request().include_native_models = models;
    return agents_text(daemon.server().call(std::move(r)));
  };
  const std::string own =
      "1 Velmora 1 Built into this host; use the host model catalog to select a provider and model;";
  const std::string found = "Executable found; native protocol and login readiness are checked when connecting";
  // Without models asked for, each agent found has availability 2 and no brackets, whatever its
  // scenario would have answered.
  EXPECT_EQ(ask(2, false), own + "2 Codex 2 " + found + ";3 Pi 2 " + found + ";4 Claude Code 2 " + found + ";")
      << daemon.log();
  // A `.pid` file is the trace of a started agent, so this check has to come before the next
  // request, which does start them.
  for (const char* agent : {"codex", "pi", "claude"}) {
    EXPECT_FALSE(std::filesystem::exists(home.home() / (std::string(agent) + ".scenario.pid")))
        << agent << " was started without models asked for";
  }
  // For `gpt-x`, "low" becomes 3, "turbo" matches no known effort and is dropped, and "high"
  // becomes 5, also the default. `gpt-y` has no efforts, so its bracket holds just the id, and the
  // hidden model is not listed.
  const std::string listed = ask(3, true);
  // The list is checked from both ends because the reason that follows "Model discovery failed: "
  // is not fixed by this test.
  EXPECT_TRUE(
      listed.starts_with(own + "2 Codex 2 " + found + " [gpt-x 3 5 default 5] [gpt-y];3 Pi 3 Model discovery failed: "))
      << listed;
  EXPECT_TRUE(
      listed.ends_with(";4 Claude Code 3 No models available from this agent on the host. Check its native "
                       "login and model configuration, then try again.;"))
      << listed;
  // Each agent ran in a fresh temporary folder of its own, gone once its models were read.
  for (const char* agent : {"codex", "pi", "claude"}) {
    // The fake leaves its working folder's path in the home, so the path can still be read after
    // the folder itself is gone.
    const std::filesystem::path cwd = dovek_testing::read_file(home.home() / (std::string(agent) + ".scenario.cwd"));
    EXPECT_TRUE(cwd.filename().string().starts_with(".tmp")) << cwd;
    EXPECT_FALSE(std::filesystem::exists(cwd)) << cwd;
  }
  // Every request searches the PATH again.
  std::filesystem::remove(bin / "pi");
  // An agent missing from the PATH is left out of this catalog, where the prompt catalog answers
  // with an error. Claude Code is back at availability 2: the earlier empty model list does not
  // affect a request without models.
  EXPECT_EQ(ask(4, false), own + "2 Codex 2 " + found + ";4 Claude Code 2 " + found + ";");
  // The pi scenario ends early on purpose, so just the other two are checked for failures.
  EXPECT_EQ(dovek_testing::read_file(home.home() / "codex.scenario.failures"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "claude.scenario.failures"), "");
}

}  // namespace
}  // namespace velmora::cmd::app_server
