/*
 * Replays a server's history items into transcript lines. One pass walks the items in order and
 * draws each by its kind; a tool call looks ahead for its result, and the claimed result is then
 * skipped when the walk reaches it. Successful read-like calls are held back in a group and drawn
 * together, so the group has to be flushed before anything else is added after them. Linked images
 * and collections are resolved separately, into a stored file's line or a notice that they are
 * unavailable.
 */
#include "dovek-chat/session/replay/result_claims.h"
#include "dovek-chat/session/replay/server.h"
#include "dovek-chat/session/replay/transcript.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/completed_tool.h"
#include "dovek-tui/display/plans.h"
#include "dovek-tui/display/receipts.h"
#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/plan_cell.h"
#include "dovek-tui/proposed_plan.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tool_cell/cell.h"
#include "dovek-tui/tool_cell/shell_command.h"
#include "dovek-tui/tool_output.h"
#include "dovek-tui/voice.h"
#include "session-store/format/collection_export.h"

namespace dovek_chat::session::replay::server {

namespace {

namespace v1 = dovek_protocol::v1;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace fmt = dovek_session_store::format;
using dovek_formats::json::Value;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;

// Stands in for the output of a call that no result answers.
constexpr std::string_view kNoResult = "(no result persisted)";

Line dim_text_line(std::string text) {
  return Line({Span{.text = std::move(text), .style = Style{.add = modifier::kDim}}});
}

// Kinds other than the three named, including values this build does not know, are shown as a
// notice.
std::string_view peer_kind(v1::PeerMessageKind kind) {
  switch (kind) {
    case v1::PeerMessageKind::Request:
      return "request";
    case v1::PeerMessageKind::Result:
      return "result";
    case v1::PeerMessageKind::Status:
      return "status";
    default:
      return "notice";
  }
}

// Without a name for the kind the caller draws no line at all.
std::optional<std::string_view> task_kind(v1::CloudTaskKind kind) {
  switch (kind) {
    case v1::CloudTaskKind::Megaplan:
      return "megaplan";
    case v1::CloudTaskKind::CloudTask:
      return "cloud_task";
    case v1::CloudTaskKind::Megareview:
      return "megareview";
    default:
      return std::nullopt;
  }
}

// An empty answer means the type cannot be stored as an image; callers test for that.
std::string_view extension_of(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/gif") return "gif";
  return {};
}

// The stored file of an attachment, as the saved transcript describes it.
std::string_view stored_name(const v1::AttachedFile& file) {
  return file.source ? std::string_view(file.source->sha256) : std::string_view{};
}

// Needs both a stored hash and a known type, because the file name is made of the two: hash, dot,
// "png". An empty display name becomes none.
std::optional<fmt::PersistedImage> persisted(const v1::AttachedFile& file) {
  if (stored_name(file).empty() || extension_of(file.media_type).empty()) return std::nullopt;
  return fmt::PersistedImage{.mime = file.media_type,
                             .path = std::string(stored_name(file)) + "." + std::string(extension_of(file.media_type)),
                             .byte_size = file.size,
                             .sha256 = std::string(stored_name(file)),
                             .detail = std::nullopt,
                             .name = file.name.empty() ? std::nullopt : std::optional<std::string>(file.name)};
}

std::string attachment_line_text(const ImageContext& context, const v1::AttachedFile& file) {
  if (stored_name(file).empty()) return "Image unavailable";
  return image_file_line(context, stored_name(file), file.media_type);
}

// The content without its hidden trailing lines, marked when the server kept only a preview.
std::string shown_content(const v1::ToolResult& result) {
  std::string text = result.content;
  // Each turn cuts the text at its last newline: "a\nb\nc" with two hidden lines becomes "a". When
  // no newline is left, the whole text is hidden and the loop ends, however large the count.
  for (uint32_t i = 0; i < result.ui_hidden_suffix_lines; ++i) {
    const size_t nl = text.rfind('\n');
    if (nl == std::string::npos) {
      text.clear();
      break;
    }
    text.resize(nl);
  }
  if (result.truncated) text += "\n(\u2026 preview; full output remains on the server)";
  return text;
}

class ServerReplay {
 public:
  // The arguments are kept by reference, and the claims index holds views into the items' ids, so
  // all three must outlive this object and the items must not change.
  ServerReplay(const ImageContext& images, const std::optional<std::string>& cwd,
               const std::vector<v1::HistoryItem>& items)
      : images_(images), cwd_(cwd), items_(items) {}

  // Good for one call: the transcript is moved out and the claims are used up.
  ReplayTranscript run() {
    for (size_t i = 0; i < items_.size(); ++i) {
      // A claim takes positions after the call's own, so it is settled before the walk gets there.
      // A call at 2 that claims the result at 5 draws it at 2, and 5 is passed over here.
      if (claims_.consumed(i)) continue;
      visit(i);
    }
    flush_explored_group(out_, group_);
    return std::move(out_);
  }

