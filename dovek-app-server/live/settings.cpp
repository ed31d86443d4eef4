/*
 * Publishes a live session's settings record and applies requested changes to it. Records go
 * through publish_settings, whose posted step compares each with the published one, numbers it,
 * stores a snapshot and notifies subscribers; settings() reads that snapshot, while
 * published_settings() asks the loop. change_settings validates a request and checks it against
 * the rules before taking any hold, then takes the work hold, confirms that what it checked still
 * stands, and writes to the conversation. Permission changes take a separate path that saves to
 * the transcript's overlay before publishing.
 */
#include "dovek-app-server/live/settings.h"

#include <algorithm>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/settings_rules.h"
#include "dovek-app-server/protocol/conversions.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/side_conversations/side_setup.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/entry.h"
#include "session-store/overlay.h"
#include "session-store/writer.h"
#include "text/text.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

namespace {

v1::Error error(v1::ErrorCode code, const char* text) { return v1::Error{code, text}; }

// Two records are the same when they encode the same: every field, lists element by element.
std::string encoded(const v1::ThreadSettings& settings) {
  v1::ServerFrame frame;
  v1::Notification n;
  n.set_thread_settings_changed().settings = settings;
  frame.set_notification() = std::move(n);
  auto bytes = v1::encode_frame(frame);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

// A snapshot that can lag behind a record already posted but not yet processed. The acquire load
// pairs with the release store in publish_settings. Callers that must see their own posted record
// use published_settings() instead.
v1::ThreadSettings LiveSession::settings() const { return *settings_copy_->load(std::memory_order_acquire); }

// Queued on the same loop as publish_settings, so the answer reflects records the caller posted
// before asking.
dovek_async::Async<v1::ThreadSettings> LiveSession::published_settings() const {
  auto reading = settings_.call([](const v1::ThreadSettings& published) { return published; });
  co_return co_await std::move(reading);
}

bool LiveSession::goal_is_active() const {
  const auto published = settings_copy_->load(std::memory_order_acquire);
  return published->goal && published->goal->status == v1::GoalStatus::Active;
}

// Stricter than goal_is_active: with an Active goal in Plan mode, that one returns true and this
// one false.
bool LiveSession::has_active_goal() const {
  const auto published = settings_copy_->load(std::memory_order_acquire);
  return published->goal && published->goal->status == v1::GoalStatus::Active &&
         published->mode != v1::SessionMode::Plan;
}

void LiveSession::publish_settings(v1::ThreadSettings next) const {
  // Compared, kept and sent on the loop, so that every subscriber sees the revisions in order.
  // What it touches is captured, so that a record queued by a caller elsewhere still goes out
  // after that caller has let go of the session.
  settings_.post([next = std::move(next), copy = settings_copy_, suggestion = suggestion_, subscribers = subscribers_,
                  thread_id = identity_.thread_id](v1::ThreadSettings& published) mutable {
    // A record rebuilt from the conversation, which knows no permission mode, keeps the published one.
    if (!next.permission_mode) {
      next.permission_mode = published.permission_mode;
      next.permission_modes = published.permission_modes;
    }
    // The incoming record may have been built from an older copy, so its own revision is ignored
    // and cannot count as a difference. With revision 7 published and a record carrying 5, both
    // compare as 7: equal content publishes nothing, different content goes out as 8.
    next.revision = published.revision;
    if (encoded(next) == encoded(published)) return;
    suggestion.invalidate();
    next.revision = published.revision + 1;
    published = next;
    // Stored before the notification is sent, so a subscriber that reacts by calling settings()
    // finds this revision or a later one.
    copy->store(std::make_shared<const v1::ThreadSettings>(next), std::memory_order_release);
    v1::ServerFrame frame;
    v1::Notification n;
    n.set_thread_settings_changed() = v1::ThreadSettingsChanged{.thread_id = thread_id, .settings = next};
    frame.set_notification() = std::move(n);
    (void)subscribers.send(frame);
  });
}

// Needs the conversation hold because the record is rebuilt from the chat itself. Call it after
// changing chat fields, while still holding, or the published record will not show the change.
void LiveSession::refresh_settings(const LoopHold::Held& held) const {
  publish_settings(protocol::thread_settings(chat(held), unattended_));
}

// Brings a speed that was published during a running turn into the conversation. Wire numbers are
// one above the internal ones, so wire 2 becomes internal 1. An unknown speed leaves the chat's
// serving mode as it was.
void LiveSession::adopt_published_speed(const LoopHold::Held& held) const {
  const v1::Speed speed = settings().speed;
  if (v1::known(speed)) chat(held).serving_mode = static_cast<settings::Speed::Value>(v1::number(speed) - 1);
}

dovek_async::Async<std::expected<void, v1::Error>> LiveSession::restore_dovek_permissions(
    dovek_async::Executor blocking) const {
  auto current = settings();
  // Does nothing when a mode is already published, for a side conversation, or when there is no
  // transcript to read from. These cases count as success.
  if (current.permission_mode || side_ || !transcript_) co_return std::expected<void, v1::Error>{};
  auto reading = dovek_async::run_blocking(std::move(blocking), [transcript = *transcript_] {
    return dovek_session_store::overlay::read_overlay(transcript);
  });
  auto overlay = co_await std::move(reading);
  if (!overlay) co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not read session permissions"));
  // change_permissions accepts only modes in this list, so it is published together with the mode.
  current.permission_modes = {v1::PermissionMode::Ask, v1::PermissionMode::Auto};
  current.permission_mode = overlay->ask_before_changes ? v1::PermissionMode::Ask : v1::PermissionMode::Auto;
  publish_settings(std::move(current));
  // Readers of the copy see it once this returns.
  auto settling = published_settings();
  (void)co_await std::move(settling);
  co_return std::expected<void, v1::Error>{};
}

// Yields a prompter only in Ask mode; Auto and a mode that was never set both give nullopt. It
// reads the snapshot at the moment of the call.
std::optional<LiveSession::Consent> LiveSession::consent_prompter() const {
  auto current = settings();
  if (current.permission_mode != v1::PermissionMode::Ask) return std::nullopt;
  return Consent{.prompter = approvals_, .label = identity_.cwd.string()};
}

namespace settings {

namespace {

constexpr size_t kMaxModelBytes = 256;
constexpr const char* kTurnRuns = "Settings can change once the running turn ends";
constexpr const char* kChangedMeanwhile = "The session's settings changed meanwhile; try again";
constexpr const char* kCouldNotSave = "Could not save session permissions";

// Gives nullopt for an absent value and for an unknown one alike. A caller that must tell them
// apart, as from_wire does, checks for absence first.
std::optional<ReasoningEffort> effort_of(const std::optional<v1::Effort>& wire) {
  if (!wire || !v1::known(*wire)) return std::nullopt;
  return static_cast<ReasoningEffort::Value>(v1::number(*wire) - 1);
}

// The built-in aliases carry their own effort whatever was asked.
std::optional<ReasoningEffort> pinned_effort(const std::string& model, std::optional<ReasoningEffort> checked) {
  auto forced = dovek_core::session::side_setup::forced_effort(model);
  return forced ? forced : checked;
}

// Without both a config and a blocking pool there is no context, and change_settings then takes
// the requested values without the rule checks.
std::optional<settings_rules::GatewayContext> gateway(const LiveSession& session) {
  const auto& parts = session.parts();
  if (!parts.config || !parts.blocking) return std::nullopt;
  return settings_rules::GatewayContext{.config = parts.config,
                                        .account = session.account_id(),
                                        .credentials = parts.credentials,
                                        .blocking = parts.blocking};
}

// Runs `f` on the session's blocking pool, or here when it has none.
template <class F>
dovek_async::Async<std::invoke_result_t<F>> blocking(const LiveSession& session, F f) {
  if (!session.parts().blocking) co_return f();
  auto op = dovek_async::run_blocking(*session.parts().blocking, std::move(f));
  co_return co_await std::move(op);
}

}  // namespace

// Checks the request by itself, without looking at the session. A field missing from the request
// stays unset in the Change, which later means leave that setting alone.
std::expected<Change, v1::Error> Change::from_wire(const v1::ThreadSettingsUpdateRequest& request) {
  Change change;
  if (request.model) {
    // The limit counts bytes, not characters: 256 bytes pass and 257 are refused.
    if (dovek_text::is_blank(*request.model) || request.model->size() > kMaxModelBytes)
      return std::unexpected(error(v1::ErrorCode::InvalidParams, "invalid model"));
    change.model = *request.model;
  }
  if (request.effort) {
    if (!request.effort->effort) {
      // The outer optional says effort was mentioned, the inner one holds the value. Set outside
      // but empty inside means clear the effort, unlike a fully unset field, which keeps it.
      change.effort = std::optional<ReasoningEffort>();
    } else {
      auto effort = effort_of(request.effort->effort);
      if (!effort) return std::unexpected(error(v1::ErrorCode::InvalidParams, "unknown reasoning effort"));
      change.effort = effort;
    }
  }
  if (request.speed) {
    if (!v1::known(*request.speed))
      return std::unexpected(error(v1::ErrorCode::InvalidParams, "serving mode must be standard, fast, or ultra_fast"));
    change.speed = static_cast<Speed::Value>(v1::number(*request.speed) - 1);
  }
  if (request.mode) {
    auto plan = protocol::session_mode(*request.mode);
    if (!plan) return std::unexpected(plan.error());
    change.plan_mode = *plan;
  }
  return change;
}

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> change_settings(
    std::shared_ptr<const LiveSession> session, v1::ThreadSettingsUpdateRequest request) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(error(v1::ErrorCode::InvalidParams, "unknown thread_id"));
  if (request.permission_mode) {
    // The two kinds of change are saved in different places by different paths, so a mixed request
    // is refused before either has started.
    if (request.model || request.effort || request.speed || request.mode)
      co_return std::unexpected(
          error(v1::ErrorCode::InvalidParams, "Change permissions separately from other settings"));
    auto op = change_permissions(session, *request.permission_mode);
    co_return co_await std::move(op);
  }
  auto parsed = Change::from_wire(request);
  if (!parsed) co_return std::unexpected(parsed.error());
  const Change change = std::move(*parsed);
  // A request that names no setting at all is not speed-only, so it too is refused while a turn
  // runs.
  const bool speed_only = change.speed && !change.model && !change.plan_mode && !change.effort;
  // An early refusal that spares the rule checks. It is repeated under the work hold, since a turn
  // can start while those checks wait.
  if (!speed_only && session->turn_running()) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRuns));

