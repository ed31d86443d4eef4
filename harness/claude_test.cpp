#include "harness/claude.h"

#include <gtest/gtest.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "formats/uuid.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::claude::Claude;
using dovek_harness::permissions::PermissionMode;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace claude = dovek_harness::claude;
namespace ev = dovek_harness::event;

// Wraps a JSON text as a success reply in the fake's script. The $ID mark stands where the
// request's id belongs, so the same helper can follow different requests; the refusals below write
// their ids out.
std::string reply(const std::string& response) {
  return "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\","
         "\"response\":" +
         response + "}}\n";
}
// A fragment without outer braces, so a test can put it alone or beside other members: "{" +
// kPolicy + "}" is a settings reply that lacks an applied model.
const std::string kPolicy =
    R"("effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}})";
// The handshake that a launch has to get through: the initialize reply carries the permission mode
// and the commands, the get_settings reply the policy and the applied model. Changing one argument
// spoils one part of it while the rest stays valid.
std::string opening(const std::string& mode = "default",
                    const std::string& settings = "{" + kPolicy + R"(,"applied":{"model":"B"}})") {
  return "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"initialize\"}}\n" +
         reply(R"({"current_permission_mode":")" + mode + R"(","commands":[{"name":"x"}]})") +
         "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"get_settings\"}}\n" + reply(settings);
}

struct Fixture : dovek_harness::agent_testing::AgentsFixture {
  [[nodiscard]] std::expected<std::shared_ptr<Claude>, Error> open(std::optional<std::string> model = std::nullopt,
                                                                   PermissionMode mode = PermissionMode::Ask) {
    return run(Claude::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::move(model), mode));
  }
  // The arguments the fake noted at its start. Notes that do not parse as an array give an empty
  // list, so a fake that never ran shows up as a failed comparison.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    auto v = dovek_formats::json::parse(agents.noted("claude", "args"));
    if (v && v->is_array()) {
      for (const auto& a : v->as_array()) out.push_back(a.as_string());
    }
    return out;
  }
  bool stopped() const { return AgentsFixture::stopped("claude"); }
  // Blocks until the shutdown has finished, so whatever is read from the notes afterwards comes
  // from a process that has been told to end.
  void stop(const Claude& c) { dovek_async::block_on(rt.executor(), c.rpc().shutdown()); }
};

TEST(ClaudeLaunch, StartsUnderTheModeAndPolicyItConfirms) {
  Fixture f;
  f.agents.scenario("claude", opening());
  auto opened = f.open("A");
  ASSERT_TRUE(opened) << opened.error().text() << f.agents.noted("claude", "failures");
  const Claude& c = **opened;
  // The launch asks for "A" and the settings reply reports "B". The driver must keep the reported
  // one, while the arguments compared below must still carry "A".
  EXPECT_EQ(c.model(), "B") << "the model Claude Code applied";
  EXPECT_EQ(c.commands().dump(), R"([{"name":"x"}])");
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(c.session_id()));
  EXPECT_EQ(f.args(), claude::launch_args(PermissionMode::Ask, c.session_id(), false, std::nullopt, std::string("A")));
  const auto args = f.args();
  // Ends the test on another length, because the fixed positions 15 and 16 are indexed next.
  ASSERT_EQ(args.size(), 20u);
  // The three variables are sent in another order than kPolicy reports them, and the launch still
  // succeeded, so the confirmation goes by name and value rather than by position.
  EXPECT_EQ(
      args[15],
      R"({"env":{"CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1","CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1"}})");
  EXPECT_EQ(args[16], "--session-id");
  f.stop(c);
}

TEST(ClaudeLaunch, WhatClaudeCodeDoesNotConfirmStopsIt) {
  // Each row breaks one thing in the handshake and names the error kind that must come out. A
  // wrong mode and an absent applied model both count as changed settings, whereas a policy
  // variable with the wrong value is a conflict of its own.
  const struct {
    const char* name;
    std::string script;
    Kind error;
  } cases[] = {
      {"another mode", opening("auto"), Kind::ClaudeSettingsChanged},
      {"cron as a number",
       opening(
           "default",
           R"({"effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":1,"CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}},"applied":{"model":"B"}})"),
       Kind::ClaudePolicyConflict},
      {"no applied model", opening("default", "{" + kPolicy + "}"), Kind::ClaudeSettingsChanged},
      {"refused",
       "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"1\"}}\n",
       Kind::ClaudeRejected},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agents.scenario("claude", c.script);
    auto opened = f.open();
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), c.error) << c.name;
    // A failed launch hands back no driver that could be shut down later, so the launch itself
    // must have ended the process.
    EXPECT_TRUE(f.stopped()) << c.name;
  }
  // No scenario is installed and PATH names a folder that does not exist, so the lookup of the
  // program fails before a process could start.
  Fixture missing;
  auto none = missing.run(Claude::launch(missing.rt.executor(),
                                         dovek_env::Environment({{"PATH", "/nonexistent"}}, std::nullopt),
                                         missing.agents.work(), std::nullopt, std::nullopt, PermissionMode::Ask));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::ClaudeMissing);
}

