/*
 * Runs one session whose turns an external agent carries out, and mirrors them to subscribers and
 * to a transcript. A listener loop reads the agent's events and passes them to handle_event, which
 * applies them to the turn state or starts a task that answers a request. start_turn saves the
 * user's message before it asks the agent to run it, and finish ends the turn and reports how it
 * went. The turn state is reached through with_state, while a few atomics repeat parts of it for
 * checks that must not wait. close stops the tasks, then the agent, then the turn.
 */
#include "dovek-app-server/backend/external/session.h"

#include <chrono>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/backend/attach.h"
#include "dovek-app-server/backend/external/interactions.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/saved.h"
#include "dovek-app-server/user_input.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-runtime/credentials.h"
#include "formats/time.h"
#include "log/log.h"
#include "session-store/format/external.h"
#include "text/utf8.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_harness::event;
namespace te = dovek_core::session::turn_events;
using dovek_session_store::format::NativeTurnOutcome;
using dovek_session_store::format::Record;

constexpr const char* kTarget = "dovek_app_server::backend::external";
constexpr const char* kExecutionInterrupted = "Execution interrupted.";

uint64_t now_ms() { return static_cast<uint64_t>(dovek_formats::Timestamp::now().unix_ms()); }

// Converts by number, so both enums must keep the same values; otherwise a mode would change its
// meaning on the way to the client.
v1::PermissionMode wire_mode(PermissionMode mode) { return static_cast<v1::PermissionMode>(static_cast<int>(mode)); }

// Unicode white space at either end, as the input check trims it.
bool blank(std::string_view text) { return dovek_text::trim_white_space(text).empty(); }

}  // namespace

// A reference is made from the message's position and the attachment's index: at position 120, two
// files use (120, 0) and (120, 1). One failure fails the whole call, so no partial list is
// returned.
std::expected<std::vector<v1::AttachedFile>, Error> attachment_references(
    const std::vector<dovek_session_store::format::PersistedImage>& attachments, std::optional<uint64_t> position) {
  // Without a transcript file yet the message has no position: its references name record 0, as
  // the live events of a turn do.
  std::vector<v1::AttachedFile> out;
  out.reserve(attachments.size());
  for (size_t i = 0; i < attachments.size(); ++i) {
    auto reference = history::attachment(attachments[i], position.value_or(0), i);
    if (!reference) return std::unexpected(error(v1::ErrorCode::Internal, "Could not retain attachment references"));
    out.push_back(std::move(*reference));
  }
  return out;
}

std::string_view agent_word(ExternalAgent kind) { return dovek_formats::enum_name(kind); }

const char* execution_policy(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
      return "Ask: native approvals are reviewed by you";
    case PermissionMode::Auto:
      return "Auto: the native agent reviews approval requests";
    case PermissionMode::FullAccess:
      return "Full access: commands and edits run without approval prompts";
  }
  return "";
}

v1::ThreadSettings initial_settings(const Agent& agent) {
  v1::ThreadSettings s;
  s.model = agent.model();
  s.provider = std::string(agent_word(agent.kind()));
  s.backend = v1::backend(agent.kind());
  // The two lists differ only in 8 and 13, which a Codex agent that cannot edit does not get.
  if (agent.kind() == ExternalAgent::Codex && !agent.can_edit()) s.capabilities = {4, 15, 1, 2, 9, 6, 12, 14};
  else s.capabilities = {4, 15, 1, 2, 9, 6, 12, 8, 13, 14};
  const auto mode = agent.permission();
  s.permission_mode = wire_mode(mode);
  if (agent.kind() == ExternalAgent::Pi) s.permission_modes = {v1::PermissionMode::FullAccess};
  else s.permission_modes = {v1::PermissionMode::Ask, v1::PermissionMode::Auto, v1::PermissionMode::FullAccess};
  s.execution_policy = execution_policy(mode);
  s.speed = v1::Speed::Standard;
  s.mode = v1::SessionMode::Default;
  s.profile = v1::SessionProfile::Default;
  s.revision = 0;
  s.unattended = false;
  return s;
}

// The listener needs a weak reference to the session, which exists only once a shared_ptr owns it;
// that is why listening starts here and not in the constructor.
std::shared_ptr<const ExternalSession> ExternalSession::create(Parts parts) {
  auto session = std::make_shared<ExternalSession>(Private{}, std::move(parts));
  session->listen();
  return session;
}

ExternalSession::ExternalSession(Private, Parts parts)
    : Session(SessionLoop(dovek_async::loop_of(parts.ex).or_else([] { return dovek_async::current_loop(); }))),
      account_(std::move(parts.account)),
      subscribers_(loop().loop()),
      outbox_(std::move(parts.outbox)),
      credentials_(std::move(parts.credentials)),
      ex_(loop().executor_or(std::move(parts.ex))),
      blocking_(std::move(parts.blocking)),
      driver_(std::move(parts.agent)),
      slots_(loop()) {
  settings_ = initial_settings(*driver_);
  info_.thread_id = parts.writer.session_id();
  info_.session_id = parts.writer.session_id();
  info_.cwd = parts.writer.cwd().string();
  info_.settings = settings_;
  approvals_ = std::make_shared<approval::RemoteApprovalPrompter>(subscribers_, approval::kApprovalTimeout,
                                                                  prompts::Audience::Native, loop().loop());
  questions_ = std::make_shared<user_input::RemoteUserInputPrompter>(subscribers_, prompts::Audience::Native,
                                                                     user_input::kUserInputTimeout, loop().loop());
  saved_ = saved::publish_bound(parts.writer);
  transcript_path_ = parts.writer.path();
  spool_dir_ = parts.writer.spool_dir();
  if (parts.writer.is_materialized())
    if (auto len = parts.writer.saved_len()) saved_len_.store(*len, std::memory_order_release);
  // The writer moves away here, so whatever reads parts.writer for ids, paths or lengths must stay
  // above this line.
  state_ = std::make_unique<ExternalState>(std::move(parts.writer), std::move(parts.root));
  state_->input_ids = std::move(parts.input_ids);
}

