/*
 * Turns stored session records into terminal lines in one forward walk. A tool call claims its
 * result from further down the record list, and the walk then skips what was claimed, so a result
 * that the walk reaches by itself is drawn as an orphan. Successful read-shaped calls wait in a
 * shared group that has to be flushed before any other tool cell is added, or the lines would
 * change order. Output text comes from the spool file or, failing that, from the inline copy.
 * Pager ranges and user anchors are indexes into the growing line list, so code here appends at
 * the end and does not insert earlier.
 */
#include "dovek-chat/session/replay/transcript.h"

#include "dovek-app-server/history.h"
#include "dovek-chat/session/replay/result_claims.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/completed_tool.h"
#include "dovek-tui/display/plans.h"
#include "dovek-tui/display/receipts.h"
#include "dovek-tui/plan_cell.h"
#include "dovek-tui/proposed_plan.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/style.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/cell.h"
#include "dovek-tui/tool_cell/shell_command.h"
#include "dovek-tui/voice.h"
#include "log/log.h"
#include "session-store/format/collection_export.h"
#include "session-store/spool.h"
#include "text/utf8.h"

namespace dovek_chat::session::replay::tool_output {

namespace {

// Bytes asked for per read. The size need not match character boundaries, because a character cut
// by a read is carried into the next round.
constexpr size_t kSpoolChunk = 8192;

// Streams the spooled file into `out`; an error text when it cannot be read as UTF-8.
std::optional<std::string> stream_spool(dovek_tui::tail::OutputTail& out,
                                        const dovek_session_store::format::SpoolPointer& spool,
                                        const std::filesystem::path& root, std::string_view session_id) {
  // Failures come back as text for the caller to log. Chunks read before the failure may already
  // be in `out`, so the caller has to discard it on error.
  auto fd = dovek_session_store::spool::open_spool_file(spool, root, session_id);
  if (!fd) return fd.error().message();
  // Bytes read but not yet appended: between rounds this is at most the start of one unfinished
  // character.
  std::string carry;
  std::string chunk(kSpoolChunk, '\0');
  for (;;) {
    auto n = dovek_fs::file::read_some(fd->get(), chunk.data(), chunk.size());
    if (!n) return n.error().message();
    if (*n == 0) break;
    carry.append(chunk.data(), *n);
    // If a read of 8192 bytes ends with the first byte of a two-byte character, keep is 1, whole
    // covers 8191 bytes and the last byte waits for the next read.
    const size_t keep = dovek_text::partial_char_at_end(carry);
    const std::string_view whole = std::string_view(carry).substr(0, carry.size() - keep);
    // Checked after the unfinished tail is cut off; otherwise a valid character split between two
    // reads would be reported as bad UTF-8.
    if (!dovek_text::is_valid_utf8(whole)) return "stream did not contain valid UTF-8";
    dovek_tui::tail::append_capped(out, whole);
    // whole is a view into carry, so this erase has to come after the append; what stays is the
    // unfinished tail.
    carry.erase(0, whole.size());
  }
  // At the end of the file no more bytes can complete the character, so a leftover is an error and
  // not something to drop silently.
  if (!carry.empty()) return "incomplete UTF-8 sequence";
  return std::nullopt;
}

}  // namespace

dovek_tui::tail::OutputTail replay_output(std::string_view inline_text,
                                          const std::optional<dovek_session_store::format::SpoolPointer>& spool,
                                          const std::optional<std::filesystem::path>& spool_root,
                                          std::string_view session_id, uint8_t hidden_suffix_lines) {
  dovek_tui::tail::OutputTail out;
  // Larger requests are cut to 2, so 5 hides two lines. The count is set before any text is
  // appended and applies to spooled and inline text alike.
  out.hidden_suffix = std::min<uint8_t>(hidden_suffix_lines, 2);
  // Both the pointer and the root are needed. A pointer without a root goes straight to the inline
  // text, with no warning.
  if (spool && spool_root) {
    auto error = stream_spool(out, *spool, *spool_root, session_id);
    if (!error) return out;
    dovek_log::warn("dovek_tui::replay", "replay: failed to read spooled tool output", {{"error", *error}});
    // The store is replaced to drop chunks appended before the failure, which would otherwise
    // stand in front of the inline text. The hidden count has to be carried over by hand.
    const uint8_t hidden = out.hidden_suffix;
    out = dovek_tui::tail::OutputTail{};
    out.hidden_suffix = hidden;
  }
  dovek_tui::tail::append_capped(out, inline_text);
  return out;
}

}  // namespace dovek_chat::session::replay::tool_output

