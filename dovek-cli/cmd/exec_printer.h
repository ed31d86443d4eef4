#pragma once

// The plain-text printer of one-shot runs: the turn's events as a readable transcript on standard
// output while the turn runs.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-core/session/turns/turn_events.h"
#include "text/terminal.h"
#include "velmora-program/exec_lines.h"

namespace velmora::cmd::exec {

// A call of a planning tool held back until its outcome is known.
struct PendingPlanCall {
  std::string preview;
  std::vector<std::string> chunks;
};

// One turn's printing state. Streamed text carries no line breaks of its own; `last` decides
// when a line break must come first so that a whole line never starts inside it.
struct TurnPrinter {
  bool styled = false;  // reasoning is written faint
  velmora_program::exec_lines::LineState last = velmora_program::exec_lines::LineState::Nothing;
  std::optional<PendingPlanCall> pending_plan_call;
  // Made inert across pieces: a piece of streamed text may end inside an escape sequence.
  dovek_text::TerminalControlFilter stream;
  std::FILE* out = stdout;

  // The printer of standard output, styled when it is a terminal.
  static TurnPrinter for_stdout();
};

// Writes one event under one lock of the output and flushes. The printer never fails and never
// stops the turn: a write error of standard output is only noted, and fails the run at its end.
void print_turn_event(TurnPrinter& printer, const dovek_core::session::turn_events::TurnEvent& event);

// "→ name: detail" on a line of its own.
void print_call_line(TurnPrinter& printer, std::string_view name, std::string_view detail);
// "(ok)" or "(failed)" and a line feed.
void print_call_status(TurnPrinter& printer, bool ok);

// Writes what the streamed text still holds back; the turn's output has ended.
void print_held_text(TurnPrinter& printer);

// The turn sink of plain one-shot runs: every event goes to print_turn_event, and what the text
// still holds is written when the sink goes.
class PrintingSink final : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit PrintingSink(TurnPrinter printer) : printer_(std::move(printer)) {}
  ~PrintingSink() override { print_held_text(printer_); }
  PrintingSink(const PrintingSink&) = delete;
  PrintingSink& operator=(const PrintingSink&) = delete;
  void emit(dovek_core::session::turn_events::TurnEvent event) override { print_turn_event(printer_, event); }
  const TurnPrinter& printer() const { return printer_; }

 private:
  TurnPrinter printer_;
};

}  // namespace velmora::cmd::exec