ExternalSession::~ExternalSession() {
  // The listener holds the session only weakly and may be waiting for an event that is long in
  // coming; aborting it ends that wait.
  slots_.post([](Slots& slots) {
    if (slots.listener) slots.listener->abort();
  });
}

std::shared_ptr<Agent> ExternalSession::driver() const { return driver_; }

// Swaps the agent and nothing else. A running listener keeps the agent it was started with, so the
// new agent's events are read only after another call to listen.
void ExternalSession::replace_driver(std::shared_ptr<Agent> agent) const { driver_ = std::move(agent); }

v1::ThreadSettings ExternalSession::settings() const { return settings_; }

// Reads the settings on the session loop, to which they belong, for callers that may be elsewhere.
// The captured shared_ptr keeps the session alive until the read has run.
dovek_async::Async<v1::ThreadSettings> ExternalSession::current_settings() const {
  auto reading = loop().call([self = shared_from_this()] { return self->settings(); });
  co_return co_await std::move(reading);
}

dovek_async::Async<std::shared_ptr<Agent>> ExternalSession::agent() const {
  auto reading = loop().call([self = shared_from_this()] { return self->driver(); });
  co_return co_await std::move(reading);
}

dovek_async::Async<v1::ThreadInfo> ExternalSession::listed_thread() const {
  // The settings are the session loop's.
  auto reading = loop().call([self = shared_from_this()] { return self->thread_info(); });
  co_return co_await std::move(reading);
}

dovek_async::Async<std::optional<std::filesystem::path>> ExternalSession::listed_transcript() const {
  co_return transcript_path_;
}

v1::ThreadInfo ExternalSession::thread_info() const {
  auto info = info_;
  info.settings = settings();
  return info;
}

void ExternalSession::unsubscribe(uint64_t client) const {
  subscribers_.remove(client);
  if (subscribers_.is_empty()) mark_idle();
}

bool ExternalSession::is_preparing() const { return preparing_->load(std::memory_order_acquire); }

bool ExternalSession::is_working() const { return busy_.load(std::memory_order_acquire) || is_preparing(); }

bool ExternalSession::turn_running() const {
  // The turn is mirrored outside `state` so that the hub's synchronous checks never wait. Tools a
  // completed turn left open are work, not a turn.
  return turn_.load(std::memory_order_acquire) || is_preparing();
}

// To be called after each change to s.turn or s.open_tools, as the synchronous checks see just
// these mirrors. With no turn and one open tool, turn_ is false while busy_ is true.
void ExternalSession::update_busy(const ExternalState& s) const {
  turn_.store(s.turn.has_value(), std::memory_order_release);
  busy_.store(s.turn.has_value() || !s.open_tools.empty(), std::memory_order_release);
}

// Claims the one preparation slot, or returns nothing if it is taken. The test and the claim are
// one call on the slots, so two callers cannot both win. Whoever receives a token must see that
// end_preparation is called, or later claims are refused and the session goes on counting as
// working.
dovek_async::Async<std::optional<CancelToken>> ExternalSession::begin_preparation(std::string id) const {
  auto beginning = slots_.call([id = std::move(id), preparing = preparing_](Slots& slots) mutable {
    if (slots.preparation) return std::optional<CancelToken>();
    CancelToken token;
    slots.preparation.emplace(std::move(id), token);
    preparing->store(true, std::memory_order_release);
    return std::optional<CancelToken>(token);
  });
  co_return co_await std::move(beginning);
}

void ExternalSession::end_preparation() const {
  // The flag is captured by itself, so this posted work does not need the session when it runs.
  slots_.post([preparing = preparing_](Slots& slots) {
    slots.preparation.reset();
    preparing->store(false, std::memory_order_release);
  });
}

// Without a turn_id it cancels whatever is being prepared; with one, the ids must match, so asking
// for "b" while "a" is prepared returns false. The slot stays taken until end_preparation.
dovek_async::Async<bool> ExternalSession::cancel_preparation(std::optional<std::string> turn_id) const {
  auto cancelling = slots_.call([turn_id = std::move(turn_id)](Slots& slots) {
    if (!slots.preparation || (turn_id && *turn_id != slots.preparation->first)) return false;
    slots.preparation->second.cancel();
    return true;
  });
  co_return co_await std::move(cancelling);
}

bool ExternalSession::model_differs(std::string_view model) const { return driver()->model() != model; }

std::expected<v1::ThreadInfo, Error> ExternalSession::subscribe(subscribers::ClientId client,
                                                                const transport::Outbound& outbound,
                                                                subscribers::Watcher watcher) const {
  v1::ThreadStarted started;
  started.thread = thread_info();
  attach_viewer(subscribers_, client, outbound, std::move(watcher), started, *approvals_, *questions_);
  if (!subscribers_.contains(client))
    return std::unexpected(error(v1::ErrorCode::Internal, "app-server output channel closed"));
  auto info = std::move(*started.thread);
  info.settings = settings();
  return info;
}

void ExternalSession::notify(v1::Notification notification) const {
  v1::ServerFrame frame;
  frame.set_notification() = std::move(notification);
  (void)subscribers_.send(frame);
}