namespace dovek_chat::session::replay {

namespace {

namespace fmt = dovek_session_store::format;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
using dovek_formats::json::Value;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
using Kind = fmt::ItemKind;

const Style kDim{.add = modifier::kDim};

Line dim_line(std::string text) { return Line({Span{.text = std::move(text), .style = kDim}}); }

// A value outside the three named ones passes the switch and reads as "megaplan".
std::string_view task_kind_name(fmt::TaskKind kind) {
  switch (kind) {
    case fmt::TaskKind::Megaplan:
      return "megaplan";
    case fmt::TaskKind::CloudTask:
      return "cloud_task";
    case fmt::TaskKind::Megareview:
      return "megareview";
  }
  return "megaplan";
}

// A kind outside the named ones is shown as "notice".
std::string_view root_kind_name(dovek_session_store::root_agents::mailbox::RootMessageKind kind) {
  using K = dovek_session_store::root_agents::mailbox::RootMessageKind;
  switch (kind) {
    case K::Request:
      return "request";
    case K::Notice:
      return "notice";
    case K::Result:
      return "result";
    case K::Status:
      return "status";
  }
  return "notice";
}

// A status outside the named ones gets the same wording as Pending, which claims neither success
// nor failure.
std::string_view credential_text(fmt::CredentialFillStatus status) {
  switch (status) {
    case fmt::CredentialFillStatus::Pending:
      return "Login fill outcome not yet confirmed";
    case fmt::CredentialFillStatus::Filled:
      return "Login filled; form not submitted";
    case fmt::CredentialFillStatus::Failed:
      return "Login saved, but filling failed";
    case fmt::CredentialFillStatus::Cancelled:
      return "Login fill cancelled; check the browser";
  }
  return "Login fill outcome not yet confirmed";
}

// Generic, and any value without a case, maps to the native surface.
dovek_tui::tool_cell::ToolSurface surface_of(fmt::ToolSurface surface) {
  switch (surface) {
    case fmt::ToolSurface::Browser:
      return dovek_tui::tool_cell::kSurfaceBrowser;
    case fmt::ToolSurface::Computer:
      return dovek_tui::tool_cell::kSurfaceComputer;
    case fmt::ToolSurface::Generic:
      break;
  }
  return dovek_tui::tool_cell::kSurfaceNative;
}

std::string image_line_of(const ImageContext& context, const fmt::PersistedImage& image) {
  return dovek_chat::session::replay::server::image_file_line(context, image.sha256, image.mime);
}

// One row per image with no empty line after the last, so whatever is drawn next follows directly.
void push_result_images(ReplayTranscript& out, const ImageContext& context,
                        const std::vector<fmt::PersistedImage>& images) {
  for (const auto& image : images) out.lines.push_back(Line::raw(image_line_of(context, image)));
}

// A collection wins when both fields are set. With neither set the link still takes a row, so its
// absence is visible.
void push_linked_images(ReplayTranscript& out, const ImageContext& context,
                        const std::vector<fmt::LinkedImage>& images) {
  for (const auto& linked : images) {
    std::string line;
    if (linked.collection) line = collection_line(context, *linked.collection);
    else if (linked.image) line = image_line_of(context, *linked.image);
    else line = "Image unavailable";
    out.lines.push_back(Line::raw(line));
  }
}

// Returns the rows of the block and fills `shown` with the wording on screen, which for a voice
// message differs from the stored text.
std::vector<Line> user_lines(std::string_view text,
                             const std::vector<dovek_session_store::skills::SkillMention>& mentions,
                             std::string& shown) {
  std::vector<dovek_tui::tail::SkillMention> marks;
  if (auto said = dovek_tui::voice::said_text(text)) {
    shown = std::move(*said);
  } else {
    shown = std::string(text);
    // Mention offsets count into the stored text. They are copied only when that text is shown
    // unchanged, since they would mark the wrong words in a voice message.
    for (const auto& m : mentions)
      marks.push_back(dovek_tui::tail::SkillMention{
          .start = static_cast<size_t>(m.start), .end = static_cast<size_t>(m.end), .name = m.name});
  }
  return dovek_tui::tail::user_submit_lines_with_skill_mentions(shown, marks);
}

// Walks one session and collects its lines. It holds views and references to the arguments, which
// must outlive it, and run moves the transcript out, so an object is good for one run.
class SessionReplay {
 public:
  SessionReplay(std::string_view session_id, const ImageContext& images, const std::optional<std::string>& cwd,
                std::span<const fmt::SessionItem> records, std::span<const std::optional<std::string>> ids,
                const std::optional<std::filesystem::path>& spool_root)
      : session_id_(session_id), images_(images), cwd_(cwd), records_(records), ids_(ids), spool_root_(spool_root) {}

