#pragma once

// The writer of one session's transcript: the file is created with its header on the first
// write, and every record becomes one line, written whole and synced before the append returns.
// One owner uses a writer at a time; it has no locking of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "formats/time.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "session-store/format/line.h"
#include "session-store/format/storage_error.h"

namespace dovek_session_store::writer {

using format::StorageError;

// What an append of model text gives back: where its line starts and the images it links to.
struct ReplyAppend {
  uint64_t offset = 0;
  std::vector<format::LinkedImage> linked_images;
};

class SessionWriter {
 public:
  // A new top-level session under `sessions/`; nothing touches the disk until the first write.
  // A working directory that is not UTF-8 is refused here, as the header could not be written.
  [[nodiscard]] static std::expected<SessionWriter, StorageError> create_for_model_target(
      const dovek_config::paths::Paths& paths, std::string_view model_provider, std::string_view model,
      std::filesystem::path cwd);
  // A child agent's session under `subagents/<root session id>/`.
  [[nodiscard]] static std::expected<SessionWriter, StorageError> create_subagent_for_model_target(
      const dovek_config::paths::Paths& paths, std::string_view model_provider, std::string_view model,
      std::filesystem::path cwd, std::string_view root_session_id, std::string_view child_id,
      std::string_view task_name);
  // An existing transcript opened for appending; its content is not read.
  [[nodiscard]] static std::expected<SessionWriter, StorageError> open_existing(std::filesystem::path path,
                                                                                std::string session_id,
                                                                                std::filesystem::path spool_dir,
                                                                                std::filesystem::path cwd);

  // A new session that starts as a copy of `source`, cut after the turn `boundary` when one is
  // given, with its own copies of the sidecars and spool files the copied records point to.
  [[nodiscard]] static std::expected<SessionWriter, StorageError> fork(const SessionWriter& source,
                                                                       const dovek_config::paths::Paths& paths,
                                                                       std::filesystem::path cwd,
                                                                       std::optional<std::string_view> boundary);

  SessionWriter(SessionWriter&&) = default;
  SessionWriter& operator=(SessionWriter&&) = default;

  const std::filesystem::path& path() const { return path_; }
  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }
  const std::optional<format::SessionMeta>& pending_meta() const { return pending_meta_; }
  bool is_materialized() const { return static_cast<bool>(file_); }
  const dovek_formats::Timestamp& header_ts() const { return header_ts_; }
  const std::optional<std::string>& turn_id() const { return turn_id_; }

  // Whether the session runs without a person present; stamped on every user record.
  bool unattended() const { return unattended_; }
  void set_unattended(bool v) { unattended_ = v; }

  // Makes sure the file exists with its header.
  [[nodiscard]] std::expected<void, StorageError> materialize();
  // The one write path: one line, written whole, synced, then the turn's recency indexed.
  [[nodiscard]] std::expected<void, StorageError> write_record(const dovek_formats::Timestamp& ts,
                                                               format::SessionItem item);
  // Starts a turn: later lines carry its id, and input records its recency time.
  void begin_turn(std::string_view turn_id, uint64_t at_unix_ms);
  // The same for a caller whose own recency::advance of this turn and time has just succeeded:
  // the turn is indexed already, and the overlay is not read again for it.
  void begin_indexed_turn(std::string_view turn_id, uint64_t at_unix_ms);
  // Later lines carry `turn_id`, with no new recency: an agent-run session's replies belong to
  // the steered input the agent took up, or to a turn that is no longer the newest.
  void set_turn_id(std::string turn_id) { turn_id_ = std::move(turn_id); }
  // Sets the header's owner; only before the file exists.
  [[nodiscard]] std::expected<void, StorageError> bind_account(std::string_view account_id);
  // Sets the header's profile; only before the file exists.
  [[nodiscard]] std::expected<void, StorageError> initialize_profile(format::SessionProfile profile);

  // The transcript's size; 0 before the first write.
  [[nodiscard]] std::expected<uint64_t, dovek_fs::io::IoError> saved_len() const;
  // Cuts the transcript back to `len` bytes and drops an unread receipt that no longer exists.
  [[nodiscard]] std::expected<void, dovek_fs::io::IoError> truncate_to(uint64_t len);
  // Takes back the last input record, if the appends since allow it.
  [[nodiscard]] std::expected<void, StorageError> rollback_user();

  // Rewrites an agent-run session's transcript to end at `offset` (keeping later lines of turns
  // begun before it), appends `event` when given, and switches this writer to the new file.
  [[nodiscard]] std::expected<void, StorageError> rewind_external(uint64_t offset, std::optional<format::Record> event);
  // The flush of the transcript's directory after that rewrite; replaceable so that tests can
  // make it fail.
  using DirSync = std::expected<void, dovek_fs::io::IoError> (*)(const std::filesystem::path&);
  static DirSync& rewind_dir_sync();

  // The spool pointers of the tool results that start at or after `offset`, in file order.
  [[nodiscard]] std::expected<std::vector<format::SpoolPointer>, StorageError> spool_pointers_after(
      uint64_t offset) const;