namespace {

// The limit applies to the live event alone; the transcript is written separately, by record and
// commit_reply.
void emit(const ExternalSession& session, const std::string& turn_id, const te::TurnEvent& event) {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.thread_id = session.thread_id();
  e.turn_id = turn_id;
  e.event = live::turn_event_within(event, kEventOutputLimit);
  session.notify(std::move(n));
}

// retained tells the client what became of its input: true once commit_steer has handled it, false
// when the turn ended first or a queued message was let go.
void steer_finished(const ExternalSession& session, const std::string& input_id, bool retained) {
  v1::Notification n;
  n.set_steer_finished() =
      v1::SteerFinished{.thread_id = session.thread_id(), .input_id = input_id, .retained = retained};
  session.notify(std::move(n));
}

}  // namespace

std::expected<v1::TurnInput, Error> ExternalSession::checked_input(std::string_view thread_id,
                                                                   std::optional<v1::TurnInput> input,
                                                                   const std::optional<std::string>& model) const {
  if (thread_id != info_.thread_id) return std::unexpected(error(v1::ErrorCode::InvalidParams, "unknown thread_id"));
  if (!input) return std::unexpected(error(v1::ErrorCode::InvalidParams, "input is required"));
  if (auto ok = live::canonical_id(input->id); !ok) return std::unexpected(ok.error());
  // Blank text is accepted when a file comes with it. The size counts bytes before trimming, not
  // characters: 1,048,576 bytes pass and one more does not, so 600,000 letters of two bytes each
  // are refused.
  if ((blank(input->text) && input->attachments.empty()) || input->text.size() > 1'048'576)
    return std::unexpected(
        error(v1::ErrorCode::InvalidParams, "Enter a message or attach a file; text must be at most 1 MiB"));
  if (model && model_differs(*model))
    return std::unexpected(error(v1::ErrorCode::InvalidParams, "Change the native session model before sending"));
  return std::move(*input);
}

void ExternalSession::refresh_saved_len(const ExternalState& s) const {
  const auto& writer = s.writer;
  if (!writer.is_materialized()) {
    saved_len_.store(0, std::memory_order_release);
    return;
  }
  // A failed read keeps the last known length instead of replacing it with 0, which stands for a
  // transcript with no file yet.
  if (auto len = writer.saved_len()) saved_len_.store(*len, std::memory_order_release);
}

// Returns the record as the writer stored it, which may differ from the one passed in; tool_event
// relies on this. If the append fails, that is logged and r comes back unchanged, so a failed
// write does not stop the turn.
Record ExternalSession::record(ExternalState& s, Record r) const {
  auto stored = s.writer.append_external(r);
  refresh_saved_len(s);
  if (!stored) {
    dovek_log::warn(kTarget, "external transcript append failed",
                    {{"message", dovek_session_store::format::event_name(r)}, {"error", stored.error().message()}});
    return r;
  }
  return std::move(*stored);
}

// Ties the agent's id for a turn to the session's own. turn_event drops events whose native id has
// no entry here. finish leaves the entry in place, so a tool still open after its turn can report
// its end.
void ExternalSession::bind_native_turn(ExternalState& s, const std::string& turn_id, std::string native_id) const {
  // Pi's turn is recorded when Pi echoes the prompt, under the timestamp Pi stored it with.
  if (driver()->kind() != ExternalAgent::Pi) (void)record(s, Record(Record::NativeTurn{native_id}));
  s.native_turns[native_id] = turn_id;
  if (s.turn) s.turn->native_id = std::move(native_id);
}

// Saves the message, announces the turn, then asks the agent. If saving fails the call returns an
// error and no turn exists. Once the turn is announced, an agent that refuses it is reported
// through finish as a failed turn, and the call still returns the id. The caller must make sure
// that no turn is running, because s.turn is overwritten.
dovek_async::Async<std::expected<std::string, Error>> ExternalSession::start_turn(ExternalState& s,
                                                                                  PreparedInput input) const {
  // What the turn's start shows, its time and the transcript's length after the message.
  struct Saved {
    std::vector<v1::AttachedFile> shown;
    uint64_t at = 0;
    uint64_t len = 0;
  };
  // File work, on the blocking pool: the turn's start is also indexed beside the transcript, under
  // the saved settings' lock that another process may hold a while.
  auto saving = dovek_async::run_blocking(blocking_, [&s, &input]() -> std::expected<Saved, Error> {
    // Read before the append, because the references name the place where the message begins: with
    // 4,000 bytes saved they name 4000, while len below is the larger size after the message.
    std::optional<uint64_t> position;
    if (s.writer.is_materialized()) {
      auto len = s.writer.saved_len();
      if (!len) return std::unexpected(error(v1::ErrorCode::Internal, "Could not read the session"));
      position = *len;
    }
    auto shown = attachment_references(input.attachments, position);
    if (!shown) return std::unexpected(shown.error());
    const uint64_t at = now_ms();
    s.writer.begin_turn(input.id, at);
    if (auto saved = s.writer.append_user_with_contexts(input.text, input.attachments, {}, {}, {}); !saved)
      return std::unexpected(error(v1::ErrorCode::Internal, "Could not save the message"));
    uint64_t len = 0;
    if (s.writer.is_materialized()) {
      auto size = s.writer.saved_len();
      if (!size) return std::unexpected(error(v1::ErrorCode::Internal, "Could not read the saved message"));
      len = *size;
    }
    return Saved{.shown = std::move(*shown), .at = at, .len = len};
  });
  // The job uses s and input by reference, so it has to end before this coroutine goes on to
  // change them.
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  const uint64_t at = saved->at;
  const uint64_t len = saved->len;
  auto shown = std::move(saved->shown);
  saved_len_.store(len, std::memory_order_release);
  s.input_ids.insert(input.id);
  auto ticket = outbox_ ? outbox_->begin(account_) : std::nullopt;
  // The turn enters the state before the agent is asked, so that finish has a turn to end if the
  // start fails. native_id is filled in by bind_native_turn after the agent has answered.
  s.turn = NativeTurn{.id = input.id,
                      .native_id = {},
                      .reply_to = std::nullopt,
                      .ticket = std::move(ticket),
                      .start_len = len,
                      .failure = std::nullopt,
                      .pending_steers = {},
                      .cancel = CancelToken(),
                      .interactive = input.interactive};
  update_busy(s);
  {
    // Sent ahead of the request to the agent, so viewers see the message before any failure to
    // start it.
    v1::Notification n;
    auto& started = n.set_turn_started();
    started.thread_id = info_.thread_id;
    started.turn_id = input.id;
    auto& message = started.set_user_message();
    message.text = input.text;
    message.attachments = std::move(shown);
    started.created_at_unix_ms = at;
    notify(std::move(n));
  }
  auto agent = driver();
  auto starting = agent->start_turn(std::move(input.native));
  auto native = co_await std::move(starting);
  if (!native) {
    auto finishing = finish(s, NativeTurnOutcome::Failed, native.error().text());
    co_await std::move(finishing);
  } else {
    bind_native_turn(s, input.id, std::move(*native));
  }
  co_return input.id;
}

