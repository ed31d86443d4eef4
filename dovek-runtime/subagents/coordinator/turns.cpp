// A child's turns: starting one, recording its end, the messages that wait for the next one,
// follow-up tasks and interrupts.

#include "dovek-runtime/subagents/coordinator/state.h"
#include "dovek-runtime/subagents/result.h"

namespace dovek_runtime::subagents::coordinator {

// Acts only on a child whose record is already Running, so callers run begin_turn first; for an
// unknown id or another state the worker and input are dropped and no task starts.
void Coordinator::spawn_turn(const std::string& id, WorkerPtr worker, TurnInput input) {
  auto it = children_.find(id);
  auto* running = it != children_.end() ? std::get_if<Running>(&it->second.state) : nullptr;
  if (!running) return;
  // One token goes both into the record and into the task, so that interrupt, which sees only the
  // record, can cancel this turn.
  CancelToken cancel;
  running->cancel = cancel;
  auto task = dovek_async::spawn(executor_,
                                 turn_task(id, running->phase, std::move(worker), std::move(input), cancel, channel_));
  // The handle of the previous task is handed to orphan before the new one overwrites it.
  orphan(running->task);
  running->task = std::move(task);
}

// Returns nullopt for an unknown id, but an empty list for a child nobody waits on. The waiters
// are handed back unanswered, for reply_snapshot to answer from the updated record.
std::optional<std::vector<Waiter>> Coordinator::complete_turn_record(const std::string& id,
                                                                     std::optional<std::string> text,
                                                                     AgentState state) {
  auto it = children_.find(id);
  if (it == children_.end()) return std::nullopt;
  ChildRecord& rec = it->second;
  ++rec.sequence;
  // A turn without text clears the old result, so a snapshot cannot show an earlier turn's text
  // under the new state.
  if (text) {
    rec.result = result::bounded(std::move(*text));
  } else {
    rec.result.reset();
  }
  auto [creation_reply, waiters] = rec.transition_terminal(state, orphans_);
  return std::move(waiters);
}

// One snapshot is taken for the whole list, so the waiters all see the same sequence, state and
// result.
void Coordinator::reply_snapshot(const std::string& id, std::vector<Waiter> waiters) {
  auto snap = snapshot(id);
  if (!snap) return;
  for (auto& w : waiters) w.send(*snap);
}

// The message is moved from only after the worker and the permit are in hand. On false it is
// untouched and the caller still owns it.
bool Coordinator::start_queued_turn(const std::string& id, AgentMessage& message) {
  auto it = children_.find(id);
  if (it == children_.end()) return false;
  ChildRecord& rec = it->second;
  WorkerPtr worker = rec.kept_worker();
  if (!worker) return false;
  auto permit = take_permit();
  if (!permit) return false;
  ++rec.sequence;
  rec.result.reset();
  rec.begin_turn(worker, std::move(*permit), next_phase());
  announce(id);
  spawn_turn(id, std::move(worker), TurnInput::message(std::move(message)));
  return true;
}

// The child's state picks the path: a finished child gets a new turn, a running one gets the text
// as a message in its mailbox, and one in another state is refused.
void Coordinator::followup_task(FollowupTaskCmd cmd) {
  auto refuse = [&](std::string text) { cmd.reply.send(std::unexpected(std::move(text))); };
  if (auto refused = check_message(cmd.message)) return refuse(*refused);
  if (cmd.cancel.is_cancelled()) return refuse("agent operation cancelled");
  auto id = resolve_target(cmd.target);
  if (!id) return refuse(id.error());
  auto it = children_.find(*id);
  if (it == children_.end()) return refuse("unknown agent target `" + cmd.target + "`");
  ChildRecord& rec = it->second;
  if (std::holds_alternative<Terminal>(rec.state)) {
    start_followup(*id, std::move(cmd.message), cmd.cancel, std::move(cmd.reply));
    return;
  }
  if (!std::holds_alternative<Running>(rec.state)) return refuse("agent `" + cmd.target + "` is still starting");
  if (rec.is_being_interrupted()) return refuse("agent `" + cmd.target + "` is being interrupted");
  // The nullopt sender stands for the root, so the child reads the text as a message from /root.
  auto delivered = deliver_message(std::nullopt, *id, std::move(cmd.message));
  if (!delivered) return refuse(delivered.error());
  auto snap = snapshot(*id);
  if (!snap) return refuse("agent record disappeared");
  cmd.reply.send(std::move(*snap));
}

// A child with a kept worker starts its turn here and the reply is sent at once. Without one, the
// reply travels inside PendingFollowup and is answered by the preparation.
void Coordinator::start_followup(const std::string& id, std::string message, CancelToken cancel, SnapshotReply reply) {
  auto it = children_.find(id);
  if (it == children_.end()) {
    reply.send(std::unexpected(std::string("agent record disappeared")));
    return;
  }
  ChildRecord& rec = it->second;
  if (WorkerPtr worker = rec.kept_worker()) {
    // The permit comes before the first change to the record, so a refused follow-up leaves the
    // finished state and its result as they were.
    auto permit = take_permit();
    if (!permit) {
      reply.send(std::unexpected(std::string("cannot start more than 3 active child agents")));
      return;
    }
    rec.result.reset();
    // The stored request follows the latest task, since a later preparation starts from a copy of
    // it.
    rec.request.message = message;
    ++rec.sequence;
    rec.begin_turn(worker, std::move(*permit), next_phase());
    announce(id);
    spawn_turn(id, std::move(worker), TurnInput::task(std::move(message)));
    if (auto snap = snapshot(id)) reply.send(std::move(*snap));
    return;
  }
  // Works on a copy, so the record keeps its old request if no permit is free.
  SpawnAgentArgs request = rec.request;
  request.message = message;
  auto permit = take_permit();
  if (!permit) {
    reply.send(std::unexpected(std::string("cannot start more than 3 active child agents")));
    return;
  }
  start_preparation(id, std::move(request),
                    PendingFollowup{.message = std::move(message), .cancel = cancel, .reply = std::move(reply)},
                    std::move(*permit));
}

void Coordinator::interrupt(InterruptCmd cmd) {
  auto refuse = [&](std::string text) { cmd.reply.send(std::unexpected(std::move(text))); };
  if (cmd.cancel.is_cancelled()) return refuse("agent operation cancelled");
  auto id = resolve_target(cmd.target);
  if (!id) return refuse(id.error());
  auto it = children_.find(*id);
  if (it == children_.end()) return refuse("agent record disappeared");
  ChildRecord& rec = it->second;
  // A finished child has no turn to stop, so its present snapshot is the answer and its sequence
  // stays the same.
  if (rec.is_terminal()) {
    auto snap = snapshot(*id);
    if (!snap) return refuse("agent record disappeared");
    cmd.reply.send(std::move(*snap));
    return;
  }
  // The waiter is stored before the cancel, so it is in the record when the turn's end is recorded
  // and gets the final snapshot.
  rec.add_waiter(std::move(cmd.reply));
  // The requires test is settled at compile time for each state type: those with a cancel member
  // are cancelled, the others are left alone.
  std::visit(
      [](auto& st) {
        if constexpr (requires { st.cancel; }) st.cancel.cancel();
      },
      rec.state);
}

}  // namespace dovek_runtime::subagents::coordinator