 private:
  void visit(size_t i) {
    const auto& item = items_[i];
    if (const auto* user = item.user_message()) {
      // Spoken input is shown as the words said; other text is shown unchanged.
      std::string shown = dovek_tui::voice::said_text(user->text).value_or(user->text);
      auto block = dovek_tui::tail::user_submit_lines_with_skill_mentions(shown, {});
      // Attachments are numbered from 1 and described by type, name and size; no link is made for
      // them here.
      for (size_t n = 0; n < user->attachments.size(); ++n) {
        const auto& a = user->attachments[n];
        block.push_back(dovek_tui::tool_cell::attachment_line(
            n + 1, a.media_type, a.name.empty() ? std::nullopt : std::optional<std::string_view>(a.name), a.size));
      }
      out_.push_user_block(shown, std::string_view(item.turn_id), std::move(block));
    } else if (const auto* reply = item.assistant_message()) {
      assistant(i, *reply);
    } else if (const auto* result = item.tool_result()) {
      // Only results that no earlier call claimed arrive here, so each is drawn by itself,
      // followed by its images.
      push_orphan_result(out_, i, result->call_id, shown_content(*result), result->success);
      push_images(result->attachments);
    } else if (const auto* shell = item.user_shell_execution()) {
      // A completed command without an exit code counts as successful, like one with code 0.
      const bool ok = shell->status == v1::UserShellStatus::Completed && shell->exit_code.value_or(0) == 0;
      out_.push_cell(dovek_tui::tool_cell::shell_command_lines(shell->command, shell->output, ok));
    } else if (const auto* peer = item.peer_message()) {
      root_message_lines(out_, peer->sender_session_id, peer_kind(peer->kind), peer->body);
    } else if (item.goal_turn() != nullptr) {
      out_.lines.push_back(dim_text_line("goal continuation"));
      out_.push_blank();
    } else if (const auto* turn = item.automation_turn()) {
      out_.lines.push_back(dovek_tui::style::scheduled_automation_line(turn->automation_id, turn->prompt));
      out_.push_blank();
    } else if (const auto* task = item.cloud_task_result()) {
      if (auto kind = task_kind(task->kind)) task_result_line(out_, *kind);
    } else if (const auto* fill = item.browser_credential_fill()) {
      out_.push_assistant_text(std::string(dovek_tui::tail::fill_label(fill->status)) + " \u00b7 " + fill->origin,
                               cwd_);
    } else if (const auto* canvas = item.canvas_reference()) {
      out_.push_assistant_text(dovek_tui::display::receipts::canvas_summary(canvas->title, canvas->path), cwd_);
    } else if (const auto* outcome = item.turn_outcome()) {
      using Status = v1::TurnOutcomeStatus;
      // A normal end needs no line; the other outcomes say why the response stopped, or that this
      // is not known.
      if (outcome->status == Status::Completed) return;
      out_.lines.push_back(dim_text_line(outcome->status == Status::Interrupted ? "Response stopped"
                                         : outcome->status == Status::Failed    ? "Response failed"
                                                                                : "Response outcome unavailable"));
      out_.push_blank();
    }
  }

  void push_images(const std::vector<v1::AttachedFile>& files) {
    for (const auto& f : files) out_.lines.push_back(Line::raw(attachment_line_text(images_, f)));
  }

  // Order on screen: text, linked images, a blank line, then the tool calls.
  void assistant(size_t i, const v1::AssistantMessage& reply) {
    const bool had_text = out_.push_assistant_text(reply.text, cwd_);
    for (const auto& image : reply.linked_images) out_.lines.push_back(Line::raw(image_line(images_, image)));
    if (had_text) {
      const bool last = i + 1 == items_.size();
      const bool next_is_result = !last && items_[i + 1].tool_result() != nullptr;
      // The blank line sets the text off from what follows. A last message without calls gets
      // none, nor does one directly followed by a result, but a message with calls does wherever
      // it stands.
      if (!reply.tool_calls.empty() || (!last && !next_is_result)) out_.push_blank();
    }
    for (const auto& call : reply.tool_calls) push_tool_call(i, call);
    // Ends the group with the message, so reads from two messages are never merged.
    flush_explored_group(out_, group_);
  }

  // The result stays claimed afterwards, so two calls with the same id get the first and second
  // matching results rather than sharing one.
  const v1::ToolResult* claim_result(size_t i, std::string_view call_id) {
    auto j = claims_.claim(i, call_id, items_.size(), [&](size_t k) -> std::optional<std::string_view> {
      if (const auto* result = items_[k].tool_result()) return result->call_id;
      return std::nullopt;
    });
    // Only positions holding a result are indexed, so the pointer is not null when a position was
    // found.
    return j ? items_[*j].tool_result() : nullptr;
  }