  // Checked without any lock: the rules may wait for the gateway.
  const v1::ThreadSettings before = session->settings();
  const std::string target = change.model.value_or(before.model);
  const bool model_changes = change.model.has_value();
  const auto context = gateway(*session);
  // Outer unset means do not touch the effort; outer set with an empty inside means clear it.
  std::optional<std::optional<ReasoningEffort>> effort;
  {
    std::optional<std::pair<std::optional<ReasoningEffort>, bool>> ask;  // value, keep-current
    // An explicit effort wins. If only the model changes, the current effort is checked against
    // the new model with keep_current set. For example, a request with just a model asks for
    // (current effort, true), and one that clears the effort asks for (nullopt, false).
    if (change.effort) ask.emplace(*change.effort, false);
    else if (model_changes) ask.emplace(effort_of(before.effort), true);
    if (ask) {
      if (context) {
        auto op = settings_rules::check_reasoning_effort(
            *context,
            settings_rules::Request{.provider = before.provider, .model = target, .keep_current = ask->second},
            ask->first);
        auto checked = co_await std::move(op);
        if (!checked) co_return std::unexpected(checked.error());
        effort = *checked;
      } else {
        effort = ask->first;
      }
    }
  }
  std::optional<Speed> speed;
  {
    std::optional<std::pair<Speed, bool>> ask;
    // An unknown current speed is not carried over; speed then stays unset and the chat keeps its
    // serving mode.
    if (change.speed) ask.emplace(*change.speed, false);
    else if (model_changes && v1::known(before.speed))
      ask.emplace(static_cast<Speed::Value>(v1::number(before.speed) - 1), true);
    if (ask) {
      if (context) {
        auto op = settings_rules::check_serving_mode(
            *context,
            settings_rules::Request{.provider = before.provider, .model = target, .keep_current = ask->second},
            ask->first);
        auto checked = co_await std::move(op);
        if (!checked) co_return std::unexpected(checked.error());
        speed = *checked;
      } else {
        speed = ask->first;
      }
    }
  }

