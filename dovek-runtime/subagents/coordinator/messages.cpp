// Naming children by target, messages between agents, what a wait is answered with, and the
// messages handed to the root session and settled by it.

#include <algorithm>
#include <limits>

#include "dovek-runtime/subagents/coordinator/state.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

// The separator goes in only once the output has text, so one id comes out bare and two come out
// as "a, b".
std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Turns "/root/agent_1" into "agent_1" by dropping six characters. A bare "/root" has no trailing
// slash and passes unchanged, so callers that accept the root as a target test for it separately.
std::string_view without_root_prefix(std::string_view target) {
  if (target.starts_with("/root/")) target.remove_prefix(6);
  return target;
}

}  // namespace

// An exact id wins before any task name is compared. Names are then looked up through
// activation_order_, so a child missing from that order can be reached only by its id.
std::expected<std::string, std::string> Coordinator::resolve_target(std::string_view target) const {
  if (children_.contains(std::string(target))) return std::string(target);
  std::vector<std::string> matching;
  for (const auto& id : activation_order_) {
    auto it = children_.find(id);
    if (it != children_.end() && it->second.task_name == target) matching.push_back(id);
  }
  // Task names need not be unique. With two children called "build", that name is refused and the
  // error lists both ids, so the sender can repeat the call with one of them.
  if (matching.size() == 1) return matching.front();
  if (matching.size() > 1) {
    return std::unexpected("ambiguous agent task name `" + std::string(target) +
                           "`; matching IDs: " + join_ids(matching));
  }
  std::vector<std::string> all(activation_order_.begin(), activation_order_.end());
  return std::unexpected("unknown agent target `" + std::string(target) +
                         "`; available IDs: " + (all.empty() ? std::string("(none)") : join_ids(all)));
}

// An absent list means every child in activation order, while an empty list yields an empty
// result. Named targets keep the order given, a repeated target appears twice, and the first one
// that fails to resolve fails the whole call.
std::expected<std::vector<AgentSnapshot>, std::string> Coordinator::snapshots(
    const std::optional<std::vector<std::string>>& targets) const {
  std::vector<AgentSnapshot> out;
  if (!targets) {
    for (const auto& id : activation_order_) {
      // An id in the order without a snapshot is skipped here, whereas a target asked for by name
      // turns the same case into an error.
      if (auto snap = snapshot(id)) out.push_back(std::move(*snap));
    }
    return out;
  }
  for (const auto& target : *targets) {
    auto id = resolve_target(target);
    if (!id) return std::unexpected(id.error());
    auto snap = snapshot(*id);
    if (!snap) return std::unexpected("unknown agent target `" + *id + "`");
    out.push_back(std::move(*snap));
  }
  return out;
}

std::expected<void, std::string> Coordinator::check_caller(const std::optional<AgentId>& caller) const {
  // No caller means the root session, which has no child record and so nothing to check.
  if (!caller) return {};
  auto it = children_.find(caller->str());
  if (it == children_.end()) return std::unexpected("unknown agent caller `" + caller->str() + "`");
  const ChildRecord& rec = it->second;
  if (std::holds_alternative<Running>(rec.state) && !rec.is_being_interrupted()) return {};
  // A record can report Running through agent_state() without holding the Running alternative, as
  // a Terminal whose own state is Running does. deliver_message accepts the same case as a
  // receiver.
  if (rec.agent_state() == AgentState::Running && !rec.is_being_interrupted()) return {};
  return std::unexpected("agent caller `" + caller->str() + "` is " +
                         std::string(dovek_tools::agents::to_string(rec.agent_state())) + " and cannot send messages");
}

// Each path sends exactly one answer: either a refusal or whatever deliver_message returns. The
// text, the token and the caller are checked before the target is resolved.
void Coordinator::send_message(SendMessageCmd cmd) {
  auto refuse = [&](std::string text) { cmd.reply.send(std::unexpected(std::move(text))); };
  if (auto refused = check_message(cmd.message)) return refuse(*refused);
  if (cmd.cancel.is_cancelled()) return refuse("agent operation cancelled");
  if (auto checked = check_caller(cmd.caller); !checked) return refuse(checked.error());
  std::optional<std::string> receiver;
  // For "/root" the receiver stays empty, which deliver_message takes to mean the root's queue.
  // Without a caller the sender is the root itself.
  if (cmd.target == "/root") {
    if (!cmd.caller) return refuse("agents cannot send messages to themselves");
  } else {
    auto id = resolve_target(without_root_prefix(cmd.target));
    if (!id) return refuse(id.error());
    // Compared after resolving, so an agent that names itself by task name or with the "/root/"
    // prefix is caught as well.
    if (cmd.caller && *id == cmd.caller->str()) return refuse("agents cannot send messages to themselves");
    receiver = std::move(*id);
  }
  cmd.reply.send(deliver_message(cmd.caller, receiver, std::move(cmd.message)));
}