void ExternalSession::release_queued(ExternalState& s) const {
  auto queued = std::move(s.queued);
  s.queued.clear();
  for (const auto& entry : queued) steer_finished(*this, entry.id, /*retained=*/false);
}

// Saves a finished reply and sends the images the writer linked in it. The text is not sent from
// here, since a live reply has already gone out. After a failed save the images event still
// follows, with an empty list.
void ExternalSession::commit_reply(ExternalState& s, const std::string& turn_id, const std::string& item_id,
                                   const std::string& text) const {
  auto appended = s.writer.append_external_reply(item_id, text);
  te::ReplyImages images;
  if (appended) {
    refresh_saved_len(s);
    images.images = std::move(appended->linked_images);
  } else {
    dovek_log::warn(kTarget, "external reply could not be saved",
                    {{"message", item_id}, {"error", appended.error().message()}});
  }
  emit(*this, turn_id, te::TurnEvent(std::move(images)));
}

// Open tools are keyed by native turn and item, so equal item ids in two turns stay apart. Output
// or an end for a tool that is not open is dropped, which also makes a repeated end harmless.
void ExternalSession::tool_event(ExternalState& s, const std::string& turn_id, const ev::Event& event) const {
  if (const auto* started = std::get_if<ev::ToolStarted>(&event)) {
    s.open_tools[{started->turn_id, started->item_id}] = started->tool;
    update_busy(s);
    emit(*this, turn_id,
         te::TurnEvent(
             te::ToolCallStart{.call_id = started->item_id, .name = started->tool, .arguments = started->input}));
    (void)record(s, Record(Record::ToolStarted{started->item_id, started->tool, started->input}));
  } else if (const auto* chunk = std::get_if<ev::ToolOutputDelta>(&event)) {
    auto open = s.open_tools.find({chunk->turn_id, chunk->item_id});
    if (open == s.open_tools.end()) return;
    emit(*this, turn_id, te::TurnEvent(te::ToolCallChunk{chunk->item_id, open->second, chunk->delta}));
  } else if (const auto* done = std::get_if<ev::ToolCompleted>(&event)) {
    auto open = s.open_tools.find({done->turn_id, done->item_id});
    if (open == s.open_tools.end()) return;
    auto name = std::move(open->second);
    s.open_tools.erase(open);
    update_busy(s);
    auto stored = record(s, Record(Record::ToolCompleted{.item_id = done->item_id,
                                                         .name = name,
                                                         .output = done->output,
                                                         .success = done->success,
                                                         .spool = std::nullopt}));
    std::string output = done->output;
    // Clients are shown the output the transcript kept, which the writer may have changed. After a
    // failed append the record is the one passed in, so they get the agent's own output.
    if (const auto* kept = std::get_if<Record::ToolCompleted>(&stored.event)) output = kept->output;
    te::ToolCallEnd end;
    end.call_id = done->item_id;
    end.name = std::move(name);
    end.content = dovek_execution_contracts::outcome::share(std::move(output));
    end.success = done->success;
    emit(*this, turn_id, te::TurnEvent(std::move(end)));
  }
}

