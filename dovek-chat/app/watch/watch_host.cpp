/*
 * Turns the cause of a turn into styled lines and commits them to the transcript as one block.
 * cause_lines picks the lines by the cause's variant, commit_cause writes them and works out the
 * anchor of a user message, and show_cause adds that anchor to the view. The writer and the view
 * must stand for the same transcript, because the anchor's range is read from the view's line
 * count before and after the commit.
 */
#include "dovek-chat/app/watch/watch_host.h"

#include "dovek-chat/session/replay/transcript.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::watch {

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using dovek_tui::commit::BlockKind;

Line dim_cause_line(std::string text) { return Line({buffer::Span{std::move(text), {.add = buffer::modifier::kDim}}}); }

}  // namespace

Line attachment_line(const event::cause::Attachment& a) {
  return dim_cause_line("  \u2022 [" + a.name + "] (" + a.media_type + ", " + std::to_string(a.size / 1024) + " KB)");
}

std::vector<Line> cause_lines(const event::TurnCause& cause) {
  namespace c = dovek_chat::app::event::cause;
  if (const auto* m = std::get_if<c::UserMessage>(&cause)) {
    auto lines = dovek_tui::tail::user_submit_lines_with_skill_mentions(m->text, {});
    for (const auto& a : m->attachments) lines.push_back(attachment_line(a));
    return lines;
  }
  if (const auto* p = std::get_if<c::Peer>(&cause)) {
    dovek_chat::session::replay::ReplayTranscript out;
    // The replay transcript's own renderer lays the message out; the loop below then strips lines
    // without spans from the end, so the block does not close with blank rows.
    dovek_chat::session::replay::root_message_lines(out, p->sender_session_id, c::label(p->kind), p->body);
    while (!out.lines.empty() && out.lines.back().spans.empty()) out.lines.pop_back();
    // The move must be spelled out: returning a member of a local would copy it.
    return std::move(out.lines);
  }
  if (std::holds_alternative<c::Goal>(cause)) return {dim_cause_line("goal continuation")};
  if (const auto* a = std::get_if<c::Automation>(&cause))
    return {dovek_tui::style::scheduled_automation_line(a->automation_id, a->prompt)};
  if (const auto* t = std::get_if<c::CloudTaskResult>(&cause)) {
    auto label = c::label(t->kind);
    if (label.empty()) return {};
    return {dim_cause_line(std::string(label))};
  }
  return {};
}

std::expected<std::optional<drawing::EarlierMessage>, IoError> commit_cause(hosting::TranscriptWriter& out,
                                                                            const drawing::ConversationView& view,
                                                                            Terminal& terminal,
                                                                            const event::TurnCause& cause,
                                                                            std::string message_id) {
  auto lines = cause_lines(cause);
  if (lines.empty()) return std::nullopt;
  const auto* message = std::get_if<event::cause::UserMessage>(&cause);
  // Taken before the commit, because the transcript grows through `out` even though `view` is
  // const here.
  const size_t start = view.transcript().lines.size();
  if (auto r = out.commit(message ? BlockKind::UserMessage : BlockKind::Notice, std::move(lines), terminal); !r)
    return std::unexpected(r.error());
  if (!message) return std::nullopt;
  return drawing::EarlierMessage{message->text, std::move(message_id), view.message_start(start),
                                 view.transcript().lines.size()};
}

IoResult show_cause(hosting::TranscriptWriter& out, drawing::ConversationView& view, Terminal& terminal,
                    const event::TurnCause& cause, std::string message_id) {
  auto shown = commit_cause(out, view, terminal, cause, std::move(message_id));
  if (!shown) return std::unexpected(shown.error());
  // The first star unwraps the expected, the second the optional, which is empty for causes other
  // than a user message.
  if (*shown) view.add_earlier_message(std::move(**shown));
  return {};
}

}  // namespace dovek_chat::app::watch
