#pragma once

// A finished conversation turned into transcript lines in one pass, as it looked while it ran:
// which record gives which cell, in which order and with which separators, and which result
// belongs to which tool call.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/session/replay/image_link.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/pager.h"
#include "dovek-tui/tail.h"
#include "dovek-tui/tool_cell/truncate.h"
#include "dovek-tui/transcript.h"
#include "session-store/format/line.h"

namespace dovek_chat::session::replay {

using dovek_tui::custom_terminal::buffer::Line;

struct ReplayTranscript {
  std::vector<Line> lines;
  dovek_tui::transcript::PagerReplacementStore pager_replacements;
  std::vector<dovek_tui::pager::UserMessageAnchor> anchors;

  // The cell's lines (its pager form kept for their range), then an empty line.
  void push_cell(dovek_tui::tool_cell::TruncatedCell cell);
  // The shaded block, its anchor when the message has an id, then an empty line.
  void push_user_block(std::string_view text, std::optional<std::string_view> id, std::vector<Line> block);
  // The text as markdown behind "• " and "  "; false, and nothing added, for an empty text.
  bool push_assistant_text(std::string_view text, const std::optional<std::string>& cwd);
  void push_blank() { lines.emplace_back(); }
};

// Read-shaped calls waiting to be shown as one Explored group.
struct ExploredGroup {
  std::vector<Line> summaries;
};

// "• Explored" and a child line per summary, then an empty line; nothing for an empty group.
void flush_explored_group(ReplayTranscript& out, ExploredGroup& group);
// "{kind} task result" dim and an empty line.
void task_result_line(ReplayTranscript& out, std::string_view kind);
// "peer {first 8 characters of the sender} · {kind}" dim, the body's lines, an empty line.
void root_message_lines(ReplayTranscript& out, std::string_view sender_session_id, std::string_view kind,
                        std::string_view body);
// A result no call claimed, drawn as "<orphan:{call id}>"; logs a warning.
void push_orphan_result(ReplayTranscript& out, size_t position, std::string_view call_id, std::string_view content,
                        bool succeeded);

// "Gallery: {link}" or "Download screenshots: {link}" for the exported collection, else
// "{label} unavailable".
std::string collection_line(const ImageContext& context,
                            const dovek_session_store::format::ImageCollection& collection);

// A saved session's records in file order; `ids[i]` is record i's id where it has one (the list
// may be shorter). Spooled outputs are read from the session's folder under `spool_root`.
ReplayTranscript render_session_transcript(std::string_view session_id, const ImageContext& images,
                                           const std::optional<std::string>& cwd,
                                           std::span<const dovek_session_store::format::SessionItem> records,
                                           std::span<const std::optional<std::string>> ids,
                                           const std::optional<std::filesystem::path>& spool_root);

}  // namespace dovek_chat::session::replay

namespace dovek_chat::session::replay::tool_output {

// A recorded tool output as an output store: the spooled file streamed in when there is one and
// it reads as UTF-8, else the inline text. At most two trailing lines are hidden.
dovek_tui::tail::OutputTail replay_output(std::string_view inline_text,
                                          const std::optional<dovek_session_store::format::SpoolPointer>& spool,
                                          const std::optional<std::filesystem::path>& spool_root,
                                          std::string_view session_id, uint8_t hidden_suffix_lines);

}  // namespace dovek_chat::session::replay::tool_output