  // Tries the special displays first and falls back to a general cell. Each path that has a result
  // ends in `finish_call`, which adds the result's images.
  void push_tool_call(size_t i, const v1::ToolCall& call) {
    const auto* result = claim_result(i, call.call_id);
    auto parsed = dovek_formats::json::parse(call.arguments_json);
    // Arguments that do not parse are treated as an empty object, so the call is still drawn.
    const Value arguments = parsed ? std::move(*parsed) : Value(dovek_formats::json::Object{});
    // The cast relies on both enums giving Browser and Computer the same numbers; every other
    // surface is drawn as native.
    const dovek_tui::tool_cell::ToolSurface surface =
        call.surface == v1::ToolSurface::Browser || call.surface == v1::ToolSurface::Computer
            ? static_cast<dovek_tui::tool_cell::ToolSurface>(call.surface)
            : dovek_tui::tool_cell::kSurfaceNative;
    // Failed and unanswered calls skip the special displays, so their output or the missing-result
    // text stays visible in the general cell.
    if (result != nullptr && result->success) {
      const auto effective = dovek_tui::display::tool_calls::effective_tool_call(call.name, arguments);
      if (auto plan = dovek_tui::plan_cell::plan_call_lines(effective.name, *effective.arguments)) {
        // Earlier reads have to be drawn before the plan, or they would appear below it.
        flush_explored_group(out_, group_);
        out_.lines.insert(out_.lines.end(), plan->begin(), plan->end());
        out_.push_blank();
        return finish_call(*result);
      }
      if (auto proposal = effective.name == "propose_plan"
                              ? dovek_tui::display::plans::proposal_from_arguments(*effective.arguments)
                              : std::nullopt) {
        flush_explored_group(out_, group_);
        auto lines = dovek_tui::app::proposed_plan_lines(*proposal);
        out_.lines.insert(out_.lines.end(), lines.begin(), lines.end());
        out_.push_blank();
        return finish_call(*result);
      }
      // A read adds a summary to the group and its output is not shown. Three reads in a row thus
      // form one group, which the next call of another kind closes.
      if (auto summary = dovek_tui::tool_cell::read_shape_summary(effective.name, *effective.arguments)) {
        group_.summaries.push_back(std::move(*summary));
        return finish_call(*result);
      }
    }
    flush_explored_group(out_, group_);
    dovek_tui::tail::OutputTail output;
    dovek_tui::tail::append_capped(output, result != nullptr ? shown_content(*result) : std::string(kNoResult));
    const bool ok = result != nullptr && result->success;
    // The general cell gets the name and arguments as recorded, not the effective pair used to
    // choose a display above.
    out_.push_cell(dovek_tui::completed_tool::summary_lines(
        surface, call.name, arguments, output,
        result != nullptr && result->shell_command ? &*result->shell_command : nullptr, ok));
    if (result != nullptr) finish_call(*result);
  }

  void finish_call(const v1::ToolResult& result) {
    if (result.attachments.empty()) return;
    // The images belong below the summary of the call that produced them, and that summary may
    // still be waiting in the group.
    flush_explored_group(out_, group_);
    push_images(result.attachments);
  }

  const ImageContext& images_;
  const std::optional<std::string>& cwd_;
  const std::vector<v1::HistoryItem>& items_;
  ResultClaims claims_;
  ExploredGroup group_;
  ReplayTranscript out_;
};

}  // namespace

std::string image_line(const ImageContext& context, const v1::LinkedImage& image) {
  // A single attachment takes precedence over a collection when both are set.
  if (image.attachment) return attachment_line_text(context, *image.attachment);
  if (!image.collection) return "Image unavailable";
  const auto& c = *image.collection;
  // An unknown kind cannot be mapped to one of the two export kinds, and an oversized collection
  // is refused before any item is converted.
  if (!v1::known(c.kind) || c.items.size() > fmt::kMaxCollectionItems) return "Collection unavailable";
  fmt::ImageCollection collection{.kind = c.kind == v1::ImageCollectionKind::Bundle ? fmt::ImageCollectionKind::Bundle
                                                                                    : fmt::ImageCollectionKind::Gallery,
                                  .items = {}};
  for (const auto& item : c.items) {
    auto stored = item.attachment ? persisted(*item.attachment) : std::nullopt;
    // One item that cannot be stored makes the whole collection unavailable, rather than showing
    // it with a gap.
    if (!stored) return "Collection unavailable";
    collection.items.push_back(fmt::CollectionItem{.caption = item.caption, .image = std::move(*stored)});
  }
  return collection_line(context, collection);
}

ReplayTranscript render_server_transcript(const ImageContext& images, const std::optional<std::string>& cwd,
                                          const std::vector<v1::HistoryItem>& items) {
  return ServerReplay(images, cwd, items).run();
}

}  // namespace dovek_chat::session::replay::server
