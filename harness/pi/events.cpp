/*
 * Turns the lines Pi sends into driver events, at most one event per line, and reports an error
 * when a line does not fit the turn's state. next_event reads frames and passes them to normalize,
 * which sends dialog requests to dialog_request and other lines through with_turn. Both work on
 * the turn state that pi.h describes, so they hold the turns() line while they touch it. A turn
 * ends once its prompt is answered and the agent has settled, or at once if the prompt is rejected
 * or handled without a run. end_check then asks Pi for its state and clears the record before
 * TurnFinished goes out.
 */
#include "harness/pi/events.h"

#include <chrono>
#include <limits>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "harness/pi.h"

namespace dovek_harness::pi::events {

using dovek_async::Async;
using dovek_formats::json::Array;
using dovek_formats::json::Object;
using namespace dovek_harness::event;

namespace {

const Json kNothing;

// The result refers into `v` or to kNothing, so `v` must outlive it. An absent member then fails
// the caller's type check just as a wrongly typed one does.
const Json& field(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m ? *m : kNothing;
}

// Null both when the member is absent and when it is not a string; otherwise points into `v`.
const std::string* line_text(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The counter goes up at each assistant message_start, so the deltas and the final text of one
// message share an id: turn "t" yields "t-message-1", then "t-message-2".
std::string message_item(const TurnRecord& turn) { return turn.id + "-message-" + std::to_string(turn.messages); }

// What one line under the turn lock asks for after it is released.
struct Step {
  // An empty optional means the line was accepted but gives no event.
  Normalized result = Normalized(std::nullopt);
  // When set, normalize ignores `result` and returns what end_check finds.
  bool finish = false;
  std::string turn_id;
};

Step fail(Error e) { return Step{.result = std::unexpected(std::move(e))}; }

// Copies the id, because the step is used after the turn line is released, when the record may no
// longer be there.
Step finish_turn(const TurnRecord& turn) { return Step{.finish = true, .turn_id = turn.id}; }

// Handles Pi's reply to the turn's prompt. The reply must carry the turn's id and may come only
// once; a second one is an invalid frame.
Step prompt_response(TurnRecord& turn, const Json& line) {
  const std::string* command = line_text(line, "command");
  if (!command || *command != "prompt") return fail(Error::Kind::InvalidFrame);
  const std::string* id = line_text(line, "id");
  if (!id || *id != turn.id || turn.prompt_answered) return fail(Error::Kind::InvalidFrame);
  turn.prompt_answered = true;
  const Json& success = field(line, "success");
  if (!success.is_bool()) return fail(Error::Kind::InvalidFrame);
  // A rejected prompt starts no run to wait for, so the turn finishes here as Failed.
  if (!success.as_bool()) {
    turn.outcome = TurnOutcome::Failed;
    return finish_turn(turn);
  }
  const std::string* disposition = line_text(field(line, "data"), "disposition");
  if (!disposition) return fail(Error::Kind::InvalidFrame);
  // The reply and agent_settled can come in either order, and whichever is second finishes the
  // turn. Phase 2 here means the agent settled first; otherwise the agent_settled branch of
  // with_turn finishes it later.
  if (*disposition == "started") return turn.phase == 2 ? finish_turn(turn) : Step{};
  // A handled prompt may never start the agent, so in phase 0 no agent_settled can be counted on
  // and the turn ends now. In phase 1 a run is under way and its agent_settled ends the turn.
  if (*disposition == "handled") return turn.phase != 1 ? finish_turn(turn) : Step{};
  if (*disposition == "queued") return fail(Error::Kind::PiUnrequestedWork);
  return fail(Error::Kind::InvalidFrame);
}

// Applies one line to the running turn. The caller must hold the turn line, and nothing here
// waits. Types without a branch are accepted and give no event.
Step with_turn(TurnRecord& turn, const std::string& type, const Json& line) {
  const Json& message = field(line, "message");
  const std::string* role = line_text(message, "role");
  if (type == "extension_error") return fail(Error::Kind::PiRejected);
  if (type == "agent_start") {
    turn.phase = 1;
    return {};
  }
  if (type == "agent_settled") {
    turn.phase = 2;
    // Before the prompt's reply has come, only the phase is recorded; prompt_response then
    // finishes the turn.
    return turn.prompt_answered ? finish_turn(turn) : Step{};
  }
  if (type == "message_start" && role && *role == "user") {
    return Step{.result = Normalized(user_echo(turn, line, turn.id))};
  }
  if (type == "message_start" && role && *role == "assistant") {
    if (turn.messages == std::numeric_limits<size_t>::max()) return fail(Error::Kind::QueueOverflow);
    ++turn.messages;
    return {};
  }
  if (type == "message_update") {
    // Without an earlier assistant message_start there is no item id that the delta could belong
    // to.
    if (turn.messages < 1) return fail(Error::Kind::InvalidFrame);
    const Json& stream = field(line, "assistantMessageEvent");
    const std::string* kind = line_text(stream, "type");
    if (!kind || (*kind != "text_delta" && *kind != "thinking_delta")) return {};
    const std::string* delta = line_text(stream, "delta");
    if (!delta) return fail(Error::Kind::InvalidFrame);
    if (*kind == "text_delta") {
      return Step{.result =
                      Normalized(Event(TextDelta{.turn_id = turn.id, .item_id = message_item(turn), .delta = *delta}))};
    }
    return Step{.result = Normalized(
                    Event(ReasoningDelta{.turn_id = turn.id, .item_id = message_item(turn), .delta = *delta}))};
  }
  // Each assistant message overwrites the outcome, so the last one decides it: a message that
  // stops with "error" followed by one that stops with "stop" leaves Completed.
  if (type == "message_end" && role && *role == "assistant") {
    const std::string* stop = line_text(message, "stopReason");
    if (!stop) return fail(Error::Kind::InvalidFrame);
    if (*stop == "stop" || *stop == "length" || *stop == "toolUse") {
      turn.outcome = TurnOutcome::Completed;
    } else if (*stop == "aborted") {
      turn.outcome = TurnOutcome::Interrupted;
    } else if (*stop == "error") {
      turn.outcome = TurnOutcome::Failed;
    } else {
      return fail(Error::Kind::InvalidFrame);
    }
    return Step{.result = Normalized(Event(AssistantMessage{
                    .turn_id = turn.id, .item_id = message_item(turn), .text = text(field(message, "content"))}))};
  }
  if (type == "tool_execution_start" || type == "tool_execution_update" || type == "tool_execution_end") {
    auto e = tool_event(turn, line);
    if (!e) return fail(e.error());
    return Step{.result = Normalized(std::move(*e))};
  }
  if (type == "response") return prompt_response(turn, line);
  return {};
}

// Proves that Pi is idle, in the same session and on the same model before the turn is reported
// finished. The request is awaited without the turn line, which is taken only to remove the
// record.
[[nodiscard]] Async<Normalized> end_check(Pi& pi, std::string turn_id) {
  auto asking = pi.rpc().request("get_state", Object{});
  auto state = co_await std::move(asking);
  if (!state) co_return std::unexpected(state.error());
  if (!pi.identity().matches(*state)) co_return std::unexpected(Error::Kind::PiHistoryChanged);
  auto model = native_model(*state);
  if (!model) co_return std::unexpected(model.error());
  if (*model != pi.model()) co_return std::unexpected(Error::Kind::ModelUnavailable);
  const Json& streaming = field(*state, "isStreaming");
  const Json& compacting = field(*state, "isCompacting");
  const Json& pending = field(*state, "pendingMessageCount");
  // A missing or wrongly typed field counts as not idle. The type test on the pending count comes
  // first so that as_u64 is called only on a U64.
  if (!streaming.is_bool() || streaming.as_bool() || !compacting.is_bool() || compacting.as_bool() ||
      pending.type() != dovek_formats::json::Type::U64 || pending.as_u64() != 0) {
    co_return std::unexpected(Error::Kind::PiUnrequestedWork);
  }
  auto lining = pi.turns().turn();
  auto ours = co_await std::move(lining);
  auto& st = pi.turn_state();
  std::optional<TurnRecord> turn = std::move(st.turn);
  // Moving from an optional leaves it engaged, so without this reset the state would still seem to
  // hold a turn.
  st.turn.reset();
  if (!turn || turn->id != turn_id) co_return std::unexpected(Error::Kind::InvalidFrame);
  // Dialogs belong to the turn; any left over would count against kMaxDialogs in the next one.
  st.dialogs.clear();
  // An interrupt outranks the last message's outcome: an interrupted turn whose final message
  // ended with "stop" is still reported as Interrupted.
  co_return Normalized(Event(
      TurnFinished{.turn_id = turn->id, .outcome = turn->interrupted ? TurnOutcome::Interrupted : turn->outcome}));
}

// `line` is a reference held across waits, so the caller must keep it alive until this completes,
// as normalize does with its own parameter.
[[nodiscard]] Async<Normalized> dialog_request(Pi& pi, const Json& line) {
  const std::string* method = line_text(line, "method");
  if (!method) co_return std::unexpected(Error::Kind::InvalidFrame);
  // These methods only display something and wait for no answer, so they pass without an event,
  // even when no turn is running.
  for (const char* shown : {"notify", "setTitle", "setStatus", "setWidget", "set_editor_text"}) {
    if (*method == shown) co_return Normalized(std::nullopt);
  }
  const std::string* id = line_text(line, "id");
  if (!id) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto lining = pi.turns().turn();
  auto ours = co_await std::move(lining);
  auto& st = pi.turn_state();
  if (!st.turn) {
    // Gives up the turn line before waiting on cancel_dialog, which may need the line itself.
    ours.end();
    auto cancelling = pi.cancel_dialog(Json(*id));
    if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return std::unexpected(cancelled.error());
    co_return std::unexpected(Error::Kind::PiUnrequestedWork);
  }
  const std::string* title = line_text(line, "title");
  if (!title) co_return std::unexpected(Error::Kind::InvalidFrame);
  Dialog dialog;
  std::string question;
  std::vector<std::string> options;
  if (*method == "select") {
    const Json& listed = field(line, "options");
    if (!listed.is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
    for (const auto& o : listed.as_array()) {
      if (!o.is_string()) co_return std::unexpected(Error::Kind::InvalidFrame);
      options.push_back(o.as_string());
    }
    dialog = Select{options};
    question = *title;
  } else if (*method == "confirm") {
    const std::string* message = line_text(line, "message");
    if (!message) co_return std::unexpected(Error::Kind::InvalidFrame);
    dialog = Confirm{};
    question = *title + "\n" + *message;
    options = {"Yes", "No"};
  } else {
    // Not stored in `dialogs`, so an unsupported request neither uses up a place nor suspends the
    // prompt deadline in next_event.
    co_return Normalized(Event(UnsupportedRequest{.turn_id = st.turn->id, .request_id = Json(*id)}));
  }
  // With 16 dialogs open, the next one is refused before anything is stored.
  if (st.dialogs.size() >= kMaxDialogs) co_return std::unexpected(Error::Kind::QueueOverflow);
  bool replaced = st.dialogs.contains(*id);
  st.dialogs.insert_or_assign(*id, std::move(dialog));
  if (replaced) co_return std::unexpected(Error::Kind::InvalidFrame);
  Json asked = Object{{"header", "Pi"},
                      {"id", "pi_question"},
                      {"options", question_options(std::move(options))},
                      {"question", Json(std::move(question))}};
  co_return Normalized(
      Event(Question{.turn_id = st.turn->id, .request_id = Json(*id), .questions = Array{std::move(asked)}}));
}

}  // namespace

// Joins the text parts with newlines and skips other parts; content that is not an array gives an
// empty string.
std::string text(const Json& content) {
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& part : content.as_array()) {
    const std::string* type = line_text(part, "type");
    const std::string* t = line_text(part, "text");
    if (!type || *type != "text" || !t) continue;
    // A flag rather than a test for empty output, so an empty first part still counts: "" and "b"
    // give "\nb".
    if (!first) out += "\n";
    out += *t;
    first = false;
  }
  return out;
}

Json question_options(std::vector<std::string> options) {
  Array out;
  out.reserve(options.size());
  for (auto& o : options) out.emplace_back(Object{{"description", "Native Pi option"}, {"label", Json(std::move(o))}});
  return out;
}

// Tells the prompt's echo from those of steers. The first user message of a turn is taken as the
// prompt; a later one that equals the oldest pending steer marks that steer as started.
std::optional<Event> user_echo(TurnRecord& turn, const Json& line, const std::string& turn_id) {
  const Json& message = field(line, "message");
  // Only the front of the queue is compared, so steers are matched in the order they were queued,
  // and two with the same text are used up one after the other.
  if (turn.prompt_echoed && !turn.pending_steers.empty() &&
      text(field(message, "content")) == turn.pending_steers.front().second) {
    std::string input = std::move(turn.pending_steers.front().first);
    turn.pending_steers.pop_front();
    return Event(InputStarted{.turn_id = turn_id, .client_id = std::move(input)});
  }
  turn.prompt_echoed = true;
  const Json& at = field(message, "timestamp");
  // Without an unsigned timestamp the echo is still noted, but no event is sent.
  if (at.type() != dovek_formats::json::Type::U64) return std::nullopt;
  return Event(UserMessageRecorded{.turn_id = turn_id, .timestamp = at.as_u64()});
}

// Keeps open_tools in step with Pi's tool calls: a start adds the call id, updates need it, and
// the end removes it, after which the id may be used again.
std::expected<Event, Error> tool_event(TurnRecord& turn, const Json& line) {
  const std::string* type = line_text(line, "type");
  const std::string* call = line_text(line, "toolCallId");
  if (!type || !call) return std::unexpected(Error::Kind::InvalidFrame);
  const std::string item = turn.id + "-" + *call;
  if (*type == "tool_execution_start") {
    if (!turn.open_tools.emplace(*call, std::string()).second) return std::unexpected(Error::Kind::InvalidFrame);
    const std::string* name = line_text(line, "toolName");
    if (!name) return std::unexpected(Error::Kind::InvalidFrame);
    return Event(ToolStarted{.turn_id = turn.id, .item_id = item, .tool = *name, .input = field(line, "args")});
  }
  if (*type == "tool_execution_update") {
    auto open = turn.open_tools.find(*call);
    if (open == turn.open_tools.end()) return std::unexpected(Error::Kind::PiUnrequestedWork);
    std::string now = text(field(field(line, "partialResult"), "content"));
    // An update carries the whole output so far, so only the new tail is sent: "ab" then "abc"
    // gives "c". If the output no longer begins with the stored text, as with "ab" then "xy", all
    // of it is sent.
    std::string delta = now.starts_with(open->second) ? now.substr(open->second.size()) : now;
    open->second = std::move(now);
    return Event(ToolOutputDelta{.turn_id = turn.id, .item_id = item, .delta = std::move(delta)});
  }
  if (*type == "tool_execution_end") {
    if (turn.open_tools.erase(*call) == 0) return std::unexpected(Error::Kind::PiUnrequestedWork);
    const std::string* name = line_text(line, "toolName");
    const Json& failed = field(line, "isError");
    if (!name || !failed.is_bool()) return std::unexpected(Error::Kind::InvalidFrame);
    return Event(ToolCompleted{.turn_id = turn.id,
                               .item_id = item,
                               .tool = *name,
                               .output = text(field(field(line, "result"), "content")),
                               .success = !failed.as_bool()});
  }
  return std::unexpected(Error::Kind::InvalidFrame);
}

// Takes `line` by value so that it lives in the coroutine frame while the helpers hold references
// into it.
Async<Normalized> normalize(Pi& pi, Json line) {
  const std::string* type = line_text(line, "type");
  if (!type) co_return std::unexpected(Error::Kind::InvalidFrame);
  if (*type == "extension_ui_request") {
    auto asking = dialog_request(pi, line);
    co_return co_await std::move(asking);
  }
  Step step;
  {
    auto lining = pi.turns().turn();
    auto ours = co_await std::move(lining);
    auto& st = pi.turn_state();
    if (!st.turn) {
      // These types mean Pi is working although no turn was started; other lines outside a turn
      // are dropped.
      if (*type == "agent_start" || *type == "message_update" || *type == "tool_execution_start") {
        co_return std::unexpected(Error::Kind::PiUnrequestedWork);
      }
      co_return Normalized(std::nullopt);
    }
    step = with_turn(*st.turn, *type, line);
  }
  if (!step.finish) co_return std::move(step.result);
  // Runs after the block above has released the turn line. end_check takes that line again and
  // would otherwise wait on its own caller.
  auto checking = end_check(pi, std::move(step.turn_id));
  co_return co_await std::move(checking);
}

// Waits until a line gives an event or an error; lines that give neither are passed over.
Async<std::expected<Event, Error>> next_event(Pi& pi) {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      auto lining = pi.turns().turn();
      auto ours = co_await std::move(lining);
      const auto& st = pi.turn_state();
      // The deadline covers only the wait for the prompt's reply, and it is lifted while a dialog
      // is open, since Pi is then waiting for an answer.
      if (st.turn && !st.turn->prompt_answered && st.dialogs.empty()) deadline = st.turn->deadline;
    }
    auto waiting = pi.rpc().next_event_until(deadline, pi.turn_signal());
    auto frame = co_await std::move(waiting);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // No frame came, so the loop goes round and reads the deadline afresh, because the turn or its
    // dialogs may have changed meanwhile.
    if (!*frame) continue;
    auto normalizing = normalize(pi, std::move(**frame));
    auto normalized = co_await std::move(normalizing);
    if (!normalized) co_return std::unexpected(normalized.error());
    if (*normalized) co_return std::move(**normalized);
  }
}

}  // namespace dovek_harness::pi::events