  // Visiting a call can consume a later index. With a call at 0 and its result at 1, visiting 0
  // claims 1, and the loop goes on to draw record 2.
  ReplayTranscript run() {
    for (size_t i = 0; i < records_.size(); ++i) {
      if (claims_.consumed(i)) continue;
      visit(i);
    }
    flush_explored_group(out_, group_);
    return std::move(out_);
  }

 private:
  // An index past the end of the list and an entry without a value are treated alike: the message
  // is drawn but gets no anchor.
  std::optional<std::string_view> id_of(size_t i) const {
    if (i < ids_.size() && ids_[i]) return std::string_view(*ids_[i]);
    return std::nullopt;
  }

  // Adds the lines of one record. The cases end in their own return and decide for themselves
  // whether an empty line follows.
  void visit(size_t i) {
    const auto& record = records_[i];
    switch (record.kind()) {
      case Kind::User: {
        const auto& user = record.get<Kind::User>();
        std::string shown;
        // `shown` is filled by this call and later becomes the anchor's text, so the anchor
        // matches what is on screen.
        auto block = user_lines(user.text, user.skill_mentions, shown);
        // Attachments are numbered from 1 and join the block before it is pushed, which puts them
        // inside both the padding and the anchor's range.
        for (size_t n = 0; n < user.images.size(); ++n) {
          const auto& image = user.images[n];
          block.push_back(dovek_tui::tool_cell::attachment_line(
              n + 1, image.mime, image.name ? std::optional<std::string_view>(*image.name) : std::nullopt,
              image.byte_size));
        }
        out_.push_user_block(shown, id_of(i), std::move(block));
        return;
      }
      case Kind::Assistant:
        return assistant(i, record.get<Kind::Assistant>());
      // Reached only by a result that no earlier call claimed, because run skips the claimed ones.
      // Its images come after the empty line that closes the orphan cell.
      case Kind::ToolResult: {
        const auto& result = record.get<Kind::ToolResult>();
        push_orphan_result(out_, i, result.call_id, result.content, !result.is_error);
        push_result_images(out_, images_, result.images);
        return;
      }
      case Kind::UserShell: {
        const auto& shell = record.get<Kind::UserShell>();
        // A missing exit code counts as 0, so a completed command without one is a success.
        // Completed with code 2 is a failure, as is any other status.
        const bool ok = shell.status == fmt::UserShellStatus::Completed && shell.exit_code.value_or(0) == 0;
        out_.push_cell(dovek_tui::tool_cell::shell_command_lines(shell.command, shell.output, ok));
        return;
      }
      case Kind::Canvas: {
        const auto& canvas = record.get<Kind::Canvas>();
        // Path bytes that are not valid UTF-8 are replaced, so an odd file name cannot stop the
        // receipt. No empty line is added after it.
        out_.push_assistant_text(
            dovek_tui::display::receipts::canvas_summary(canvas.title, dovek_text::lossy_utf8(canvas.path.string())),
            cwd_);
        return;
      }
      case Kind::BrowserCredentialFill: {
        const auto& fill = record.get<Kind::BrowserCredentialFill>();
        out_.push_assistant_text(std::string(credential_text(fill.status)) + " \u00b7 " + fill.origin, cwd_);
        return;
      }
      case Kind::GoalTurn:
        out_.lines.push_back(dim_line("goal continuation"));
        out_.push_blank();
        return;
      case Kind::AutomationTurn: {
        const auto& turn = record.get<Kind::AutomationTurn>();
        out_.lines.push_back(dovek_tui::style::scheduled_automation_line(turn.automation_id, turn.text));
        out_.push_blank();
        return;
      }
      case Kind::TaskNotification:
        return task_result_line(out_, task_kind_name(record.get<Kind::TaskNotification>().task));
      case Kind::AgentMessageTurn:
        out_.lines.push_back(dim_line("message from " + record.get<Kind::AgentMessageTurn>().message.from.to_string()));
        out_.push_blank();
        return;
      case Kind::RootMessageTurn: {
        const auto& turn = record.get<Kind::RootMessageTurn>();
        return root_message_lines(out_, turn.sender_session_id, root_kind_name(turn.kind), turn.body);
      }
      case Kind::Compaction: {
        const bool manual =
            record.get<Kind::Compaction>().trigger == dovek_session_store::compaction::CompactionTrigger::Manual;
        out_.lines.push_back(dovek_tui::style::compaction_line(manual ? 1 : 2));
        out_.push_blank();
        // Earlier messages keep their lines but lose their anchors, so after the walk the anchors
        // refer to messages that follow the last compaction.
        out_.anchors.clear();
        return;
      }
      case Kind::External:
        return external(i, record.get<Kind::External>());
      // Kinds without a case leave no line in the transcript.
      default:
        return;
    }
  }

