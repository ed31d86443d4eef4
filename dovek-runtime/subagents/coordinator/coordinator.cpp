// The coordinator's records: permits, the moves of a child's state, snapshots, eviction.

#include <algorithm>
#include <limits>
#include <variant>

#include "dovek-runtime/subagents/coordinator/state.h"
#include "fs/path.h"

namespace dovek_runtime::subagents::coordinator {

// The pool is a bare count of free slots. With 3 in it, three calls succeed and the fourth gets
// nothing until a permit is released. The count is not atomic, so permits must not be taken or
// released from two threads at once.
std::optional<Permit> Permit::try_take(const std::shared_ptr<size_t>& pool) {
  if (*pool == 0) return std::nullopt;
  --*pool;
  return Permit(pool);
}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back before the new one is taken over. The self-check matters:
    // without it, a move onto itself would give up its own slot.
    release();
    pool_ = std::move(o.pool_);
  }
  return *this;
}

void Permit::release() {
  // The move leaves `pool_` null, so a second release adds nothing and a slot is counted back only
  // once.
  if (auto pool = std::move(pool_)) ++*pool;
}

bool ChildRecord::is_being_interrupted() const {
  const auto* running = std::get_if<Running>(&state);
  return running && !running->waiters.empty();
}

AgentState ChildRecord::agent_state() const {
  if (const auto* t = std::get_if<Terminal>(&state)) return t->state;
  // Preparing and creating both show as starting, also for a finished child that a follow-up is
  // bringing back.
  return std::holds_alternative<Running>(state) ? AgentState::Running : AgentState::Starting;
}

// A child in creation has no worker yet; one being prepared for a follow-up still has that of its
// earlier turn.
WorkerPtr ChildRecord::kept_worker() const {
  if (const auto* t = std::get_if<Terminal>(&state)) return t->worker;
  if (const auto* r = std::get_if<Running>(&state)) return r->worker;
  if (const auto* p = std::get_if<Preparing>(&state); p && p->prior) return p->prior->worker;
  return nullptr;
}

// Puts the child into its final state and hands back whoever is still owed an answer, so the
// caller can publish the snapshot first. Only a creating child has a reply to return; a pending
// preparation is refused right here.
std::pair<SnapshotReply, std::vector<Waiter>> ChildRecord::transition_terminal(
    AgentState s, std::vector<dovek_async::TaskHandle<void>>& orphans) {
  ChildState old = std::exchange(state, Terminal{nullptr, s});
  // The handles are parked, not dropped, so that `abort_tasks` can still reach a task that has not
  // ended.
  auto park = [&](std::optional<dovek_async::TaskHandle<void>>& task) {
    if (task) orphans.push_back(std::move(*task));
  };
  SnapshotReply reply;
  std::vector<Waiter> waiters;
  WorkerPtr kept;
  if (auto* p = std::get_if<Preparing>(&old)) {
    if (p->pending) {
      std::visit([](auto& op) { op.reply.send(std::unexpected(std::string("agent preparation cancelled"))); },
                 *p->pending);
    }
    if (p->prior) kept = p->prior->worker;
    waiters = std::move(p->waiters);
    park(p->task);
  } else if (auto* c = std::get_if<Creating>(&old)) {
    reply = std::move(c->reply);
    waiters = std::move(c->waiters);
    park(c->task);
  } else if (auto* r = std::get_if<Running>(&old)) {
    kept = r->worker;
    waiters = std::move(r->waiters);
    park(r->task);
  } else {
    kept = std::get<Terminal>(old).worker;
  }
  // A worker survives the move: a running child keeps its own, a preparing one that of its prior
  // state, and a creating one has none.
  std::get<Terminal>(state).worker = std::move(kept);
  // The old state, with its permit and tokens, goes here.
  return {std::move(reply), std::move(waiters)};
}

// A state without a `waiters` list drops the waiter unanswered, so this is meant for children that
// are still active.
void ChildRecord::add_waiter(Waiter w) {
  std::visit(
      [&](auto& st) {
        if constexpr (requires { st.waiters; }) st.waiters.push_back(std::move(w));
      },
      state);
}

// Assigning the state destroys the old one. Waiters and a permit held there must be moved out
// before the call, as `accept_worker` does.
void ChildRecord::begin_turn(WorkerPtr worker, Permit permit, uint64_t phase) {
  state = Running{.waiters = {},
                  .worker = std::move(worker),
                  .cancel = {},
                  .permit = std::move(permit),
                  .task = {},
                  .phase = phase};
}

