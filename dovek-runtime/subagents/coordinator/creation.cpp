// How a child comes into being: the checks of a spawn, its id and task name, then preparation
// (the working directory) and creation (the worker) in tasks of their own.

#include <algorithm>
#include <limits>

#include "dovek-runtime/subagents/coordinator/state.h"
#include "dovek-runtime/subagents/result.h"
#include "text/text.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

// Gives the text of the refusal, or nothing if the name is accepted. The limit counts bytes, so
// non-ASCII names reach it with fewer characters.
std::optional<std::string> check_task_name(std::string_view name) {
  if (dovek_text::is_blank(name)) return "agent task name must not be blank";
  if (name.size() > kMaxTaskNameBytes) {
    return "agent task name exceeds the " + std::to_string(kMaxTaskNameBytes) + " byte limit";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a signed char would make bytes from 0x80 up negative, and so smaller than
    // 0x20.
    auto b = static_cast<unsigned char>(name[i]);
    auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    // Covers the ASCII controls, DEL, and U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F.
    // C2 85 is refused, while C2 A0, a no-break space, passes. At the end of the name `next` is 0
    // and cannot match.
    if (b < 0x20 || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F)) {
      return "agent task name must not contain control characters";
    }
  }
  return std::nullopt;
}

template <class Reply>
void refuse(Reply& reply, std::string text) {
  reply.send(std::unexpected(std::move(text)));
}

}  // namespace

// Runs all the checks before anything is recorded, so a refused spawn leaves no child behind. Once
// it is accepted, the reply travels with the pending operation and is answered when the worker
// exists or a step fails.
void Coordinator::spawn(SpawnCmd cmd) {
  if (auto refused = check_message(cmd.request.message)) return refuse(cmd.reply, *refused);
  if (cmd.cancel.is_cancelled()) return refuse(cmd.reply, "agent operation cancelled");
  if (cmd.request.task_name) {
    if (auto refused = check_task_name(*cmd.request.task_name)) return refuse(cmd.reply, *refused);
  }
  // Taken before an id is made, so a spawn over the limit does not use one up.
  auto permit = take_permit();
  if (!permit) return refuse(cmd.reply, "cannot start more than 3 active child agents");
  auto id = new_agent_id_();
  if (!id) return refuse(cmd.reply, id.error());
  std::string task_name;
  if (cmd.request.task_name) {
    task_name = *cmd.request.task_name;
  } else {
    // Generated names skip those in use: with the counter at 4 and a child already called
    // "agent-4", the next is "agent-5". A name given by the caller is not compared with the
    // others.
    while (true) {
      std::string candidate = "agent-" + std::to_string(next_task_number_);
      // The counter moves on even if the candidate is taken, and stops at the maximum rather than
      // wrapping to 0.
      if (next_task_number_ != std::numeric_limits<uint64_t>::max()) ++next_task_number_;
      bool taken = std::any_of(children_.begin(), children_.end(),
                               [&](const auto& kv) { return kv.second.task_name == candidate; });
      if (!taken) {
        task_name = std::move(candidate);
        break;
      }
    }
  }
  // One copy goes to the preparation task; the original waits in the pending spawn for
  // `activate_prepared`.
  SpawnAgentArgs request = cmd.request;
  start_preparation(id->str(), std::move(request),
                    PendingSpawn{.task_name = std::move(task_name),
                                 .request = std::move(cmd.request),
                                 .accepted = Clock::now(),
                                 .cancel = cmd.cancel,
                                 .reply = std::move(cmd.reply)},
                    std::move(*permit));
}

