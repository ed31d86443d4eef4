// The chat's transcript pager, plan decision, settings commands, fork, goal and in-chat resume
// picker, in a real terminal on the scripted stand-in for the Dovek daemon.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dovek-chat/program/interactive_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

// Typed, then Enter once the typing is on screen and no longer looks like a paste.
void command(Tmux& tmux, const std::string& text) {
  tmux.keys(text);
  (void)tmux.wait_for(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  tmux.key("Enter");
}

// Streams the scripted turn, opens the pager over it and presses Esc there; false when a step
// did not show.
[[nodiscard]] bool escape_in_pager_while_streaming(Tmux& tmux) {
  if (!tmux.wait_for("Dovek anything")) return false;
  command(tmux, "stream it");
  if (!tmux.wait_for("streamed line")) return false;
  tmux.key("C-t");
  if (!tmux.wait_for("q/esc quit")) return false;
  tmux.key("Escape");
  return true;
}

TEST_F(ChatInTerminal, CtrlTShowsTheTranscriptPagerAndQLeavesIt) {
  start("turn\n  text First answer line.\\nSecond answer line.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "show me");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  tmux->key("C-t");
  ASSERT_TRUE(tmux->wait_for("q/esc quit")) << tmux->screen();
  auto pager = tmux->screen();
  EXPECT_NE(pager.find("First answer line."), std::string::npos) << pager;
  EXPECT_EQ(pager.find("Dovek anything"), std::string::npos) << pager;
  tmux->keys("q");
  ASSERT_TRUE(tmux->wait_for("q/esc quit", /*present=*/false)) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  auto back = tmux->screen();
  EXPECT_NE(back.find("→ show me"), std::string::npos) << back;
  EXPECT_NE(back.find("Second answer line."), std::string::npos) << back;
  // The chat goes on as before.
  command(*tmux, "again");
  EXPECT_TRUE(requested("turn_start again")) << dovek_testing::read_file(requests) << tmux->screen();
}  // namespace

TEST_F(ChatInTerminal, CtrlTDuringATurnKeepsTheTurnGoing) {
  start("turn\n  text early line\\n\n  delay 1500\n  text late line\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "stream it");
  ASSERT_TRUE(tmux->wait_for("early line")) << tmux->screen();
  tmux->key("C-t");
  ASSERT_TRUE(tmux->wait_for("q/esc quit")) << tmux->screen();
  // The turn ends behind the pager; its lines are there once it closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  tmux->keys("q");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("late line"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("q/esc quit"), std::string::npos) << screen;
  EXPECT_EQ(dovek_testing::read_file(requests).find("turn_interrupt"), std::string::npos)
      << dovek_testing::read_file(requests);
}

// Esc in the pager while a turn streams fast interrupts the turn and closes the pager: the
// stream's events end the pager's every wait before the Esc's own short wait is over.
TEST_F(ChatInTerminal, EscInThePagerDuringAFastStreamInterruptsTheTurn) {
  start("turn\n  rate 400\n  repeat 8000 streamed line\\n\n");
  ASSERT_TRUE(escape_in_pager_while_streaming(*tmux)) << tmux->screen();
  EXPECT_TRUE(requested("turn_interrupt")) << dovek_testing::read_file(requests) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("q/esc quit", /*present=*/false)) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("• cancelled")) << tmux->screen();
}

// The same with a stream that outruns the pager: an event is waiting at every wait, and the Esc
// still interrupts the turn long before the stream would end.
TEST_F(ChatInTerminal, EscInThePagerInterruptsAStreamThatOutrunsIt) {
  start("turn\n  rate 1000000\n  repeat 100000000 streamed line\\n\n");
  ASSERT_TRUE(escape_in_pager_while_streaming(*tmux)) << tmux->screen();
  ASSERT_TRUE(requested("turn_interrupt")) << dovek_testing::read_file(requests) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("• cancelled")) << tmux->screen();
}