dovek_async::Async<void> ExternalSession::finish(ExternalState& s, NativeTurnOutcome outcome,
                                                 std::optional<std::string> error_text) const {
  if (!s.turn) co_return;
  // Taken out of the state before anything is awaited, so a second call finds no turn and cannot
  // end this one twice.
  NativeTurn turn = std::move(*s.turn);
  s.turn.reset();
  update_busy(s);
  // An agent may report completion although the turn was cancelled; it then counts as interrupted.
  // This test must come before turn.cancel.cancel() below, which would otherwise make each
  // completed turn look interrupted.
  if (outcome == NativeTurnOutcome::Completed && turn.cancel.is_cancelled()) outcome = NativeTurnOutcome::Interrupted;
  for (const auto& [id, steer] : turn.pending_steers) steer_finished(*this, id, /*retained=*/false);
  // The queue is kept only after a completion without an error, when turn_event starts its first
  // entry. A cancelled turn has just become Interrupted above, so its queue is released too.
  if (outcome != NativeTurnOutcome::Completed || error_text || turn.failure) release_queued(s);
  // Interaction tasks were handed this turn's token; cancelling it tells them that nobody needs
  // their answer any more.
  turn.cancel.cancel();
  // After a delivered steer the records belong to that message. If turn "a" was steered by "b",
  // the records and the unread id use "b", while the notifications still name "a".
  const std::string& records_id = turn.reply_to ? *turn.reply_to : turn.id;
  s.writer.set_turn_id(records_id);
  // Saves text that was streamed but not closed by an AssistantMessage. The map is ordered by
  // native turn and then item, so this turn's leftovers lie side by side and the loop stops at the
  // first entry of another turn.
  for (auto it = s.native_items.lower_bound({turn.native_id, ""});
       it != s.native_items.end() && it->first.first == turn.native_id;) {
    auto item = it->first.second;
    auto text = std::move(it->second);
    it = s.native_items.erase(it);
    commit_reply(s, turn.id, item, text);
  }
  // The caller's text comes first, then a failure noted on the turn, then a general text for a
  // failed outcome. A turn the agent reports as completed can thus still end as failed, as the
  // record written below shows.
  std::optional<std::string> message = std::move(error_text);
  if (!message) message = turn.failure;
  if (!message && outcome == NativeTurnOutcome::Failed) message = kTurnNotCompleted;
  // A turn that completed without an error leaves its tools open, since they may still report;
  // busy_ stays true until they do.
  if (outcome != NativeTurnOutcome::Completed || message) {
    // Collected first because tool_event erases from open_tools, which would invalidate the
    // iterator of a loop running over it.
    std::vector<std::pair<std::string, std::string>> open;
    for (const auto& [key, name] : s.open_tools)
      if (key.first == turn.native_id) open.emplace_back(key.second, name);
    for (auto& [item, name] : open)
      tool_event(s, turn.id,
                 ev::Event(ev::ToolCompleted{.turn_id = turn.native_id,
                                             .item_id = item,
                                             .tool = name,
                                             .output = message ? *message : std::string(kExecutionInterrupted),
                                             .success = false}));
  }
  Record::TurnEnded ended;
  if (message) {
    ended.outcome = NativeTurnOutcome::Failed;
    ended.error = *message;
  } else {
    ended.outcome = outcome;
  }
  // Written here rather than through record, because the completion may be noted only when this
  // append has succeeded and record does not tell.
  if (auto stored = s.writer.append_external(Record(ended)); !stored) {
    dovek_log::warn(kTarget, "external terminal record could not be saved",
                    {{"message", turn.id}, {"error", stored.error().message()}});
  } else {
    refresh_saved_len(s);
    if (outcome == NativeTurnOutcome::Completed && !message && credentials_) {
      // File work under the saved settings' lock, which another process may hold: on the blocking
      // pool, and done before the turn's end is announced.
      auto recording = dovek_async::run_blocking(blocking_, [transcript = s.writer.path(), turn_id = turn.id,
                                                             unread_id = records_id, ticket = turn.ticket,
                                                             outbox = outbox_, credentials = credentials_] {
        completion_outbox::record_turn_completion(transcript, turn_id, unread_id, ticket, outbox.get(), *credentials);
      });
      co_await std::move(recording);
    }
  }
  v1::Notification n;
  // An interrupted turn is announced as completed with cancelled set; the failed notification is
  // for turns that carry a message.
  if (!message) {
    n.set_turn_completed() = v1::TurnCompleted{
        .thread_id = info_.thread_id, .turn_id = turn.id, .cancelled = outcome == NativeTurnOutcome::Interrupted};
  } else {
    n.set_turn_failed() = v1::TurnFailed{.thread_id = info_.thread_id,
                                         .turn_id = turn.id,
                                         .error = *message,
                                         .reason = v1::TurnFailureReason::Unspecified};
  }
  notify(std::move(n));
}

dovek_async::Async<void> ExternalSession::fail_turn(std::string text) const {
  auto failing =
      with_state([this, text = std::move(text)](ExternalState& s) mutable { return fail_in_turn(s, std::move(text)); });
  co_await std::move(failing);
}

// finish closes only the tools of the turn it ends, and does nothing without a turn. Tools left
// open by earlier turns are dropped here without an event, so they cannot keep the session busy.
dovek_async::Async<void> ExternalSession::fail_in_turn(ExternalState& s, std::string text) const {
  auto finishing = finish(s, NativeTurnOutcome::Failed, std::move(text));
  co_await std::move(finishing);
  s.open_tools.clear();
  update_busy(s);
}

void ExternalSession::listen() const {
  auto task = listen_loop(weak_from_this(), driver());
  auto handle = dovek_async::spawn(ex_, std::move(task));
  slots_.post([handle = std::move(handle)](Slots& slots) { slots.listener = handle; });
}

// The session is locked only after an event has arrived, so a waiting loop does not keep it alive.
// Each event is handled to its end before the next is read, which keeps them in the agent's order.
// A read error ends the loop after the turn has been failed and the agent stopped.
dovek_async::Async<void> ExternalSession::listen_loop(std::weak_ptr<const ExternalSession> weak,
                                                      std::shared_ptr<Agent> agent) {
  for (;;) {
    auto reading = agent->next_event();
    auto next = co_await std::move(reading);
    auto self = weak.lock();
    if (!self) co_return;
    if (!next) {
      self->mark_disconnected();
      auto failing = self->fail_turn(next.error().text());
      co_await std::move(failing);
      auto stopping = agent->shutdown();
      co_await std::move(stopping);
      co_return;
    }
    auto handling = self->handle_event(std::move(*next));
    co_await std::move(handling);
  }
}

