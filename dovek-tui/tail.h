#pragma once

// The streaming tail of a turn: assistant text turned into finished transcript units line by
// line (a table is held back until its first line without a bar), the live rendering of the
// unfinished line, and the bounded store of one tool call's output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/block_kind.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/markdown.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/tool_output.h"
#include "formats/json_value.h"

namespace dovek_protocol::v1 {
struct TurnEvent;
struct ToolCallStart;
struct ToolCallChunk;
struct ToolCallEnd;
enum class CredentialFillStatus : int32_t;
}  // namespace dovek_protocol::v1

namespace dovek_tui::commit {

// A finished piece of transcript, in emission order.
struct TailUnit {
  // An assistant block, one after a run of successful tool calls, a continuation, or a tool cell.
  BlockKind kind = BlockKind::Assistant;
  std::vector<custom_terminal::buffer::Line> lines{};
  std::optional<std::vector<custom_terminal::buffer::Line>> pager_lines{};
  std::optional<dovek_formats::json::Value> whole_result{};
  friend bool operator==(const TailUnit&, const TailUnit&) = default;
};

}  // namespace dovek_tui::commit

namespace dovek_tui::tail {

using commit::BlockKind;
using commit::TailUnit;
using custom_terminal::buffer::Line;

inline constexpr size_t kOutputCapBytes = 1024 * 1024;
inline constexpr size_t kHeadLines = 50;

// One tool call's output: whole up to 1 MiB; past that the first 50 lines, a rolling window of
// the last ones and a count of the lines between.
struct OutputTail {
  std::string raw{};
  bool capped = false;
  std::vector<std::string> head{};
  std::deque<std::string> tail{};
  tool_output::HeadTail current{};  // the line being received, itself bounded
  size_t line_count = 0;            // completed lines, saturating
  bool partial = false;             // the text so far does not end with a line feed
  uint8_t hidden_suffix = 0;        // trailing lines the display leaves out, 0 to 2

  // The lines to display, with "… +{N} lines" where lines were dropped.
  std::vector<std::string> lines() const;
};

void append_capped(OutputTail& out, std::string_view text);
void push_completed_line(OutputTail& out);

// The output a finished call's cell shows: a cut one ends with the note and hides no lines.
OutputTail ended_output(const dovek_protocol::v1::ToolCallEnd& end);

// The notice of a browser login fill with this outcome, before its origin.
std::string_view fill_label(dovek_protocol::v1::CredentialFillStatus status);
// The assistant text an event adds to the reply: its text, or a canvas reference's summary.
std::optional<std::string> assistant_text(const dovek_protocol::v1::TurnEvent& event);

// How the tool calls of the current run have ended so far.
enum class RunOutcome : uint8_t { None, AllSucceeded, Failed };

// A tool call the tail has seen start and not yet emitted.
struct OpenTool {
  std::string call_id{};
  std::string name{};
  dovek_formats::json::Value arguments{};
  uint8_t surface = 1;
  std::deque<std::string> progress{};  // the last two lines the call printed
  bool ended = false;
  bool success = false;
  bool truncated = false;
  std::vector<Line> lines{};  // the finished cell, once ended
  std::optional<std::vector<Line>> pager_lines{};
};

class TailAccumulator {
 public:
  // One turn event; returns the units it finished. Assistant text, notices and tool calls are
  // the tail's; it leaves every other event alone.
  std::vector<TailUnit> feed(const dovek_protocol::v1::TurnEvent& event);
  // The tool calls started and not yet emitted, in start order.
  const std::vector<OpenTool>& open_tools() const { return open_tools_; }
  // The summaries of finished read-shaped calls waiting to be emitted as one Explored group.
  const std::vector<Line>& explored() const { return explored_; }

  // Appends streamed assistant text; returns the unit of the lines it completed, if any.
  std::vector<TailUnit> push_assistant_text(std::string_view text);
  // Takes what is pending (the unfinished line, held table rows) as finished.
  std::vector<TailUnit> flush_assistant_text();
  // A notice line: its own block between the assistant blocks around it.
  std::vector<TailUnit> push_notice(std::string_view text);
  // A tool call of the current run ended (the first one opens the run).
  void tool_call_ended(bool success);
  // The rest of the turn; the accumulator is then ready for the next one.
  std::vector<TailUnit> finish();
  // The live rendering of the unfinished line.
  std::optional<Line> partial_line() const;
  // The next assistant line opens a reply and gets the bullet.
  bool bullet_pending() const { return bullet_pending_; }

  markdown::MarkdownState& markdown() { return markdown_; }

  // The last `count` rows that render_cell_lines gives at the width for `partial_line` behind the
  // unstyled `prefix`, found from the rows of the last call while the line only grew; nothing
  // where the line must be laid out whole.
  std::optional<std::vector<Line>> partial_rows(std::string_view prefix, uint16_t width, size_t count) const;

