/*
 * Commits the steps of a turn to two places: the session's writer, if there is one, and the
 * in-memory history. Text is first made valid UTF-8, then the record is written, then the message
 * is appended. A failed write of a message is logged and the message still reaches the history, so
 * the conversation goes on in memory. Tool results look up their call in the history, so the
 * assistant message that made the calls has to be committed before them. turn_result is cleared by
 * a reply with tool calls and set by whatever ends the turn.
 */
#include <functional>
#include <unordered_map>

#include "dovek-core/agent_message_text.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "dovek-core/session/turns/attachment.h"
#include "dovek-core/session/turns/root_message.h"
#include "dovek-core/user_shell.h"
#include "execution-contracts/dispatch.h"
#include "formats/base64.h"
#include "log/log.h"
#include "session-store/image.h"
#include "session-store/spool.h"
#include "text/utf8.h"

namespace dovek_core::session {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_session_store::format::StorageError;

namespace {

// Stored as the output when a command starts, so a run that gets no later record still reads as
// interrupted.
constexpr std::string_view kShellStartedOutput = "Command interrupted before completion was recorded.";
constexpr std::string_view kInterruptedRootTurn = "(cancelled: interrupted root-message turn was not resumed)";

void warn(std::string_view message, const std::string& error) {
  dovek_log::warn(detail::kPersistenceTarget, message, {{"error", error}});
}

// Tool and shell output may carry any bytes; the history and every request hold valid UTF-8.
std::string valid_text(std::string_view text) {
  return dovek_text::is_valid_utf8(text) ? std::string(text) : dovek_text::lossy_utf8(text);
}

std::optional<msg::Image> image_item(std::string_view mime, std::string_view bytes,
                                     std::optional<fmt::ImageDetail> detail) {
  auto type = msg::image_media_type_from_mime(mime);
  // An unknown media type gives none, and callers then leave the image out of the message.
  if (!type) return std::nullopt;
  return msg::Image{dovek_formats::base64::encode(bytes), msg::DataFormat::Base64, type, detail};
}

fmt::ToolSurface persisted_surface(dovek_execution_contracts::dispatch::ToolSurface s) {
  switch (s) {
    case 1:
      return fmt::ToolSurface::Browser;
    case 2:
      return fmt::ToolSurface::Computer;
    // Any value other than 1 and 2 is stored as Generic, so a further surface needs its own case
    // here to be kept apart.
    default:
      return fmt::ToolSurface::Generic;
  }
}

}  // namespace

namespace detail {

// Where each tool call of the history stands, as the walk from the newest message to the oldest
// (and, within a message, its items in order) first meets it. The newest reply is indexed at once;
// older replies only when a call is not in it. Committing results appends only user messages, so
// the positions stay right for the whole batch.
class ToolCallLookup {
 public:
  // With no assistant message in the history, newest_ stays at history.size() and the first find
  // walks every message.
  explicit ToolCallLookup(const std::vector<Message>& history) : history_(history), newest_(history.size()) {
    for (size_t i = history.size(); i-- > 0;) {
      if (history[i].assistant()) {
        newest_ = i;
        add(i, newest_calls_);
        break;
      }
    }
  }

  const msg::ToolCall* find(std::string_view id) {
    // Asking the newest reply first means an id used again in a later reply resolves to the later
    // call.
    if (auto hit = lookup(newest_calls_, id)) return hit;
    if (!older_indexed_) {
      // Runs at most once per lookup object, on the first id the newest reply lacks. With the
      // newest reply at index 6 it visits 5 down to 0.
      for (size_t i = newest_; i-- > 0;) add(i, older_calls_);
      older_indexed_ = true;
    }
    return lookup(older_calls_, id);
  }

 private:
  // The transparent hash, together with equal_to<>, lets find take a string_view without building
  // a string for each search.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Positions = std::unordered_map<std::string, std::pair<size_t, size_t>, Hash, std::equal_to<>>;

  void add(size_t message, Positions& into) const {
    const auto* a = history_[message].assistant();
    if (!a) return;
    // try_emplace keeps the position already stored, so the first call met wins when an id occurs
    // twice.
    for (size_t item = 0; item < a->content.size(); ++item)
      if (const auto* call = std::get_if<msg::ToolCall>(&a->content[item])) into.try_emplace(call->id, message, item);
  }