// Handles are kept so that stop_tasks can abort and join the tasks. Finished ones are swept when a
// new task arrives, which keeps the list from growing with the age of the session.
void ExternalSession::spawn_task(dovek_async::Async<void> task) const {
  auto handle = dovek_async::spawn(ex_, std::move(task));
  slots_.post([handle = std::move(handle)](Slots& slots) {
    std::erase_if(slots.tasks, [](const auto& t) { return t.is_finished(); });
    slots.tasks.push_back(handle);
  });
}

// Requests that need an answer take their own path: handle_interaction starts a task for them and
// returns, so the listener can read on while the user decides.
dovek_async::Async<void> ExternalSession::handle_event(ev::Event event) const {
  const bool interaction =
      std::holds_alternative<ev::Question>(event) || std::holds_alternative<ev::UnsupportedRequest>(event) ||
      std::holds_alternative<ev::CommandApproval>(event) || std::holds_alternative<ev::ToolApproval>(event);
  if (!interaction) {
    auto handling = handle_turn_event(std::move(event));
    co_await std::move(handling);
    co_return;
  }
  auto handling = handle_interaction(std::move(event));
  co_await std::move(handling);
}

dovek_async::Async<void> ExternalSession::handle_turn_event(ev::Event event) const {
  auto handling = with_state(
      [this, event = std::move(event)](ExternalState& s) mutable { return turn_event(s, std::move(event)); });
  auto lost = co_await std::move(handling);
  if (!lost) co_return;
  // turn_event hands the agent back instead of stopping it, so that the state is not held during
  // the shutdown.
  auto stopping = lost->shutdown();
  co_await std::move(stopping);
}

dovek_async::Async<std::shared_ptr<Agent>> ExternalSession::turn_event(ExternalState& s, ev::Event event) const {
  const std::string native = ev::turn_id(event);
  auto bound = s.native_turns.find(native);
  if (bound == s.native_turns.end()) co_return nullptr;
  const std::string turn_id = bound->second;
  // False for a late event of an earlier turn, whose id is still bound. Such an event is saved
  // under its own turn, while one of the current turn goes under the last delivered steer, if
  // there is one.
  const bool current = s.turn && s.turn->native_id == native;
  s.writer.set_turn_id(current && s.turn->reply_to ? *s.turn->reply_to : turn_id);

  if (const auto* steered = std::get_if<ev::InputStarted>(&event)) {
    commit_steer(s, turn_id, steered->client_id);
  } else if (const auto* echo = std::get_if<ev::UserMessageRecorded>(&event)) {
    (void)record(s, Record(Record::NativeTurn{std::to_string(echo->timestamp)}));
  } else if (const auto* message = std::get_if<ev::AssistantMessage>(&event)) {
    // Gathered deltas mean that clients have already seen this text, so it is sent only if nothing
    // was streamed. Erasing the gathered copy also keeps finish from saving the reply a second
    // time.
    auto gathered = s.native_items.find({native, message->item_id});
    const bool streamed = gathered != s.native_items.end();
    if (streamed) s.native_items.erase(gathered);
    if (!streamed) emit(*this, turn_id, te::TurnEvent(te::AssistantText{message->text}));
    commit_reply(s, turn_id, message->item_id, message->text);
  } else if (std::holds_alternative<ev::ToolStarted>(event) || std::holds_alternative<ev::ToolOutputDelta>(event) ||
             std::holds_alternative<ev::ToolCompleted>(event)) {
    tool_event(s, turn_id, event);
  } else if (const auto* reasoning = std::get_if<ev::ReasoningDelta>(&event)) {
    emit(*this, turn_id, te::TurnEvent(te::ReasoningText{reasoning->delta}));
  } else if (const auto* delta = std::get_if<ev::TextDelta>(&event)) {
    auto& gathered = s.native_items[{native, delta->item_id}];
    // Checked before appending, so the gathered text cannot pass the limit: with 10 bytes of room,
    // a delta of 10 still fits and one of 11 ends the turn.
    if (gathered.size() + delta->delta.size() > kMaxMessageBytes) {
      mark_disconnected();
      auto finishing = finish(s, NativeTurnOutcome::Failed, std::string(kOutputLimit));
      co_await std::move(finishing);
      // Stopped once the state's turn has ended.
      co_return driver();
    }
    gathered += delta->delta;
    emit(*this, turn_id, te::TurnEvent(te::AssistantText{delta->delta}));
  } else if (const auto* ended = std::get_if<ev::TurnFinished>(&event)) {
    // A late end for a turn that finish has already closed must not end the turn that came after
    // it.
    if (!current) co_return nullptr;
    auto finishing = finish(s, static_cast<NativeTurnOutcome>(static_cast<int>(ended->outcome)), std::nullopt);
    co_await std::move(finishing);
    // finish has emptied the queue unless the turn completed without an error, so a message starts
    // by itself only in that case.
    if (s.queued.empty()) co_return nullptr;
    auto next = std::move(s.queued.front());
    s.queued.pop_front();
    const std::string id = next.id;
    auto starting = start_turn(s, std::move(next));
    if (auto started = co_await std::move(starting); !started) {
      dovek_log::warn(kTarget, "Could not start queued native message",
                      {{"message", id}, {"error", started.error().message}});
      // This message did not become a turn, so no later turn end would start the rest of the
      // queue; all of it is given back.
      steer_finished(*this, id, /*retained=*/false);
      release_queued(s);
    }
  }
  co_return nullptr;
}