Coordinator::Coordinator(dovek_async::Executor executor, std::shared_ptr<CoordinatorLink::Shared> channel,
                         RootContext context, std::shared_ptr<AgentWorkerFactory> factory,
                         CoordinatorCallbacks callbacks, NewAgentId new_agent_id)
    : executor_(std::move(executor)),
      channel_(std::move(channel)),
      root_context_(std::move(context)),
      worker_factory_(std::move(factory)),
      callbacks_(std::move(callbacks)),
      new_agent_id_(std::move(new_agent_id)),
      permits_(std::make_shared<size_t>(kMaxActiveChildren)) {}

void Coordinator::bump_revision() { channel_->bump(); }

// The callback sees the new snapshot before the revision moves. The revision moves even when there
// is no child or callback.
void Coordinator::announce(const std::string& id) {
  if (auto snap = snapshot(id); snap && callbacks_.on_snapshot) callbacks_.on_snapshot(*snap);
  bump_revision();
}

void Coordinator::orphan(std::optional<dovek_async::TaskHandle<void>>& task) {
  if (!task) return;
  // Finished handles are swept out here, which keeps the list from growing over a long session.
  std::erase_if(orphans_, [](const auto& t) { return t.is_finished(); });
  orphans_.push_back(std::move(*task));
  task.reset();
}

void Coordinator::abort_tasks() {
  for (auto& t : orphans_) t.abort();
  orphans_.clear();
  if (drain_timer_) drain_timer_->abort();
  drain_timer_.reset();
  for (auto& [id, rec] : children_) {
    std::visit(
        [](auto& st) {
          // Skips the states that have no `task` member.
          if constexpr (requires { st.task; }) {
            if (st.task) st.task->abort();
          }
        },
        rec.state);
  }
}

// Drops finished children, the earliest activated first, until at most `kMaxFinishedChildren` are
// left. Active children are neither counted nor removed.
void Coordinator::evict_inactive() {
  while (true) {
    size_t finished =
        std::count_if(children_.begin(), children_.end(), [](const auto& kv) { return kv.second.is_terminal(); });
    if (finished <= kMaxFinishedChildren) return;
    auto it = std::find_if(activation_order_.begin(), activation_order_.end(), [&](const std::string& id) {
      auto rec = children_.find(id);
      return rec != children_.end() && rec->second.is_terminal();
    });
    // A finished child may be absent from the activation order; without this exit the loop would
    // never end.
    if (it == activation_order_.end()) return;
    // The child goes first, because `*it` is read from the entry that the next line erases.
    children_.erase(*it);
    activation_order_.erase(it);
  }
}

namespace {

// `path` relative to `root` when it lies inside it, by components ("." for the root itself), as
// text: bytes of a folder's name that are not UTF-8 are shown as U+FFFD.
std::string relative_workdir(const std::filesystem::path& path, const std::filesystem::path& root) {
  // With the root /w/app, /w/app/src/x gives "src/x" and /w/app itself ".". /w/app2 keeps its full
  // path, since components are compared and not characters.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return dovek_fs::path::path_to_text(path);
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest.empty() ? std::string(".") : dovek_fs::path::path_to_text(rest);
}

}  // namespace

std::optional<AgentSnapshot> Coordinator::snapshot(const std::string& id) const {
  auto it = children_.find(id);
  if (it == children_.end()) return std::nullopt;
  const ChildRecord& rec = it->second;
  auto now = Clock::now();
  // Stays 0 if the clock reads no later than the spawn time, so the unsigned value cannot wrap.
  uint64_t elapsed = 0;
  if (now > rec.spawned_at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - rec.spawned_at).count();
    elapsed = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
  return AgentSnapshot{
      .agent_id = rec.agent_id,
      .task_name = rec.task_name,
      .state = rec.agent_state(),
      .workdir = relative_workdir(rec.workdir, root_context_.workspace),
      .model = rec.model,
      .elapsed_ms = elapsed,
      .result = rec.result,
      .sequence = rec.sequence,
  };
}

std::optional<std::string> check_message(std::string_view message) {
  auto refused = dovek_tools::agents::check_agent_message(message);
  if (!refused) return std::nullopt;
  return "agent " + dovek_tools::agents::message(*refused);
}

}  // namespace dovek_runtime::subagents::coordinator
