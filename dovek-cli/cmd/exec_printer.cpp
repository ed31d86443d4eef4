/*
 * Turns a turn's events into a plain transcript. print_turn_event locks the output, picks a helper
 * by event type and lets it write; a helper that prints first releases text the stream filter
 * holds back, then adds a line break if `last` calls for one. `last` carries the line state from
 * one event to the next, so a helper that changes the state must record it. Calls of planning
 * tools wait in pending_plan_call: a success drops them silently, a failure prints them whole.
 */
#include "dovek-cli/cmd/exec_printer.h"

#include <unistd.h>

#include <cerrno>

#include "dovek-core/events.h"
#include "dovek-tui/display/processes.h"
#include "dovek-tui/display/receipts.h"
#include "dovek-tui/display/tool_calls.h"
#include "text/terminal.h"
#include "text/utf8.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::exec {

namespace te = dovek_core::session::turn_events;
using dovek_text::strip_terminal_controls;

namespace {

// Added around text that was already filtered; put in before the filter, these codes would be
// stripped too.
constexpr std::string_view kReasoningFaint = "\x1b[2m";
constexpr std::string_view kReasoningReset = "\x1b[0m";

bool is_planning_tool(std::string_view name) { return name == "propose_plan" || name == "update_plan"; }

std::string_view plan_step_marker(dovek_execution_contracts::plans::PlanStepStatus status) {
  using S = dovek_execution_contracts::plans::PlanStepStatus;
  switch (status) {
    case S::InProgress:
      return "[-]";
    case S::Completed:
      return "[x]";
    case S::Pending:
      // Pending leaves the switch and shares the empty box with any value outside the enumerators.
      break;
  }
  return "[ ]";
}

// Holds the output's lock for one event and leaves it flushed and free of a sticky error. A
// failure is noted for the end of the run, which it fails; the turn goes on.
class PrinterEventWrite {
 public:
  // The lock of a FILE is counted per thread, so print_call_line can make a second writer while
  // print_turn_event holds the first. Each destructor gives back one level.
  explicit PrinterEventWrite(std::FILE* out) : out_(out) { flockfile(out_); }
  ~PrinterEventWrite() {
    // The flush precedes clearerr so that an error it leaves is cleared too, and both happen under
    // the lock. The next event can then try to write again.
    velmora_program::standard_output::flush(out_);
    clearerr(out_);
    funlockfile(out_);
  }
  // A copy would unlock the output a second time.
  PrinterEventWrite(const PrinterEventWrite&) = delete;
  PrinterEventWrite& operator=(const PrinterEventWrite&) = delete;

  void put(std::string_view s) {
    // After a failed write the rest of this writer's text is skipped. The flag belongs to one
    // writer, so the next event starts fresh.
    if (failed_ || s.empty()) return;
    errno = 0;
    failed_ = std::fwrite(s.data(), 1, s.size(), out_) != s.size();
    if (failed_) velmora_program::standard_output::note_failure(out_, errno);
  }