// Acts only on a steer still pending in the current turn, so an unknown or repeated id does
// nothing. Taking it out of the pending ones keeps finish from reporting it as not retained.
void ExternalSession::commit_steer(ExternalState& s, const std::string& turn_id, const std::string& input_id) const {
  if (!s.turn) return;
  auto pending = s.turn->pending_steers.find(input_id);
  if (pending == s.turn->pending_steers.end()) return;
  PreparedInput steer = std::move(pending->second);
  s.turn->pending_steers.erase(pending);
  s.writer.set_turn_id(input_id);
  if (auto saved = s.writer.append_user_with_contexts(steer.text, steer.attachments, {}, {}, {}); !saved)
    dovek_log::warn(kTarget, "Could not persist the delivered native steer",
                    {{"message", input_id}, {"error", saved.error().message()}});
  refresh_saved_len(s);
  {
    v1::Notification n;
    n.set_turn_steered() =
        v1::TurnSteered{.thread_id = info_.thread_id, .turn_id = turn_id, .input_id = input_id, .text = steer.text};
    notify(std::move(n));
  }
  // From here on the turn's records go under the steer; turn_event and finish both look at
  // reply_to.
  s.turn->reply_to = input_id;
  steer_finished(*this, input_id, /*retained=*/true);
}

// Takes a slot without waiting, or returns nothing when none is free. A failed exchange loads the
// present count into free, so the loop tries again with it and stops at 0; two callers cannot both
// take the last slot.
std::optional<InteractionPermit> ExternalSession::try_interaction_permit() const {
  size_t free = interaction_slots_->load(std::memory_order_acquire);
  while (free > 0)
    if (interaction_slots_->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel))
      return InteractionPermit(interaction_slots_);
  return std::nullopt;
}

dovek_async::Async<void> ExternalSession::finish_turn(std::string native_id, std::string text) const {
  auto finishing =
      with_state([this, native_id = std::move(native_id), text = std::move(text)](ExternalState& s) mutable {
        return lose_turn(s, std::move(native_id), std::move(text));
      });
  auto agent = co_await std::move(finishing);
  if (!agent) co_return;
  auto stopping = agent->shutdown();
  co_await std::move(stopping);
}

// Checks the id inside the state, because the turn may have ended and another begun while the
// caller waited. In that case the agent is left running; otherwise it is returned for finish_turn
// to stop.
dovek_async::Async<std::shared_ptr<Agent>> ExternalSession::lose_turn(ExternalState& s, std::string native_id,
                                                                      std::string text) const {
  if (!s.turn || s.turn->native_id != native_id) co_return nullptr;
  mark_disconnected();
  auto finishing = finish(s, NativeTurnOutcome::Failed, std::move(text));
  co_await std::move(finishing);
  co_return driver();
}

namespace {

// Returns a reference into the event, which must therefore outlive its use; other kinds of event
// share one static default value.
const ev::Json& request_handle(const ev::Event& event) {
  static const ev::Json none;
  if (const auto* q = std::get_if<ev::Question>(&event)) return q->request_id;
  if (const auto* u = std::get_if<ev::UnsupportedRequest>(&event)) return u->request_id;
  if (const auto* c = std::get_if<ev::CommandApproval>(&event)) return c->request_id;
  if (const auto* t = std::get_if<ev::ToolApproval>(&event)) return t->request_id;
  return none;
}

}  // namespace

dovek_async::Async<void> ExternalSession::handle_interaction(ev::Event event) const {
  // The running turn the request belongs to, as the state has it.
  struct Owner {
    std::shared_ptr<Agent> agent;
    bool running = false;
    std::string native_id;
    std::string turn_id;
    CancelToken cancel;
    bool interactive = false;
  };
  auto finding = with_state([this, &event](ExternalState& s) {
    Owner owner{.agent = driver()};
    if (!s.turn || s.turn->native_id != ev::turn_id(event)) return owner;
    // The turn is not ended here. The failure is noted on it, and finish turns that into an error
    // even if the agent goes on to report completion.
    if (!s.turn->interactive)
      s.turn->failure = "External agent needs an interactive response; run velmora --agent " +
                        std::string(agent_word(owner.agent->kind()));
    owner.running = true;
    owner.native_id = s.turn->native_id;
    owner.turn_id = s.turn->id;
    owner.cancel = s.turn->cancel;
    owner.interactive = s.turn->interactive;
    return owner;
  });
  auto owner = co_await std::move(finding);
  auto agent = std::move(owner.agent);
  if (!owner.running) {
    // Nobody runs the turn this request belongs to: the agent must not wait for an answer.
    auto declining = agent->respond(request_handle(event));
    (void)co_await std::move(declining);
    co_return;
  }
  auto cancel = std::move(owner.cancel);
  const bool interactive = owner.interactive;
  auto native_id = std::move(owner.native_id);
  auto turn_id = std::move(owner.turn_id);
  // Taken before the task is spawned, so that tasks not yet running count as well. With no slot
  // free, the whole turn fails and the agent is stopped, rather than leaving the request
  // unanswered.
  auto permit = try_interaction_permit();
  if (!permit) {
    mark_disconnected();
    auto failing = fail_turn(kInteractionLimit);
    co_await std::move(failing);
    auto stopping = agent->shutdown();
    co_await std::move(stopping);
    co_return;
  }
  spawn_task(interactions::interaction_task(shared_from_this(), std::move(native_id), std::move(turn_id),
                                            std::move(event), std::move(cancel), interactive, std::move(*permit)));
}

dovek_async::Async<void> ExternalSession::stop_if_current(std::string turn_id) const {
  auto checking = with_state([this, turn_id = std::move(turn_id)](const ExternalState& s) {
    if (!s.turn || s.turn->id != turn_id) return false;
    mark_disconnected();
    return true;
  });
  if (!co_await std::move(checking)) co_return;
  // close asks for the state itself, so it has to wait until the check above has given it back.
  auto closing = close();
  co_await std::move(closing);
}

