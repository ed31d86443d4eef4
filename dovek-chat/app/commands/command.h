#pragma once

// A slash command as the room that serves it registers it: the parsed command it answers, how it
// is typed and shown in the popup, where it may run, and its handler while no turn runs. The
// chat's one table is made of these registrations (commands/table.h), and the parser and the popup
// read their names and rows from it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/block_kind.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::hosting {
class TranscriptWriter;
}
namespace dovek_chat::app::dialogs {
class Overlays;
class Changes;
}  // namespace dovek_chat::app::dialogs
namespace dovek_chat::app::hosting::session_context {
struct SessionContext;
}
namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}
namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::live_turn {
class LiveTurn;
}
namespace dovek_chat::app::turn {
using live_turn::LiveTurn;
}
namespace dovek_chat::app::turn {
class TurnHost;
}
namespace dovek_chat::app::drawing {
class ConversationView;
}
namespace dovek_chat::app::status_line {
class SessionStatus;
}
namespace dovek_chat::app::side {
class ConversationSwitch;
struct SideRequest;
}  // namespace dovek_chat::app::side
namespace dovek_chat::app::skills::skill_catalogue {
struct SkillEntry;
}
namespace dovek_chat::app::watched {
class Watch;
}
namespace dovek_chat::app::ui {
struct InterfaceState;
class Sender;
}  // namespace dovek_chat::app::ui

namespace dovek_chat::app::commands {

// How a step of the idle loop ends.
namespace outcome {
struct Continue {};
struct Quit {};
struct Open {
  std::string session_id;
};
struct Failed {
  std::string error;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Continue, outcome::Quit, outcome::Open, outcome::Failed>;

// The command as parsed, and the text it was typed as.
struct Invocation {
  dovek_tui::slash::SlashCommand command;
  std::string typed;
};

// What the hosts of some commands take beyond the context: the interface state to read and the
// events that change it (for the rooms above the state), the overlays' changes (for those below
// it), the loop and the terminal's input, and the parts that some hosts read, each on its own.
class Interface {
 public:
  virtual const ui::InterfaceState& state() = 0;
  virtual ui::Sender& sender() = 0;
  virtual dialogs::Changes& overlay_changes() = 0;
  virtual InterfaceLoop& loop() = 0;
  virtual composer::terminal_input::TerminalInput& terminal_input() = 0;
  virtual const composer::InputArea& input_area() = 0;
  virtual const turn::LiveTurn& live_turn() = 0;
  virtual const drawing::ConversationView& conversation() = 0;
  virtual const status_line::SessionStatus& status() = 0;
  virtual const std::filesystem::path& workspace_root() = 0;
  virtual const side::ConversationSwitch& switching() = 0;
  // The turns other clients started that the interface follows or holds to follow.
  virtual const watched::Watch& watch() = 0;
  // What the rooms below the interface state ask of it: the composer holds `text`, a side
  // conversation is asked for, the skills picker opens over the catalogue (whose skills the
  // composer's parser then knows).
  virtual void set_composer_text(std::string text) = 0;
  virtual void request_side(side::SideRequest request) = 0;
  virtual void open_skills_picker(std::vector<skills::skill_catalogue::SkillEntry> catalogue) = 0;
  // The running turn's owner, for the hosts that run a turn or wait as one waits: a command's, a
  // watched turn's, a voice request's and remote control's.
  virtual turn::TurnHost& turn() = 0;

