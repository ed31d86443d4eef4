/*
 * Builds saved records from short calls and turns laid-out lines into text that a test can
 * compare. The small builders feed one long sample session, in which calls and results are tied
 * together by their ids. The screen helper works at the other end: it takes finished lines, cuts
 * them into rows at a width, and writes out each cell with the style changes between cells.
 */
#pragma once

// Test helpers for replayed transcripts: saved records made in a line each, a session holding one
// record of every kind, and a transcript's lines as the screen shows them at a width (laid out for
// the scrollback, cut into rows, styles as SGR sequences like `capture-pane -e`).

#include <string>
#include <vector>

#include "dovek-chat/session/replay/transcript.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/scrollback.h"
#include "formats/json_value.h"

namespace dovek_chat::session::replay::replay_testing {

namespace fmt = dovek_session_store::format;
using dovek_formats::json::Value;
using Item = fmt::SessionItem;
using K = fmt::ItemKind;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
inline Value json(std::string_view text) { return *dovek_formats::json::parse(text); }

// A value of a record type with the fields `set` gives it, the others as they start.
template <class T, class F>
T with(F set) {
  // Value-initialised, so plain members that the setter does not touch start at zero rather than
  // at random values.
  T value{};
  set(value);
  return value;
}

// The setter runs before this function returns, so capturing the parameter by reference and moving
// from it is sound.
inline Item user(std::string text) {
  return Item::make<K::User>(with<fmt::UserItem>([&](auto& u) { u.text = std::move(text); }));
}

inline Item assistant(std::string text, std::vector<fmt::PersistedToolCall> calls = {}) {
  return Item::make<K::Assistant>(with<fmt::AssistantItem>([&](auto& a) {
    a.text = std::move(text);
    a.tool_calls = std::move(calls);
  }));
}

// The arguments are given as JSON text and parsed here; left out, they become an empty object.
inline fmt::PersistedToolCall call(std::string id, std::string name, std::string_view args = "{}") {
  return fmt::PersistedToolCall{.call_id = std::move(id), .name = std::move(name), .arguments = json(args)};
}

// The id must equal that of a call for the two to be paired; `error` marks the result as failed.
inline Item result(std::string id, std::string content, bool error = false) {
  fmt::ToolResultItem r;
  r.call_id = std::move(id);
  r.content = std::move(content);
  r.is_error = error;
  return Item::make<K::ToolResult>(std::move(r));
}

// Wraps one event in a record, so the event structs below can be passed directly.
inline Item external(fmt::Record::Event e) { return Item::make<K::External>(fmt::Record(std::move(e))); }

// One of every record kind, in the order of a session that used them; `meta` is its header.
inline std::vector<Item> every_kind(fmt::SessionMeta meta) {
  // The order matters to tests that compare whole screens: a result has to follow its call, and a
  // new record shifts everything after it.
  std::vector<Item> r;
  r.push_back(Item::make<K::Meta>(std::move(meta)));
  r.push_back(Item::make<K::User>(with<fmt::UserItem>([](auto& u) {
    u.text = "Fix the build, then run /lint";
    u.images = {with<fmt::PersistedImage>([](auto& i) {
      i.mime = "image/png";
      i.path = "a.png";
      i.byte_size = 20480;
      i.sha256 = "x";
    })};
    u.skill_mentions = {dovek_session_store::skills::SkillMention{.name = "lint", .start = 25, .end = 30}};
  })));
  // Four calls in one message, with results c1 to c4 following in the same order. They differ in
  // kind: a file read, a search, a two-line command and a web search with five queries.
  r.push_back(assistant(
      "I'll look at the **build** first.",
      {call("c1", "read_file", R"({"path":"Makefile"})"), call("c2", "grep", R"({"pattern":"TODO","path":"src"})"),
       call("c3", "shell", R"({"command":"make -j4\necho done"})"),
       call("c4", "web_search", R"({"queries":["a","b","c","d","e"]})")}));
  r.push_back(result("c1", "all:\n\tcc main.c"));
  r.push_back(result("c2", "src/a.c:1: TODO"));
  // Built by hand because this result also carries the shell command and its exit code, 2, which
  // the short builder cannot set. `is_error` keeps its starting value.
  r.push_back(Item::make<K::ToolResult>(with<fmt::ToolResultItem>([](auto& t) {
    t.call_id = "c3";
    t.content = "cc main.c\nmain.c:3: error: expected ';'\n1 error generated\nmake: *** [all] Error 1\n";
    t.shell_command = dovek_session_store::shell_command::ShellCommand{
        .command = "make -j4\necho done", .state = {dovek_session_store::shell_command::ShellExited{.code = 2}}};
  })));
  r.push_back(result("c4", "results"));
  // A message with no text, so its calls are all there is to show. c5 has empty arguments; c6 and
  // c7 carry a checklist and a proposed plan.
  r.push_back(assistant(
      "", {call("c5", "apply_patch"),
           call("c6", "update_plan",
                R"({"plan":[{"step":"Fix main.c","status":"completed"},{"step":"Run tests","status":"in_progress"}]})"),
           call("c7", "propose_plan", R"({"plan":"1. Fix\n2. Test"})")}));
  r.push_back(result("c5", "M main.c (+1 -1)\n3 - int x = 1\n3 + int x = 1;"));
  r.push_back(result("c6", "Plan updated"));
  r.push_back(result("c7", "ok"));
  r.push_back(Item::make<K::Usage>(fmt::SessionUsage{}));
  // A table, a fenced block and a quote in one text, to cover the Markdown forms together.
  r.push_back(
      assistant("| File | Change |\n|------|--------|\n| main.c | semicolon |\n\n```sh\nmake test\n```\n"
                "> all green"));
  r.push_back(Item::make<K::TurnComplete>(std::monostate{}));
  // A command the user ran, with its output and status in the record itself; no call or result
  // belongs to it.
  r.push_back(Item::make<K::UserShell>(fmt::UserShellExecution{.command = "git status --short",
                                                               .output = " M main.c\n",
                                                               .status = fmt::UserShellStatus::Completed,
                                                               .exit_code = 0}));
  r.push_back(Item::make<K::Canvas>(
      dovek_session_store::canvas::CanvasReference{.id = "cv", .title = "Notes", .path = "/work/proj/notes"}));
  r.push_back(Item::make<K::BrowserCredentialFill>(fmt::CredentialFill{
      .source_call_id = "b1", .origin = "https://login.test", .status = fmt::CredentialFillStatus::Filled}));
  r.push_back(Item::make<K::BrowserActionComplete>(fmt::CredentialFill{}));
  r.push_back(Item::make<K::GoalTurn>(dovek_session_store::goal::GoalTurnItem{.text = "keep going"}));
  r.push_back(Item::make<K::AutomationTurn>(fmt::AutomationTurnItem{.automation_id = "nightly", .text = "run checks"}));
  r.push_back(Item::make<K::TaskNotification>(
      with<fmt::TaskNotificationItem>([](auto& t) { t.task = fmt::TaskKind::CloudTask; })));
  r.push_back(Item::make<K::AgentMessageTurn>(dovek_session_store::root_agents::mailbox::AgentMessageTurnItem{}));
  // The body mixes "\r\n" with "\n" and ends in a newline, so the line splitting of a message body
  // is exercised too.
  r.push_back(
      Item::make<K::RootMessageTurn>(with<dovek_session_store::root_agents::mailbox::RootMessageTurn>([](auto& m) {
        m.sender_session_id = "0123456789abcdef";
        m.kind = dovek_session_store::root_agents::mailbox::RootMessageKind::Result;
        m.body = "done\r\nall good\n";
      })));
  // No call in the session has this id, so the result must be shown on its own.
  r.push_back(result("stray", "left over"));
  r.push_back(Item::make<K::Compaction>(with<dovek_session_store::compaction::CompactionItem>(
      [](auto& c) { c.trigger = dovek_session_store::compaction::CompactionTrigger::Auto; })));
  r.push_back(Item::make<K::ModelChanged>(fmt::ModelChangedItem{.model = "m2"}));
  r.push_back(external(fmt::Record::User{.text = "What changed?"}));
  // Start and completion share the id "e1", which is what ties the output to the command.
  r.push_back(external(
      fmt::Record::ToolStarted{.item_id = "e1", .name = "shell", .arguments = json(R"({"command":"git diff"})")}));
  r.push_back(external(fmt::Record::ToolCompleted{
      .item_id = "e1", .name = "shell", .output = "diff --git", .success = true, .spool = std::nullopt}));
  r.push_back(external(fmt::Record::Text{.item_id = "e2", .text = "One semicolon.", .linked_images = {}}));
  r.push_back(Item::make<K::StreamFailure>(fmt::StreamFailureItem{}));
  r.push_back(Item::make<K::GoalSet>(dovek_session_store::goal::GoalSetItem{}));
  r.push_back(Item::make<K::GoalStatus>(dovek_session_store::goal::GoalStatusItem{}));
  r.push_back(Item::make<K::GoalUsage>(dovek_session_store::goal::GoalUsageItem{}));
  r.push_back(Item::make<K::GoalClear>(dovek_session_store::goal::GoalClearItem{}));
  // c9 gets no result, so the session ends on an unanswered call.
  r.push_back(assistant("Checking once more.", {call("c9", "view_image", R"({"path":"shot.png"})")}));
  return r;
}

// Returns one text line per screen row. Style sequences are written just where the style differs
// from the cell before, which keeps the expected texts short.
inline std::string screen_rows(const std::vector<dovek_tui::custom_terminal::buffer::Line>& lines, uint16_t width) {
  using dovek_tui::custom_terminal::buffer::Color;
  using dovek_tui::custom_terminal::buffer::Modifiers;
  std::string out;
  for (const auto& line : dovek_tui::scrollback::render_cell_lines(lines, width, /*scrollback=*/true)) {
    // A line wider than `width` yields several rows, and each of them becomes its own output line.
    for (const auto& row : dovek_tui::scrollback::covered::physical_rows(line, width)) {
      std::string text;
      // The tracked style starts over with each row, so a styled first cell writes its sequence
      // again even if the row above ended in the same style.
      Modifiers mods = 0;
      Color fg, bg;
      size_t trimmed = 0;  // the row's length up to its last non-blank or styled cell
      for (uint16_t x = 0; x < row.area().width; ++x) {
        const auto& cell = row.at(x, 0);
        // A skipped cell adds neither text nor a style change.
        if (cell.skip) continue;
        if (cell.modifiers != mods) {
          dovek_tui::custom_terminal::terminal::append_modifier_change(text, mods, cell.modifiers);
          mods = cell.modifiers;
        }
        if (cell.fg != fg || cell.bg != bg) {
          dovek_tui::custom_terminal::terminal::append_colors(text, cell.fg, cell.bg);
          fg = cell.fg;
          bg = cell.bg;
        }
        text += cell.symbol;
        // Measured in bytes of `text`, sequences included. A space with a background or a modifier
        // counts as content; one with just a foreground colour does not.
        if (cell.symbol != " " || cell.bg.index() != 0 || cell.modifiers != 0) trimmed = text.size();
      }
      // Drops the plain blanks that pad the row to its full width.
      text.resize(trimmed);
      if (mods != 0 || fg.index() != 0 || bg.index() != 0) text += "\x1b[0m";
      out += text + "\n";
    }
  }
  return out;
}

}  // namespace dovek_chat::session::replay::replay_testing