TEST_F(ChatInTerminal, PlanModeThenThePlanIsImplementedByKeys) {
  start("turn\n  plan 1. Write the parser.\\n2. Test it.\n  text planned\\n\nturn\n  text implementing\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "/plan");
  ASSERT_TRUE(requested("thread_settings_update mode=2")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("(plan mode: ON)")) << tmux->screen();
  command(*tmux, "plan the parser");
  ASSERT_TRUE(tmux->wait_for("Implement this plan?")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Yes, clear context and implement"), std::string::npos) << tmux->screen();
  // A digit only highlights; Up stops at the first option, which Enter takes.
  tmux->keys("4");
  tmux->key("Up");
  tmux->key("Up");
  tmux->key("Up");
  tmux->key("Up");
  tmux->key("Enter");
  ASSERT_TRUE(requested("thread_settings_update mode=1")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(requested("turn_start Implement the plan.")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("implementing")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("(plan mode: OFF)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Implement this plan?"), std::string::npos) << screen;
  // Any other argument is refused before anything is sent.
  command(*tmux, "/plan sideways");
  ASSERT_TRUE(tmux->wait_for("invalid plan arg: 'sideways'. use /plan, /plan on, or /plan off")) << tmux->screen();
}  // namespace

// The message that implements a plan is sent as it is: a skill the plan names is not looked up and
// not marked in its echo.
TEST_F(ChatInTerminal, AnImplementedPlanNamesNoSkills) {
  const auto skill = home.path() / ".velmora" / "skills" / "deploy";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: deploy\ndescription: Ships the build\n---\nShip it.\n";
  start("turn\n  plan 1. Run /deploy now.\n  text planned\\n\nturn\n  text implementing\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "/plan");
  ASSERT_TRUE(tmux->wait_for("(plan mode: ON)")) << tmux->screen();
  command(*tmux, "plan the release");
  ASSERT_TRUE(tmux->wait_for("Implement this plan?")) << tmux->screen();
  tmux->keys("3");
  tmux->key("Enter");
  ASSERT_TRUE(requested("thread_clear")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("implementing")) << tmux->screen();
  const auto styled = tmux->screen(/*escapes=*/true);
  EXPECT_NE(styled.find("Run /deploy now."), std::string::npos) << styled;
}

TEST_F(ChatInTerminal, FastModeAndEffortAreChangedByTheServer) {
  start("turn\n  delay 2000\n  text slow answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // While a turn runs too.
  command(*tmux, "take your time");
  ASSERT_TRUE(requested("turn_start take your time")) << dovek_testing::read_file(requests) << tmux->screen();
  command(*tmux, "/fast on");
  ASSERT_TRUE(requested("thread_settings_update speed=2")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("(Fast mode ON — uses premium upstream rates)")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  command(*tmux, "/fast status");
  ASSERT_TRUE(tmux->wait_for("Fast mode requested: fast; last effective speed: not available yet")) << tmux->screen();
  // The model's catalogue entry offers no faster mode: no dialog.
  command(*tmux, "/fast");
  ASSERT_TRUE(tmux->wait_for("Only Standard is available for this model.")) << tmux->screen();
  command(*tmux, "/fast ON");
  ASSERT_TRUE(tmux->wait_for("usage: /fast [on|off|ultra_fast|status]")) << tmux->screen();
  command(*tmux, "/effort high");
  ASSERT_TRUE(requested("thread_settings_update effort=5")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("(effort: high)")) << tmux->screen();
  command(*tmux, "/effort High");
  ASSERT_TRUE(tmux->wait_for("invalid config value for `reasoning_effort`: unknown value `High`; allowed: none"))
      << tmux->screen();
  command(*tmux, "/model other-model");
  ASSERT_TRUE(requested("thread_settings_update model=other-model"))
      << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("(model: other-model)")) << tmux->screen();
  // The accepted model is the default of new chats.
  EXPECT_TRUE(Tmux::wait_for_file(home.path() / ".velmora" / "config.toml", "default_model = \"other-model\""))
      << dovek_testing::read_file(home.path() / ".velmora" / "config.toml");
  command(*tmux, "/model other-model");
  ASSERT_TRUE(tmux->wait_for("(no change)")) << tmux->screen();
}  // namespace

TEST_F(ChatInTerminal, ForkAsksTheServerThenMovesToTheFork) {
  start("turn\n  text forked answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "/fork");
  ASSERT_TRUE(requested("thread_fork_options thread-1")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(requested("thread_fork thread-1 worktree=- trust=0"))
      << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(requested("thread_resume fork-1")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "go on");
  EXPECT_TRUE(requested("turn_start go on")) << dovek_testing::read_file(requests) << tmux->screen();
}  // namespace

TEST_F(ChatInTerminal, ForkIntoANewWorktreeGoesThroughThePicker) {
  start("fork-worktree /tmp/velmora-forks/w1\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "/fork");
  ASSERT_TRUE(tmux->wait_for("Create new Git worktree")) << tmux->screen();
  // Esc on the trust question goes back to the destinations.
  submit("2");
  ASSERT_TRUE(tmux->wait_for("Keep the original session")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("New checkout: /tmp/velmora-forks/w1"), std::string::npos) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Create new Git worktree")) << tmux->screen();
  submit("2");
  ASSERT_TRUE(tmux->wait_for("Create and trust worktree")) << tmux->screen();
  submit("2");
  ASSERT_TRUE(requested("thread_fork thread-1 worktree=/tmp/velmora-forks/w1 trust=1"))
      << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(requested("thread_resume fork-1")) << dovek_testing::read_file(requests) << tmux->screen();
}

TEST_F(ChatInTerminal, GoalIsSetOnTheServerAndShown) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "/goal");
  ASSERT_TRUE(tmux->wait_for("(no goal set)")) << tmux->screen();
  command(*tmux, "/goal --tokens +500 ship the parser");
  ASSERT_TRUE(requested("thread_goal set ship the parser budget=500"))
      << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("goal set: ship the parser")) << tmux->screen();
  command(*tmux, "/goal");
  ASSERT_TRUE(tmux->wait_for("tokens: 0/500")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("objective: ship the parser"), std::string::npos) << tmux->screen();
  command(*tmux, "/goal pause");
  ASSERT_TRUE(tmux->wait_for("goal: paused")) << tmux->screen();
  command(*tmux, "/goal --tokens 0 x");
  ASSERT_TRUE(tmux->wait_for("usage: /goal --tokens <positive integer> <objective>")) << tmux->screen();
  command(*tmux, "/goal clear");
  ASSERT_TRUE(requested("thread_goal clear")) << dovek_testing::read_file(requests) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("(goal cleared)")) << tmux->screen();
}  // namespace

TEST_F(ChatInTerminal, ResumeInsideTheChatUsesTheAlternateScreen) {
  start("listed s-1 Older work\nlisted s-2 Parser rewrite\nturn\n  text kept answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  command(*tmux, "before");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  const auto chat = tmux->screen();
  command(*tmux, "/resume");
  ASSERT_TRUE(tmux->wait_for("Parser rewrite")) << tmux->screen();
  EXPECT_TRUE(requested("session_list")) << dovek_testing::read_file(requests) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("kept answer"), std::string::npos) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Parser rewrite", /*present=*/false)) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("kept answer")) << tmux->screen();
  // The transcript is there as it was (the command's popup had scrolled it), the composer empty.
  auto back = tmux->screen();
  const auto from = chat.find("\u2192 before");
  ASSERT_NE(from, std::string::npos) << chat;
  const auto shown = chat.substr(from, chat.find("Dovek anything") - from);
  EXPECT_NE(back.find(shown), std::string::npos) << back << "\n---\n" << chat;
  EXPECT_EQ(back.find("/resume"), std::string::npos) << back;
  // Chosen this time: the chat moves to it.
  command(*tmux, "/resume");
  ASSERT_TRUE(tmux->wait_for("Older work")) << tmux->screen();
  submit("Parser");
  EXPECT_TRUE(requested("thread_resume s-2")) << dovek_testing::read_file(requests) << tmux->screen();
}  // namespace

}  // namespace
}  // namespace dovek_chat::program