std::expected<AgentMessage, std::string> Coordinator::deliver_message(const std::optional<AgentId>& caller,
                                                                      const std::optional<std::string>& receiver,
                                                                      std::string text) {
  using dovek_session_store::agent_message::AgentAddress;
  // The number is drawn before the receiver is checked, so a refused message uses one up and a
  // queue may show gaps, such as 4 then 6. At its maximum the counter stays put instead of
  // wrapping to 0.
  uint64_t sequence = next_message_sequence_;
  if (next_message_sequence_ != std::numeric_limits<uint64_t>::max()) ++next_message_sequence_;
  AgentMessage message{.sequence = sequence,
                       .from = caller ? AgentAddress::agent(*caller) : AgentAddress::root(),
                       .to = AgentAddress::root(),
                       .message = std::move(text)};
  if (!receiver) {
    // Messages claimed by a sync but not yet settled still count towards the limit, because
    // finish_root_messages may put them back into the pending queue.
    if (pending_root_messages_.size() + delivering_root_messages_.size() >= kMaxQueuedMessages) {
      return std::unexpected("/root already has the maximum of " + std::to_string(kMaxQueuedMessages) +
                             " queued messages");
    }
    pending_root_messages_.push_back(message);
    if (callbacks_.root_message_sink) callbacks_.root_message_sink(message, pending_root_messages_.size());
    bump_revision();
    return message;
  }
  auto it = children_.find(*receiver);
  if (it == children_.end()) return std::unexpected("unknown agent target `" + *receiver + "`");
  ChildRecord& rec = it->second;
  auto to = AgentId::parse(*receiver);
  if (!to) return std::unexpected(to.error());
  message.to = AgentAddress::agent(std::move(*to));
  bool running = std::holds_alternative<Running>(rec.state);
  if (running && rec.is_being_interrupted()) {
    return std::unexpected("agent `" + *receiver + "` is running and cannot receive a message");
  }
  // Both cases queue into the child's mailbox: a turn in progress, and a finished record whose
  // state still reads Running. A turn being interrupted was already refused above.
  if (running || (rec.is_terminal() && rec.agent_state() == AgentState::Running)) {
    if (rec.mailbox.size() >= kMaxQueuedMessages) {
      return std::unexpected("agent `" + *receiver + "` already has the maximum of " +
                             std::to_string(kMaxQueuedMessages) + " queued messages");
    }
    rec.mailbox.push_back(message);
    bump_revision();
    return message;
  }
  AgentState state = rec.agent_state();
  // What is left is a child being prepared or created, or a finished one. Only the finished one is
  // pointed to followup_task; a Terminal record marked Starting gets the "starting" text below.
  if (rec.is_terminal() && state != AgentState::Starting) {
    return std::unexpected("agent `" + *receiver + "` is " + std::string(dovek_tools::agents::to_string(state)) +
                           "; use followup_task to continue it");
  }
  return std::unexpected("agent `" + *receiver + "` is starting and cannot receive a message");
}

void Coordinator::deliver_wait_state(WaitCmd cmd) {
  if (auto checked = check_caller(cmd.caller); !checked) {
    cmd.reply.send(std::unexpected(checked.error()));
    return;
  }
  std::vector<std::string> targets;
  for (const auto& t : cmd.targets) {
    // The root is not a child and has no snapshot. A wait on "/root" alone therefore leaves no
    // targets and is answered with messages only.
    if (t == "/root") continue;
    targets.emplace_back(without_root_prefix(t));
  }
  WaitState state;
  if (!targets.empty()) {
    auto snaps = snapshots(targets);
    if (!snaps) {
      cmd.reply.send(std::unexpected(snaps.error()));
      return;
    }
    state.snapshots = std::move(*snaps);
  }
  std::deque<AgentMessage>* queue = &pending_root_messages_;
  // check_caller has already found this child's record, so at() cannot throw here.
  if (cmd.caller) queue = &children_.at(cmd.caller->str()).mailbox;
  // The messages are copied, and the originals stay queued until the reply is known to have been
  // taken. If the receiver is gone, send returns false and the next wait finds them again.
  state.messages.assign(queue->begin(), queue->end());
  size_t copied = state.messages.size();
  bool taken = cmd.reply.send(std::move(state));
  if (!taken || copied == 0) return;
  queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(copied));
  // The whole queue was copied and then erased, so the root's pending count is 0.
  if (!cmd.caller && callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, 0);
}