  // Draws the text, then the calls in stored order, then the linked images. The results of the
  // calls are pulled in here, ahead of their own place in the records.
  void assistant(size_t i, const fmt::AssistantItem& item) {
    const bool had_text = out_.push_assistant_text(item.text, cwd_);
    if (had_text) {
      // The text gets an empty line when it has calls of its own, or when a record other than a
      // tool result follows. A reply that ends the session gets none, and neither does one without
      // calls that is followed directly by a result.
      const bool last = i + 1 == records_.size();
      const bool next_is_result = !last && records_[i + 1].kind() == Kind::ToolResult;
      if (!item.tool_calls.empty() || (!last && !next_is_result)) out_.push_blank();
    }
    for (const auto& call : item.tool_calls) tool_call(i, call);
    // Ends the group with this record, so reads in the next reply start a new Explored heading and
    // the images below come after the summaries.
    flush_explored_group(out_, group_);
    push_linked_images(out_, images_, item.linked_images);
  }

  // Finds the result for a call made at record i; the callback gives the call id of a result and
  // nothing for other kinds. The claim is kept in claims_, which stops run from drawing the result
  // again. Returns null when nothing matches, else a pointer into the records.
  const fmt::ToolResultItem* claim_result(size_t i, std::string_view call_id) {
    auto j = claims_.claim(i, call_id, records_.size(), [&](size_t k) -> std::optional<std::string_view> {
      if (records_[k].kind() == Kind::ToolResult) return records_[k].get<Kind::ToolResult>().call_id;
      return std::nullopt;
    });
    return j ? &records_[*j].get<Kind::ToolResult>() : nullptr;
  }

  // Draws the name and arguments as stored in the call, whereas tool_call picks the special forms
  // by the effective name and arguments. `shell` may be null.
  void generic_cell(const fmt::PersistedToolCall& call, const dovek_tui::tail::OutputTail& output,
                    const dovek_protocol::v1::ShellCommand* shell, bool succeeded) {
    out_.push_cell(dovek_tui::completed_tool::summary_lines(surface_of(call.surface), call.name, call.arguments, output,
                                                            shell, succeeded));
  }

  void tool_call(size_t i, const fmt::PersistedToolCall& call) {
    const auto* result = claim_result(i, call.call_id);
    // A call without a result is drawn as failed with a placeholder output, so an interrupted turn
    // still shows what was asked.
    if (result == nullptr) {
      flush_explored_group(out_, group_);
      dovek_tui::tail::OutputTail missing;
      dovek_tui::tail::append_capped(missing, "(no result persisted)");
      generic_cell(call, missing, nullptr, false);
      return;
    }
    // Read before the form of the cell is chosen, so an unreadable spool is logged even for a plan
    // or a read summary, which do not show the output.
    const auto output = dovek_chat::session::replay::tool_output::replay_output(
        result->content, result->spool, spool_root_, session_id_, result->ui_hidden_suffix_lines);
    std::optional<dovek_protocol::v1::ShellCommand> shell;
    if (result->shell_command) shell = dovek_app_server::history::shell_command_to_wire(*result->shell_command);
    // An error skips the plan, proposal and read forms. A failed file read thus gets its own
    // failed cell and is not hidden among the Explored lines.
    if (result->is_error) {
      flush_explored_group(out_, group_);
      generic_cell(call, output, shell ? &*shell : nullptr, false);
    } else {
      // The first matching form wins: plan, proposal, read summary, then the generic cell. Read,
      // list, lookup, find gives a group of two, the lookup cell and a group of one, because the
      // lookup flushes what was waiting.
      const auto [name, args] = call.effective_call();
      if (auto plan = dovek_tui::plan_cell::plan_call_lines(name, args)) {
        flush_explored_group(out_, group_);
        out_.lines.insert(out_.lines.end(), plan->begin(), plan->end());
        out_.push_blank();
      } else if (auto proposal =
                     name == "propose_plan" ? dovek_tui::display::plans::proposal_from_arguments(args) : std::nullopt) {
        flush_explored_group(out_, group_);
        auto lines = dovek_tui::app::proposed_plan_lines(*proposal);
        out_.lines.insert(out_.lines.end(), lines.begin(), lines.end());
        out_.push_blank();
      } else if (auto summary = dovek_tui::tool_cell::read_shape_summary(name, args)) {
        // Nothing is drawn yet; the summary waits for the next flush, so neighbouring reads share
        // one heading.
        group_.summaries.push_back(std::move(*summary));
      } else {
        flush_explored_group(out_, group_);
        generic_cell(call, output, shell ? &*shell : nullptr, true);
      }
    }
    // The flush puts a waiting read's summary above its own images. It also ends the group, so a
    // read after the images starts a new one.
    if (!result->images.empty()) {
      flush_explored_group(out_, group_);
      push_result_images(out_, images_, result->images);
    }
  }