namespace {

// Gives an interrupted turn ten seconds to end. If another turn has taken its place by then,
// stop_if_current sees a different id and leaves it alone.
dovek_async::Async<void> backstop(std::weak_ptr<const ExternalSession> weak, std::string turn_id) {
  auto sleeping = dovek_async::sleep_for(std::chrono::seconds(10));
  co_await std::move(sleeping);
  auto session = weak.lock();
  if (!session) co_return;
  auto stopping = session->stop_if_current(std::move(turn_id));
  co_await std::move(stopping);
}

}  // namespace

void ExternalSession::interrupt_backstop(std::string turn_id) const {
  // Let go on purpose: it holds only a weak reference and ends within ten seconds and a close.
  (void)dovek_async::spawn(ex_, backstop(weak_from_this(), std::move(turn_id)));
}

dovek_async::Async<void> ExternalSession::stop_tasks() const {
  // The listener goes first because it is what starts tasks; were the list taken before it ended,
  // a new one could slip in. A task held in these slots must not await this method, as it would
  // wait for its own end.
  auto taking = slots_.call([](Slots& slots) { return std::exchange(slots.listener, std::nullopt); });
  auto listener = co_await std::move(taking);
  if (listener) {
    listener->abort();
    try {
      auto joining = listener->join();
      co_await std::move(joining);
    } catch (...) {
      // Aborted or failed: either way it has ended.
    }
  }
  // Those the listener started until its end too.
  auto taking_tasks = slots_.call([](Slots& slots) { return std::exchange(slots.tasks, {}); });
  auto tasks = co_await std::move(taking_tasks);
  // All are aborted before the first is joined, so they wind down side by side and not one after
  // another.
  for (const auto& t : tasks) t.abort();
  for (const auto& t : tasks) {
    try {
      auto joining = t.join();
      co_await std::move(joining);
    } catch (...) {
    }
  }
}

// Cancels the preparation and refuses open approvals and questions before it asks for the state,
// so that work waiting on an answer gets one first. The remaining steps run with the state held.
dovek_async::Async<void> ExternalSession::close() const {
  auto cancelling = slots_.call([](Slots& slots) {
    if (slots.preparation) slots.preparation->second.cancel();
  });
  co_await std::move(cancelling);
  mark_disconnected();
  auto denying = approvals_->deny_all();
  co_await std::move(denying);
  auto declining = questions_->decline_all();
  co_await std::move(declining);
  auto closing = with_state([this](ExternalState& s) { return close_in_turn(s); });
  co_await std::move(closing);
}

// Can run again without ending anything twice: the listener, the tasks, the turn and the registry
// entry are each taken out when first handled. Only the agent's shutdown is requested anew.
dovek_async::Async<void> ExternalSession::close_in_turn(ExternalState& s) const {
  auto stopping = stop_tasks();
  co_await std::move(stopping);
  auto agent = driver();
  auto shutting = agent->shutdown();
  co_await std::move(shutting);
  // With the listener gone no event can end the turn any more, so it is ended here, which also
  // saves its unfinished replies.
  auto finishing = finish(s, NativeTurnOutcome::Interrupted, std::nullopt);
  co_await std::move(finishing);
  s.open_tools.clear();
  update_busy(s);
  // Letting go of the registry entry is file work, done on the blocking pool.
  if (s.root) {
    // The body is empty because the entry is released when the job's captures are destroyed.
    // exchange leaves s.root empty, whereas a plain move would leave the optional still holding a
    // moved-from value.
    auto releasing = dovek_async::run_blocking(blocking_, [held = std::exchange(s.root, std::nullopt)] {});
    co_await std::move(releasing);
  }
}

dovek_async::Async<std::optional<v1::WorkingSession>> ExternalSession::working_report() const {
  std::vector<v1::WorkKind> kinds;
  // Asks the state itself and not its mirror, so the answer waits for work that holds the state.
  // Tools left open by an ended turn are reported as a turn too.
  auto reading = with_state([](const ExternalState& s) { return s.turn || !s.open_tools.empty(); });
  const bool working = co_await std::move(reading);
  if (working || is_preparing()) kinds.push_back(v1::WorkKind::Turn);
  auto asking = loop().call([this] { return std::pair(approvals_->is_pending(), questions_->is_pending()); });
  const auto [approving, answering] = co_await std::move(asking);
  if (approving) kinds.push_back(v1::WorkKind::Approval);
  if (answering) kinds.push_back(v1::WorkKind::UserInput);
  if (kinds.empty()) co_return std::nullopt;
  v1::WorkingSession w;
  w.thread_id = info_.thread_id;
  w.cwd = info_.cwd;
  w.kinds = std::move(kinds);
  co_return w;
}

dovek_async::Async<std::optional<v1::WorkingSession>> ExternalSession::keeps_loaded() const {
  auto reporting = working_report();
  co_return co_await std::move(reporting);
}

dovek_async::Async<void> ExternalSession::shut_down() const {
  auto closing = close();
  co_await std::move(closing);
}

dovek_async::Async<std::optional<dovek_protocol::v1::ThreadStartRequest>> ExternalSession::fresh_start() const {
  auto reading = current_settings();
  const auto current = co_await std::move(reading);
  dovek_protocol::v1::ThreadStartRequest start;
  start.backend = current.backend;
  // A missing model or effort is left out of the request rather than sent as a blank value.
  if (!current.model.empty()) start.model = current.model;
  if (current.effort) start.effort = dovek_protocol::v1::EffortSetting{.effort = current.effort};
  start.mode = current.mode;
  start.profile = current.profile;
  start.permission_mode = current.permission_mode;
  start.unattended = current.unattended;
  start.cwd = cwd();
  co_return start;
}

}  // namespace dovek_app_server::backend::external