void Coordinator::return_messages(ReturnMessagesCmd cmd) {
  if (cmd.messages.empty()) return;
  if (!cmd.caller) {
    // Returned messages go in front of those that arrived meanwhile: 3 and 4 returned to a queue
    // holding 5 give 3, 4, 5. The queue limit is not applied here.
    pending_root_messages_.insert(pending_root_messages_.begin(), std::make_move_iterator(cmd.messages.begin()),
                                  std::make_move_iterator(cmd.messages.end()));
    if (callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, pending_root_messages_.size());
    bump_revision();
    return;
  }
  auto it = children_.find(cmd.caller->str());
  if (it == children_.end()) return;  // the child is gone, and its messages with it
  auto& mailbox = it->second.mailbox;
  mailbox.insert(mailbox.begin(), std::make_move_iterator(cmd.messages.begin()),
                 std::make_move_iterator(cmd.messages.end()));
  bump_revision();
}

// A claim moves the pending messages into delivering_root_messages_, where they stay until
// finish_root_messages settles them. Without a claim the answer is empty and both queues are left
// alone.
void Coordinator::complete_root_sync(bool claim, SyncReply reply) {
  if (!claim) {
    reply.send(std::vector<AgentMessage>{});
    return;
  }
  // Only one batch may be out at a time; a second claim would overwrite messages that could still
  // need requeueing.
  if (!delivering_root_messages_.empty()) {
    reply.send(std::unexpected(root_sync::RootSyncError::delivery_in_progress()));
    return;
  }
  bool any = !pending_root_messages_.empty();
  delivering_root_messages_ = std::move(pending_root_messages_);
  // A moved-from deque has unspecified contents, so it is cleared before new messages are added.
  pending_root_messages_.clear();
  // The caller gets copies. The originals are needed to check the sequences later and to requeue
  // them.
  reply.send(std::vector<AgentMessage>(delivering_root_messages_.begin(), delivering_root_messages_.end()));
  if (any) {
    if (callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, 0);
    bump_revision();
  }
}

std::expected<void, root_sync::RootSyncError> Coordinator::finish_root_messages(const std::vector<uint64_t>& sequences,
                                                                                bool requeue) {
  // With no batch out, a finish that names sequences succeeds without doing anything, so repeating
  // a finish that was already applied is harmless.
  if (!sequences.empty() && delivering_root_messages_.empty()) return {};
  // The list must match the batch in full and in order. For a batch of 4 and 5, only [4, 5]
  // settles it; [4], [5, 4] and an empty list are mismatches and leave it in place.
  bool same = sequences.size() == delivering_root_messages_.size() &&
              std::equal(sequences.begin(), sequences.end(), delivering_root_messages_.begin(),
                         [](uint64_t s, const AgentMessage& m) { return s == m.sequence; });
  if (!same) return std::unexpected(root_sync::RootSyncError::claim_mismatch());
  // A requeued batch goes ahead of newer messages: 4 and 5 put back before 6 give 4, 5, 6.
  // Otherwise the batch is dropped by the clear below.
  if (requeue) {
    pending_root_messages_.insert(pending_root_messages_.begin(),
                                  std::make_move_iterator(delivering_root_messages_.begin()),
                                  std::make_move_iterator(delivering_root_messages_.end()));
  }
  delivering_root_messages_.clear();
  // An empty list gets this far only when the batch was empty too, so nothing changed and no
  // notice is due.
  if (!sequences.empty()) {
    if (callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, pending_root_messages_.size());
    bump_revision();
  }
  return {};
}

}  // namespace dovek_runtime::subagents::coordinator
