#pragma once

// A stand-in for the Dovek daemon that speaks its real frames (4-byte big-endian length, then a
// protobuf body) on `app-server/control.sock` of a state root, holds `app-server/daemon.lock`,
// answers the chat's handshake and session requests, and plays one scripted turn for each turn
// start: streamed text, an approval or a question it waits for, a dropped connection, a failure.
// Attachments it receives are checked against their digest and written byte for byte. The
// script format is in testing/README.md.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dovek_testing::fake_daemon {

// One step of a scripted turn.
struct Step {
  enum class Kind : uint8_t {
    Text,        // one assistant-text delta
    Repeat,      // `count` deltas of `text`
    Delay,       // wait `count` ms
    Hold,        // wait until the test releases `text`
    Rate,        // from here on, pause 1/`count` s between deltas
    Approval,    // ask approval `id` for the command `text`; wait for the answer
    Question,    // ask question `id` with `text`; wait for the answer
    Drop,        // close the connection; the turn does not end
    Leave,       // write the stop marker, close everything and exit
    Fail,        // end with TurnFailed `count` (reason) and `text`
    Cancelled,   // end with TurnCompleted cancelled
    Foreign,     // a turn of another client on the thread, with the text `text`
    Detach,      // the thread goes to the viewer `text`; the turn does not end
    ToolStart,   // tool call `id` of the tool `name` starts with the arguments `text` (JSON)
    ToolOutput,  // tool call `id` prints the line `text`
    ToolEnd,     // tool call `id` ends, succeeded when `count` is 1, with the content `text`
    Plan,        // the proposed plan `text`
    ShellLine,   // the user's shell command prints the line `text`
    ShellEnd,    // the user's shell command `text` ends with the status `count`
  };
  Kind kind = Kind::Text;
  std::string id;
  std::string text;
  uint64_t count = 0;
  std::string name;
};

struct Turn {
  std::vector<Step> steps;
};

struct Script {
  std::string version;  // empty: the program's
  // The error a thread resume after a lost connection gets; none: it is answered.
  std::optional<std::string> resume_error;
  std::vector<Turn> turns;
  // The texts of the thread's history, one user message each; the first is read back in pieces
  // of `history_piece` bytes (0: whole), the others follow it in the same reply.
  std::vector<std::string> history;
  uint64_t history_piece = 0;
  // The suggested next prompts, one for each suggestion request in order; past them: none.
  std::vector<std::string> suggestions;
  // The error every shell-list request gets; none: it is answered with no processes.
  std::optional<std::string> shell_list_error;
  // The background shells the thread has running, until a stop request ends them all.
  struct Shell {
    std::string command;
    std::vector<std::string> output;
  };
  std::vector<Shell> shells;
  // The error every rewind gets; none: it is answered.
  std::optional<std::string> rewind_error;
  // The thread's mode (1 default, 2 plan) when it starts.
  int32_t mode = 1;
  // What every command the user runs in the thread's shell prints, and how it ends (1 completed,
  // 2 failed, 3 cancelled, 4 timed out).
  std::string run_output;
  int32_t run_status = 1;
  uint64_t run_delay_ms = 0;             // between the output and the end; an interrupt cuts it short
  std::optional<std::string> run_error;  // the error every shell run gets instead
  // Whether session lists hold the thread's session, and its saved title (a rename changes it).
  bool saved = false;
  std::string title;
  // More saved sessions the session lists report, newest first.
  struct Saved {
    std::string id;
    std::string title;
  };
  std::vector<Saved> listed;
  // The worktree root fork options offer; none: a fork runs here only.
  std::optional<std::string> fork_worktree;
  // Whether the thread opens side conversations (else side requests are not served), and whether
  // their thread answers carry no settings ("side bare").
  bool side = false;
  bool side_without_settings = false;
  // The thread's model when it starts; empty: "fake-model".
  std::string model;
  // The MCP servers tools reads and reloads report: a configured stdio server, a configured
  // OAuth server that needs a sign-in, or an account connection (its service id is the name).
  struct McpServer {
    enum class Kind : uint8_t { Stdio, OAuth, Connection };
    Kind kind = Kind::Stdio;
    std::string name;
  };
  std::vector<McpServer> mcp_servers;
  // How long an MCP reload takes before it is answered.
  uint64_t mcp_reload_delay_ms = 0;
};

// The script, or the text of the first line it cannot read.
struct ParseResult {
  std::optional<Script> script;
  std::string error;
};
ParseResult parse(std::string_view text);

struct Options {
  std::filesystem::path state_root;
  Script script;
  // Where attachments are written (by their name); none: they are only checked.
  std::optional<std::filesystem::path> record;
  // One line per request received, written as it comes.
  std::optional<std::filesystem::path> requests;
};

class Daemon {
 public:
  // Takes the lock and listens; throws when either fails.
  explicit Daemon(Options options);
  // Stops serving and lets go of the socket and the lock.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Lets every turn held at `hold <name>` go on, and those that reach it later pass.
  void release(const std::string& name);
  // Blocks until a script step asked to leave, or `stop` was called.
  void wait();
  void stop();
  const std::filesystem::path& socket() const;
  // The first failure to write the requests file (also told on standard error), none while every
  // write went through: the file is then missing or behind what was asked.
  std::optional<std::string> requests_error() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread accept_;
};

}  // namespace dovek_testing::fake_daemon