  // Typed appends, one record each.
  [[nodiscard]] std::expected<void, StorageError> append_user_with_contexts(
      std::string_view text, const std::vector<format::PersistedImage>& images,
      const std::vector<skills::SkillContext>& skill_contexts, const std::vector<skills::SkillMention>& skill_mentions,
      const std::vector<agent_message::AgentMessage>& messages);
  [[nodiscard]] std::expected<void, StorageError> append_user_shell(const format::UserShellExecution& run);
  [[nodiscard]] std::expected<ReplyAppend, StorageError> append_assistant(
      std::string_view text, const std::vector<content::ReasoningMeta>& reasoning,
      const std::vector<format::PersistedToolCall>& tool_calls, bool stopped_early);
  // `result.content` is the inline text the spool left (or the whole output) and `result.spool`
  // its pointer; nothing is spooled here.
  [[nodiscard]] std::expected<uint64_t, StorageError> append_tool_result(const format::ToolResultItem& result);
  [[nodiscard]] std::expected<void, StorageError> append_stream_failure(std::string_view code, uint64_t elapsed_ms,
                                                                        uint64_t idle_ms, uint64_t argument_fragments,
                                                                        uint64_t pending_calls, uint64_t pending_bytes);
  [[nodiscard]] std::expected<void, StorageError> append_compaction(
      bool automatic, std::string_view summary, std::string_view handoff, uint64_t original_messages,
      uint64_t kept_recent_messages, std::optional<uint64_t> prompt_tokens_before,
      std::optional<uint64_t> prompt_tokens_after, const compaction::CompactionEvidence& evidence);
  [[nodiscard]] std::expected<void, StorageError> append_goal_set(const goal::SessionGoal& goal);
  [[nodiscard]] std::expected<void, StorageError> append_goal_turn(std::string_view text);
  [[nodiscard]] std::expected<void, StorageError> append_goal_usage(const goal::GoalUsageDelta& delta);
  [[nodiscard]] std::expected<void, StorageError> append_automation_turn(std::string_view automation_id,
                                                                         std::string_view text);
  [[nodiscard]] std::expected<void, StorageError> append_task_notification(std::string_view task_id,
                                                                           format::TaskKind task,
                                                                           std::string_view text);
  [[nodiscard]] std::expected<void, StorageError> append_agent_message_turn(const agent_message::AgentMessage& message);
  [[nodiscard]] std::expected<void, StorageError> append_root_message_turn(
      const root_agents::mailbox::RootMessageTurn& turn);
  [[nodiscard]] std::expected<void, StorageError> append_browser_action_complete(const format::CredentialFill& fill);
  [[nodiscard]] std::expected<void, StorageError> append_browser_credential_fill(const format::CredentialFill& fill);
  [[nodiscard]] std::expected<void, StorageError> append_canvas(const canvas::CanvasReference& canvas);
  // A tool_completed output is offered to the spool first; a permission change goes through
  // `append_external_permission`. Gives the event as stored.
  [[nodiscard]] std::expected<format::Record, StorageError> append_external(format::Record event);
  [[nodiscard]] std::expected<ReplyAppend, StorageError> append_external_reply(std::string item_id,
                                                                               std::string_view text);
  // Gives the end offset of its line. A line that could not be written or flushed is cut back
  // off the file.
  [[nodiscard]] std::expected<uint64_t, StorageError> append_external_permission(std::string_view mode);
  // The flush of that line; replaceable so that tests can make it fail.
  using FileSync = std::expected<void, dovek_fs::io::IoError> (*)(int);
  static FileSync& permission_sync();
  [[nodiscard]] std::expected<void, StorageError> append_turn_complete();
  [[nodiscard]] std::expected<void, StorageError> append_goal_status(std::string_view goal_id, goal::GoalStatus status);
  [[nodiscard]] std::expected<void, StorageError> append_goal_clear(std::string_view goal_id);
  [[nodiscard]] std::expected<void, StorageError> append_model_changed(std::string_view model);
  [[nodiscard]] std::expected<void, StorageError> append_usage(const format::SessionUsage& usage);

 private:
  SessionWriter() = default;

  enum class Rollback { Keep, Set, Clear };
  // Materialises, moves the rollback point, and writes `item` stamped now.
  [[nodiscard]] std::expected<void, StorageError> append(Rollback rollback, format::SessionItem item);
  // The open transcript, or "session file not materialized".
  [[nodiscard]] std::expected<int, dovek_fs::io::IoError> materialized_file() const;
  [[nodiscard]] std::expected<uint64_t, dovek_fs::io::IoError> append_locked(std::string_view line);
  // Cuts the file back to `start`, where one of this writer's lines begins, unless another run's
  // line follows this writer's last one.
  [[nodiscard]] std::expected<void, dovek_fs::io::IoError> cut_own_line(uint64_t start);
  void index_committed_recency(bool stamped, int64_t at_unix_ms);
  [[nodiscard]] std::expected<ReplyAppend, StorageError> append_reply(
      std::optional<std::string> external_item_id, std::string_view text,
      const std::vector<content::ReasoningMeta>* reasoning, const std::vector<format::PersistedToolCall>* tool_calls,
      bool stopped_early);

  std::optional<uint64_t> rollback_len_;
  bool rollback_pending_ = false;
  // Where this writer's last line ended, and where it started.
  uint64_t own_end_ = 0;
  uint64_t last_start_ = 0;
  std::filesystem::path path_;
  std::string session_id_;
  std::filesystem::path cwd_;
  std::filesystem::path spool_dir_;
  std::optional<std::string> turn_id_;
  std::optional<std::pair<std::string, uint64_t>> turn_recency_;
  dovek_formats::Timestamp header_ts_;
  std::optional<format::SessionMeta> pending_meta_;
  dovek_fs::file::Fd file_;
  bool unattended_ = false;
  // The state root; directories from it down to the transcript are created owner-only.
  std::optional<std::filesystem::path> private_root_;
};

// The file name of a new session's transcript: "<YYYYMMDD>T<HHMMSS>Z-<id>.jsonl" in UTC.
std::string transcript_file_name(const dovek_formats::Timestamp& created, std::string_view session_id);

}  // namespace dovek_session_store::writer