 private:
  struct Item {
    std::string text;
    bool verbatim = false;
  };
  void start_block(bool reset_markdown);
  void tool_started(const dovek_protocol::v1::ToolCallStart& start, std::vector<TailUnit>& units);
  void tool_chunk(const dovek_protocol::v1::ToolCallChunk& chunk);
  void tool_end(const dovek_protocol::v1::ToolCallEnd& end, std::vector<TailUnit>& units);
  void emit_finished_tools(std::vector<TailUnit>& units);
  void flush_explored(std::vector<TailUnit>& units);
  void table_step(std::string line, std::vector<Item>& out);
  void drain_table(std::vector<Item>& out);
  void render_item(const Item& item, bool bullet_rule, std::vector<Line>& out);
  BlockKind block_kind();
  void restart_live() const;
  void reopen_live() const;
  // The end of a heading's text after one more character (a blank, "#", or any other as "x").
  void closing_run_step(char c, size_t at) const;
  // Whether the heading's text ends in a closing run, which shows nothing.
  bool closing_run() const;
  std::optional<std::vector<Line>> marked_rows(std::string_view prefix, uint16_t width, size_t count) const;
  // What a line that starts with "<" is as far as it came: nothing yet known, a block of raw HTML
  // whatever follows, a paragraph so far, a tag that makes such a block while only blanks follow
  // it, or a paragraph whatever follows; none where it is laid out whole. The first is also a line
  // that starts otherwise.
  enum class Html : uint8_t { None, Block, OpenTag, Tag, Paragraph, Whole };
  Html html_step() const;
  // The rows of a line of indented code.
  std::optional<std::vector<Line>> code_rows(std::string_view prefix, uint16_t width, size_t count) const;
  // The character the reading of the line's text takes to stand before its first part.
  char first_before() const;
  // A piece of the line as the shown text of the whole line holds it.
  std::string shown_piece(std::string_view piece) const;

  std::string pending_text_;
  // What the live rows know of `pending_text_`: how many of its bytes were found to be plain words
  // that markdown leaves as they are, where the last of them that is not a space ends, and the
  // rows themselves.
  mutable scrollback::GrowingLineRows live_rows_;
  mutable size_t live_skip_ = 0;  // bytes of a list item's, a quotation's or a heading's marker, which show nothing
  mutable size_t live_blanks_to_ = 0;   // where the blanks after a heading's marker, all that came, end
  mutable size_t live_markers_to_ = 0;  // where the markers and blanks before the line's text end so far
  // Of a line that starts with a star or an underscore: the bytes that hold no other printable
  // character, the marks among them (up to three), and whether all others are blanks.
  mutable size_t live_rule_seen_ = 0;
  mutable uint8_t live_rule_marks_ = 0;
  mutable bool live_rule_only_ = true;
  // A heading's text leaves out a last run of "#" after blanks, with the blanks around it. What is
  // known of the end of the text: it ends in blanks (1), then a run of "#" (2), then blanks (3), from
  // `live_run_from_` on, the blanks after the "#" from `live_run_blanks_`; or in none of these (0).
  mutable bool live_heading_ = false;
  mutable bool live_code_ = false;  // whether the line is indented code
  // Of a line that starts with "<": what it is, where the reading of its tag stands and how far.
  mutable Html live_html_ = Html::None;
  mutable uint8_t live_tag_state_ = 0;
  mutable size_t live_tag_seen_ = 0;
  mutable uint8_t live_run_ = 0;
  mutable size_t live_run_from_ = 0;
  mutable size_t live_run_blanks_ = 0;
  mutable size_t live_checked_ = 0;
  mutable size_t live_end_ = 0;
  mutable bool live_plain_ = true;
  mutable bool live_fence_ = false;      // whether the line is code inside a fence
  mutable bool live_reencoded_ = false;  // whether the shown text of the line is written anew
  mutable bool live_invalid_ = false;    // whether the line holds bytes that are not UTF-8
  // A line with marks of inline constructs is read in parts: its bytes up to `live_cut_` leave
  // nothing open, and are shown as `live_flat_` in `live_pieces_`; the rest is read again.
  mutable bool live_marked_ = false;
  mutable size_t live_cut_ = 0;
  mutable char live_cut_after_ = '\0';  // the character before the cut, a blank or what the text goes on from
  mutable std::string live_flat_;
  mutable std::vector<scrollback::GrowingLineRows::Piece> live_pieces_;
  mutable custom_terminal::buffer::Style live_style_{};  // of the inline reading at the cut
  // Marks that the frozen parts leave open, as the characters that could close them, and where the
  // reading stood before the first part that left one open; bytes looked at for such characters
  // and where the last of each kind ends.
  struct LiveReopen {
    size_t cut;
    char after;
    size_t flat;
    size_t pieces;
    size_t last_end;
    custom_terminal::buffer::Style style;
  };
  mutable uint8_t live_open_ = 0;
  mutable std::optional<LiveReopen> live_reopen_;
  mutable size_t live_seen_ = 0;
  // Where the "(" of the last "](" is, which opens a link's destination; none yet.
  mutable size_t live_destination_at_ = std::string_view::npos;
  mutable std::array<size_t, 7> live_closer_at_{};
  markdown::MarkdownState markdown_;
  std::vector<std::string> table_rows_;
  std::vector<OpenTool> open_tools_;
  std::vector<Line> explored_;
  bool table_confirmed_ = false;
  std::optional<RunOutcome> run_;  // none: idle
  bool run_ok_ = false;
  bool text_pending_ = false;
  bool block_started_ = false;
  bool bullet_pending_ = false;
};

// A skill named in a submitted message: the byte range of "/name" in the text.
struct SkillMention {
  size_t start = 0;
  size_t end = 0;
  std::string name{};
};

// The lines of a user message: "→ " (then "  ") bold and dim in front, the mentions in the
// accent colour, each line in `base`.
std::vector<Line> skill_mention_spans(std::string_view text, const std::vector<SkillMention>& mentions,
                                      const custom_terminal::buffer::Style& base);
// The same on the user shade.
std::vector<Line> user_submit_lines_with_skill_mentions(std::string_view text,
                                                        const std::vector<SkillMention>& mentions);

}  // namespace dovek_tui::tail
