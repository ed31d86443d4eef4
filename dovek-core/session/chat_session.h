#pragma once

// One conversation of the engine: its model and provider, the token and HTTP client it talks to
// the gateway with, its prompts and context blocks, its history, usage counters, optional
// thread goal and transcript writer. The owner (a turn task, a one-shot run, a subagent worker)
// holds it exclusively; it has no locking of its own. Its data is grouped by job below; the fields
// are open to that owner, and the per-turn state is written by the engine's turn loops alone.
//
// Every change of the conversation writes its transcript record first and changes the history
// second; a failed write is logged and the history changes all the same.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/model_options.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/goal.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/stream/stream_failure.h"
#include "dovek-core/session/transcript/root_recovery.h"
#include "dovek-core/session/transcript/working_set.h"
#include "dovek-core/session/turns/input.h"
#include "execution-contracts/outcome.h"
#include "http/client.h"
#include "mirel-core/completion/message.h"
#include "session-store/goal.h"
#include "session-store/writer.h"

namespace dovek_config {
struct Config;
struct ResolvedModelProvider;
}  // namespace dovek_config
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}  // namespace dovek_execution_contracts::dispatch
namespace dovek_session_store::reader {
struct LoadedSession;
}  // namespace dovek_session_store::reader

namespace dovek_core::session {

namespace steering {
class TurnInputSource;
}  // namespace steering

using mirel_core::completion::message::Message;
using ServingMode = dovek_config::model_options::Speed;
using ReasoningEffort = dovek_config::model_options::ReasoningEffort;
using SessionUsage = dovek_session_store::format::SessionUsage;
using dovek_core::gateway::chat::CachePrefix;
using dovek_core::gateway::chat::ChatRequest;
using mirel_core::completion::request::ToolDefinition;

enum class SessionPurpose : uint8_t { Dovek, Ask };

// The context window of the session's model and the output reserved for its answers, in tokens.
struct ModelCapacity {
  uint64_t context_window = 0;
  uint64_t output_reservation = 0;
};

// The tracker of nested project instruction files; the runtime owns its working.
class NestedProjectInstructions {
 public:
  virtual ~NestedProjectInstructions() = default;
  // A copy for the search, which runs off the turn's thread; none: the tracker cannot search.
  virtual std::unique_ptr<NestedProjectInstructions> clone() const { return nullptr; }
  // Searches the directories of `paths`; the text of instruction files not reported before, if
  // any, or the search's failure. Blocking.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> observe_paths(
      const std::vector<std::string>&) {
    return std::nullopt;
  }
  // Forgets what was reported, so that it is reported again.
  virtual void reset() {}
};

// What a nested instruction discovery task gives back: its tracker and, when it found new
// instructions, their text; or the task's failure.
struct NestedDiscovery {
  std::unique_ptr<NestedProjectInstructions> tracker;
  std::optional<std::string> text;
};
using NestedDiscoveryResult = std::expected<NestedDiscovery, std::string>;

// The images that the writer saved from a reply's text, to be announced to the turn's viewers.
struct SavedReplyImages {
  std::vector<dovek_session_store::format::LinkedImage> images;
};

struct AssistantCommit {
  uint64_t offset = 0;  // the transcript's length before the record
  SavedReplyImages images;
};

struct ToolResultCommit {
  std::vector<dovek_session_store::format::PersistedImage> snapshots;
  bool canvas_written = false;
};

// One result of a model response's batch: the call's id and its outcome.
struct ToolResultToCommit {
  std::string_view call_id;
  const dovek_execution_contracts::outcome::ToolOutcome* outcome = nullptr;
};

namespace detail {
class ToolCallLookup;
}  // namespace detail

// A side request (title, suggestion) ready to send with the session's connection.
struct PreparedRequest {
  ChatRequest request;
  std::string base_url;
  dovek_http::Client http_client;
  bool ollama = false;
};

struct RequestLimits {
  uint64_t threshold = 0;
  uint64_t safe_input_tokens = 0;
};

// What build_compaction_handoff gives.
struct CompactionHandoff {
  std::string text;
  std::vector<dovek_session_store::format::PersistedImage> attachments;  // filled by the caller
  std::vector<std::string> user_messages;
  std::vector<dovek_session_store::compaction::CompactionToolReceipt> tool_receipts;
  uint64_t kept_recent_messages = 0;
};