TEST(ClaudeDriver, PermissionChangesAndInterrupts) {
  Fixture f;
  // The ids prove what was not sent. The handshake uses 1 and 2, the accepted change is 3, the
  // refused one 4 and the interrupt 5. Had the busy change or the interrupt of an unknown turn
  // sent a frame, the later ids would be off by one and the exact lines would not match.
  f.agents.scenario(
      "claude", opening() +
                    "exact {\"type\":\"control_request\",\"request_id\":\"3\",\"request\":{\"subtype\":\"set_"
                    "permission_mode\",\"mode\":\"bypassPermissions\"}}\n" +
                    reply("{}") +
                    "expect {\"request_id\":\"4\",\"request\":{\"subtype\":\"set_permission_mode\"}}\n"
                    "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"4\"}}\n"
                    "exact {\"type\":\"control_request\",\"request_id\":\"5\",\"request\":{\"subtype\":"
                    "\"interrupt\",\"cancel_queued\":true}}\n" +
                    reply("{}"));
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().text();
  Claude& c = **opened;
  // An open dialog is enough to make the driver busy, even with no active turn: the change is
  // refused with TurnActive and nothing is written.
  c.turn_state().dialogs.emplace("d", claude::interactions::Dialog{});
  auto busy = f.run(c.set_permission_mode(PermissionMode::FullAccess));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::TurnActive);
  c.turn_state().dialogs.clear();
  ASSERT_TRUE(f.run(c.set_permission_mode(PermissionMode::FullAccess)));
  EXPECT_EQ(c.current_permission(), PermissionMode::FullAccess);
  // This is the request that the script answers with an error. The driver must stay on the last
  // confirmed mode, not the one it asked for.
  auto refused = f.run(c.set_permission_mode(PermissionMode::Auto));
  ASSERT_FALSE(refused);
  EXPECT_EQ(c.current_permission(), PermissionMode::FullAccess);
  // Another turn's interrupt sends nothing; the active one's is sent once its dialogs are gone.
  ASSERT_TRUE(f.run(c.interrupt("no-such-turn")));
  // Sets up an active turn by hand, with a dialog still waiting, so the interrupt has both to deal
  // with: it must mark the turn as interrupted and drop the dialog.
  c.turn_state().active.emplace(claude::Active{.prompt_id = "P"});
  c.turn_state().dialogs.emplace("d", claude::interactions::Dialog{});
  ASSERT_TRUE(f.run(c.interrupt("P")));
  EXPECT_TRUE(c.turn_state().active->interrupted);
  EXPECT_TRUE(c.turn_state().dialogs.empty());
  f.stop(c);
  // Read after the stop, so that a mismatch noted at any point of the run is included.
  EXPECT_EQ(f.agents.noted("claude", "failures"), "");
}

TEST(ClaudeDriver, ForkEndsAtThePromptsParent) {
  const std::string session = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string p1 = "11111111-1111-4111-8111-111111111111";
  const std::string p2 = "33333333-3333-4333-8333-333333333333";
  Fixture f;
  // The history records must name the folder in its canonical form; the temporary folder's own
  // path may run through a link.
  const std::string cwd = std::filesystem::canonical(f.agents.work()).string();
  // Builds one history record. The parent is pasted in as raw JSON, so a caller passes null bare
  // and an id with its quotes.
  auto line = [&](const std::string& uuid, const std::string& parent) {
    return R"({"type":"user","sessionId":")" + session + R"(","cwd":")" + cwd + R"(","uuid":")" + uuid +
           R"(","parentUuid":)" + parent + "}\n";
  };
  dovek_testing::write_file(f.agents.home() / ".claude" / "projects" / "p" / (session + ".jsonl"),
                            line(p1, "null") + line(p2, "\"" + p1 + "\""));
  // Two forks of the same history. p2's parent is p1, so that fork ends at p1; p1 has no parent,
  // so its fork has nothing to keep and starts without a fork point.
  for (const auto& [prompt, fork_at] :
       {std::pair{p2, std::optional<std::string>(p1)}, std::pair{p1, std::optional<std::string>()}}) {
    f.agents.scenario("claude", opening());
    auto forked = f.run(
        Claude::fork(f.rt.executor(), f.agents.env(), f.agents.work(), session, prompt, "B", PermissionMode::Ask));
    ASSERT_TRUE(forked) << forked.error().text();
    EXPECT_NE((*forked)->session_id(), session);
    std::optional<claude::ForkPoint> point;
    if (fork_at) point = claude::ForkPoint{.session_id = session, .message = *fork_at};
    EXPECT_EQ(f.args(),
              claude::launch_args(PermissionMode::Ask, (*forked)->session_id(), false, point, std::string("B")));
    f.stop(**forked);
  }
  // A prompt that the history does not hold is an error and not a fork from the start, which would
  // silently lose the conversation.
  auto unknown =
      f.run(Claude::fork(f.rt.executor(), f.agents.env(), f.agents.work(), session, "nope", "B", PermissionMode::Ask));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::ClaudeHistoryChanged);
}

