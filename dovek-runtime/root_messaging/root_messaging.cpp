/*
 * Binds a chat session to its root-agent mailbox, repairs what an earlier run left unfinished, and
 * carries the session's own sends and listings. start_interactive runs prepare_session_binding,
 * which binds, recovers interrupted sends, settles claimed messages and publishes presence, in
 * that order; it then spawns the receiver task. That task calls the helpers from claim_attempt to
 * finish_delivery, which log store errors and mostly report them as a result the caller can retry
 * on. Runtime and receiver meet in Shared, which holds the readiness flag, the generation and the
 * envelope being answered. The destructor and join_task both end the task, and whichever claims
 * its handle first does so.
 */
#include "dovek-runtime/root_messaging/root_messaging.h"

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/transcript/root_recovery.h"
#include "dovek-runtime/root_messaging/receiver.h"
#include "fs/entry.h"
#include "log/log.h"
#include "session-store/reader.h"
#include "session-store/root_agents/recovery.h"
#include "text/utf8.h"

namespace dovek_runtime::root_messaging {

namespace {

using dovek_session_store::format::SessionItem;
using dovek_session_store::root_agents::RootAgentState;
using dovek_session_store::root_agents::RootAgentStoreError;
using dovek_session_store::root_agents::RootMessageDraft;
using dovek_session_store::root_agents::mailbox::RootMessageOutcome;

RootMessagingStartError unavailable(std::string text) {
  return {RootMessagingStartError::Kind::Unavailable, std::move(text)};
}

// The limit counts bytes, not characters; a reply within it passes unchanged.
std::string cut_reply(std::string_view text) { return std::string(dovek_text::utf8_prefix(text, kMaxOutcomeBytes)); }

// The store's side of the recovery of interrupted sends.
class StoreSentMessages final : public dovek_core::session::root_recovery::SentRootMessages {
 public:
  explicit StoreSentMessages(const RootAgentStore& store) : store_(store) {}
  [[nodiscard]] std::expected<std::optional<dovek_core::session::root_recovery::CommittedDelivery>, std::string>
  recover_sent_message(std::string_view session_id, std::string_view call_id, std::string_view target,
                       std::string_view message, bool expect_reply) override {
    // There are three results: a store error, a successful lookup that found no committed message
    // (nullopt), and the delivery's details. Finding nothing is not a failure.
    auto found = store_.recover_sent_message(session_id, call_id, target, message, expect_reply);
    if (!found) return std::unexpected(found.error().message());
    if (!*found) return std::nullopt;
    return dovek_core::session::root_recovery::CommittedDelivery{.delivery_id = (*found)->delivery_id,
                                                                 .recipient_session_id = (*found)->recipient_session_id,
                                                                 .sequence = (*found)->sequence,
                                                                 .expect_reply = (*found)->expect_reply};
  }

