/*
 * Turns session events into records and appends them to the session's transcript. Most methods
 * copy their arguments into an item and hand it to append, which readies the file, updates the
 * rollback point and writes the line. Tool results call write_record directly, as their caller
 * needs the offset of the line. Permission changes encode and write their own line, since they
 * must be flushed before success is reported.
 */
#include "fs/file.h"
#include "log/log.h"
#include "session-store/spool.h"
#include "session-store/writer.h"

namespace dovek_session_store::writer {

namespace {
using format::ItemKind;
using format::SessionItem;
}  // namespace

// Set makes this record the new rollback point, Clear forgets the saved length, and Keep leaves
// both fields alone. The choice follows from what a later rollback may cut: it shortens the file
// to the saved length, so everything written after that point goes too.
std::expected<void, StorageError> SessionWriter::append(Rollback rollback, SessionItem item) {
  // Comes before the rollback fields are touched, so a session that cannot be materialized keeps
  // its old rollback state.
  if (auto r = materialize(); !r) return r;
  // The point is where this record's line starts, known once it is written.
  if (rollback == Rollback::Set) {
    rollback_pending_ = true;
  } else if (rollback == Rollback::Clear) {
    // Dropped before the write, so the old point stays gone even if the write then fails.
    rollback_len_.reset();
  }
  return write_record(dovek_formats::Timestamp::now(), std::move(item));
}

// Starts a turn, so the rollback point moves to this line. The item gets its own copies, and the
// caller's views and vectors need to live only until the call returns.
std::expected<void, StorageError> SessionWriter::append_user_with_contexts(
    std::string_view text, const std::vector<format::PersistedImage>& images,
    const std::vector<skills::SkillContext>& skill_contexts, const std::vector<skills::SkillMention>& skill_mentions,
    const std::vector<agent_message::AgentMessage>& messages) {
  format::UserItem u;
  // Taken from the writer's state, not from the caller, so it has to be right before the turn is
  // appended.
  u.unattended = unattended_;
  u.text = std::string(text);
  u.images = images;
  u.skill_contexts = skill_contexts;
  u.skill_mentions = skill_mentions;
  u.agent_messages = messages;
  return append(Rollback::Set, SessionItem::make<ItemKind::User>(std::move(u)));
}

// With an earlier point kept, a rollback to it would remove this shell record as well, so the
// point is cleared.
std::expected<void, StorageError> SessionWriter::append_user_shell(const format::UserShellExecution& run) {
  return append(Rollback::Clear, SessionItem::make<ItemKind::UserShell>(run));
}

// Returns the offset at which the result's line starts, not its end. The rollback point is left as
// it was.
std::expected<uint64_t, StorageError> SessionWriter::append_tool_result(const format::ToolResultItem& result) {
  if (auto r = materialize(); !r) return std::unexpected(std::move(r.error()));
  auto fd = materialized_file();
  if (!fd) return std::unexpected(StorageError(fd.error()));
  auto offset = dovek_fs::file::file_size(*fd);
  if (!offset) return std::unexpected(StorageError(offset.error()));
  if (auto r = write_record(dovek_formats::Timestamp::now(), SessionItem::make<ItemKind::ToolResult>(result)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Where the line did start: a torn line another run left at the end was settled first.
  return last_start_;
}

// Keeps the rollback point, so a turn whose stream failed can still be cut, together with this
// record. The five numbers share one type and are told apart by position alone.
std::expected<void, StorageError> SessionWriter::append_stream_failure(std::string_view code, uint64_t elapsed_ms,
                                                                       uint64_t idle_ms, uint64_t argument_fragments,
                                                                       uint64_t pending_calls, uint64_t pending_bytes) {
  format::StreamFailureItem f;
  f.turn_id = turn_id_;
  f.code = std::string(code);
  f.elapsed_ms = elapsed_ms;
  f.idle_ms = idle_ms;
  f.argument_fragments = argument_fragments;
  f.pending_calls = pending_calls;
  f.pending_bytes = pending_bytes;
  return append(Rollback::Keep, SessionItem::make<ItemKind::StreamFailure>(std::move(f)));
}

// Clears the rollback point, so a later rollback cannot cut the file to a length from before the
// compaction. An absent token count is stored as absent, which keeps it distinct from zero.
std::expected<void, StorageError> SessionWriter::append_compaction(bool automatic, std::string_view summary,
                                                                   std::string_view handoff, uint64_t original_messages,
                                                                   uint64_t kept_recent_messages,
                                                                   std::optional<uint64_t> prompt_tokens_before,
                                                                   std::optional<uint64_t> prompt_tokens_after,
                                                                   const compaction::CompactionEvidence& evidence) {
  compaction::CompactionItem c;
  c.trigger = automatic ? compaction::CompactionTrigger::Auto : compaction::CompactionTrigger::Manual;
  c.summary = std::string(summary);
  c.handoff = std::string(handoff);
  c.evidence = evidence;
  c.original_messages = original_messages;
  c.kept_recent_messages = kept_recent_messages;
  c.prompt_tokens_before = prompt_tokens_before;
  c.prompt_tokens_after = prompt_tokens_after;
  return append(Rollback::Clear, SessionItem::make<ItemKind::Compaction>(std::move(c)));
}

// Goal records other than goal turns keep the rollback point, as they start no turn. A fork leaves
// them behind, along with usage records.
std::expected<void, StorageError> SessionWriter::append_goal_set(const goal::SessionGoal& g) {
  return append(Rollback::Keep, SessionItem::make<ItemKind::GoalSet>(goal::GoalSetItem{g}));
}

// Unlike the other goal records this one opens a turn, so it sets the rollback point.
std::expected<void, StorageError> SessionWriter::append_goal_turn(std::string_view text) {
  return append(Rollback::Set, SessionItem::make<ItemKind::GoalTurn>(goal::GoalTurnItem{std::string(text)}));
}

std::expected<void, StorageError> SessionWriter::append_goal_usage(const goal::GoalUsageDelta& delta) {
  return append(Rollback::Keep, SessionItem::make<ItemKind::GoalUsage>(goal::GoalUsageItem{delta}));
}

std::expected<void, StorageError> SessionWriter::append_automation_turn(std::string_view automation_id,
                                                                        std::string_view text) {
  return append(Rollback::Set, SessionItem::make<ItemKind::AutomationTurn>(
                                   format::AutomationTurnItem{std::string(automation_id), std::string(text)}));
}

std::expected<void, StorageError> SessionWriter::append_task_notification(std::string_view task_id,
                                                                          format::TaskKind task,
                                                                          std::string_view text) {
  return append(Rollback::Set, SessionItem::make<ItemKind::TaskNotification>(
                                   format::TaskNotificationItem{std::string(task_id), task, std::string(text)}));
}

std::expected<void, StorageError> SessionWriter::append_agent_message_turn(const agent_message::AgentMessage& message) {
  return append(Rollback::Set,
                SessionItem::make<ItemKind::AgentMessageTurn>(root_agents::mailbox::AgentMessageTurnItem{message}));
}

std::expected<void, StorageError> SessionWriter::append_root_message_turn(
    const root_agents::mailbox::RootMessageTurn& turn) {
  return append(Rollback::Set, SessionItem::make<ItemKind::RootMessageTurn>(turn));
}

// Takes the same payload as append_browser_credential_fill but treats rollback the opposite way. A
// fill followed by its completion first clears the old point, then sets a new one at the
// completion's line.
std::expected<void, StorageError> SessionWriter::append_browser_action_complete(const format::CredentialFill& fill) {
  return append(Rollback::Set, SessionItem::make<ItemKind::BrowserActionComplete>(fill));
}

std::expected<void, StorageError> SessionWriter::append_browser_credential_fill(const format::CredentialFill& fill) {
  return append(Rollback::Clear, SessionItem::make<ItemKind::BrowserCredentialFill>(fill));
}

std::expected<void, StorageError> SessionWriter::append_canvas(const canvas::CanvasReference& c) {
  return append(Rollback::Keep, SessionItem::make<ItemKind::Canvas>(c));
}

// Fork reads this record as the end of a turn: a boundary turn counts as complete if its last
// deciding record is this one, or a reply without tool calls that was not stopped early.
std::expected<void, StorageError> SessionWriter::append_turn_complete() {
  return append(Rollback::Keep, SessionItem::turn_complete());
}

std::expected<void, StorageError> SessionWriter::append_goal_status(std::string_view goal_id, goal::GoalStatus status) {
  return append(Rollback::Keep,
                SessionItem::make<ItemKind::GoalStatus>(goal::GoalStatusItem{std::string(goal_id), status}));
}

std::expected<void, StorageError> SessionWriter::append_goal_clear(std::string_view goal_id) {
  return append(Rollback::Keep, SessionItem::make<ItemKind::GoalClear>(goal::GoalClearItem{std::string(goal_id)}));
}

std::expected<void, StorageError> SessionWriter::append_model_changed(std::string_view model) {
  return append(Rollback::Keep,
                SessionItem::make<ItemKind::ModelChanged>(format::ModelChangedItem{std::string(model)}));
}

std::expected<void, StorageError> SessionWriter::append_usage(const format::SessionUsage& usage) {
  return append(Rollback::Keep, SessionItem::make<ItemKind::Usage>(usage));
}

// Returns the event as it was stored, which may differ from the one passed in: a spooled tool
// output comes back as its inline text plus a pointer.
std::expected<format::Record, StorageError> SessionWriter::append_external(format::Record event) {
  if (auto* done = std::get_if<format::Record::ToolCompleted>(&event.event)) {
    auto spooled = spool::SpoolWriter(spool_dir_, session_id_).maybe_spool(done->item_id, done->output);
    // A spool failure does not lose the result: it is logged, and the whole output goes into the
    // record. An empty optional also leaves the output as it is.
    if (!spooled) {
      dovek_log::warn("dovek_session_store::writer", "external tool output could not be spooled",
                      {{"error", spooled.error().message()}});
    } else if (*spooled) {
      done->output = std::move((*spooled)->inline_text);
      done->spool = std::move((*spooled)->pointer);
    }
  }
  // Tested before the general append, because a permission change needs the flush and the cut on
  // failure. Its end offset is not needed here.
  if (const auto* perm = std::get_if<format::Record::PermissionChanged>(&event.event)) {
    if (auto r = append_external_permission(perm->mode); !r) return std::unexpected(std::move(r.error()));
    return event;
  }
  // The item takes a copy, as the event itself is still to be returned.
  if (auto r = append(Rollback::Keep, SessionItem::make<ItemKind::External>(event)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return event;
}

// Returns the offset just past the new line, unlike append_tool_result: a line of 200 bytes
// starting at 1000 gives 1200.
std::expected<uint64_t, StorageError> SessionWriter::append_external_permission(std::string_view mode) {
  if (auto r = materialize(); !r) return std::unexpected(std::move(r.error()));
  format::Record rec{format::Record::PermissionChanged{std::string(mode)}};
  // Encoded before anything is written, so a record that cannot be encoded adds no bytes to the
  // file.
  auto line = format::encode_line(
      {.ts = dovek_formats::Timestamp::now(), .item = SessionItem::make<ItemKind::External>(std::move(rec))});
  if (!line) return std::unexpected(StorageError(format::JsonError::from(line.error())));
  auto fd = materialized_file();
  if (!fd) return std::unexpected(StorageError(fd.error()));
  // A failed write has been cut back already; a failed flush is cut back here. Either way the
  // file is flushed again, so that the change the caller is told failed is not on disk.
  auto start = append_locked(*line);
  if (!start) {
    // An error from this flush replaces the write error, since it means the cut may not have
    // reached the disk.
    if (auto again = dovek_fs::file::full_sync(*fd); !again) return std::unexpected(StorageError(again.error()));
    return std::unexpected(StorageError(start.error()));
  }
  if (auto synced = permission_sync()(*fd); !synced) {
    // The cut must come before the second flush, which would otherwise put the rejected line on
    // disk. If the cut itself fails, its error is returned in place of the flush error.
    if (auto cut = cut_own_line(*start); !cut) return std::unexpected(StorageError(cut.error()));
    if (auto again = dovek_fs::file::full_sync(*fd); !again) return std::unexpected(StorageError(again.error()));
    return std::unexpected(StorageError(synced.error()));
  }
  return *start + line->size();
}

// Returns a reference to one static shared by all writers, so assigning through it replaces the
// first flush for the whole process. The flushes after a failure call full_sync directly.
SessionWriter::FileSync& SessionWriter::permission_sync() {
  static FileSync sync = &dovek_fs::file::full_sync;
  return sync;
}

}  // namespace dovek_session_store::writer