// Serves a new spawn and a follow-up to a finished child. The spawn gets a fresh record, not
// announced yet; the follow-up reuses its record and keeps the old state and worker as `prior`.
void Coordinator::start_preparation(const std::string& id, SpawnAgentArgs request, PendingOp kind, Permit permit) {
  // Two separate tokens: this one belongs to the child's step, the other came with the caller's
  // command.
  CancelToken child;
  CancelToken caller = std::visit([](const auto& op) { return op.cancel; }, kind);
  uint64_t phase = next_phase();
  if (auto* spawn = std::get_if<PendingSpawn>(&kind)) {
    request.task_name = spawn->task_name;
    // The workspace is only a placeholder for the working directory until preparation delivers the
    // real one.
    ChildRecord rec{
        .agent_id = id,
        .task_name = spawn->task_name,
        .workdir = root_context_.workspace,
        .model = request.model.value_or(root_context_.model),
        .request = request,
        .mailbox = {},
        .result = std::nullopt,
        .state = Preparing{},
        .spawned_at = spawn->accepted,
        .sequence = 0,
    };
    // Set in a second step because `spawn` points into `kind`: its fields must be read before
    // `kind` is moved.
    rec.state = Preparing{.waiters = {},
                          .pending = std::move(kind),
                          .prior = std::nullopt,
                          .cancel = child,
                          .permit = std::move(permit),
                          .task = std::nullopt,
                          .phase = phase};
    children_.insert_or_assign(id, std::move(rec));
  } else {
    auto it = children_.find(id);
    if (it == children_.end()) return;  // the reply goes unanswered: "stopped before replying"
    auto* terminal = std::get_if<Terminal>(&it->second.state);
    if (!terminal) return;
    // Copied out before the assignment below destroys the terminal state.
    Prior prior{terminal->state, terminal->worker};
    it->second.state = Preparing{.waiters = {},
                                 .pending = std::move(kind),
                                 .prior = std::move(prior),
                                 .cancel = child,
                                 .permit = std::move(permit),
                                 .task = std::nullopt,
                                 .phase = phase};
  }
  // The record is in place before the task starts, so its event finds the child and the matching
  // phase.
  auto task = dovek_async::spawn(executor_, preparation_task(worker_factory_, root_context_, std::move(request), id,
                                                             phase, child, caller, channel_));
  auto it = children_.find(id);
  // The handle belongs to this phase only; if the child has moved on, it is parked with the
  // orphans, where it can still be aborted.
  if (auto* p = it != children_.end() ? std::get_if<Preparing>(&it->second.state) : nullptr; p && p->phase == phase) {
    p->task = std::move(task);
  } else {
    std::optional<dovek_async::TaskHandle<void>> stray(std::move(task));
    orphan(stray);
  }
}

// A failed spawn leaves no trace: its record is erased and waiters get the error, as there is no
// child to show. A failed follow-up keeps the child, which ends as interrupted whatever its
// earlier state was, with its old worker, and waiters get a snapshot.
void Coordinator::fail_preparation(const std::string& id, PendingOp pending, std::optional<Prior> prior,
                                   std::vector<Waiter> waiters, const std::string& text) {
  bool first = std::holds_alternative<PendingSpawn>(pending);
  std::visit([&](auto& op) { refuse(op.reply, text); }, pending);
  if (first) {
    children_.erase(id);
    for (auto& w : waiters) refuse(w, text);
    return;
  }
  auto it = children_.find(id);
  if (it != children_.end()) {
    it->second.state = Terminal{prior ? prior->worker : nullptr, AgentState::Interrupted};
    ++it->second.sequence;
  }
  auto snap = snapshot(id);
  if (snap && callbacks_.on_snapshot) callbacks_.on_snapshot(*snap);
  bump_revision();
  if (snap) {
    for (auto& w : waiters) w.send(*snap);
  }
}