 private:
  std::FILE* out_;
  bool failed_ = false;
};

void break_if_last(TurnPrinter& p, PrinterEventWrite& w, velmora_program::exec_lines::LineState a,
                   velmora_program::exec_lines::LineState b) {
  // Callers name the states that need a break before their text. Answer text names ReasoningOpen
  // and LineEnded, so "Hel" and "lo" join, while "R" then "A" gives "R\nA". At the start, in state
  // Nothing, no break is added.
  if (p.last == a || p.last == b) w.put("\n");
}

// What the streamed text held back, in its own style.
std::string held_text(TurnPrinter& p) {
  // finish() gives up what was kept of an unfinished sequence: after "tail \x1b[3" the "3" is
  // still to be written. The style follows `last`, so this must run before the caller changes it.
  std::string rest = p.stream.finish();
  if (!rest.empty() && p.last == velmora_program::exec_lines::LineState::ReasoningOpen && p.styled)
    rest = std::string(kReasoningFaint) + rest + std::string(kReasoningReset);
  return rest;
}

// The held text goes out before anything else is printed.
void settle_stream(TurnPrinter& p, PrinterEventWrite& w) { w.put(held_text(p)); }

dovek_tui::display::tool_calls::ShellState shell_state(const dovek_session_store::shell_command::ShellCommand& c) {
  using Kind = dovek_tui::display::tool_calls::ShellState::Kind;
  // The exit code may itself be absent, which the title shows as ended by a signal. Any other
  // state counts as running.
  if (const auto* exited = std::get_if<dovek_session_store::shell_command::ShellExited>(&c.state.value)) {
    return {Kind::Exited, exited->code};
  }
  return {Kind::Running, std::nullopt};
}

void print_assistant_text(TurnPrinter& p, PrinterEventWrite& w, std::string_view text) {
  // Pieces of the same kind keep the filter's state, so "\x1b[3" followed by "1mred" loses the
  // whole sequence. Settling between them would print the "3". A change of kind ends the old text
  // first, before the line break.
  if (p.last != velmora_program::exec_lines::LineState::AnswerOpen) settle_stream(p, w);
  break_if_last(p, w, velmora_program::exec_lines::LineState::ReasoningOpen,
                velmora_program::exec_lines::LineState::LineEnded);
  w.put(p.stream.feed(text));
  // Set even when the filter held the whole piece back and nothing was written.
  p.last = velmora_program::exec_lines::LineState::AnswerOpen;
}

void print_reasoning(TurnPrinter& p, PrinterEventWrite& w, std::string_view text) {
  if (p.last != velmora_program::exec_lines::LineState::ReasoningOpen) settle_stream(p, w);
  break_if_last(p, w, velmora_program::exec_lines::LineState::AnswerOpen,
                velmora_program::exec_lines::LineState::LineEnded);
  std::string shown = p.stream.feed(text);
  // Styling each piece separately leaves no faint text open if another event comes next. An empty
  // piece gets no codes.
  if (p.styled && !shown.empty()) shown = std::string(kReasoningFaint) + shown + std::string(kReasoningReset);
  w.put(shown);
  p.last = velmora_program::exec_lines::LineState::ReasoningOpen;
}

void print_plan_update(TurnPrinter& p, PrinterEventWrite& w,
                       const dovek_execution_contracts::plans::PlanUpdate& update) {
  settle_stream(p, w);
  // LineEnded is not named, so an update right after a finished line follows without a blank line.
  break_if_last(p, w, velmora_program::exec_lines::LineState::AnswerOpen,
                velmora_program::exec_lines::LineState::ReasoningOpen);
  std::string lines = "Updated Plan\n";
  if (update.explanation) {
    // An explanation of white space alone is dropped: "  " adds no line, and "  why \n" adds "
    // why".
    auto explanation = dovek_text::trim_white_space(*update.explanation);
    if (!explanation.empty()) lines += "  " + strip_terminal_controls(explanation) + "\n";
  }
  for (const auto& step : update.plan) {
    lines += "  ";
    lines += plan_step_marker(step.status);
    lines += " " + strip_terminal_controls(step.step) + "\n";
  }
  w.put(lines);
  p.last = velmora_program::exec_lines::LineState::LineEnded;
}

void print_canvas(TurnPrinter& p, PrinterEventWrite& w, const dovek_session_store::canvas::CanvasReference& canvas) {
  auto title = strip_terminal_controls(canvas.title);
  auto folder = strip_terminal_controls(canvas.path.native());
  settle_stream(p, w);
  w.put("\n" + dovek_tui::display::receipts::canvas_summary(title, folder) + "\n");
  // The output ends with a line feed, yet the state is AnswerOpen: answer text that follows gets
  // no further break, while a call line does.
  p.last = velmora_program::exec_lines::LineState::AnswerOpen;
}

void print_call_start(TurnPrinter& p, const te::ToolCallStart& call) {
  auto preview = dovek_core::events::args_preview(call.arguments);
  if (is_planning_tool(call.name)) {
    // Nothing is written and `last` stays, so streamed text may continue across the held call. A
    // second start before the end replaces the first along with its chunks.
    p.pending_plan_call = PendingPlanCall{std::move(preview), {}};
    return;
  }
  print_call_line(p, call.name, preview);
}

void print_chunk(TurnPrinter& p, PrinterEventWrite& w, const te::ToolCallChunk& chunk) {
  // A planning chunk with no held call is printed like any other.
  if (is_planning_tool(chunk.name) && p.pending_plan_call) {
    p.pending_plan_call->chunks.push_back(chunk.text);
    return;
  }
  settle_stream(p, w);
  // No break is added and `last` is left alone: after "A" a chunk "x" gives "A  | x\n" and the
  // state stays AnswerOpen.
  w.put("  | " + strip_terminal_controls(chunk.text) + "\n");
}

void print_call_end(TurnPrinter& p, PrinterEventWrite& w, const te::ToolCallEnd& end) {
  if (end.shell_command) {
    auto title = dovek_tui::display::tool_calls::shell_command_title(shell_state(*end.shell_command), end.name);
    // Without a title the end prints nothing, not even a status.
    if (!title) return;
    settle_stream(p, w);
    w.put(title->title + " " + dovek_tui::display::processes::sanitize_process_text(end.shell_command->command) + "\n");
    p.last = velmora_program::exec_lines::LineState::LineEnded;
    return;
  }
  if (is_planning_tool(end.name) && p.pending_plan_call) {
    // Moved out and reset before the outcome is checked, so neither success nor failure leaves a
    // stale call behind.
    PendingPlanCall held = std::move(*p.pending_plan_call);
    p.pending_plan_call.reset();
    if (end.success) return;
    print_call_line(p, end.name, held.preview);
    for (const auto& chunk : held.chunks) w.put("  | " + strip_terminal_controls(chunk) + "\n");
    print_call_status(p, /*ok=*/false);
    return;
  }
  print_call_status(p, end.success);
}

}  // namespace

