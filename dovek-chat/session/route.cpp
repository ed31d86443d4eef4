/*
 * Turns one session's daemon notifications into interface events and keeps the session's shared
 * state in step with them. run() drains the notifications, applies readiness changes, rereads the
 * tools on request and then sleeps until one of these sources wakes it. A notification first
 * updates the activity record, then is dropped if it is of a thread-bound kind and names a thread
 * other than the ready one, and otherwise goes to its handler. Prompts get a detached answer task
 * that a later resolved notification can withdraw, while truncated results and unretained steers
 * wait for the turn end.
 */
#include "dovek-chat/session/route.h"

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-chat/session/answers.h"
#include "dovek-chat/session/results.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/display/agents.h"
#include "dovek-tui/display/user_input.h"
#include "log/log.h"

namespace dovek_chat::session::route {

namespace v1 = dovek_protocol::v1;

namespace {

constexpr const char* kLogTarget = "dovek_tui::server_session::route";

// Tests the possible causes one by one; a missing or unrecognised cause becomes Unknown, so the
// turn can still be announced. The kinds are checked with known() before the cast, which carries
// the bare number across and so needs both enums to number their values alike.
app::event::TurnCause cause_of(const v1::TurnStarted& n) {
  if (const auto* m = n.user_message()) {
    app::event::cause::UserMessage out{m->text, {}};
    for (const auto& a : m->attachments) out.attachments.push_back({a.name, a.media_type, a.size});
    return out;
  }
  if (const auto* p = n.peer_message()) {
    if (!v1::known(p->kind)) {
      dovek_log::warn(kLogTarget, "the Dovek server reported a peer message of no known kind");
      return app::event::cause::Unknown{};
    }
    return app::event::cause::Peer{p->sender_session_id, p->body,
                                   static_cast<app::event::cause::PeerKind>(v1::number(p->kind))};
  }
  if (n.goal_turn()) return app::event::cause::Goal{};
  if (const auto* a = n.automation_turn()) return app::event::cause::Automation{a->automation_id, a->prompt};
  if (const auto* c = n.cloud_task_result()) {
    if (!v1::known(c->kind)) {
      dovek_log::warn(kLogTarget, "the Dovek server reported a cloud task of no known kind");
      return app::event::cause::Unknown{};
    }
    return app::event::cause::CloudTaskResult{c->task_id,
                                              static_cast<app::event::cause::CloudKind>(v1::number(c->kind))};
  }
  if (const auto* s = n.user_shell_command()) return app::event::cause::ShellCommand{s->command};
  return app::event::cause::Unknown{};
}

// The thread id a notification of the followed-thread kinds names; none for the other kinds.
const std::string* thread_of(const v1::Notification& n) {
  // The pointers refer into the notification, so they must be used before a handler moves its
  // contents out. Null means no filtering by thread: approvals, questions, settings and tools pass
  // for any thread.
  switch (n.event.number()) {
    case v1::Notification::kTurnStarted:
      return &n.turn_started()->thread_id;
    case v1::Notification::kTurnEventNotification:
      return &n.turn_event_notification()->thread_id;
    case v1::Notification::kTurnCompleted:
      return &n.turn_completed()->thread_id;
    case v1::Notification::kTurnFailed:
      return &n.turn_failed()->thread_id;
    case v1::Notification::kTurnSteered:
      return &n.turn_steered()->thread_id;
    case v1::Notification::kSteerFinished:
      return &n.steer_finished()->thread_id;
    case v1::Notification::kAgentChanged:
      return &n.agent_changed()->thread_id;
    case v1::Notification::kAgentMailboxChanged:
      return &n.agent_mailbox_changed()->thread_id;
    case v1::Notification::kAgentsCleared:
      return &n.agents_cleared()->thread_id;
    case v1::Notification::kCloudTaskChanged:
      return &n.cloud_task_changed()->thread_id;
    default:
      return nullptr;
  }
}

}  // namespace

// session_ is initialised from state_ because the parameter has been moved from by then. This
// relies on state_ being declared before session_ in the class.
Route::Route(RouteState state, dovek_client::SessionClient client, dovek_async::Executor ex)
    : state_(std::move(state)),
      session_(state_.session),
      client_(std::move(client)),
      ex_(std::move(ex)),
      opened_signal_(std::make_shared<dovek_async::Waiters>()) {
  if (!state_.convert) state_.convert = convert_turn_event;
}

// Reads the session's current readiness, not thread_, so it can already name a new thread while
// thread_ still holds the old one.
std::string Route::thread() const {
  return session_->ready().with([](const Readiness& r) -> std::string {
    if (const auto* ready = std::get_if<Ready>(&r)) return ready->thread_id;
    return {};
  });
}

void Route::opened() {
  std::string id;
  std::optional<v1::ThreadSettings> settings;
  session_->ready().with([&](const Readiness& r) {
    if (const auto* ready = std::get_if<Ready>(&r)) {
      id = ready->thread_id;
      settings = ready->settings;
    }
  });
  // Without a ready value both mirrors are told to follow an empty id, and no settings are passed
  // on.
  session_->tools().follow(id);
  session_->settings().follow(id);
  if (settings) session_->settings().heard(id, *settings);
}

void Route::thread_changed() {
  // Held steers are dropped on every readiness change, even if the thread id stays the same; the
  // steps after the comparison need a different id.
  unretained_steers_.clear();
  std::string next = thread();
  if (next == thread_) return;
  {
    auto& a = session_->activity();
    a.approvals.clear();
    a.questions.clear();
    a.turn_running = false;
  }
  // Going from no thread to "a" sends nothing, since no agents were shown; going from "a" to "b"
  // sends Cleared.
  if (!thread_.empty()) session_->events().send(app::event::Agents{app::event::agents_update::Cleared{}});
  thread_ = std::move(next);
  opened();
  // Signalled last, so that a waiter finds thread_ and the mirrors already moved to the new
  // thread.
  opened_signal_->notify_all();
}

void Route::event(v1::Notification notification) {
  // Read once, so that the bookkeeping and the filter below judge by the same thread.
  const std::string followed = thread();
  const auto kind = notification.event.number();
  {
    // Updated before a handler can move parts out of the notification. The turn flag follows only
    // the followed thread, while approval and question ids are recorded whatever thread they
    // belong to.
    auto& a = session_->activity();
    switch (kind) {
      case v1::Notification::kTurnStarted:
        if (notification.turn_started()->thread_id == followed) a.turn_running = true;
        break;
      case v1::Notification::kTurnCompleted:
        if (notification.turn_completed()->thread_id == followed) a.turn_running = false;
        break;
      case v1::Notification::kTurnFailed:
        if (notification.turn_failed()->thread_id == followed) a.turn_running = false;
        break;
      case v1::Notification::kApprovalRequested:
        a.approvals.insert(notification.approval_requested()->approval_id);
        break;
      case v1::Notification::kApprovalResolved:
        a.approvals.erase(notification.approval_resolved()->approval_id);
        break;
      case v1::Notification::kUserInputRequested:
        a.questions.insert(notification.user_input_requested()->request_id);
        break;
      case v1::Notification::kUserInputResolved:
        a.questions.erase(notification.user_input_resolved()->request_id);
        break;
      default:
        break;
    }
  }
  // While "a" is followed, a turn start of "b" stops here without having set turn_running.
  if (const auto* thread = thread_of(notification); thread && *thread != followed) return;
  const auto& events = session_->events();
  switch (kind) {
    case v1::Notification::kTurnStarted:
      turn_started(*notification.turn_started());
      break;
    case v1::Notification::kTurnEventNotification:
      // turn_event() dereferences the inner event, so a notification without one must stop here.
      if (notification.turn_event_notification()->event) turn_event(std::move(*notification.turn_event_notification()));
      break;
    case v1::Notification::kTurnCompleted: {
      const auto& n = *notification.turn_completed();
      turn_end(n.turn_id, std::nullopt, n.cancelled);
      break;
    }
    case v1::Notification::kTurnFailed: {
      const auto& n = *notification.turn_failed();
      // A failed turn counts as stopped, like a cancelled one, when the outcomes of its steers are
      // reported.
      turn_end(n.turn_id, Failure::from_reason(n.error, n.reason), true);
      break;
    }
    case v1::Notification::kApprovalRequested:
      approval(std::move(*notification.approval_requested()));
      break;
    case v1::Notification::kApprovalResolved:
      withdraw(notification.approval_resolved()->approval_id);
      break;
    case v1::Notification::kThreadSettingsChanged: {
      const auto& n = *notification.thread_settings_changed();
      if (n.settings) session_->settings().heard(n.thread_id, *n.settings);
      break;
    }
    case v1::Notification::kUserInputRequested:
      question(*notification.user_input_requested());
      break;
    case v1::Notification::kUserInputResolved:
      withdraw(notification.user_input_resolved()->request_id);
      break;
    case v1::Notification::kTurnSteered:
      events.send(app::event::SteerApplied{notification.turn_steered()->input_id});
      break;
    case v1::Notification::kSteerFinished: {
      const auto& n = *notification.steer_finished();
      if (n.retained) {
        events.send(app::event::SteerOutcome{n.input_id, true, false});
      } else {
        // The outcome must also say whether the turn was stopped, which is known only at its end,
        // so turn_end() sends it.
        unretained_steers_.push_back(n.input_id);
      }
      break;
    }
    case v1::Notification::kAgentChanged: {
      const auto& n = *notification.agent_changed();
      std::optional<dovek_tui::display::agents::Snapshot> snap;
      if (n.agent) snap = dovek_tui::display::agents::snapshot(*n.agent);
      if (!snap) {
        dovek_log::warn(kLogTarget, "the Dovek server reported an agent this client cannot show");
        break;
      }
      events.send(app::event::Agents{app::event::agents_update::Snapshot{std::move(*snap)}});
      break;
    }
    case v1::Notification::kAgentMailboxChanged: {
      const auto& n = *notification.agent_mailbox_changed();
      // The protocol carries the received messages as a list: each is reported in turn.
      if (n.received.empty()) {
        events.send(app::event::Agents{app::event::agents_update::Pending{n.pending}});
        break;
      }
      for (const auto& m : n.received) {
        if (auto message = dovek_tui::display::agents::message(m)) {
          events.send(app::event::Agents{app::event::agents_update::Message{std::move(*message), n.pending}});
        } else {
          dovek_log::warn(kLogTarget, "the Dovek server reported a message from no agent");
          // The pending count is sent even when the message cannot be shown. Two showable messages
          // with a count of 3 give two events, each carrying 3.
          events.send(app::event::Agents{app::event::agents_update::Pending{n.pending}});
        }
      }
      break;
    }
    case v1::Notification::kAgentsCleared:
      events.send(app::event::Agents{app::event::agents_update::Cleared{}});
      break;
    case v1::Notification::kCloudTaskChanged: {
      auto& n = *notification.cloud_task_changed();
      events.send(app::event::CloudTask{std::move(n.task_id), n.kind, std::move(n.status), std::move(n.notice)});
      break;
    }
    case v1::Notification::kThreadToolsChanged: {
      auto& n = *notification.thread_tools_changed();
      if (n.tools) session_->tools().heard(n.thread_id, std::move(*n.tools));
      break;
    }
    default:
      break;
  }
}

void Route::turn_started(const v1::TurnStarted& n) {
  // A start that the session takes for itself is not announced; the others become foreign turns
  // with their cause.
  if (session_->take_started(n.turn_id, static_cast<bool>(n.cause))) return;
  session_->events().send(app::event::ForeignTurnStarted{n.turn_id, cause_of(n)});
}

void Route::turn_event(v1::TurnEventNotification n) {
  if (session_->given_up(n.turn_id)) return;
  // Must run before the conversion below, which moves the event out. It also comes before any
  // ownership test, so truncated results of foreign turns are fetched too.
  dovek_chat::session::results::record_shortened_result(results_, n.turn_id, *n.event);
  auto is_own = [&] { return session_->owns(n.turn_id); };
  // A shell command's output and end go to the wait of the command this client runs; another
  // client's command shows nothing here.
  if (auto work = shell_progress(n.turn_id, *n.event)) {
    if (is_own()) session_->events().send(std::move(*work));
    // Returns whoever owns the turn, so shell progress never reaches the converter.
    return;
  }
  // The converter needs the readiness by reference, so it runs inside with(). An empty result
  // drops the event.
  std::optional<app::event::TurnEvent> converted =
      session_->ready().with([&](const Readiness& r) { return state_.convert(n.turn_id, std::move(*n.event), r); });
  if (!converted) return;
  if (is_own()) {
    session_->events().send(std::move(*converted));
  } else {
    session_->events().send(app::event::ForeignTurn{n.turn_id, std::move(*converted)});
  }
}

void Route::approval(v1::ApprovalRequested n) {
  // An id still in dismissers_ already has its prompt, so a repeated request is ignored. Only
  // withdraw() removes an entry, when the daemon reports the prompt resolved.
  if (dismissers_.contains(n.approval_id)) return;
  auto [withdraw_tx, withdraw_rx] = dovek_async::reply_channel<Unit>();
  dismissers_.emplace(n.approval_id, std::move(withdraw_tx));
  auto [reply_tx, reply_rx] = dovek_async::reply_channel<dovek_tui::approval::overlay::PromptChoice>();
  bool shown = false;
  if (n.request) {
    auto sender =
        std::make_shared<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>>(std::move(reply_tx));
    shown = session_->events().send(app::event::Approval{
        n.approval_id, std::make_shared<const v1::ApprovalRequest>(std::move(*n.request)), std::move(sender)});
  }
  // Covers both a missing request and a refused send. The answer task still starts and is told
  // that nothing was shown, with a reply channel that is already closed.
  if (!shown) reply_rx.close();
  dovek_async::detach(ex_, dovek_chat::session::answers::approval(shown, std::move(reply_rx), n.approval_id,
                                                                  session_->events(), client_, std::move(withdraw_rx)));
}

void Route::question(const v1::UserInputRequested& n) {
  // Questions share this map with approvals, so one withdraw() serves both, and an id in use by
  // either kind blocks a second prompt.
  if (dismissers_.contains(n.request_id)) return;
  auto [withdraw_tx, withdraw_rx] = dovek_async::reply_channel<Unit>();
  dismissers_.emplace(n.request_id, std::move(withdraw_tx));
  auto [reply_tx, reply_rx] = dovek_async::reply_channel<std::optional<dovek_tui::display::user_input::Answers>>();
  auto sender = std::make_shared<dovek_async::ReplySender<std::optional<dovek_tui::display::user_input::Answers>>>(
      std::move(reply_tx));
  const bool shown =
      session_->events().send(app::event::UserInput{n.request_id,
                                                    std::make_shared<const dovek_tui::display::user_input::Questions>(
                                                        dovek_tui::display::user_input::Questions::from(n)),
                                                    std::move(sender)});
  if (!shown) reply_rx.close();
  dovek_async::detach(ex_, dovek_chat::session::answers::question(shown, std::move(reply_rx), n.request_id,
                                                                  session_->events(), client_, std::move(withdraw_rx)));
}

void Route::withdraw(const std::string& id) {
  auto it = dismissers_.find(id);
  if (it == dismissers_.end()) return;
  // The sender is moved out because erase() destroys the map's element; the entry is gone before
  // the answer task is signalled. Unknown or already withdrawn ids have returned above.
  auto sender = std::move(it->second);
  dismissers_.erase(it);
  sender.send(Unit{});
}

void Route::turn_end(const std::string& turn_id, std::optional<Failure> failure, bool stopped) {
  // A turn the session has given up ends here: no steer outcome, no fetch and no TurnEnd.
  if (session_->end_given_up(turn_id)) return;
  auto& events = session_->events();
  // A cancelled turn with two held steers sends two outcomes, each with false and then true. They
  // go out before the TurnEnd is posted, so whoever waits for it finds them already sent.
  for (auto& id : unretained_steers_) events.send(app::event::SteerOutcome{std::move(id), false, stopped});
  unretained_steers_.clear();
  dovek_chat::session::results::fetch_whole_results(results_, turn_id, client_, thread(), events, ex_);
  session_->results().post(TurnEnd{turn_id, std::move(failure)});
}

dovek_async::Async<EndReason> run(dovek_client::Notifications notifications, std::vector<v1::Notification> buffered,
                                  RouteState state, dovek_client::SessionClient client) {
  auto ex = co_await dovek_async::current_executor();
  auto session = state.session;
  Route route(std::move(state), client, ex);
  // The mirrors must follow the thread before the buffered notifications bring tools or settings
  // for it.
  route.follow_current();
  for (auto& n : buffered) {
    if (!n.event) continue;
    // A detachment from another thread goes on to event(), which has no case for it and ignores
    // it.
    if (const auto* d = n.thread_detached(); d && d->thread_id == route.thread())
      co_return Detached{d->thread_id, d->viewer};
    route.event(std::move(n));
  }
  uint64_t seen = session->ready().version();
  // One wake-up for the three sources: a notification costs a wait, not a race between them. The
  // notifications are looked at without taking one, so that nothing is dropped by the wait.
  dovek_async::Wakeup wake(ex);
  for (;;) {
    // Everything that came is routed before the other sources are looked at again.
    for (v1::Notification n;;) {
      if (!notifications.try_next(n)) {
        // ready() holding although nothing could be taken is read as the end of the notifications;
        // otherwise the queue is just empty for now.
        if (notifications.ready()) co_return Lost{};
        break;
      }
      if (!n.event) continue;
      if (const auto* d = n.thread_detached(); d && d->thread_id == route.thread())
        co_return Detached{d->thread_id, d->viewer};
      route.event(std::move(n));
    }
    // Comparing versions merges changes: a step from 4 to 7 runs thread_changed() once, on the
    // latest value.
    if (const uint64_t now = session->ready().version(); now != seen) {
      seen = now;
      route.thread_changed();
    }
    // take_wake() uses up the request, so one that comes while no thread is ready passes without a
    // read.
    if (session->tools().take_wake()) {
      // Copied before the wait, so the answer or its error is filed under the thread it was read
      // for, even if the readiness has moved on.
      const std::string thread = route.thread();
      if (!thread.empty()) {
        auto op = dovek_chat::session::tools::read_tools(client, thread);
        auto read = co_await std::move(op);
        if (read) {
          session->tools().heard_read(thread, std::move(*read));
        } else {
          session->tools().heard_read(thread, std::unexpected(read.error().message));
        }
      }
      // Notifications may have arrived during the read, so the loop starts over instead of going
      // to sleep.
      continue;
    }
    // Subscribed before the checks, so that a change between a check and the wait still wakes it.
    auto notify = [&wake] { wake.notify(); };
    // The subscriptions are locals that last through the wait and are made anew in each pass that
    // gets this far.
    auto from_notifications = notifications.waiters()->subscribe(notify);
    auto from_ready = session->ready().on_change(notify);
    auto from_tools = session->tools().wake_waiters()->subscribe(notify);
    // Nothing is taken by these checks; the next pass does the work they found.
    if (notifications.ready() || session->ready().version() != seen || session->tools().woken()) continue;
    auto op = wake.wait();
    co_await std::move(op);
  }
}

}  // namespace dovek_chat::session::route
