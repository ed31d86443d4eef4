// The chat's session commands in a real terminal (tmux): `!` commands run in the session's shell
// on the server, `/status`, `/rename`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/program/interactive_testing.h"
#include "memory/raw.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/cursor.h"
#include "memory/store/status.h"
#include "testing/temp_home.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

// Whether any request so far (without waiting for more) starts with `prefix`.
bool asked(const std::filesystem::path& requests, std::string_view prefix) {
  const std::string all = "\n" + dovek_testing::read_file(requests);
  return all.find("\n" + std::string(prefix)) != std::string::npos;
}

TEST_F(ChatInTerminal, BangCommandRunsThroughTheServerAndShowsItsCell) {
  start("run-output parser.cpp\\nlexer.cpp\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("!ls");
  ASSERT_TRUE(tmux->wait_for("You ran ls")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("lexer.cpp")) << tmux->screen();
  EXPECT_TRUE(requested("shell_run ls"));
  EXPECT_FALSE(asked(requests, "turn_start"));
  // A blank command is answered here and sends nothing.
  submit("!  ");
  ASSERT_TRUE(tmux->wait_for("type a command after !")) << tmux->screen();
  // The chat is idle again: a prompt runs as a turn.
  submit("after");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  EXPECT_TRUE(requested("turn_start after"));
}

TEST_F(ChatInTerminal, ABangCommandTheServerRefusesShowsWhy) {
  start("run-error the shell is not available\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("!ls");
  // An internal error of the server, as the client words it.
  ASSERT_TRUE(tmux->wait_for("The Dovek server could not do that; try again.")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("You ran ls"), std::string::npos) << tmux->screen();
  submit("next");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
}

TEST_F(ChatInTerminal, EscStopsARunningBangCommand) {
  start("run-output building\nrun-delay 60000\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("!make");
  // The indicator's details line shows the command's latest output.
  ASSERT_TRUE(tmux->wait_for("esc to interrupt) · building")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(requested("turn_interrupt turn-1"));
  ASSERT_TRUE(tmux->wait_for("esc to interrupt", /*present=*/false)) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("You ran make"), std::string::npos) << tmux->screen();
  // Back in the idle loop.
  submit("next");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  EXPECT_TRUE(requested("turn_start next"));
}

TEST_F(ChatInTerminal, ABangCommandTypedDuringATurnRunsAfterIt) {
  start("run-output done\nturn\n  text Thinking\n  delay 1500\n  text  over.\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("think");
  ASSERT_TRUE(tmux->wait_for("Thinking")) << tmux->screen();
  submit("!ls");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("You ran ls")) << tmux->screen();
  EXPECT_TRUE(requested("shell_run ls"));
}

// /status reads the memory's own files: the candidates a raw note holds for the next
// consolidation, when the last one ran, and a failure its background work recorded as its last
// error, with when it happened.
TEST_F(ChatInTerminal, StatusShowsTheMemorysRecordedState) {
  config = "[memory]\ngenerate_memories = false\n";
  const dovek_memory::store::MemoryStore store(*dovek_config::paths::Paths::from_root(home.path() / ".velmora"),
                                               std::nullopt, /*explicit_writes=*/true);
  namespace raw = dovek_memory::raw;
  const raw::MemorySource source{.session_id = "s-old",
                                 .byte_start = 0,
                                 .byte_end = 10,
                                 .generated_at = 1767139200,
                                 .content_hash = std::string(64, '0')};
  std::vector<raw::MemoryCandidate> candidates;
  for (std::string text : {"I prefer tabs.", "I rebase."})
    candidates.push_back({.id = raw::candidate_id(source, dovek_memory::MemoryScope::Global, "preference", text),
                          .scope = dovek_memory::MemoryScope::Global,
                          .category = "preference",
                          .text = text});
  auto note = raw::RawMemoryNote::create(source, dovek_memory::MemoryScope::Global, std::move(candidates));
  ASSERT_TRUE(note);
  dovek_memory::state::LearningCounts counts;
  ASSERT_TRUE(dovek_memory::store::cursor::commit_extraction_batch(store, source, {std::move(*note)}, counts));
  auto state = dovek_memory::state::read_state(store);
  ASSERT_TRUE(state && *state);
  (*state)->scopes["global"].last_consolidated_at = 1767139200;
  ASSERT_TRUE(dovek_memory::state::write_state(store, **state));
  ASSERT_TRUE(dovek_memory::store::status::record_operation_error(
      store, dovek_memory::MemoryScope::Global, dovek_memory::store::status::MemoryOperation::Extraction, "api",
      1767225600));
  start("saved Parser work\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/status");
  ASSERT_TRUE(tmux->wait_for("Memory last error:")) << tmux->screen();
  const auto screen = tmux->run({"capture-pane", "-p", "-S", "-"});
  for (const char* row : {"  Memory generation: off", "  Memory pending: 0 queued, 2 candidates",
                          "  Memory last consolidation: 2025-12-31T00:00:00Z",
                          "  Memory last error: active extraction/global api at 2026-01-01T00:00:00Z;"})
    EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;
}

TEST_F(ChatInTerminal, StatusShowsTheSessionsValues) {
  // The saved session is not learned from: its login cannot be refreshed here, and the failure
  // would be the memory's last error.
  config = "[memory]\ngenerate_memories = false\n";
  start("saved Parser work\nshell sleep 100\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/status");
  ASSERT_TRUE(tmux->wait_for("Memory last error:")) << tmux->screen();
  // The block is taller than the pane: its first rows are in the scrollback.
  const auto screen = tmux->run({"capture-pane", "-p", "-S", "-"});
  for (const char* row :
       {"• Status", "  Model: fake-model", "  Session: 0b6f2a4e", "  Title: Parser work",
        "  Connection: Dovek daemon v", "  Plan mode: off", "  Reasoning effort: server default",
        "  Requested speed: standard", "  Last effective speed: not available yet", "  Registered tools: 0",
        "  Background shells: 1 running", "  Working dir: ", "  Memory pending: 0 queued, 0 candidates",
        "  Memory last consolidation: not yet", "  Memory last error: none"})
    EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;
  EXPECT_TRUE(requested("shell_list "));
  EXPECT_TRUE(requested("session_list -"));
}

TEST_F(ChatInTerminal, RenameWithATitleRenamesTheSession) {
  start("saved Old title\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/rename New title");
  ASSERT_TRUE(tmux->wait_for("Session renamed to: New title")) << tmux->screen();
  EXPECT_TRUE(requested("session_change 0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41 title=New title"));
}

TEST_F(ChatInTerminal, RenameWithoutATitleOpensTheDialog) {
  start("saved Old\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/rename");
  ASSERT_TRUE(tmux->wait_for("Rename session")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Old"), std::string::npos) << tmux->screen();
  for (int i = 0; i < 3; ++i) tmux->key("BSpace");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Use a nonempty, single-line title of at most 120 characters.")) << tmux->screen();
  EXPECT_FALSE(asked(requests, "session_change"));
  // A pasted title of two lines arrives as one.
  tmux->paste("Parser\nwork");
  ASSERT_TRUE(tmux->wait_for("Parser work")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Use a nonempty"), std::string::npos) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Session renamed to: Parser work")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("Rename session", /*present=*/false)) << tmux->screen();
  EXPECT_TRUE(requested("session_change 0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41 title=Parser work"));
}

TEST_F(ChatInTerminal, RenameBeforeTheSessionIsSavedSaysSo) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("/rename Any");
  ASSERT_TRUE(tmux->wait_for("Send a message before renaming this session.")) << tmux->screen();
  EXPECT_FALSE(asked(requests, "session_change"));
}

}  // namespace
}  // namespace dovek_chat::program