struct CompactedHistory {
  std::vector<Message> history;
  std::optional<size_t> side_boundary;
};

// The session's data, grouped by job; ChatSession holds one of each, and its fields are open to
// the session's owner under their own names (`session.history`, `session.writer`).

// The gateway connection: which model of which provider, and the token and client the requests go
// with.
struct SessionConnection {
  std::string model;
  std::string provider_name;
  std::string provider_base_url;
  bool ollama = false;
  std::string jwt;
  dovek_http::Client http_client;
  std::string managed_agents_url;
  std::optional<std::string> account_id;
};

// The conversation and its history: the prompts and context every request starts from, the
// messages, the working set, the thread goal, and where input joining a running turn comes from.
struct SessionConversation {
  std::optional<SessionPurpose> purpose;
  std::optional<std::string> system_prompt;
  bool plan_mode = false;
  std::optional<std::string> system_supplement;
  std::optional<std::string> context_blocks;
  std::optional<std::string> memory_context;
  std::optional<std::string> environment_context;
  std::unique_ptr<NestedProjectInstructions> nested_tracker;
  std::optional<std::string> nested_instructions;
  std::vector<std::string> nested_instruction_sources;

  std::vector<Message> history;
  std::optional<size_t> side_boundary;
  working_set::WorkingSet working_set;
  std::optional<dovek_session_store::goal::SessionGoal> goal;
  // The host's source of steering input, attached before its turns.
  std::shared_ptr<steering::TurnInputSource> turn_input;
};

// The model's limits and the conversation's accounting against them: effort and speed, context
// capacity, compaction settings and count, usage.
struct SessionBudget {
  std::optional<ReasoningEffort> effort;
  ServingMode serving_mode = ServingMode::Standard;
  std::optional<ModelCapacity> capacity;
  std::optional<bool> accepts_images;
  std::map<std::string, uint64_t> model_context_windows;
  context_budget::ContextBudget context_budget;
  // The listing of the tools a turn shared, kept for the turns after it while the list, the mode
  // and the side stay the same. Replaced, never changed.
  struct ToolListing {
    std::shared_ptr<const std::vector<ToolDefinition>> tools;
    bool plan_mode = false;
    bool side = false;
    gateway::wire::ToolList listed;
  };
  mutable std::shared_ptr<const ToolListing> tool_listing;
  std::optional<uint64_t> post_compaction_prompt_tokens;
  uint64_t compaction_count = 0;
  bool auto_compact_enabled = true;
  uint64_t auto_compact_threshold_percent = 80;
  uint64_t compact_keep_recent_user_tokens = 20000;
  SessionUsage usage;
};

// The transcript writer: every change of the conversation is recorded through it first. None: the
// session is not saved (side conversations, resumed sessions before one is attached).
struct SessionTranscript {
  std::optional<dovek_session_store::writer::SessionWriter> writer;
};

// The running turn's state. Only the engine's turn loops write it (the turn, the stream loop, its
// steering and commits), except that a host may clear `turn_user_appended` before it hands a turn
// over; a host reads it, `turn_kept_output` after a failed turn among others.
struct SessionTurnState {
  std::optional<std::string> turn_result;
  bool turn_user_appended = false;
  // Whether the turn's output stays after a failure, and its Plan mode.
  bool turn_kept_output = false;
  bool turn_plan_mode = false;
  // Steering input taken and not yet closed, with the history length before it and the
  // compaction count right after it.
  struct PendingSteering {
    UserInput input;
    size_t history_before = 0;
    uint64_t compactions_after = 0;
  };
  std::optional<PendingSteering> pending_steering;
  // Records of one model response, cleared by the stream loop whenever a stream opens, so that
  // nothing of an earlier response is read as the current one's. No reader fills them yet.
  std::optional<std::string> response_record;
  std::vector<std::string> response_records;
  std::optional<std::chrono::steady_clock::time_point> goal_turn_started;
  uint64_t goal_turn_tokens = 0;
};