 protected:
  ~Interface() = default;
};

// What a handler is handed: the session with its services, the transcript for notices and
// blocks, the overlays to read (a dialog opens through the interface's overlay changes), the
// terminal, and a way to send a turn.
struct Context {
  hosting::session_context::SessionContext& session;
  hosting::TranscriptWriter& out;
  const dialogs::Overlays& dialogs;
  dovek_tui::custom_terminal::terminal::Terminal& terminal;
  // Sends `text` as the user's message and hosts its turn to its end.
  std::function<dovek_async::Async<Outcome>(std::string text)> send_turn;
  // The same for text as if the user typed it: the skills it mentions go with it.
  std::function<dovek_async::Async<Outcome>(std::string text)> send_prompt;
  // The rest of the interface, for the commands whose hosts take more than the above.
  Interface& interface;
};

using Handler = dovek_async::Async<Outcome> (*)(Invocation, Context&);

// What routing a key during a turn asks of the turn loop.
enum class StreamingKind : uint8_t {
  Handled,
  Voice,
  OpenTranscript,
  AgentsStage,
  SkillsPicker,
  FastMode,
  ThemePicker,
  Rename,
  RenameDialogResult,
  StatusLinePicker,
  Status,
  McpDialog,
  Changelog,
  ApplyPickerOutcome,
  ListBackgroundProcesses,
  StopBackgroundProcesses,
  ClearScreen,
  SideAction,
};

// What a command that the turn's loop runs at once is handed: the session with its services, the
// running turn's owner, the terminal and its input.
struct LiveContext {
  hosting::session_context::SessionContext& session;
  turn::TurnHost& turn;
  dovek_tui::custom_terminal::terminal::Terminal& terminal;
  composer::terminal_input::TerminalInput& input;
  // Whether the running turn has ended meanwhile (the turn goes on beside the command).
  std::function<bool()> turn_ended{};
};
// The argument as typed; the error is a failure of the terminal.
using LiveHandler = dovek_async::Async<dovek_tui::custom_terminal::terminal::IoResult> (*)(std::string_view argument,
                                                                                           LiveContext&);

// What a command does when it is given while a turn runs: by default it waits in the queue for
// the turn's end.
struct DuringTurn {
  // Which loops of a turn run it: any, the turn's own host (mode 0), or all but remote control's
  // wait (mode 2).
  enum class When : uint8_t { Always, InTurnHost, NotInRemoteWait };
  // What the argument must be for the command to run at once.
  enum class Argument : uint8_t { Any, None, NotBlank };
  // What the turn's loop carries out at once; Handled: the command waits.
  StreamingKind runs = StreamingKind::Handled;
  When when = When::Always;
  Argument argument = Argument::Any;
  // Said instead of queueing: the command is dropped until the turn has ended.
  std::string_view refused = {};
  // How the turn's loop runs it, for the commands of the room's own kind (`runs`) that the loop
  // does not carry out itself; it stops reading the terminal first for the stage, which reads it.
  LiveHandler live = nullptr;
};

struct Command {
  // The parsed command it answers; Named, when it has no kind of the parser's own, by any of its
  // names.
  dovek_tui::slash::SlashCommand::Kind kind = dovek_tui::slash::SlashCommand::Kind::Named;
  // How it is typed: its name after the "/", the other names it answers to, and what it takes of
  // the text after the name.
  std::string_view name = {};
  std::array<std::string_view, 2> also = {};
  dovek_tui::slash::Payload takes = dovek_tui::slash::Payload::None;
  // Its row in the popup, placed by `row` among the others (smaller first); none without a
  // description.
  std::string_view description = {};
  int row = 0;
  Handler run;
  // Refused in a side conversation.
  bool main_conversation_only = false;
  // Served in an external agent's session; the rest are refused there.
  bool in_external_session = false;
  DuringTurn during_turn = {};
};

// Whether the command runs at once in a turn's loop of `mode`, rather than waiting.
bool runs_during_turn(const DuringTurn& during, std::string_view argument, int mode);

// The entry among `entries` that serves the parsed command: the one of its kind, or for a Named
// command the one of the name it was typed as.
const Command* find(std::span<const Command> entries, const dovek_tui::slash::SlashCommand& command);

// The names and popup rows of `entries`, in the form the parser and the popup read them.
class Catalogue {
 public:
  explicit Catalogue(std::span<const Command> entries);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  dovek_tui::slash::Catalogue view() const { return {rows_, names_}; }

 private:
  std::vector<std::string> labels_;  // "/" and the name, one for each row
  std::vector<dovek_tui::slash::BuiltinCommand> rows_;
  std::vector<dovek_tui::slash::CommandName> names_;
};

// Continue, or Failed with the error.
inline Outcome ended(const std::expected<void, std::string>& done) {
  if (!done) return outcome::Failed{done.error()};
  return outcome::Continue{};
}

// The writer is a template parameter so that this core names no room above it.

// For the commands whose error is shown and leaves the chat idle: the error as an error notice;
// Quit when `ran` says the chat ends.
template <class Writer>
Outcome shown(Writer& out, const std::expected<bool, std::string>& ran) {
  if (!ran) {
    out.notice(ran.error(), /*error=*/true);
    return outcome::Continue{};
  }
  if (*ran) return outcome::Quit{};
  return outcome::Continue{};
}

// `texts` committed as one reply block, each a line; false, or the terminal's error.
template <class Writer>
[[nodiscard]] std::expected<bool, std::string> commit_lines(Writer& out,
                                                            dovek_tui::custom_terminal::terminal::Terminal& terminal,
                                                            const std::vector<std::string>& texts) {
  if (texts.empty()) return false;
  std::vector<dovek_tui::custom_terminal::buffer::Line> lines;
  for (const auto& t : texts) lines.push_back(dovek_tui::custom_terminal::buffer::Line::raw(t));
  if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply, std::move(lines), terminal); !r)
    return std::unexpected(r.error().message());
  return false;
}

// The short names a room's table of entries is written with: `using namespace commands::names;`.
namespace names {
using commands::Context;
using commands::Invocation;
using commands::Outcome;
using K = dovek_tui::slash::SlashCommand::Kind;
namespace outcome = commands::outcome;
using Live = commands::StreamingKind;
using When = commands::DuringTurn::When;
using Argument = commands::DuringTurn::Argument;
using Takes = dovek_tui::slash::Payload;
}  // namespace names

}  // namespace dovek_chat::app::commands