TurnPrinter TurnPrinter::for_stdout() {
  TurnPrinter p;
  p.styled = ::isatty(STDOUT_FILENO) == 1;
  p.out = stdout;
  return p;
}

void print_call_line(TurnPrinter& printer, std::string_view name, std::string_view detail) {
  // The line helpers work on this copy of the state; it must be copied back after the write, or
  // the next event would judge its line break by the old state.
  velmora_program::exec_lines::Printer lines{printer.last};
  PrinterEventWrite w(printer.out);
  // Held text belongs to the line before the call, so it goes out before write_tool_line can break
  // that line.
  settle_stream(printer, w);
  velmora_program::exec_lines::write_tool_line(lines, printer.out, strip_terminal_controls(name),
                                               strip_terminal_controls(detail));
  printer.last = lines.line;
}

void print_call_status(TurnPrinter& printer, bool ok) {
  velmora_program::exec_lines::Printer lines{printer.last};
  PrinterEventWrite w(printer.out);
  settle_stream(printer, w);
  velmora_program::exec_lines::write_status_suffix(lines, printer.out, ok);
  printer.last = lines.line;
}

void print_turn_event(TurnPrinter& printer, const te::TurnEvent& event) {
  // Made for every event, so one that matches no branch prints nothing but still flushes.
  PrinterEventWrite w(printer.out);
  if (const auto* e = std::get_if<te::AssistantText>(&event)) {
    print_assistant_text(printer, w, e->text);
  } else if (const auto* e = std::get_if<te::ReasoningText>(&event)) {
    print_reasoning(printer, w, e->text);
  } else if (const auto* e = std::get_if<te::ProposedPlan>(&event)) {
    settle_stream(printer, w);
    // AnswerOpen is not named, so a plan after open answer text continues on that line. Recording
    // AnswerOpen below puts a blank line before a following call: "1. do it\n\n→ shell: ls\n".
    break_if_last(printer, w, velmora_program::exec_lines::LineState::ReasoningOpen,
                  velmora_program::exec_lines::LineState::LineEnded);
    w.put(strip_terminal_controls(e->plan.plan) + "\n");
    printer.last = velmora_program::exec_lines::LineState::AnswerOpen;
  } else if (const auto* e = std::get_if<te::PlanUpdate>(&event)) {
    print_plan_update(printer, w, e->update);
  } else if (const auto* e = std::get_if<te::Canvas>(&event)) {
    print_canvas(printer, w, e->canvas);
  } else if (const auto* e = std::get_if<te::ToolCallStart>(&event)) {
    print_call_start(printer, *e);
  } else if (const auto* e = std::get_if<te::ToolCallChunk>(&event)) {
    print_chunk(printer, w, *e);
  } else if (const auto* e = std::get_if<te::ToolCallEnd>(&event)) {
    print_call_end(printer, w, *e);
  }
}

void print_held_text(TurnPrinter& printer) {
  std::string rest = held_text(printer);
  // With nothing held, the output is neither locked nor flushed.
  if (rest.empty()) return;
  PrinterEventWrite w(printer.out);
  w.put(rest);
}

}  // namespace velmora::cmd::exec