// Moves a prepared child on to creation. `pending` and `permit` come by value because the new
// state replaces the one that held them.
void Coordinator::activate_prepared(const std::string& id, std::filesystem::path workdir, PendingOp pending,
                                    Permit permit) {
  bool first = std::holds_alternative<PendingSpawn>(pending);
  auto it = children_.find(id);
  if (it == children_.end()) return;  // the pending reply and the permit go with `pending` and `permit`
  ChildRecord& rec = it->second;
  SpawnAgentArgs request;
  SnapshotReply reply;
  CancelToken operation_cancel;
  if (auto* spawn = std::get_if<PendingSpawn>(&pending)) {
    request = std::move(spawn->request);
    request.task_name = rec.task_name;
    reply = std::move(spawn->reply);
    operation_cancel = spawn->cancel;
  } else {
    auto& followup = std::get<PendingFollowup>(pending);
    // A follow-up repeats the child's stored request with only the message changed, so the model
    // and task name carry over.
    request = rec.request;
    request.message = std::move(followup.message);
    reply = std::move(followup.reply);
    operation_cancel = followup.cancel;
  }
  request.workdir = workdir.string();
  rec.workdir = std::move(workdir);
  rec.request = request;
  // The last turn's result must not show in snapshots while the new one is under way.
  rec.result.reset();
  ++rec.sequence;
  CancelToken creation;
  uint64_t phase = next_phase();
  rec.state = Creating{.reply = std::move(reply),
                       .waiters = {},
                       .cancel = creation,
                       .operation_cancel = operation_cancel,
                       .permit = std::move(permit),
                       .task = std::nullopt,
                       .phase = phase};
  // Only the first activation counts: a follow-up does not move the child back in the order that
  // `evict_inactive` goes by.
  if (first) activation_order_.push_back(id);
  announce(id);
  auto agent = AgentId::parse(id);
  if (!agent) {
    // The state is already Creating and holds the reply, so this path answers the caller and frees
    // the slot like any failed creation.
    finish_creation(id, AgentState::Failed, agent.error());
    return;
  }
  ChildSpec spec{.id = *agent,
                 .context = root_context_,
                 .request = std::move(request),
                 .runtime = CoordinatorLink(channel_, *agent)};
  auto task = dovek_async::spawn(
      executor_, creation_task(worker_factory_, std::move(spec), phase, creation, operation_cancel, channel_));
  it = children_.find(id);
  if (auto* c = it != children_.end() ? std::get_if<Creating>(&it->second.state) : nullptr; c && c->phase == phase) {
    c->task = std::move(task);
  } else {
    std::optional<dovek_async::TaskHandle<void>> stray(std::move(task));
    orphan(stray);
  }
}

// Turns a creating child into a running one and starts its first turn with the stored request's
// message.
void Coordinator::accept_worker(const std::string& id, std::unique_ptr<AgentWorker> worker) {
  auto shared = std::make_shared<SharedWorker>();
  shared->worker = std::move(worker);
  auto it = children_.find(id);
  if (it == children_.end()) return;
  ChildRecord& rec = it->second;
  auto* creating = std::get_if<Creating>(&rec.state);
  if (!creating) return;
  // Moved out first, because `begin_turn` replaces the state that `creating` points to.
  SnapshotReply reply = std::move(creating->reply);
  std::vector<Waiter> waiters = std::move(creating->waiters);
  Permit permit = std::move(creating->permit);
  // Does nothing after `on_created`, which has already taken and joined the handle.
  orphan(creating->task);
  rec.begin_turn(shared, std::move(permit), next_phase());
  // `begin_turn` starts with an empty list, so the waiters are put back to be answered at the end
  // of the turn.
  std::get<Running>(rec.state).waiters = std::move(waiters);
  ++rec.sequence;
  announce(id);
  spawn_turn(id, shared, TurnInput::task(rec.request.message));
  // The caller hears of success only now, once the child is recorded as running and its turn has
  // been started.
  if (auto snap = snapshot(id)) reply.send(*snap);
}

// Ends a child that never got a usable worker. The caller's reply gets the full text as an error,
// while the record keeps a bounded copy, and waiters get the snapshot.
void Coordinator::finish_creation(const std::string& id, AgentState state, const std::string& text) {
  auto it = children_.find(id);
  if (it == children_.end()) return;
  ChildRecord& rec = it->second;
  ++rec.sequence;
  rec.result = result::bounded(text);
  auto [reply, waiters] = rec.transition_terminal(state, orphans_);
  auto snap = snapshot(id);
  if (snap && callbacks_.on_snapshot) callbacks_.on_snapshot(*snap);
  bump_revision();
  refuse(reply, text);
  if (snap) {
    for (auto& w : waiters) w.send(*snap);
  }
  // Comes last because this child may itself be evicted, after which its snapshot could not be
  // taken and `rec` would dangle.
  evict_inactive();
}

}  // namespace dovek_runtime::subagents::coordinator
