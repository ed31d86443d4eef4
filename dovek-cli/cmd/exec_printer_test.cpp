/*
 * Checks the printer byte by byte. Small builders make the events, printed() runs a list of them
 * through a fresh TurnPrinter into memory, and tables compare the bytes with the expected
 * transcript. Further tests look at the line state left behind, at escape sequences whole and
 * split, and at output that fails. The last one covers PrintingSink, which writes held text when
 * it is destroyed.
 */
#include "dovek-cli/cmd/exec_printer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::cmd::exec {
namespace {

namespace te = dovek_core::session::turn_events;
using dovek_execution_contracts::plans::PlanItem;
using dovek_execution_contracts::plans::PlanStepStatus;
using dovek_session_store::shell_command::ShellCommand;
using dovek_session_store::shell_command::ShellExited;
using dovek_session_store::shell_command::ShellRunning;

te::TurnEvent text(std::string s) { return te::AssistantText{std::move(s)}; }
te::TurnEvent reasoning(std::string s) { return te::ReasoningText{std::move(s)}; }
te::TurnEvent start(std::string name, std::string preview) {
  te::ToolCallStart e;
  // All builders share one call id; the printer matches a planning call by its tool name and the
  // held call, not by the id.
  e.call_id = "call-1";
  e.name = std::move(name);
  e.arguments = dovek_formats::json::Value(std::move(preview));  // a string previews as itself
  return e;
}
te::TurnEvent chunk(std::string name, std::string s) {
  return te::ToolCallChunk{"call-1", std::move(name), std::move(s)};
}
// Without a shell command the end prints "(ok)" or "(failed)"; with one it prints a title and the
// command instead, and `success` plays no part.
te::TurnEvent end(std::string name, bool success, std::optional<ShellCommand> shell = std::nullopt) {
  te::ToolCallEnd e;
  e.call_id = "call-1";
  e.name = std::move(name);
  e.shell_command = std::move(shell);
  e.content = dovek_execution_contracts::outcome::share("");
  e.success = success;
  return e;
}
// An absent code is printed as "Terminated by signal", a code of 2 as "Exited (status 2)".
ShellCommand exited(std::string command, std::optional<int32_t> code) {
  return {std::move(command), {ShellExited{code}}};
}
// The title of a running command depends on the tool: "shell" gives "Started", "exec_command"
// gives "Still running".
ShellCommand running(std::string command) { return {std::move(command), {ShellRunning{7}}}; }
te::TurnEvent plan(std::optional<std::string> explanation, std::vector<PlanItem> steps) {
  te::PlanUpdate e;
  e.update.explanation = std::move(explanation);
  e.update.plan = std::move(steps);
  return e;
}
te::TurnEvent proposed(std::string s) {
  te::ProposedPlan e;
  e.plan.plan = std::move(s);
  return e;
}
te::TurnEvent canvas(std::string title, std::string path) {
  te::Canvas e;
  e.canvas.title = std::move(title);
  e.canvas.path = std::filesystem::path(std::move(path));
  return e;
}

// Prints the events into memory and returns the bytes.
std::string printed(const std::vector<te::TurnEvent>& events, bool styled = false,
                    velmora_program::exec_lines::LineState* last = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  // A new printer for each list, so no state passes from one case to the next.
  TurnPrinter p;
  p.styled = styled;
  p.out = out;
  for (const auto& e : events) print_turn_event(p, e);
  // Does what PrintingSink does at its end; without it, text still held by the filter would be
  // missing from the result.
  print_held_text(p);
  // The close makes buf and len final, so the string is built after it. The buffer belongs to the
  // caller and is freed here.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  if (last) *last = p.last;
  return s;
}

TEST(ExecPrinter, Transcripts) {
  struct Case {
    const char* name;
    std::vector<te::TurnEvent> events;
    std::string expected;
    // The default lets most rows leave the flag out.
    bool styled = false;
  };
  // Most rows pin a line break. Reasoning after "(failed)\n" gets one more, which makes a blank
  // line; a call after open reasoning gets one that ends its line. Planning rows show that a
  // success prints nothing and that a failure prints the call, its chunks and the status together.
  // "Update_plan" is an ordinary tool because names are compared exactly.
  const Case cases[] = {
      {"text then a call",
       {text("Reading."), start("read_file", "a.txt"), end("read_file", true)},
       "Reading.\n→ read_file: a.txt\n(ok)\n"},
      {"text pieces join", {text("Hel"), text("lo")}, "Hello"},
      {"reasoning after text", {text("A"), reasoning("R")}, "A\nR"},
      {"text after reasoning", {reasoning("R"), text("A")}, "R\nA"},
      {"reasoning styled", {reasoning("think"), reasoning("ing")}, "\x1b[2mthink\x1b[0m\x1b[2ming\x1b[0m", true},
      {"reasoning after lines",
       {start("shell", "ls"), end("shell", false), reasoning("R")},
       "→ shell: ls\n(failed)\n\nR"},
      {"call after reasoning", {reasoning("R"), start("shell", "ls")}, "R\n→ shell: ls\n"},
      {"chunks",
       {start("shell", "ls"), chunk("shell", "a"), chunk("shell", "b"), end("shell", true)},
       "→ shell: ls\n  | a\n  | b\n(ok)\n"},
      {"chunk keeps no break rule", {text("A"), chunk("shell", "x")}, "A  | x\n"},
      {"plan update",
       {text("T"),
        plan("  ",
             {{"a", PlanStepStatus::Pending}, {"b", PlanStepStatus::InProgress}, {"c", PlanStepStatus::Completed}})},
       "T\nUpdated Plan\n  [ ] a\n  [-] b\n  [x] c\n"},
      {"plan update explanation",
       {plan("  why \n", {{"a", PlanStepStatus::Completed}})},
       "Updated Plan\n  why\n  [x] a\n"},
      {"plan update no explanation", {plan(std::nullopt, {})}, "Updated Plan\n"},
      {"proposed plan", {reasoning("R"), proposed("1. do it"), start("shell", "ls")}, "R\n1. do it\n\n→ shell: ls\n"},
      {"planning call that succeeds",
       {start("update_plan", "steps"), chunk("update_plan", "x"), end("update_plan", true)},
       ""},
      {"planning call that fails",
       {text("T"), start("update_plan", "steps"), chunk("update_plan", "x"), chunk("update_plan", "y"),
        end("update_plan", false)},
       "T\n→ update_plan: steps\n  | x\n  | y\n(failed)\n"},
      {"second planning call replaces the first",
       {start("propose_plan", "one"), start("propose_plan", "two"), end("propose_plan", false)},
       "→ propose_plan: two\n(failed)\n"},
      {"planning chunk without a held call", {chunk("update_plan", "x"), end("update_plan", true)}, "  | x\n(ok)\n"},
      {"planning names are exact", {start("Update_plan", "p"), end("Update_plan", true)}, "→ Update_plan: p\n(ok)\n"},
      {"process ran", {start("shell", "ls"), end("shell", true, exited("ls -la", 0))}, "→ shell: ls\nRan ls -la\n"},
      {"process started", {end("shell", true, running("sleep 9"))}, "Started sleep 9\n"},
      {"process still running", {end("exec_command", true, running("top"))}, "Still running top\n"},
      {"process failed", {end("shell", false, exited("make", 2))}, "Exited (status 2) make\n"},
      {"process killed", {end("shell", false, exited("yes", std::nullopt))}, "Terminated by signal yes\n"},
      {"process text on one line", {end("shell", true, exited("a\nb\x1b[1m", 0))}, "Ran a b [1m\n"},
      {"canvas", {text("T"), canvas("Chart", "/tmp/c"), text("U")}, "T\nCanvas: Chart (/tmp/c)\n\nU"},
      {"canvas source not UTF-8", {canvas("Chart", "/tmp/\xff")}, "\nCanvas: Chart (/tmp/\uFFFD)\n\n"},
      {"other events print nothing",
       {text("A"), te::ReasoningMeta{}, te::StreamRetry{1, 3},
        te::EffectiveSpeed{dovek_config::model_options::Speed::Fast, dovek_config::model_options::Speed::Standard,
                           true},
        text("B")},
       "AB"},
  };
  // The name of the row goes into the failure message, since the bytes alone would not tell which
  // case broke.
  for (const auto& c : cases) EXPECT_EQ(printed(c.events, c.styled), c.expected) << c.name;
}

TEST(ExecPrinter, LastOutput) {
  velmora_program::exec_lines::LineState last;
  printed({}, false, &last);
  EXPECT_EQ(last, velmora_program::exec_lines::LineState::Nothing);
  // Neither text nor reasoning ends its line, so the state remembers which of the two is open.
  printed({text("a")}, false, &last);
  EXPECT_EQ(last, velmora_program::exec_lines::LineState::AnswerOpen);
  printed({reasoning("a")}, false, &last);
  EXPECT_EQ(last, velmora_program::exec_lines::LineState::ReasoningOpen);
  // A chunk writes a whole line but leaves the state as it was, so this stays AnswerOpen and not
  // LineEnded.
  printed({text("a"), chunk("shell", "x")}, false, &last);
  EXPECT_EQ(last, velmora_program::exec_lines::LineState::AnswerOpen);
  printed({end("shell", true)}, false, &last);
  EXPECT_EQ(last, velmora_program::exec_lines::LineState::LineEnded);
}

// Model and tool text cannot drive the terminal; the printer's own faint and reset stay.
TEST(ExecPrinter, ControlSequencesAreInert) {
  struct Case {
    const char* name;
    std::vector<te::TurnEvent> events;
    std::string expected;
    bool styled = false;
  };
  // A sequence goes with its parameters and payload, not just its ESC byte: "\x1b[2J" leaves no
  // "[2J". The two bytes \xc2\x9b also start one. Some literals are cut in two because a hex
  // escape would take a following "b" as another digit. Names, previews, chunks, plan steps and
  // canvas titles are filtered apart from the streamed text, so they have rows of their own.
  const Case cases[] = {
      {"CSI in text", {text("\x1b[2J\x1b[Hred \x1b[31mtext\x1b[0m")}, "red text"},
      {"OSC 8 hyperlink", {text("see \x1b]8;;https://evil.example\x1b\\here\x1b]8;;\x1b\\.")}, "see here."},
      {"OSC title", {text("\x1b]0;owned\x07ok")}, "ok"},
      {"ESC form and C1 CSI",
       {text("a\x1b"
             "b\xc2\x9b"
             "31mc")},
       "ac"},
      {"bare ESC", {text("a\x1b")}, "a"},
      {"ESC and its final byte in two pieces", {text("a\x1b"), text("b")}, "a"},
      {"invalid UTF-8",
       {text("a\xff"
             "b")},
       "a\uFFFDb"},
      {"carriage return", {text("safe\rfake")}, "safefake"},
      {"reasoning styled", {reasoning("\x1b[0mx\x1b]0;t\x07")}, "\x1b[2mx\x1b[0m", true},
      {"tool name and preview", {start("sh\x1b[8mell", "rm \x1b[1A-rf")}, "→ shell: rm -rf\n"},
      {"chunk", {start("shell", "ls"), chunk("shell", "\x1b[32mok\x1b[0m\x1b]8;;x\x07")}, "→ shell: ls\n  | ok\n"},
      {"plan texts",
       {plan("\x1b[31mwhy", {{"s\x1b[2Kx", PlanStepStatus::Pending}})},
       "Updated Plan\n  why\n  [ ] sx\n"},
      {"proposed plan", {proposed("p\x1b]52;c;Zm9v\x07lan")}, "plan\n"},
      {"canvas title", {canvas("\x1b]0;t\x07T", "/c\x1b[1m")}, "\nCanvas: T (/c)\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.events, c.styled), c.expected) << c.name;
}

// Builds one event per piece, so each cut between two strings is a cut in the stream.
std::vector<te::TurnEvent> pieces(std::initializer_list<std::string_view> texts, bool as_reasoning = false) {
  std::vector<te::TurnEvent> out;
  for (auto t : texts) out.push_back(as_reasoning ? reasoning(std::string(t)) : text(std::string(t)));
  return out;
}

std::vector<te::TurnEvent> byte_pieces(std::string_view t) {
  std::vector<te::TurnEvent> out;
  // One event per byte puts a cut at every position, including inside both sequences of the
  // sample.
  for (char c : t) out.push_back(text(std::string(1, c)));
  return out;
}

// Streamed text is made inert across its pieces: a sequence cut between two of them goes whole,
// and what is held back comes out before the next line, or at the end.
TEST(ExecPrinter, ASequenceSplitAcrossPiecesGoesWhole) {
  // The spaces around the second sequence both stay, so the expected text has two before "end".
  const std::string_view whole = "plain \x1b[31mred \x1b[0m end";
  struct Case {
    const char* name;
    std::vector<te::TurnEvent> events;
    std::string expected;
    bool styled = false;
  };
  // The same text must come out however it is cut. An unfinished sequence is released when another
  // kind of output begins or the turn ends, without its ESC and opening bracket: "a\x1b]8;;x"
  // becomes "a8;;x" before the call line. A held planning call prints nothing, so it does not
  // release the text, and "a\x1b[" with "1mb" still gives "ab".
  const Case cases[] = {
      {"one piece", pieces({whole}), "plain red  end"},
      {"three pieces", pieces({"plain \x1b[3", "1mred \x1b", "[0m end"}), "plain red  end"},
      {"one byte at a time", byte_pieces(whole), "plain red  end"},
      {"reasoning", pieces({"r\x1b]0;ti", "tle\x07z"}, /*as_reasoning=*/true), "\x1b[2mr\x1b[0m\x1b[2mz\x1b[0m", true},
      {"held text before a call line", {text("a\x1b]8;;x"), start("shell", "ls")}, "a8;;x\n→ shell: ls\n"},
      {"held text at the end", pieces({"tail \x1b[3"}), "tail 3"},
      {"a silent event between the pieces", {text("a\x1b["), start("update_plan", "p"), text("1mb")}, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.events, c.styled), c.expected) << c.name;
}

TEST(ExecPrinter, CallLineAndStatus) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  TurnPrinter p;
  p.out = out;
  // Leaves an open answer line, so the direct call below must add the line feed after "t" itself.
  print_turn_event(p, text("t"));
  print_call_line(p, "read_file", "a.txt");
  print_call_status(p, true);
  // A second status directly after the first gets a line of its own with no blank line between.
  print_call_status(p, false);
  EXPECT_EQ(p.last, velmora_program::exec_lines::LineState::LineEnded);
  std::fclose(out);
  // Compared after the close, when buf and len are final.
  EXPECT_EQ(std::string(buf, len), "t\n→ read_file: a.txt\n(ok)\n(failed)\n");
  std::free(buf);
}

// A reader that went away neither ends the process nor stops the printer; the state moves on.
TEST(ExecPrinter, ClosedPipe) {
  // As the process entry sets it for the whole program.
  ::signal(SIGPIPE, SIG_IGN);
  // Takes the defaults of standard output, then swaps the stream for the pipe; the style flag may
  // vary with where the test runs.
  TurnPrinter p = TurnPrinter::for_stdout();
  EXPECT_EQ(p.out, stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end first makes the writes to the pipe fail with EPIPE.
  close(fds[0]);
  p.out = fdopen(fds[1], "w");
  ASSERT_NE(p.out, nullptr);
  // The long text exceeds a usual stdio buffer, so its write reaches the pipe inside fwrite; short
  // texts get there at the flush. The failed planning call also takes the path with a nested
  // writer.
  const std::vector<te::TurnEvent> events = {text(std::string(100000, 'x')), start("update_plan", "p"),
                                             end("update_plan", false), plan("why", {{"a", PlanStepStatus::Pending}}),
                                             reasoning("r")};
  for (const auto& e : events) print_turn_event(p, e);
  // Reasoning came last, and the state follows the events whether or not their bytes got out.
  EXPECT_EQ(p.last, velmora_program::exec_lines::LineState::ReasoningOpen);
  // The held call is cleared before its lines are printed, so failing writes cannot keep it.
  EXPECT_FALSE(p.pending_plan_call.has_value());
  // The error mark is wiped at the end of each event; a mark left here would mean that clearerr
  // was missed.
  EXPECT_EQ(std::ferror(p.out), 0);
  std::fclose(p.out);
}

TEST(ExecPrinter, FullDisk) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  TurnPrinter p;
  p.out = full;
  // The four events cover streamed text, a call line, a chunk and a status, each with failing
  // output.
  for (const auto& e : {text("a"), start("shell", "ls"), chunk("shell", "x"), end("shell", true)}) {
    print_turn_event(p, e);
  }
  // The status sets LineEnded although none of the lines could be stored.
  EXPECT_EQ(p.last, velmora_program::exec_lines::LineState::LineEnded);
  std::fclose(full);
}

TEST(ExecPrinter, PrintingSinkForwards) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  TurnPrinter p;
  p.out = out;
  {
    // The sink takes a copy of p, so the events change the sink's printer and p keeps its first
    // state.
    PrintingSink sink(p);
    dovek_core::session::turn_events::TurnSink& as_sink = sink;
    as_sink.emit(text("a"));
    as_sink.emit(start("shell", "ls"));
    // Read through the sink's own printer, as p would still say Nothing.
    EXPECT_EQ(sink.printer().last, velmora_program::exec_lines::LineState::LineEnded);
  }
  {
    // Copied from the unchanged p, this sink starts at Nothing and writes "b" with no line break
    // before it. Had it continued the first sink's LineEnded, an empty line would come first.
    PrintingSink held(p);
    held.emit(text("b\x1b[3"));
    // At this point "b" is out and the "3" is still in the filter; the end of the block destroys
    // the sink and writes it.
    EXPECT_EQ(held.printer().last, velmora_program::exec_lines::LineState::AnswerOpen);
  }
  // Closed after both sinks are gone, because their destructors may still write to it.
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "a\n→ shell: ls\nb3") << "what the text held is written when the sink goes";
  std::free(buf);
}

}  // namespace
}  // namespace velmora::cmd::exec