  // From here on the code relies on what was checked against the earlier snapshot, so that
  // snapshot is compared with the present one before anything is written.
  auto holding = session->turns().work_hold().hold();
  auto work = co_await std::move(holding);
  v1::ThreadSettings now = session->settings();
  if (speed_only) {
    // Compares only what the speed check depended on. If another field, such as the goal, moved
    // the revision from 4 to 5 meanwhile, the speed change still goes through.
    if (now.model != before.model || now.provider != before.provider || now.speed != before.speed)
      co_return std::unexpected(error(v1::ErrorCode::Conflict, kChangedMeanwhile));
    if (session->turn_running()) {
      // The running turn keeps its mode; the conversation takes the published one when it ends.
      now.speed = static_cast<v1::Speed>(static_cast<int32_t>(static_cast<Speed::Value>(*speed)) + 1);
      session->publish_settings(std::move(now));
      auto reading = session->published_settings();
      co_return co_await std::move(reading);
    }
  } else {
    // Stricter than the speed-only case: any newer revision means the checks may rest on old
    // values, so the caller has to try again.
    if (now.revision != before.revision) co_return std::unexpected(error(v1::ErrorCode::Conflict, kChangedMeanwhile));
    if (session->turn_running()) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRuns));
  }
  {
    // Taken after the work hold, the same order as in change_permissions; reversing it in one
    // place could deadlock the two. The block ends this hold before the next work is started.
    auto chat_locking = session->conversation_hold().hold();
    auto held = co_await std::move(chat_locking);
    auto& chat = session->chat(held);
    // Done first because it can fail; at that point no other chat field has been changed.
    if (change.model && !chat.switch_model(*change.model))
      co_return std::unexpected(error(v1::ErrorCode::Internal, "Unable to save the model change"));
    // Reads chat.model after the switch, so the effort pinned to an alias is that of the new
    // model.
    if (effort) chat.set_effort(pinned_effort(chat.model, *effort));
    if (speed) chat.serving_mode = *speed;
    if (change.plan_mode) chat.plan_mode = *change.plan_mode;
    session->refresh_settings(held);
  }
  // Work of the session's own that waited for it to be idle may start now, still under the hold.
  auto next_op = next::run_next_work(session, work);
  co_await std::move(next_op);
  // Asked of the loop, not the snapshot, so the reply includes the record just posted and its new
  // revision.
  auto reading = session->published_settings();
  co_return co_await std::move(reading);
}