  // Handles user text, reply text and completed tools. Other events add no line; a tool start is
  // merely looked up later for its arguments.
  void external(size_t i, const fmt::Record& record) {
    if (const auto* user = std::get_if<fmt::Record::User>(&record.event)) {
      out_.push_user_block(user->text, id_of(i),
                           dovek_tui::tail::user_submit_lines_with_skill_mentions(user->text, {}));
    } else if (const auto* text = std::get_if<fmt::Record::Text>(&record.event)) {
      out_.push_assistant_text(text->text, cwd_);
      push_linked_images(out_, images_, text->linked_images);
      out_.push_blank();
    } else if (const auto* done = std::get_if<fmt::Record::ToolCompleted>(&record.event)) {
      Value arguments = dovek_formats::json::Object{};
      // Searches backwards for the start with the same item id, so the nearest one wins if an id
      // repeats. From i = 3 it visits 2, 1, 0, and from i = 0 it does not enter. Without a match
      // the arguments stay an empty object and the cell is still drawn.
      for (size_t j = i; j-- > 0;) {
        const auto* earlier = records_[j].get_if<Kind::External>();
        if (earlier == nullptr) continue;
        const auto* started = std::get_if<fmt::Record::ToolStarted>(&earlier->event);
        if (started != nullptr && started->item_id == done->item_id) {
          arguments = started->arguments;
          break;
        }
      }
      const auto output = dovek_chat::session::replay::tool_output::replay_output(done->output, done->spool,
                                                                                  spool_root_, session_id_, 0);
      out_.push_cell(dovek_tui::completed_tool::summary_lines(dovek_tui::tool_cell::kSurfaceNative, done->name,
                                                              arguments, output, nullptr, done->success));
    }
  }

