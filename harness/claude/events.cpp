/*
 * Turns the agent's frames into events for the caller of next_event. That loop first hands out
 * what is queued in the turn state; when the queue is empty it waits for a frame and passes it to
 * normalize, which checks the session id and picks a handler by message type. Handlers update the
 * active turn, its open tools and the pending dialogs, and queue the resulting events. Queue and
 * turn are reached after awaiting a place in turns(), and next_event gives that place up before it
 * waits for a frame, because normalize takes one of its own. An error from a handler is returned
 * from next_event.
 */
#include "harness/claude/events.h"

#include <chrono>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "fs/path.h"
#include "harness/claude.h"
#include "harness/pi/identity.h"

namespace dovek_harness::claude::events {

using dovek_async::Async;
using dovek_formats::json::Object;
using namespace dovek_harness::event;
using interactions::Dialog;
using interactions::DialogKind;
using Done = std::expected<void, Error>;

namespace {

// Compared before a tool is inserted, so 128 open tools fit and the 129th fails. A tool result
// lowers the count again.
constexpr size_t kMaxOpenTools = 128;
// Counts dialogs still pending. With 16 waiting, a further control request fails, even one that
// would have opened no dialog.
constexpr size_t kMaxDialogs = 16;

// Stands in for a missing key. It has static lifetime, so at() can return a reference to it that
// outlives the call.
const Json kAbsent;

// Gives a reference in every case, so lookups can be nested: when "message" is missing, the search
// for "content" runs on kAbsent and callers need one type check at the end. The result points into
// v, so v must outlive it.
const Json& at(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m ? *m : kAbsent;
}

bool text_is(const Json& v, std::string_view key, std::string_view want) {
  auto s = string(v, key);
  return s && *s == want;
}

// Accepted as soon as a turn is active, even before its prompt is reported started. A known
// request yields an approval or question event plus a Dialog stored under the request id, through
// which a later control_cancel_request finds it.
[[nodiscard]] Done control_request(Claude& c, const Json& message, TurnState& st) {
  auto request_id = string(message, "request_id");
  if (!request_id) return std::unexpected(Error::Kind::InvalidFrame);
  if (!st.active) return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
  const Active& turn = *st.active;
  const Json& request = at(message, "request");
  const Json& input = at(request, "input");
  std::optional<Dialog> dialog;
  // The fallback, kept for an unknown subtype, an input that is not an object, and questions that
  // cannot be read, such as an empty list. These are reported but leave no dialog behind.
  Event ev = UnsupportedRequest{.turn_id = turn.prompt_id, .request_id = Json(*request_id)};
  if (text_is(request, "subtype", "can_use_tool") && input.is_object()) {
    auto tool = string(request, "tool_name");
    if (!tool) return std::unexpected(Error::Kind::InvalidFrame);
    if (*tool == "AskUserQuestion") {
      if (auto form = interactions::questions(input)) {
        ev = Question{.turn_id = turn.prompt_id, .request_id = Json(*request_id), .questions = std::move(*form)};
        dialog = Dialog{DialogKind::Question, input};
      }
    } else if (*tool == "Bash") {
      // The tool use id ties the approval to the item of the started tool: use "t1" in turn "P"
      // gives item "P-t1". Hence a Bash request without it is refused, while other tools are
      // approved without an item.
      auto use = string(request, "tool_use_id");
      auto command = string(input, "command");
      if (!use || !command) return std::unexpected(Error::Kind::InvalidFrame);
      ev = CommandApproval{.turn_id = turn.prompt_id,
                           .item_id = turn.tool_item(*use),
                           .command = *command,
                           .cwd = dovek_fs::path::path_to_text(c.cwd()),
                           .decisions = {"accept", "cancel"},
                           .request_id = Json(*request_id)};
      dialog = Dialog{DialogKind::Approval, input};
    } else {
      ev = ToolApproval{.turn_id = turn.prompt_id,
                        .tool = *tool,
                        .cwd = dovek_fs::path::path_to_text(c.cwd()),
                        .input = input,
                        .request_id = Json(*request_id)};
      dialog = Dialog{DialogKind::Approval, input};
    }
  }
  // Comes before the test for a repeated id, so with 16 dialogs waiting a repeated id reports
  // QueueOverflow, not InvalidFrame.
  if (st.dialogs.size() >= kMaxDialogs) return std::unexpected(Error::Kind::QueueOverflow);
  if (dialog) {
    // Must be read before insert_or_assign, after which the id is present either way. A repeated
    // id ends in an error and its event is not queued.
    bool replaced = st.dialogs.contains(*request_id);
    st.dialogs.insert_or_assign(*request_id, std::move(*dialog));
    if (replaced) return std::unexpected(Error::Kind::InvalidFrame);
  }
  st.events.push_back(std::move(ev));
  return {};
}

// Runs with or without an active turn, since it compares against the session alone. Unknown or
// missing subtypes are ignored.
[[nodiscard]] Done system_message(const Claude& c, const Json& message) {
  auto subtype = string(message, "subtype");
  if (!subtype) return {};
  if (*subtype == "init") {
    auto model = string(message, "model");
    auto mode = string(message, "permissionMode");
    auto cwd = string(message, "cwd");
    // All three values must be present and match. The folder goes through same_path rather than a
    // string comparison, so a trailing slash does not count as a change.
    if (!model || *model != c.model() || !mode || *mode != mode_word(c.current_permission()) || !cwd ||
        !pi::identity::same_path(*cwd, c.cwd().native())) {
      return std::unexpected(Error::Kind::ClaudeSettingsChanged);
    }
    return {};
  }
  if (*subtype == "task_started") {
    const Json& background = at(message, "is_backgrounded");
    if (background.is_bool() && background.as_bool()) return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
    return {};
  }
  if (*subtype == "background_tasks_changed") {
    const Json& tasks = at(message, "tasks");
    // An empty array is the one accepted value; a missing or differently typed "tasks" fails as
    // well.
    if (!tasks.is_array() || !tasks.as_array().empty()) return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
  }
  return {};
}

// Deltas carry the item id of the message still to come. turn.messages grows when assistant()
// takes the whole message, so deltas and message share "P-message-0", and the next ones get
// "P-message-1". Other delta types are dropped.
[[nodiscard]] Done stream_event(const Active& turn, const Json& message, std::vector<Event>& out) {
  const Json& delta = at(at(message, "event"), "delta");
  auto type = string(delta, "type");
  if (!type) return {};
  if (*type == "text_delta") {
    auto text = string(delta, "text");
    if (!text) return std::unexpected(Error::Kind::InvalidFrame);
    out.emplace_back(TextDelta{.turn_id = turn.prompt_id, .item_id = turn.message_item(), .delta = *text});
  } else if (*type == "thinking_delta") {
    auto thinking = string(delta, "thinking");
    if (!thinking) return std::unexpected(Error::Kind::InvalidFrame);
    out.emplace_back(ReasoningDelta{.turn_id = turn.prompt_id, .item_id = turn.message_item(), .delta = *thinking});
  }
  return {};
}

// Ends the turn, or just one step of it when a steer cut that step short. The caller must have
// checked st.active. The settings are asked for again before the outcome is decided, so a changed
// policy or model yields an error in place of TurnFinished.
[[nodiscard]] Async<Done> result_message(Claude& c, TurnState& st, const Json& message, std::vector<Event>& out) {
  Active& turn = *st.active;
  // Tested first because such a result may come without queued_turn_count and would fail the next
  // check. Open tools are closed as failed and the turn stays active.
  if (turn.steer_interrupted_step(message)) {
    turn.close_tools(out);
    co_return Done{};
  }
  const Json& queued = at(message, "queued_turn_count");
  // The count must be an unsigned zero; a missing one fails too.
  if (!turn.owns_result(message) || queued.type() != dovek_formats::json::Type::U64 || queued.as_u64() != 0) {
    co_return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
  }
  auto asking = c.rpc().request("get_settings", Object{});
  auto settings = co_await std::move(asking);
  if (!settings) co_return std::unexpected(settings.error());
  if (auto policy = validate_policy(*settings); !policy) co_return std::unexpected(policy.error());
  auto applied = string(at(*settings, "applied"), "model");
  if (!applied || *applied != c.model()) co_return std::unexpected(Error::Kind::ClaudeSettingsChanged);
  const Json& is_error = at(message, "is_error");
  if (!is_error.is_bool()) co_return std::unexpected(Error::Kind::InvalidFrame);
  // Failed stays the outcome for a result that matches no branch below. An interruption wins over
  // an error flag, and turn.failed overrides a result that claims success.
  TurnOutcome outcome = TurnOutcome::Failed;
  if (turn.interrupted) {
    outcome = TurnOutcome::Interrupted;
  } else if (is_error.as_bool() || turn.failed) {
    outcome = TurnOutcome::Failed;
  } else if (text_is(message, "subtype", "success") && text_is(message, "terminal_reason", "completed")) {
    // A completed turn may leave no tool open; interrupted and failed ones may, and close_tools
    // settles those.
    if (!turn.open_tools.empty()) co_return std::unexpected(Error::Kind::InvalidFrame);
    outcome = TurnOutcome::Completed;
  }
  turn.close_tools(out);
  out.emplace_back(TurnFinished{.turn_id = turn.prompt_id, .outcome = outcome});
  // Destroys what `turn` refers to, so the events that copy its prompt id are built before this,
  // and nothing may use `turn` afterwards.
  st.active.reset();
  st.dialogs.clear();
  co_return Done{};
}

[[nodiscard]] Async<Done> turn_message(Claude& c, TurnState& st, const std::string& type, const Json& message) {
  const Json& parent = at(message, "parent_tool_use_id");
  // Messages that belong to a parent tool use are skipped before any other check, so they cannot
  // touch the turn's open tools or message count.
  if (message.find("parent_tool_use_id") && !parent.is_null()) co_return Done{};
  if (local_command_replay(message)) co_return Done{};
  if (!st.active) {
    bool started = type == "command_lifecycle" && text_is(message, "state", "started");
    // Without a turn these types mean work nobody asked for. Others, such as "user", are ignored.
    if (type == "result" || type == "assistant" || type == "stream_event" || started) {
      co_return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
    }
    co_return Done{};
  }
  Active& turn = *st.active;
  if (type == "command_lifecycle") {
    auto started = started_input(turn, message);
    if (!started) co_return std::unexpected(started.error());
    if (*started) st.events.push_back(std::move(**started));
    co_return Done{};
  }
  // Until the prompt is reported started, any type that gets this far is an error, even an unknown
  // one; afterwards unknown types pass silently, as `handled` starts out as success.
  if (!turn.prompt_started) co_return std::unexpected(Error::Kind::InvalidFrame);
  std::vector<Event> out;
  Done handled;
  if (type == "user") {
    handled = tool_results(turn, message, out);
  } else if (type == "assistant") {
    handled = assistant(turn, message, out);
  } else if (type == "stream_event") {
    handled = stream_event(turn, message, out);
  } else if (type == "result") {
    auto settling = result_message(c, st, message, out);
    handled = co_await std::move(settling);
  }
  // Events gathered in `out` are dropped when the handler fails, so a message with 129 tool uses
  // shows none of them. Changes already made to the turn remain.
  if (!handled) co_return handled;
  for (auto& e : out) st.events.push_back(std::move(e));
  co_return Done{};
}

}  // namespace

std::optional<std::string> string(const Json& value, std::string_view key) {
  const Json* m = value.is_object() ? value.find(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Joins the text parts with newlines and skips other parts. The flag `first` is used instead of
// testing `out` for emptiness, so that "" followed by "b" gives "\nb".
std::string content_text(const Json& content) {
  if (content.is_string()) return content.as_string();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& part : content.as_array()) {
    if (!text_is(part, "type", "text")) continue;
    auto t = string(part, "text");
    if (!t) continue;
    if (!first) out += "\n";
    out += *t;
    first = false;
  }
  return out;
}

bool local_command_replay(const Json& message) {
  const Json& replay = at(message, "isReplay");
  return text_is(message, "type", "user") && replay.is_bool() && replay.as_bool() &&
         message.find("local_command_run") != nullptr;
}

// Matches a start against what was sent. A steering id is erased when it starts and the prompt
// sets a flag, so a second start of either falls through to the error. States other than "started"
// yield no event.
std::expected<std::optional<Event>, Error> started_input(Active& turn, const Json& message) {
  using Out = std::expected<std::optional<Event>, Error>;
  if (!text_is(message, "state", "started")) return Out(std::nullopt);
  auto uuid = string(message, "command_uuid");
  if (!uuid) return std::unexpected(Error::Kind::InvalidFrame);
  if (turn.steering.erase(*uuid) > 0) {
    turn.current_input = *uuid;
    return Out(Event(InputStarted{.turn_id = turn.prompt_id, .client_id = *uuid}));
  }
  if (*uuid == turn.prompt_id && !turn.prompt_started) {
    turn.prompt_started = true;
    return Out(std::nullopt);
  }
  return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
}

std::expected<void, Error> tool_results(Active& turn, const Json& message, std::vector<Event>& out) {
  const Json& content = at(at(message, "message"), "content");
  if (!content.is_array()) return {};
  for (const auto& part : content.as_array()) {
    if (!part.is_object() || !text_is(part, "type", "tool_result")) continue;
    auto id = string(part, "tool_use_id");
    if (!id) return std::unexpected(Error::Kind::InvalidFrame);
    auto open = turn.open_tools.find(*id);
    if (open == turn.open_tools.end()) return std::unexpected(Error::Kind::ClaudeUnrequestedWork);
    // The name is moved out before erase invalidates the iterator. Erasing also means a second
    // result for the same id is refused.
    std::string tool = std::move(open->second);
    turn.open_tools.erase(open);
    const Json& is_error = at(part, "is_error");
    out.emplace_back(ToolCompleted{.turn_id = turn.prompt_id,
                                   .item_id = turn.tool_item(*id),
                                   .tool = std::move(tool),
                                   .output = content_text(at(part, "content")),
                                   .success = !(is_error.is_bool() && is_error.as_bool())});
  }
  return {};
}

std::expected<void, Error> assistant(Active& turn, const Json& message, std::vector<Event>& out) {
  const Json& api_error = at(message, "is_api_error_message");
  if ((message.find("error") && !at(message, "error").is_null()) || (api_error.is_bool() && api_error.as_bool())) {
    // Emits nothing here; the flag makes the later result finish the turn as failed.
    turn.failed = true;
    return {};
  }
  const Json& content = at(at(message, "message"), "content");
  if (!content.is_array()) return std::unexpected(Error::Kind::InvalidFrame);
  out.emplace_back(
      AssistantMessage{.turn_id = turn.prompt_id, .item_id = turn.message_item(), .text = content_text(content)});
  // Increased after the message took its id, so this message keeps the number its deltas used.
  ++turn.messages;
  for (const auto& part : content.as_array()) {
    if (!part.is_object() || !text_is(part, "type", "tool_use")) continue;
    auto id = string(part, "id");
    auto name = string(part, "name");
    if (!id || !name) return std::unexpected(Error::Kind::InvalidFrame);
    if (turn.open_tools.size() >= kMaxOpenTools) return std::unexpected(Error::Kind::QueueOverflow);
    // emplace refuses an id that is still open. An id whose tool has completed may be used again.
    if (!turn.open_tools.emplace(*id, *name).second) return std::unexpected(Error::Kind::InvalidFrame);
    out.emplace_back(ToolStarted{
        .turn_id = turn.prompt_id, .item_id = turn.tool_item(*id), .tool = *name, .input = at(part, "input")});
  }
  return {};
}

// Takes the message by value: it then lives in this coroutine's frame, which outlasts the handlers
// that borrow it by reference.
Async<Done> normalize(Claude& c, Json message) {
  auto type = string(message, "type");
  if (!type) co_return std::unexpected(Error::Kind::InvalidFrame);
  if (const Json* session = message.find("session_id")) {
    if (!session->is_string() || session->as_string() != c.session_id()) {
      co_return std::unexpected(Error::Kind::ClaudeHistoryChanged);
    }
  }
  auto lining = c.turns().turn();
  auto ours = co_await std::move(lining);
  auto& st = c.turn_state();
  if (*type == "control_request") co_return control_request(c, message, st);
  if (*type == "system") co_return system_message(c, message);
  if (*type == "control_cancel_request") {
    auto id = string(message, "request_id");
    if (!id) co_return std::unexpected(Error::Kind::InvalidFrame);
    // Withdrawing a pending dialog is an error, whereas an id that is not pending is ignored.
    if (st.dialogs.erase(*id) > 0) co_return std::unexpected(Error::Kind::ClaudeRejected);
    co_return Done{};
  }
  auto handling = turn_message(c, st, *type, message);
  co_return co_await std::move(handling);
}

Async<std::expected<Event, Error>> next_event(Claude& c) {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      auto lining = c.turns().turn();
      auto ours = co_await std::move(lining);
      auto& st = c.turn_state();
      if (!st.events.empty()) {
        Event e = std::move(st.events.front());
        st.events.pop_front();
        co_return e;
      }
      // The deadline covers the wait for the prompt's start; once started, a turn may stay quiet
      // without limit here.
      if (st.active && !st.active->prompt_started) deadline = st.active->deadline;
    }
    auto waiting = c.rpc().next_event_until(deadline, c.turn_signal());
    auto frame = co_await std::move(waiting);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // No frame and no error means the turn signal woke the wait. Going round again picks up newly
    // queued events and a new or lifted deadline.
    if (!*frame) continue;
    auto normalizing = normalize(c, std::move(**frame));
    if (auto done = co_await std::move(normalizing); !done) co_return std::unexpected(done.error());
  }
}

}  // namespace dovek_harness::claude::events