// Saves first and publishes only after the save succeeded, so a failure leaves the published mode
// unchanged. Unlike most other settings, this is not refused while a turn runs.
dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> change_permissions(
    std::shared_ptr<const LiveSession> session, v1::PermissionMode mode) {
  auto holding = session->turns().work_hold().hold();
  auto work = co_await std::move(holding);
  v1::ThreadSettings current = session->settings();
  const auto& modes = current.permission_modes;
  // An empty list refuses every mode, including the current one.
  if (std::find(modes.begin(), modes.end(), mode) == modes.end())
    co_return std::unexpected(error(v1::ErrorCode::InvalidParams, "Unsupported Velmora permission mode"));
  if (current.permission_mode == mode) co_return current;
  if (!session->transcript_path())
    co_return std::unexpected(error(v1::ErrorCode::InvalidParams, "Permissions require a saved session"));
  const std::filesystem::path transcript = *session->transcript_path();

  enum class Presence : uint8_t { Present, Absent, Unknown };
  auto looking = blocking(*session, [transcript] {
    auto st = dovek_fs::file::status(transcript);
    if (st) return Presence::Present;
    // Only a definite not-found leads to creating the file; any other error stops the change,
    // since the file may well exist.
    return st.error().kind() == dovek_fs::io::ErrorKind::NotFound ? Presence::Absent : Presence::Unknown;
  });
  const Presence presence = co_await std::move(looking);
  if (presence == Presence::Unknown)
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not open the session"));
  if (presence == Presence::Absent) {
    // The pool works on the chat by reference, so the hold has to last until that work has been
    // awaited. A chat without a writer counts as a failed save.
    auto chat_locking = session->conversation_hold().hold();
    auto held = co_await std::move(chat_locking);
    auto& chat = session->chat(held);
    auto making = blocking(*session, [&chat] { return chat.writer ? chat.writer->materialize().has_value() : false; });
    if (!co_await std::move(making)) co_return std::unexpected(error(v1::ErrorCode::Internal, kCouldNotSave));
  }
  const bool ask = mode == v1::PermissionMode::Ask;
  auto saving = blocking(*session, [transcript, ask]() -> bool {
    namespace overlay = dovek_session_store::overlay;
    // Held until the lambda returns, so the read, the edit and the write below form one step for
    // others that take this lock.
    auto lock = overlay::metadata_lock(transcript);
    if (!lock) return false;
    if (!overlay::check_session_file(transcript)) return false;
    auto stored = overlay::read_overlay(transcript);
    if (!stored) return false;
    if (stored->ask_before_changes == ask) return true;
    // Only this field of the freshly read overlay is altered; the rest is written back as read.
    stored->ask_before_changes = ask;
    return overlay::write_overlay(transcript, *stored).has_value();
  });
  if (!co_await std::move(saving)) co_return std::unexpected(error(v1::ErrorCode::Internal, kCouldNotSave));
  current.permission_mode = mode;
  session->publish_settings(std::move(current));
  auto reading = session->published_settings();
  co_return co_await std::move(reading);
}

}  // namespace settings

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> LiveSession::update_settings(
    const backend::Requester&, v1::ThreadSettingsUpdateRequest request) const {
  // The shared pointer keeps the session alive while the coroutine is suspended, even if the
  // caller lets go of it.
  auto op = settings::change_settings(shared_from_this(), std::move(request));
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::live
