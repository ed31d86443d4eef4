/*
 * Decides what a voice call hears when its task has ended and formats the transcript line of a
 * voice reply. task_outcome goes through the conditions in order and, for a real answer, has
 * flatten turn the Markdown into plain text; whatever does not fit speech becomes a notice
 * pointing to the terminal.
 */
#include "dovek-chat/app/voice/outcome.h"

#include "dovek-tui/markdown_parse.h"
#include "text/utf8.h"

namespace dovek_chat::app::voice::voice_host {

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;

namespace {

// The answer as plain text, or none when it holds anything but plain prose.
std::optional<std::string> flatten(std::string_view answer) {
  std::string out;
  bool plain = true;
  const bool parsed = dovek_tui::markdown::parse::walk(
      answer, /*tables=*/true, [&](const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* node) {
        // The callback cannot end the walk, so once something unsuitable was met the remaining
        // nodes are passed over.
        if (!plain) return;
        switch (cm.cmark_node_get_type(node)) {
          case CMARK_NODE_DOCUMENT:
          case CMARK_NODE_EMPH:
          case CMARK_NODE_STRONG:
            return;
          case CMARK_NODE_PARAGRAPH:
            // Paragraphs are reported on entry and exit, and the break is added on exit only. The
            // one left after the last paragraph is trimmed by task_outcome.
            if (ev == CMARK_EVENT_EXIT) out += "\n\n";
            return;
          case CMARK_NODE_TEXT:
          case CMARK_NODE_CODE: {
            const char* literal = cm.cmark_node_get_literal(node);
            if (literal != nullptr) out += literal;
            return;
          }
          case CMARK_NODE_SOFTBREAK:
          case CMARK_NODE_LINEBREAK:
            out += '\n';
            return;
          // Lists, headings, links, tables, code blocks and whatever else is not named above end
          // here, so a new node type is not spoken until it is added.
          default:
            plain = false;
        }
      });
  if (!parsed || !plain) return std::nullopt;
  return out;
}

TaskOutcome notice(std::string_view text) { return {TaskOutcome::Kind::Notice, std::string(text)}; }

}  // namespace

TaskOutcome task_outcome(bool silent, bool not_waited_for, bool has_answer, std::string_view answer) {
  if (silent) return {TaskOutcome::Kind::Silent, std::nullopt};
  if (not_waited_for) return notice(kStillWorking);
  if (!has_answer || dovek_text::trim_white_space(answer).empty())
    return {TaskOutcome::Kind::NoAnswer, std::string(kNoAnswer)};
  // Measured in bytes of Markdown, before parsing, so an overlong answer is never walked.
  if (answer.size() > kMaxSpokenAnswer) return notice(kInTerminal);
  auto flat = flatten(answer);
  if (!flat) return notice(kInTerminal);
  auto spoken = dovek_text::trim_white_space(*flat);
  // Checked again on the flattened text, which can be empty although the answer was not: a lone
  // link reference definition parses to an empty document.
  if (spoken.empty() || spoken.size() > kMaxSpokenAnswer) return notice(kInTerminal);
  return {TaskOutcome::Kind::Answer, std::string(spoken)};
}

std::optional<Line> voice_reply_line(std::string_view reply) {
  auto text = dovek_text::trim_white_space(reply);
  if (text.empty()) return std::nullopt;
  return Line({Span{.text = "voice: ", .style = Style{.add = dovek_tui::custom_terminal::buffer::modifier::kDim}},
               Span{.text = std::string(text)}});
}

}  // namespace dovek_chat::app::voice::voice_host