  std::string_view session_id_;
  const ImageContext& images_;
  const std::optional<std::string>& cwd_;
  std::span<const fmt::SessionItem> records_;
  std::span<const std::optional<std::string>> ids_;
  const std::optional<std::filesystem::path>& spool_root_;
  // Remembers which results are taken: claim_result writes it and run reads it.
  ResultClaims claims_;
  // Summaries not yet drawn; tool_call fills it and a flush empties it.
  ExploredGroup group_;
  ReplayTranscript out_;
};

}  // namespace

// The range is half open and leaves out the closing empty line: three lines pushed at index 10
// give start 10 and end 13. The lines must go in before the replacement is recorded, since end is
// read from the new size.
void ReplayTranscript::push_cell(dovek_tui::tool_cell::TruncatedCell cell) {
  const size_t start = lines.size();
  lines.insert(lines.end(), std::make_move_iterator(cell.lines.begin()), std::make_move_iterator(cell.lines.end()));
  if (cell.pager_lines)
    pager_replacements.push(dovek_tui::transcript::PagerReplacement{
        .lines = std::move(*cell.pager_lines), .whole_result = std::nullopt, .start = start, .end = lines.size()});
  push_blank();
}

// Padding comes first so that the anchor covers the shaded rows too: a one-line message spans
// three. The text and id are copied, so the anchor does not depend on the records.
void ReplayTranscript::push_user_block(std::string_view text, std::optional<std::string_view> id,
                                       std::vector<Line> block) {
  dovek_tui::commit::pad_user_block(block);
  const size_t start = lines.size();
  lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  if (id)
    anchors.push_back(dovek_tui::pager::UserMessageAnchor{
        .start = start, .end = lines.size(), .text = std::string(text), .id = std::string(*id)});
  push_blank();
}

// Adds no empty line after the text; the separator depends on what comes next, which the caller
// knows.
bool ReplayTranscript::push_assistant_text(std::string_view text, const std::optional<std::string>& cwd) {
  if (text.empty()) return false;
  dovek_tui::tail::TailAccumulator collector;
  (void)collector.finish();  // a finished accumulator starts its reply with the bullet
  collector.markdown().cwd = cwd;
  // The push returns the units that are already complete and the flush returns the remainder. Both
  // are needed, in this order, or the end of the reply would be lost.
  auto units = collector.push_assistant_text(text);
  auto rest = collector.flush_assistant_text();
  units.insert(units.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  for (auto& unit : units)
    lines.insert(lines.end(), std::make_move_iterator(unit.lines.begin()), std::make_move_iterator(unit.lines.end()));
  return true;
}

// Clearing the group makes a second flush do nothing, so callers can flush before any output
// without checking whether something is waiting.
void flush_explored_group(ReplayTranscript& out, ExploredGroup& group) {
  if (group.summaries.empty()) return;
  out.lines.push_back(Line({dovek_tui::tool_cell::status_glyph(true),
                            Span{.text = "Explored", .style = dovek_tui::tool_cell::accent_bold()}}));
  for (const auto& summary : group.summaries) out.lines.push_back(dovek_tui::tool_cell::explored_child_line(summary));
  out.push_blank();
  group.summaries.clear();
}

void task_result_line(ReplayTranscript& out, std::string_view kind) {
  out.lines.push_back(dim_line(std::string(kind) + " task result"));
  out.push_blank();
}

void root_message_lines(ReplayTranscript& out, std::string_view sender_session_id, std::string_view kind,
                        std::string_view body) {
  out.lines.push_back(
      dim_line("peer " + std::string(dovek_text::first_chars(sender_session_id, 8)) + " \u00b7 " + std::string(kind)));
  // Splits at newlines and drops one carriage return per line. "a\r\nb\n" gives "a" and "b" with
  // no extra row for the final newline, "a\n\nb" keeps its empty middle row, and an empty body
  // adds none.
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(Line::raw(line));
    pos = nl + 1;
  }
  out.push_blank();
}

// The position is used just for the log. The call's name and arguments are unknown here, so the id
// takes the place of the name and an empty object stands for the arguments.
void push_orphan_result(ReplayTranscript& out, size_t position, std::string_view call_id, std::string_view content,
                        bool succeeded) {
  dovek_log::warn("dovek_tui::replay", "replay: orphan tool_result without matching tool_call",
                  {{"position", std::to_string(position)}});
  dovek_tui::tail::OutputTail output;
  dovek_tui::tail::append_capped(output, content);
  auto lines = dovek_tui::tool_cell::render_tool_cell_for_surface(
      dovek_tui::tool_cell::kSurfaceNative, "<orphan:" + std::string(call_id) + ">",
      Value(dovek_formats::json::Object{}), output.lines(), succeeded);
  out.lines.insert(out.lines.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  out.push_blank();
}

// A link needs both a transcript in the context and a successful export; if either is missing, the
// label is followed by "unavailable". Kinds other than Bundle are labelled "Gallery".
std::string collection_line(const ImageContext& context, const fmt::ImageCollection& collection) {
  const std::string label = collection.kind == fmt::ImageCollectionKind::Bundle ? "Download screenshots" : "Gallery";
  if (context.transcript)
    if (auto file = fmt::export_collection(collection, *context.transcript))
      return label + ": " + dovek_chat::session::replay::server::image_link(context, *file);
  return label + " unavailable";
}

ReplayTranscript render_session_transcript(std::string_view session_id, const ImageContext& images,
                                           const std::optional<std::string>& cwd,
                                           std::span<const fmt::SessionItem> records,
                                           std::span<const std::optional<std::string>> ids,
                                           const std::optional<std::filesystem::path>& spool_root) {
  // The temporary lives until run has returned, and the transcript is moved out by value, so the
  // result does not refer back to it.
  return SessionReplay(session_id, images, cwd, records, ids, spool_root).run();
}

}  // namespace dovek_chat::session::replay