  const msg::ToolCall* lookup(const Positions& positions, std::string_view id) const {
    auto it = positions.find(id);
    if (it == positions.end()) return nullptr;
    // The pointer leads into the history and may dangle after the next push_back, so it must be
    // used before anything is appended.
    return &std::get<msg::ToolCall>(history_[it->second.first].assistant()->content[it->second.second]);
  }

  // Positions are kept as indexes rather than pointers because the vector may reallocate as
  // results are appended.
  const std::vector<Message>& history_;
  size_t newest_;
  Positions newest_calls_;
  Positions older_calls_;
  bool older_indexed_ = false;
};

}  // namespace detail

// Returns whether the message reached the session's record: false without a writer or after a
// failed write. The history gets the message in either case.
bool ChatSession::append_user_message(UserInput in) {
  in.text = valid_text(in.text);
  bool written = false;
  if (writer) {
    std::expected<void, StorageError> r;
    std::visit(
        [&](const auto& origin) {
          using O = std::decay_t<decltype(origin)>;
          using IO = input::InputOrigin;
          // Only this origin passes attachments, skill contexts and agent messages to the writer;
          // the others store their own record, with or without the text.
          if constexpr (std::is_same_v<O, IO::User>) {
            std::vector<fmt::PersistedImage> snapshots;
            std::optional<std::string> failure;
            for (const auto& image : in.images) {
              auto s =
                  dovek_session_store::image::snapshot_image(writer->path(), image.bytes, image.mime, image.detail);
              if (!s) {
                failure = s.error().message();
                break;
              }
              snapshots.push_back(std::move(*s));
            }
            // Documents are skipped once an image has failed, since the whole batch is about to be
            // dropped.
            for (size_t i = 0; !failure && i < in.documents.size(); ++i) {
              const auto& doc = in.documents[i];
              auto s = dovek_session_store::image::snapshot_document(writer->path(), doc.bytes, doc.mime, doc.name);
              if (!s) {
                failure = s.error().message();
                break;
              }
              snapshots.push_back(std::move(*s));
            }
            if (failure) {
              warn("attachment sidecar snapshot batch failed", *failure);
              // Snapshots are all or nothing. If the third of three images fails, the record is
              // written with none, while the message in memory can still carry all three.
              snapshots.clear();
            }
            r = writer->append_user_with_contexts(in.text, snapshots, in.skill_contexts, in.skill_mentions,
                                                  in.agent_messages);
          } else if constexpr (std::is_same_v<O, IO::GoalContinuation>) {
            r = writer->append_goal_turn(in.text);
          } else if constexpr (std::is_same_v<O, IO::BrowserActionComplete>) {
            r = writer->append_browser_action_complete(origin.record);
          } else if constexpr (std::is_same_v<O, IO::Automation>) {
            r = writer->append_automation_turn(origin.automation_id, in.text);
          } else if constexpr (std::is_same_v<O, IO::TaskNotification>) {
            r = writer->append_task_notification(origin.task_id, origin.kind, in.text);
          } else if constexpr (std::is_same_v<O, IO::AgentMessage>) {
            r = writer->append_agent_message_turn(origin.message);
          } else {
            r = writer->append_root_message_turn(origin.turn);
          }
        },
        in.origin.value);
    if (r) written = true;
    else warn("session writer append_user failed; in-memory only", r.error().message());
  }

  msg::UserMessage m;
  // The order of the parts is fixed here: agent messages, skill contexts, the user's text, images,
  // then documents.
  for (const auto& a : in.agent_messages) m.content.emplace_back(msg::Text{agent_message::render(a)});
  for (const auto& s : in.skill_contexts) m.content.emplace_back(msg::Text{render_skill_context(s)});
  // Moves the text out, so it has to come after the writer has used it.
  m.content.emplace_back(msg::Text{std::move(in.text)});
  for (const auto& image : in.images) {
    if (auto item = image_item(image.mime, image.bytes, image.detail)) m.content.emplace_back(std::move(*item));
  }
  for (const auto& doc : in.documents) {
    m.content.push_back(
        attachment::document_user_content(doc.mime, dovek_formats::base64::encode(doc.bytes), doc.name));
  }
  history.push_back(Message{std::move(m)});
  turn_user_appended = true;
  return written;
}

// Gives the record's offset and linked images, or none when there is no writer or the write
// failed. The reply joins the history regardless.
std::optional<AssistantCommit> ChatSession::commit_assistant(
    std::string_view text, std::vector<msg::Reasoning> reasoning, std::vector<msg::AssistantContent> tool_calls,
    bool stopped_early, const dovek_execution_contracts::dispatch::ToolDispatch* dispatch) {
  std::string reply = valid_text(text);
  std::optional<AssistantCommit> result;
  if (writer) {
    std::vector<fmt::PersistedToolCall> persisted;
    for (const auto& c : tool_calls) {
      const auto* call = std::get_if<msg::ToolCall>(&c);
      if (!call) continue;
      fmt::PersistedToolCall p{call->id, call->function.name, call->function.arguments, fmt::ToolSurface::Generic};
      // Without a dispatch the surface is unknown, and the call stays Generic.
      if (dispatch)
        p.surface = persisted_surface(dispatch->tool_surface_call(call->function.name, call->function.arguments));
      persisted.push_back(std::move(p));
    }
    // Written before the message is built, because the loops below move reasoning and tool_calls
    // away.
    auto r = writer->append_assistant(reply, reasoning, persisted, stopped_early);
    if (r) result = AssistantCommit{r->offset, SavedReplyImages{std::move(r->linked_images)}};
    else warn("session writer append_assistant failed", r.error().message());
  }
  bool has_calls = false;
  msg::AssistantMessage m;
  for (auto& r : reasoning) m.content.emplace_back(std::move(r));
  if (!reply.empty()) m.content.emplace_back(msg::Text{reply});
  for (auto& c : tool_calls) {
    has_calls = has_calls || std::holds_alternative<msg::ToolCall>(c);
    m.content.push_back(std::move(c));
  }
  // A reply with no reasoning, text or calls still gets one empty text, so the message has
  // content.
  if (m.content.empty()) m.content.emplace_back(msg::Text{});
  history.push_back(Message{std::move(m)});
  bound_images();
  // Calls mean the turn is not over: "Let me look" with a call leaves no result, while "Done."
  // alone becomes the turn's result.
  if (has_calls) turn_result.reset();
  else turn_result = std::move(reply);
  return result;
}

ToolResultCommit ChatSession::commit_tool_result(std::string_view call_id, const ToolOutcome& outcome) {
  detail::ToolCallLookup calls(history);
  return commit_tool_result(call_id, outcome, calls);
}

std::vector<ToolResultCommit> ChatSession::commit_tool_results(const std::vector<ToolResultToCommit>& results) {
  // One lookup serves the whole batch, so eight results index the newest reply once instead of
  // eight times.
  detail::ToolCallLookup calls(history);
  std::vector<ToolResultCommit> committed;
  committed.reserve(results.size());
  // Each outcome pointer must be non-null. The commits come back in the order of the results.
  for (const auto& r : results) committed.push_back(commit_tool_result(r.call_id, *r.outcome, calls));
  return committed;
}

ToolResultCommit ChatSession::commit_tool_result(std::string_view call_id, const ToolOutcome& outcome,
                                                 detail::ToolCallLookup& calls) {
  std::string content = valid_text(*outcome.content);
  std::optional<std::string> model_content;
  if (outcome.model_content) model_content = valid_text(*outcome.model_content);

  ToolResultCommit result;
  // Stays the full text unless spooling succeeds; it is what the record holds and, without
  // model_content, what the model reads.
  std::string recorded = content;
  if (writer) {
    std::optional<fmt::SpoolPointer> spool;
    // Three results are possible. An error keeps the full text inline, an empty optional means
    // nothing was spooled, and a value brings a shorter inline text plus the pointer to the rest.
    auto spooled = dovek_session_store::spool::SpoolWriter(writer->spool_dir(), writer->session_id())
                       .maybe_spool(call_id, content);
    if (!spooled) {
      warn("spool write failed; persisting full content inline", spooled.error().message());
    } else if (*spooled) {
      recorded = std::move((*spooled)->inline_text);
      spool = std::move((*spooled)->pointer);
    }

    std::vector<fmt::PersistedImage> snapshots;
    bool snapshots_complete = true;
    for (const auto& image : outcome.images) {
      auto s = dovek_session_store::image::snapshot_image(writer->path(), image.data ? *image.data : std::string(),
                                                          image.mime_type, image.detail);
      if (!s) {
        warn("attachment sidecar snapshot batch failed", s.error().message());
        // As with user attachments, one failure drops the snapshots already taken. The tool result
        // is still recorded, only without images.
        snapshots.clear();
        snapshots_complete = false;
        break;
      }
      snapshots.push_back(std::move(*s));
    }

    fmt::ToolResultItem item;
    item.call_id = std::string(call_id);
    item.content = recorded;
    item.model_content = model_content;
    item.images = snapshots;
    item.shell_command = outcome.shell_command;
    item.is_error = outcome.is_error;
    item.committed_changes = outcome.committed_changes;
    item.spool = std::move(spool);
    item.ui_hidden_suffix_lines = outcome.ui_hidden_suffix_lines;
    auto r = writer->append_tool_result(item);
    if (!r) {
      warn("session writer append_tool_result failed", r.error().message());
    } else if (snapshots_complete) {
      // A canvas is recorded only beside a whole record: one whose images all have snapshots.
      if (outcome.canvas && !outcome.is_error) {
        if (auto c = writer->append_canvas(*outcome.canvas); c) result.canvas_written = true;
        else warn("session writer append_canvas failed", c.error().message());
      }
      // item was given a copy, so the snapshots can be moved here. They are returned only when the
      // record was written and no snapshot failed.
      result.snapshots = std::move(snapshots);
    }
  }

  // Falls back on recorded rather than content, so a spooled result reaches the model in the same
  // short form that was saved.
  std::string model_text = model_content ? *model_content : recorded;
  // history.size() is the index the result message will take, and found points into the history,
  // so the receipt has to be made before the push below. An id with no matching call gets no
  // receipt, but its result is still appended.
  if (const msg::ToolCall* found = calls.find(call_id))
    working_set.record_receipt(history.size(), found->function.name, found->function.arguments, model_text,
                               outcome.is_error, outcome.shell_command, outcome.committed_changes);

  msg::ToolResult tr{std::string(call_id), std::nullopt, {msg::Text{std::move(model_text)}}};
  for (const auto& image : outcome.images) {
    if (!image.data) continue;
    if (auto item = image_item(image.mime_type, *image.data, image.detail)) tr.content.emplace_back(std::move(*item));
  }
  history.push_back(Message{msg::UserMessage{{std::move(tr)}}});
  bound_images();
  return result;
}

// Writes only the record and leaves the history alone. Having no writer counts as success, and a
// write error goes to the caller instead of the log.
std::expected<void, StorageError> ChatSession::record_user_shell_started(std::string_view command) {
  if (!writer) return {};
  return writer->append_user_shell(fmt::UserShellExecution{valid_text(command), std::string(kShellStartedOutput),
                                                           fmt::UserShellStatus::Incomplete, std::nullopt});
}

void ChatSession::record_user_shell_execution(const fmt::UserShellExecution& run) {
  // The cleaned copy feeds both the record and the history, so the two agree.
  fmt::UserShellExecution valid{valid_text(run.command), valid_text(run.output), run.status, run.exit_code};
  if (writer) {
    if (auto r = writer->append_user_shell(valid); !r)
      warn("session user shell persistence failed", r.error().message());
  }
  history.push_back(Message::user_text(user_shell::context_text(valid)));
}

void ChatSession::recover_interrupted_tool_calls(const std::vector<std::string>& call_ids) {
  // Shared by every id through a pointer, so it must outlive the commit at the end of this
  // function.
  ToolOutcome interrupted = ToolOutcome::error(std::string(kInterruptedRootTurn));
  std::vector<ToolResultToCommit> results;
  results.reserve(call_ids.size());
  for (const auto& id : call_ids) results.push_back({id, &interrupted});
  // Takes the normal path, so each interrupted call gets an error result in the record and in the
  // history, and a receipt if its call is found.
  commit_tool_results(results);
}

void ChatSession::complete_turn_without_assistant() {
  if (writer) {
    auto r = writer->materialize();
    // The completion mark is tried only if materialize succeeded; the one warning below covers a
    // failure of either step.
    if (r) r = writer->append_turn_complete();
    if (!r) warn("session writer append_turn_complete failed", r.error().message());
  }
  bound_images();
  // An empty string says the turn ended without text, which differs from the cleared state left by
  // a reply with tool calls.
  turn_result = std::string();
}

}  // namespace dovek_core::session