class ChatSession : public SessionConnection,
                    public SessionConversation,
                    public SessionBudget,
                    public SessionTranscript,
                    public SessionTurnState {
 public:
  // Creation from the configuration (`new` is a keyword here).
  [[nodiscard]] static std::expected<ChatSession, DovekError> create(const dovek_config::Config& config,
                                                                     std::string jwt);
  // A saved session, without a writer: the caller attaches one for the same transcript.
  [[nodiscard]] static std::expected<ChatSession, DovekError> resume(const dovek_config::Config& config,
                                                                     std::string jwt,
                                                                     dovek_session_store::reader::LoadedSession loaded);
  [[nodiscard]] static std::expected<ChatSession, DovekError> new_side_conversation(const dovek_config::Config& config,
                                                                                    std::string jwt,
                                                                                    SessionPurpose purpose);
  static ChatSession into_side_conversation(ChatSession session);

  // The running turn's state, for a host that only reads it.
  const SessionTurnState& turn_state() const { return *this; }

  // Out of line, so that callers do not instantiate the members' moves and destructors.
  ChatSession(ChatSession&&) noexcept;
  ChatSession& operator=(ChatSession&&) noexcept;
  ~ChatSession();

  // --- core
  void set_effort(std::optional<ReasoningEffort> effort);
  // The client shows answers graphically (the host's initialize terms, or the client that last changed the goal).
  void set_graphical_client(bool graphical) { graphical_client = graphical; }
  void set_jwt(std::string_view jwt);
  // SHA-256 of the token's bytes.
  std::array<uint8_t, 32> credential_identity() const;
  [[nodiscard]] std::expected<void, dovek_session_store::format::StorageError> switch_model(std::string_view model);
  [[nodiscard]] std::expected<void, dovek_session_store::format::StorageError> initialize_profile(
      SessionPurpose purpose);
  void begin_turn_result();

  // --- history commits
  bool append_user_message(UserInput input);
  std::optional<AssistantCommit> commit_assistant(
      std::string_view text, std::vector<mirel_core::completion::message::Reasoning> reasoning,
      std::vector<mirel_core::completion::message::AssistantContent> tool_calls, bool stopped_early,
      const dovek_execution_contracts::dispatch::ToolDispatch* dispatch);
  ToolResultCommit commit_tool_result(std::string_view call_id,
                                      const dovek_execution_contracts::outcome::ToolOutcome& outcome);
  // The same as commit_tool_result for each result in order, finding the calls through one index.
  std::vector<ToolResultCommit> commit_tool_results(const std::vector<ToolResultToCommit>& results);
  [[nodiscard]] std::expected<void, dovek_session_store::format::StorageError> record_user_shell_started(
      std::string_view command);
  void record_user_shell_execution(const dovek_session_store::format::UserShellExecution& run);
  void recover_interrupted_tool_calls(const std::vector<std::string>& call_ids);
  void complete_turn_without_assistant();

  // --- requests
  // With `lend_texts`, whole texts of `history` are borrowed, not copied: the request is then
  // valid only while that history stays unchanged (gateway::wire::own_texts ends it).
  ChatRequest build_request_with_history(const std::vector<ToolDefinition>& tools, bool plan_mode,
                                         const std::vector<Message>& history, bool lend_texts = false) const;
  // The same with the request's tools as request_tools listed them, shared by the request.
  ChatRequest build_listed_request(const gateway::wire::ToolList& listed, bool plan_mode,
                                   const std::vector<Message>& history, bool lend_texts = false) const;
  // What a request of this session lists of `tools` in `plan_mode`: the goal tools beside them
  // (none in a side conversation), without the plan tool the mode does not take.
  gateway::wire::ToolList request_tools(const std::vector<ToolDefinition>& tools, bool plan_mode) const;
  // The same of a shared list: the one listing while `tools` is the list it was made of.
  gateway::wire::ToolList request_tools(const std::shared_ptr<const std::vector<ToolDefinition>>& tools,
                                        bool plan_mode) const;
  CachePrefix cache_prefix() const;
  void apply_nested_instruction_result(NestedDiscoveryResult result,
                                       std::unique_ptr<NestedProjectInstructions> lent_tracker,
                                       std::vector<std::string> sources);
  // The request-level image limits, run on a finished request.
  void apply_request_image_limits(ChatRequest& request) const;

  // --- usage
  // Counts a usage report and writes the session's usage record.
  void record_wire_usage(const dovek_core::gateway::wire::UsageWire& usage);
  // Counts a usage report only: the caller writes the record (`persist_usage_snapshot`), off its
  // loop.
  void count_wire_usage(const dovek_core::gateway::wire::UsageWire& usage);
  void persist_usage();
  void persist_usage_snapshot(const SessionUsage& snapshot);
  // Appends a failed stream's diagnostic to the transcript; a failed append is only logged.
  void retain_stream_diagnostic(const std::optional<stream_failure::StreamDiagnostic>& diagnostic);

  // --- context budget
  [[nodiscard]] std::expected<RequestLimits, DovekError> request_limits(ChatRequest& request) const;
  void record_request_budget(uint64_t estimated, uint64_t threshold, uint64_t safe_input_tokens);

  // --- truncation and rollback
  [[nodiscard]] std::expected<std::optional<size_t>, dovek_fs::io::IoError> history_index_of_turn(
      std::string_view turn_id) const;
  void truncate_to(size_t count);
  void rollback_user();

  // --- titles and suggestions
  PreparedRequest title_request(std::string_view first_message) const;
  std::optional<PreparedRequest> suggestion_request() const;

  // --- recovery of sent root messages
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> recover_sent_root_messages(
      const std::vector<dovek_session_store::format::SessionItem>& records, root_recovery::SentRootMessages& store);

  // --- goals
  dovek_execution_contracts::outcome::ToolOutcome run_goal_tool(std::string_view name,
                                                                const dovek_formats::json::Value& arguments);
  [[nodiscard]] std::expected<dovek_session_store::goal::SessionGoal, goal::GoalError> create_goal(
      std::string_view objective, std::optional<uint64_t> token_budget, bool refuse_unfinished);
  [[nodiscard]] std::expected<dovek_session_store::goal::SessionGoal, goal::GoalError> set_goal_status(
      dovek_session_store::goal::GoalStatus status);
  [[nodiscard]] std::expected<dovek_session_store::goal::SessionGoal, goal::GoalError> edit_goal_objective(
      std::string_view objective);
  [[nodiscard]] std::expected<void, goal::GoalError> clear_goal();
  void finish_goal_turn(bool cancelled, const DovekError* error);
  std::optional<UserInput> goal_continuation_input() const;
  void record_goal_set(const dovek_session_store::goal::SessionGoal& goal);
  void record_goal_status(std::string_view goal_id, dovek_session_store::goal::GoalStatus status);
  // The goal view text of the tools.
  std::string goal_view() const;

  // --- compaction
  std::optional<uint64_t> auto_compact_threshold() const;
  ChatRequest build_compaction_request(const std::vector<Message>& messages) const;
  CompactionHandoff build_compaction_handoff(std::string_view summary, uint64_t budget) const;
  CompactedHistory compacted_history(std::string_view handoff_text,
                                     std::vector<mirel_core::completion::message::UserContent> retained,
                                     bool automatic) const;
  void commit_compaction(dovek_session_store::compaction::CompactionTrigger trigger, std::string_view summary,
                         std::string_view handoff, const dovek_session_store::compaction::CompactionEvidence& evidence,
                         uint64_t original_messages, uint64_t kept_recent_messages,
                         std::optional<uint64_t> prompt_tokens_before, std::optional<uint64_t> prompt_tokens_after);

 private:
  // Whether the session's client shows answers graphically; the system prompt says how to present them.
  bool graphical_client = false;
  // Lets each commit bound only the images it can reach instead of walking the whole history.
  image_retention::ImageIndex image_index;

  explicit ChatSession(dovek_http::Client client);
  static ChatSession with_provider(const dovek_config::Config& config, std::string jwt,
                                   const dovek_config::ResolvedModelProvider& provider);
  void bound_images();
  ToolResultCommit commit_tool_result(std::string_view call_id,
                                      const dovek_execution_contracts::outcome::ToolOutcome& outcome,
                                      detail::ToolCallLookup& calls);
};

// The Dovek and Ask system prompts.
std::string_view dovek_prompt();
std::string_view ask_prompt();
std::string_view prompt_for(SessionPurpose purpose);

}  // namespace dovek_core::session