// Claude Code records the canonical working folder, and a fork asked for through a symbolic link
// to that folder finds the prompt's parent there as a resume does.
TEST(ClaudeDriver, AForkThroughALinkedFolderFindsThePrompt) {
  const std::string session = "0a1b2c3d-0000-4000-8000-00000000000b";
  const std::string p1 = "11111111-1111-4111-8111-111111111111";
  const std::string p2 = "33333333-3333-4333-8333-333333333333";
  Fixture f;
  const std::filesystem::path cwd = std::filesystem::canonical(f.agents.work());
  const std::filesystem::path linked = f.agents.home() / "linked-work";
  std::filesystem::create_directory_symlink(cwd, linked);
  auto line = [&](const std::string& uuid, const std::string& parent) {
    return R"({"type":"user","sessionId":")" + session + R"(","cwd":")" + cwd.string() + R"(","uuid":")" + uuid +
           R"(","parentUuid":)" + parent + "}\n";
  };
  dovek_testing::write_file(f.agents.home() / ".claude" / "projects" / "p" / (session + ".jsonl"),
                            line(p1, "null") + line(p2, "\"" + p1 + "\""));
  f.agents.scenario("claude", opening());
  auto forked = f.run(Claude::fork(f.rt.executor(), f.agents.env(), linked, session, p2, "B", PermissionMode::Ask));
  ASSERT_TRUE(forked) << forked.error().text();
  // The driver keeps the resolved folder, not the link it was given.
  EXPECT_EQ((*forked)->cwd(), cwd);
  EXPECT_EQ(f.args(), claude::launch_args(PermissionMode::Ask, (*forked)->session_id(), false,
                                          claude::ForkPoint{.session_id = session, .message = p1}, std::string("B")));
  f.stop(**forked);
}

TEST(ClaudeTurn, ItemIdsResultsAndUnfinishedTools) {
  // Ends in a capital A on purpose: the id must be accepted and given back in the case it came in.
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000000A";
  EXPECT_EQ(Claude::user_id_from_item(uuid + "-message-3"), uuid);
  // An id counts only when a dash and more text follow it: the bare uuid, one followed by "x" and
  // one with an underscore in place of its first dash all give none.
  EXPECT_EQ(Claude::user_id_from_item(uuid), std::nullopt);
  EXPECT_EQ(Claude::user_id_from_item(uuid + "x"), std::nullopt);
  EXPECT_EQ(Claude::user_id_from_item("0a1b2c3d_0000-4000-8000-00000000000a-x"), std::nullopt);

  claude::Active turn{.prompt_id = "P"};
  // Two tools still open when the turn ends. Closing them must report both as failed with the
  // fixed text and leave none open; the item id joins prompt and tool, so "P" and "t1" give
  // "P-t1".
  turn.open_tools = {{"t1", "Bash"}, {"t2", "Read"}};
  std::vector<ev::Event> closed;
  turn.close_tools(closed);
  ASSERT_EQ(closed.size(), 2u);
  const auto& first = std::get<ev::ToolCompleted>(closed[0]);
  EXPECT_EQ(first.item_id, "P-t1");
  EXPECT_EQ(first.output, claude::kUnfinishedTool);
  EXPECT_FALSE(first.success);
  EXPECT_TRUE(turn.open_tools.empty());

  auto result = [](const char* text) { return *dovek_formats::json::parse(text); };
  // With a steering message pending, a step that ended early without an error is put down to the
  // steering. The next three results each change one condition: an error, a normal end, and
  // another message's id.
  turn.steering.insert("S");
  EXPECT_TRUE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"P","is_error":false,"terminal_reason":"aborted_tools"})")));
  EXPECT_FALSE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"P","is_error":true,"terminal_reason":"aborted_tools"})")));
  EXPECT_FALSE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"P","is_error":false,"terminal_reason":"completed"})")));
  EXPECT_FALSE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"Q","is_error":false,"terminal_reason":"aborted_streaming"})")));
  // Once "Q" is the current input, the same result that was turned down above is accepted, since
  // it now belongs to this turn.
  turn.current_input = "Q";
  EXPECT_TRUE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"Q","is_error":false,"terminal_reason":"aborted_streaming"})")));
  turn.steering.clear();
  EXPECT_FALSE(turn.steer_interrupted_step(
      result(R"({"user_message_uuid":"P","is_error":false,"terminal_reason":"aborted_tools"})")));
}

}  // namespace

}  // namespace dovek_harness
