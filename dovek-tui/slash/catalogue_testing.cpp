/*
 * Supplies a fixed slash-command catalogue and installs it during static initialization, so that a
 * program linking this code has one without any setup call. Two tables work together: the first
 * pairs a command, written with its slash, with a description, and the second maps a bare name to
 * a command kind and a payload rule. They are matched by spelling alone, so a command added to one
 * usually needs its entry in the other.
 */
#include "dovek-tui/slash/slash.h"

namespace dovek_tui::slash {

namespace {

using Kind = SlashCommand::Kind;

// The rows the chat's command table hands over, for the parser's and the popup's own tests.
constexpr BuiltinCommand kRows[] = {
    {"/model", "switch model (e.g. /model gpt-5)"},
    {"/effort", "set reasoning effort"},
    {"/fast", "configure Fast mode"},
    {"/plan", "toggle plan mode"},
    {"/agents", "open Roriro Dizad Oridavi to switch saved and live sessions"},
    {"/status", "show current session status"},
    {"/diff", "show git diff (including untracked files)"},
    {"/rename", "rename the current session"},
    {"/resume", "browse and switch to a saved session"},
    {"/btw", "start a side conversation in an ephemeral fork"},
    {"/fork", "fork this conversation in the current or a new Git worktree"},
    {"/compact", "summarize older context"},
    {"/clear", "reset the chat history"},
    {"/skills", "pick a user-defined skill"},
    {"/plugins", "browse and manage organization plugins"},
    {"/browser", "manage browser extensions and Pelko"},
    {"/mcp", "manage MCP servers and connected services"},
    {"/memory", "browse and configure memory"},
    {"/remember", "save an explicit memory"},
    {"/forget", "find and remove a memory"},
    {"/goal", "set or manage a persistent goal"},
    {"/loop", "schedule a recurring automation"},
    {"/visualize", "create or edit a local interactive Canvas"},
    {"/megaplan", "plan remotely on a VM, implement locally"},
    {"/megareview", "run a cloud multi-agent review"},
    {"/remote", "show remote control, or turn it on or off"},
    {"/voice", "talk with the voice model, or mute or stop it"},
    {"/stop", "stop background shell processes"},
    {"/ps", "list running background shells"},
    {"/theme", "choose syntax highlighting colors"},
    {"/appearance", "choose terminal palette (light|dark)"},
    {"/statusline", "configure status line fields and colors"},
    {"/changelog", "show bundled release notes"},
    {"/login", "authenticate or switch accounts"},
    {"/logout", "remove the local credential"},
    {"/quit", "exit"},
};

// Names are spelled without the slash. Each command of the first table has an entry here, and four
// more names are aliases with no row of their own: "q" and "exit" share a kind with "quit",
// "reset" with "clear" and "r" with "resume". "visualize" is the one name mapped to the Skill
// kind, and the only one with the OwnName payload.
constexpr CommandName kNames[] = {
    {"changelog", Kind::Changelog, Payload::None},
    {"q", Kind::Quit, Payload::None},
    {"quit", Kind::Quit, Payload::None},
    {"exit", Kind::Quit, Payload::None},
    {"login", Kind::Login, Payload::None},
    {"logout", Kind::Logout, Payload::None},
    {"clear", Kind::Clear, Payload::None},
    {"reset", Kind::Clear, Payload::None},
    {"model", Kind::Model, Payload::FirstWord},
    {"fast", Kind::Fast, Payload::FirstWord},
    {"stop", Kind::Stop, Payload::None},
    {"ps", Kind::Ps, Payload::None},
    {"effort", Kind::Effort, Payload::FirstWord},
    {"plan", Kind::Plan, Payload::FirstWord},
    {"goal", Kind::Goal, Payload::Text},
    {"loop", Kind::Loop, Payload::Text},
    {"megaplan", Kind::Megaplan, Payload::Text},
    {"megareview", Kind::Megareview, Payload::Text},
    {"compact", Kind::Compact, Payload::None},
    {"diff", Kind::Diff, Payload::None},
    {"status", Kind::Status, Payload::None},
    {"statusline", Kind::StatusLine, Payload::None},
    {"r", Kind::Resume, Payload::None},
    {"resume", Kind::Resume, Payload::None},
    {"fork", Kind::Fork, Payload::None},
    {"btw", Kind::Btw, Payload::Text},
    {"rename", Kind::Rename, Payload::Text},
    {"agents", Kind::Agents, Payload::None},
    {"remote", Kind::Remote, Payload::FirstWord},
    {"voice", Kind::Voice, Payload::FirstWord},
    {"theme", Kind::Theme, Payload::FirstWord},
    {"appearance", Kind::Appearance, Payload::FirstWord},
    {"mcp", Kind::Mcp, Payload::None},
    {"browser", Kind::Browser, Payload::None},
    {"plugins", Kind::Plugins, Payload::None},
    {"remember", Kind::Remember, Payload::Text},
    {"forget", Kind::Forget, Payload::Text},
    {"memory", Kind::Memory, Payload::None},
    {"skills", Kind::Skills, Payload::None},
    {"visualize", Kind::Skill, Payload::OwnName},
};

// The comma expression runs the call for its effect and yields true, just to give the constant a
// value. Both tables are constexpr with static storage, so they are ready before the call and last
// as long as the program. Initialization order between source files is not fixed, so another
// file's static initializer cannot count on the catalogue. Nothing here has external linkage
// either: from a static library, a linker would normally leave this object out unless told to keep
// it.
[[maybe_unused]] const bool kInstalled = (use_catalogue({kRows, kNames}), true);

}  // namespace

}  // namespace dovek_tui::slash