 private:
  // Only borrowed, so the store must outlive this object; prepare_session_binding uses it as a
  // local within one call.
  const RootAgentStore& store_;
};

[[nodiscard]] std::expected<std::vector<SessionItem>, RootMessagingStartError> read_history(
    const std::filesystem::path& path) {
  // The largest possible bound, so that the whole history is loaded.
  auto loaded = dovek_session_store::reader::load_before(path, UINT64_MAX);
  if (!loaded) return std::unexpected(unavailable(loaded.error().message()));
  return std::move(loaded->items);
}

}  // namespace

// Describes a session at rest in this process, started now. The receiver keeps its own copy and
// changes only the state between Busy and Idle.
RootAgentPresence presence(const std::string& session_id, const std::filesystem::path& cwd, const std::string& model) {
  return RootAgentPresence{.schema_version = 1,
                           .session_id = session_id,
                           .cwd = cwd,
                           .model = model,
                           .title = std::nullopt,
                           .state = RootAgentState::Idle,
                           .process_id = static_cast<uint32_t>(::getpid()),
                           .started_at = dovek_formats::Timestamp::now()};
}

// Binding comes first, so the transcript and mailbox are repaired only while this process holds
// the session. An error after that drops the binding on return, and with it the registration.
std::expected<SessionBinding, RootMessagingStartError> prepare_session_binding(
    const RootAgentStore& store, dovek_core::session::ChatSession& session, const std::vector<SessionItem>* history,
    const std::filesystem::path& cwd) {
  // The writer supplies both the session id to bind and the transcript path to repair, so nothing
  // can start without it.
  if (!session.writer) return std::unexpected(unavailable("interactive session has no writer"));
  const std::string session_id = session.writer->session_id();
  auto bound = store.bind(session_id);
  if (!bound) {
    // A session already bound gets its own kind, so the caller can tell it from the other
    // failures, which are all Unavailable.
    const bool held = std::holds_alternative<RootAgentStoreError::AlreadyActive>(bound.error().variant());
    return std::unexpected(RootMessagingStartError{
        held ? RootMessagingStartError::Kind::AlreadyActive : RootMessagingStartError::Kind::Unavailable,
        bound.error().message()});
  }
  // materialized stays false until presence is published. start_interactive copies it into
  // session_ready, so a false value keeps the receiver waiting for mark_ready.
  SessionBinding binding{.active = std::make_shared<const ActiveRoot>(std::move(*bound)),
                         .session_id = session_id,
                         .cwd = cwd,
                         .model = session.model,
                         .materialized = false};
  const std::filesystem::path path = session.writer->path();
  // A session never saved has nothing to repair; its presence waits for its first save.
  if (!dovek_fs::file::status(path)) return binding;

  std::vector<SessionItem> items;
  if (history) {
    // Copied because the list may be replaced below. With no history from the caller, it is read
    // from the transcript.
    items = *history;
  } else {
    auto read = read_history(path);
    if (!read) return std::unexpected(std::move(read.error()));
    items = std::move(*read);
  }
  StoreSentMessages sent(store);
  // Runs before the claimed messages are settled, as it can change the transcript they are judged
  // by. An empty result means nothing was repaired, and the items in hand are still current.
  auto recovered = session.recover_sent_root_messages(items, sent);
  if (!recovered) return std::unexpected(unavailable(std::move(recovered.error())));
  if (!recovered->empty()) {
    // The repaired history is what the recovery of claimed messages reads.
    auto read = read_history(path);
    if (!read) return std::unexpected(std::move(read.error()));
    items = std::move(*read);
  }
  // Presence follows only when each leftover message is settled or back in pending; a failure here
  // ends the start with nothing published.
  if (auto repaired = recover_processing(store, *binding.active, session, items); !repaired)
    return std::unexpected(unavailable(std::move(repaired.error())));
  if (auto published = binding.active->publish_presence(presence(session_id, cwd, binding.model)); !published)
    return std::unexpected(unavailable(published.error().message()));
  binding.materialized = true;
  return binding;
}

// Settles the messages that were claimed but never finished, judging each by its completion record
// or else by the transcript. It stops at the first error, which fails the start; messages handled
// before that stay settled, and the rest are met again at the next binding.
std::expected<void, std::string> recover_processing(const RootAgentStore& store, const ActiveRoot& active,
                                                    dovek_core::session::ChatSession& session,
                                                    const std::vector<SessionItem>& history) {
  namespace recovery = dovek_session_store::root_agents::recovery;
  auto processing = active.processing_messages();
  if (!processing) return std::unexpected(processing.error().message());
  for (const RootMessageEnvelope& envelope : *processing) {
    auto done = active.completed_message(envelope);
    if (!done) return std::unexpected(done.error().message());
    // The outcome was already recorded, so only the completion is finished, with the recorded
    // outcome and time. Nothing is sent to the sender from here.
    if (*done) {
      if (auto completed = active.complete(envelope, (*done)->outcome, (*done)->completed_at); !completed)
        return std::unexpected(completed.error().message());
      continue;
    }
    auto status = recovery::classify_root_message_transcript(history, envelope.id);
    // The transcript shows no trace of the message, so no turn's work can be repeated: it goes
    // back to pending and is claimed like a new one.
    if (std::holds_alternative<recovery::NotRecorded>(status)) {
      if (auto returned = active.return_to_pending(envelope); !returned)
        return std::unexpected(returned.error().message());
    } else if (const auto* replied = std::get_if<recovery::Replied>(&status)) {
      // The turn had ended, so its recorded reply is sent instead of running it again. Sending
      // precedes completing: if it fails, the message stays in processing and the next start tries
      // once more.
      if (!publish_outcome(store, envelope, RootMessageKind::Result, cut_reply(replied->text)))
        return std::unexpected(std::string("failed to recover root-message result"));
      if (auto completed = active.complete(envelope, RootMessageOutcome::Success, dovek_formats::Timestamp::now());
          !completed)
        return std::unexpected(completed.error().message());
    } else {
      // The turn began but did not end. It is not run again, since its tool calls may already have
      // had effects; the transcript is closed and the sender is told of the interruption.
      const auto& interrupted = std::get<recovery::Interrupted>(status);
      // With no assistant entry after the message, an empty one is committed first, so the
      // recorded message does not stand without an answer.
      if (!interrupted.assistant_started)
        (void)session.commit_assistant("", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
      session.recover_interrupted_tool_calls(interrupted.pending_call_ids);
      // For a Request this queues a Status message and the completion below records Interrupted.
      // For another kind nothing is sent and only the completion happens.
      if (!publish_outcome(store, envelope, RootMessageKind::Status, "peer request was interrupted before completion"))
        return std::unexpected(std::string("failed to recover interrupted root message"));
      if (auto completed = active.complete(envelope, RootMessageOutcome::Interrupted, dovek_formats::Timestamp::now());
          !completed)
        return std::unexpected(completed.error().message());
    }
  }
  return {};
}

// Keeps a failed claim apart from an empty mailbox, because the receiver waits differently: it
// retries an error after a second, but may wait for a wake when the mailbox is empty.
ClaimAttempt claim_attempt(const ActiveRoot& active) {
  auto claimed = active.claim_next();
  if (!claimed) {
    dovek_log::warn(kLogTarget, "failed to claim root-agent message", {{"error", claimed.error().message()}});
    return {ClaimAttempt::Kind::Retry, std::nullopt};
  }
  if (!*claimed) return {ClaimAttempt::Kind::Empty, std::nullopt};
  return {ClaimAttempt::Kind::Claimed, std::move(*claimed)};
}

// Best effort: a failure is logged and dropped, so a stale Busy or Idle record does not hold up a
// delivery. The first publication of presence is stricter and does not go through here.
void publish_state(const ActiveRoot& active, const RootAgentPresence& record) {
  if (auto published = active.publish_presence(record); !published)
    dovek_log::warn(kLogTarget, "failed to update root-agent presence", {{"error", published.error().message()}});
}

// When finish_delivery passes on a false result, the receiver tries again. When the session takes
// no more deliveries, the result is ignored and the task ends.
bool return_message(const ActiveRoot& active, const RootMessageEnvelope& envelope) {
  if (auto returned = active.return_to_pending(envelope); !returned) {
    dovek_log::warn(kLogTarget, "failed to return root-agent message to pending",
                    {{"error", returned.error().message()}});
    return false;
  }
  return true;
}

// True means that nothing is left to send, not that something was sent. Callers complete the
// message only on true, so false keeps it open for another try.
bool publish_outcome(const RootAgentStore& store, const RootMessageEnvelope& envelope, RootMessageKind kind,
                     std::string body) {
  // Only a request is owed an outcome. Were a Result or Status answered too, two sessions could go
  // on answering each other's automatic messages without end.
  if (envelope.kind != RootMessageKind::Request) return true;
  auto draft = RootMessageDraft::outcome(envelope, kind, std::move(body), dovek_formats::Timestamp::now());
  if (!draft) {
    dovek_log::warn(kLogTarget, "failed to construct automatic root-message outcome",
                    {{"error", draft.error().message()}});
    return false;
  }
  if (auto sent = store.enqueue(std::move(*draft)); !sent) {
    dovek_log::warn(kLogTarget, "failed to publish automatic root-message outcome",
                    {{"error", sent.error().message()}});
    // A sender that is no longer a root agent can be told nothing, now or later: waiting for it
    // would hold up this mailbox and every later binding of the session.
    return std::holds_alternative<RootAgentStoreError::InactiveRecipient>(sent.error().variant());
  }
  return true;
}

// The completion time is taken at each call, so a retry records the time of the attempt that
// succeeded.
bool complete_message(const ActiveRoot& active, const RootMessageEnvelope& envelope, RootMessageOutcome outcome) {
  if (auto completed = active.complete(envelope, outcome, dovek_formats::Timestamp::now()); !completed) {
    dovek_log::warn(kLogTarget, "failed to complete root-agent message", {{"error", completed.error().message()}});
    return false;
  }
  return true;
}

// Turns the way a turn ended into a message for the sender and an outcome for the mailbox. A
// Request completed with the reply "done" sends a Result with body "done" and is recorded as
// Success; a cancelled one sends a Status and is recorded as Cancelled. True means the message is
// settled or back in pending; on false the receiver calls again with the same completion.
bool finish_delivery(const RootAgentStore& store, const ActiveRoot& active, const RootMessageEnvelope& envelope,
                     const std::optional<RootMessageTurnCompletion>& completion) {
  using C = RootMessageTurnCompletion;
  // These defaults serve the case without a completion, which sets only the body. Cancelled and
  // Failed keep the Status kind and change the outcome.
  RootMessageKind kind = RootMessageKind::Status;
  std::string body;
  RootMessageOutcome outcome = RootMessageOutcome::Interrupted;
  if (!completion) {
    dovek_log::warn(kLogTarget, "root-message completion channel dropped; settling delivery as interrupted",
                    {{"delivery_id", envelope.id}});
    body = "peer request was interrupted by a session change";
  } else if (const auto* done = std::get_if<C::Completed>(&completion->value)) {
    kind = RootMessageKind::Result;
    body = cut_reply(done->reply);
    outcome = RootMessageOutcome::Success;
  } else if (std::holds_alternative<C::Cancelled>(completion->value)) {
    body = "peer request was cancelled";
    outcome = RootMessageOutcome::Cancelled;
  } else if (std::holds_alternative<C::Failed>(completion->value)) {
    body = "peer request failed before completion";
    outcome = RootMessageOutcome::Failed;
  } else {
    // The session gave the message back unrun, so the sender is told nothing and no completion is
    // recorded.
    return return_message(active, envelope);
  }
  // Unanswered, the message stays in processing for the next binding to repair.
  if (!publish_outcome(store, envelope, kind, std::move(body))) return false;
  // Comes last because recover_processing sends nothing for a message that has a completion
  // record: completed before its outcome was queued, a request could stay unanswered for good.
  return complete_message(active, envelope, outcome);
}

// --- the runtime

RootMessagingRuntime::RootMessagingRuntime(RootAgentStore store, std::shared_ptr<Shared> shared, std::string session_id,
                                           std::shared_ptr<ReceiverTask> task)
    : store_(std::move(store)),
      shared_(std::move(shared)),
      session_id_(std::move(session_id)),
      task_(std::move(task)) {}

// Raises the stop without joining the task, which then lets go of the registration itself. Does
// nothing when join_task has already claimed the pair.
RootMessagingRuntime::~RootMessagingRuntime() {
  if (auto pair = task_->claim()) pair->stop->raise();
}

// Returns a runtime only when binding and repair succeeded; on an error no task has been started.
// Runtime and receiver each get their own copy of the store and share the rest through Shared.
std::expected<std::shared_ptr<RootMessagingRuntime>, RootMessagingStartError> RootMessagingRuntime::start_interactive(
    RootAgentStore store, dovek_core::session::ChatSession& session, const std::vector<SessionItem>* history,
    const std::filesystem::path& cwd, std::shared_ptr<Deliveries> deliveries, const dovek_async::Executor& ex,
    const dovek_async::Executor& blocking, bool watch) {
  auto binding = prepare_session_binding(store, session, history, cwd);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto shared = std::make_shared<Shared>(blocking);
  // Set before the task is spawned, so the receiver's first look already sees whether the session
  // was saved.
  shared->session_ready.store(binding->materialized, std::memory_order_release);
  ReceiverState state{.store = store,
                      .active = binding->active,
                      .presence = presence(binding->session_id, binding->cwd, binding->model),
                      .shared = shared,
                      .deliveries = std::move(deliveries),
                      .watch = watch};
  auto task = std::make_shared<ReceiverTask>();
  // Filled before the runtime exists, so nobody can claim the slot while it is still empty.
  task->pair.emplace(spawn_receiver(ex, std::move(state)));
  return std::make_shared<RootMessagingRuntime>(std::move(store), std::move(shared), binding->session_id,
                                                std::move(task));
}

std::expected<std::string, std::string> RootMessagingRuntime::session_id() const { return session_id_; }

void RootMessagingRuntime::mark_ready() const {
  // The flag is set before the waiters are notified, so a woken receiver finds it true. The
  // exchange lets only the first call notify; later calls change nothing.
  if (!shared_->session_ready.exchange(true, std::memory_order_acq_rel)) shared_->ready_wake->notify_all();
}

const std::shared_ptr<std::atomic<uint64_t>>& RootMessagingRuntime::generation() const { return shared_->generation; }

bool RootMessagingRuntime::ready() const { return shared_->session_ready.load(std::memory_order_acquire); }

dovek_async::Async<std::expected<std::vector<dovek_tools::root_messaging::RootAgentSummary>, std::string>>
RootMessagingRuntime::list_root_agents() const {
  auto own = session_id();
  if (!own) co_return std::unexpected(std::move(own.error()));
  // The job works on its own copy of the store, and what follows the wait uses only locals.
  auto discovering = dovek_async::run_blocking(shared_->blocking, [store = store_] { return store.discover(); });
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(found.error().message());
  // The session itself is left out, so the list holds only other root agents.
  std::erase_if(*found, [&](const auto& s) { return s.session_id == *own; });
  co_return std::move(*found);
}

dovek_async::Async<std::expected<dovek_tools::root_messaging::RootMessageReceipt, std::string>>
RootMessagingRuntime::send_root_message(std::string recipient_session_id, std::string provider_tool_call_id,
                                        std::string body, bool expect_reply) const {
  // Taken before the job is queued: the message inherits from the turn running now, even if that
  // turn ends and clears the envelope before the pool gets to it. Between such turns it is null.
  auto inherited = shared_->inherited.load();
  auto own = session_id();
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto sending = dovek_async::run_blocking(
      shared_->blocking,
      [store = store_, sender = std::move(*own), recipient = std::move(recipient_session_id),
       call = std::move(provider_tool_call_id), body = std::move(body), expect_reply,
       inherited = std::move(
           inherited)]() mutable -> std::expected<dovek_tools::root_messaging::RootMessageReceipt, std::string> {
        // The draft gets a bare pointer to the inherited envelope; the job owns the envelope and
        // so keeps it alive during the call.
        auto draft = RootMessageDraft::explicit_message(sender, recipient, call, expect_reply, inherited.get(),
                                                        std::move(body), dovek_formats::Timestamp::now());
        if (!draft) return std::unexpected(draft.error().message());
        auto receipt = store.enqueue(std::move(*draft));
        if (!receipt) return std::unexpected(receipt.error().message());
        return std::move(*receipt);
      });
  co_return co_await std::move(sending);
}

// Ends the receiver and waits for it, including its last step of letting go of the registration.
// An exception from the task comes back as an error text and is not thrown on.
dovek_async::Async<std::expected<void, std::string>> join_task(const RootMessagingRuntime& runtime) {
  // Done first, and even when the pair is already claimed, so that deliveries still with the
  // session turn stale before the wait begins: one handed out at generation 3 no longer matches
  // once the counter reads 4.
  runtime.generation()->fetch_add(1, std::memory_order_acq_rel);
  const auto& slot = runtime.receiver_task();
  auto pair = slot->claim();
  // Another join or the runtime's end took the pair. This returns success at once, which does not
  // mean that the task has finished.
  if (!pair) co_return std::expected<void, std::string>{};
  // Once the task has left its receiving loop nothing looks at the signal any more, so it is
  // raised only before that.
  if (pair->stop->has_receiver()) pair->stop->raise();
  std::string failure;
  try {
    auto joining = pair->task.join();
    co_await std::move(joining);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  pair.reset();
  if (!failure.empty()) co_return std::unexpected("root messaging task failed: " + failure);
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_runtime::root_messaging
