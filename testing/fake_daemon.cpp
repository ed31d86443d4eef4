/*
 * Plays a scripted app-server on a Unix socket. parse turns a line-based text into a Script, and
 * Daemon takes the state folder's lock, places the socket and starts one accepting thread. A
 * connection gets a reader thread that answers its requests in order through State::handle; a
 * request that starts a turn gets a further thread, which plays the turn's steps as notifications.
 * State::mu guards what connections share, Conn::mu a connection's answers and interrupts,
 * Conn::write_mu its outgoing frames. Where Conn::mu and State::mu are both needed, Conn::mu is
 * taken first.
 */
#include "testing/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "dovek-protocol/v1/codec.h"
#include "formats/digest.h"
#include "formats/protobuf.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "fs/unix_socket.h"
#include "text/ascii.h"

namespace dovek_testing::fake_daemon {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

namespace {

// Reported by the initialize reply when the script has no `version` line or an empty one.
constexpr std::string_view kProgramVersion = "0.1.116";
constexpr int32_t kProtocol = 52;
// The main thread's id. A turn started on another id, such as "side-thread-1", is logged with " on
// side-thread-1" and its events carry that id.
constexpr std::string_view kThread = "thread-1";
// The main thread's session. session_change accepts this id alone; the `listed` sessions can be
// seen in the list but answer NotFound there.
constexpr std::string_view kSession = "0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41";

// The first word and the rest of the line.
std::pair<std::string_view, std::string_view> split(std::string_view s) {
  // "c1 read {}" gives "c1" and "read {}", and splitting the rest again gives the next word. The
  // rest is trimmed, so several spaces between words count as one. Without a space the rest is
  // empty.
  auto at = s.find(' ');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), dovek_text::trim_ascii_space(s.substr(at + 1))};
}

// Takes the whole text or nothing: "12" gives 12, while "", "-1", "12ms" and a number too large
// for 64 bits give no value, which parse reports as an error.
std::optional<uint64_t> script_count(std::string_view s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// `\n`, `\t`, `\\` and `\xHH` in a text.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      // Exactly two digits are read, so `\x414` gives "A" followed by "4".
      auto hex = s.substr(i + 1, 2);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      // Both characters must be hex digits. In `\x4g` the conversion stops after the 4, so the
      // text keeps `\x` and the loop goes on with "4g" as plain characters.
      if (ec == std::errc() && p == hex.data() + hex.size()) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += "\\x";
      }
    } else {
      // This is how `\\` becomes one backslash; before another letter the backslash is dropped, so
      // `\q` gives "q".
      out += c;
    }
  }
  return out;
}

// Keeps a request's text on one line of the log. The backslash is escaped as well, so that a real
// line break and a typed `\n` stay different: the first is logged as `\n`, the second as `\\n`.
// unescape turns both back.
std::string escape_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the whole frame, going on after short sends and interrupted calls. MSG_NOSIGNAL makes a
// client that has gone a false result; without it the send would raise SIGPIPE, which by default
// ends the process.
bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    off += static_cast<size_t>(put);
  }
  return true;
}

// False on an error and on the stream's end, also when the end comes in the middle of the wanted
// bytes. Asking for 0 bytes succeeds without reading, which is how a frame with an empty body
// passes.
bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    auto got = dovek_fs::file::read_some(fd, out, n);
    if (!got || *got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

}  // namespace

// Reads the text line by line. Settings of the whole script are recognised first and may stand
// anywhere, even between a turn's steps; a word that is none of them is taken as a step of the
// latest `turn`. The first bad line ends the parse with an error.
ParseResult parse(std::string_view text) {
  Script script;
  // Points into script.turns, whose elements may move when it grows, so it is set anew each time a
  // turn is added.
  Turn* turn = nullptr;
  size_t line_no = 0;
  auto fail = [&](std::string why) {
    // An error carries no script at all, not the part read so far. Lines are counted from 1, with
    // blank lines and comments included.
    return ParseResult{std::nullopt, "line " + std::to_string(line_no) + ": " + why};
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line break; the text is then used up and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    // Spaces at both ends are lost here, before unescaping. A text that must begin or end with a
    // space writes it as `\x20`.
    line = dovek_text::trim_ascii_space(line);
    if (line.empty() || line.front() == '#') continue;
    auto [word, rest] = split(line);
    if (word == "version") {
      script.version = std::string(rest);
      continue;
    }
    if (word == "resume-error") {
      script.resume_error = std::string(rest);
      continue;
    }
    if (word == "history") {
      // Each `history` line is one earlier user message, oldest first, as history_read later
      // numbers them from "turn-h1".
      script.history.push_back(unescape(rest));
      continue;
    }
    if (word == "rewind-error") {
      script.rewind_error = std::string(rest);
      continue;
    }
    if (word == "mode") {
      auto n = script_count(rest);
      if (!n) return fail("not a number: " + std::string(rest));
      script.mode = static_cast<int32_t>(*n);
      continue;
    }
    if (word == "history-piece") {
      auto n = script_count(rest);
      if (!n) return fail("not a number: " + std::string(rest));
      // 0 stands for no cutting: the first record is then given in one piece.
      script.history_piece = *n;
      continue;
    }
    if (word == "shell") {
      script.shells.push_back({unescape(rest), {}});
      continue;
    }
    if (word == "shell-output") {
      if (script.shells.empty()) return fail("shell-output before the first shell");
      // Output belongs to the latest `shell` line, one entry per `shell-output`, so the order of
      // the lines decides which process shows it.
      script.shells.back().output.push_back(unescape(rest));
      continue;
    }
    if (word == "suggestion") {
      script.suggestions.push_back(unescape(rest));
      continue;
    }
    if (word == "saved") {
      // The line alone makes the session appear in session_list, even when its title is empty.
      script.saved = true;
      script.title = unescape(rest);
      continue;
    }
    if (word == "run-output") {
      // Joined without a separator, unlike the lists above: `run-output a\n` and then `run-output
      // b` make "a", a line break and "b".
      script.run_output += unescape(rest);
      continue;
    }
    if (word == "run-error") {
      script.run_error = std::string(rest);
      continue;
    }
    if (word == "run-delay") {
      auto n = script_count(rest);
      if (!n) return fail("not a number: " + std::string(rest));
      script.run_delay_ms = *n;
      continue;
    }
    if (word == "run-status") {
      auto n = script_count(rest);
      if (!n) return fail("not a number: " + std::string(rest));
      script.run_status = static_cast<int32_t>(*n);
      continue;
    }
    if (word == "shell-list-error") {
      script.shell_list_error = std::string(rest);
      continue;
    }
    if (word == "listed") {
      auto [id, title] = split(rest);
      if (id.empty()) return fail("listed <id> <title>");
      script.listed.push_back({std::string(id), unescape(title)});
      continue;
    }
    if (word == "side") {
      if (!rest.empty() && rest != "bare") return fail("side [bare]");
      script.side = true;
      // A later `side` line decides again, so `side bare` followed by `side` answers with
      // settings.
      script.side_without_settings = rest == "bare";
      continue;
    }
    if (word == "model") {
      if (rest.empty()) return fail("model <name>");
      script.model = std::string(rest);
      continue;
    }
    if (word == "fork-worktree") {
      script.fork_worktree = std::string(rest);
      continue;
    }
    if (word == "mcp-reload-delay") {
      auto n = script_count(rest);
      if (!n) return fail("not a number: " + std::string(rest));
      script.mcp_reload_delay_ms = *n;
      continue;
    }
    if (word == "mcp-server") {
      auto [kind, name] = split(rest);
      using K = Script::McpServer::Kind;
      // An unknown kind becomes nullopt, and the check below reports it together with a missing
      // name.
      std::optional<K> k = kind == "stdio"        ? std::optional(K::Stdio)
                           : kind == "oauth"      ? std::optional(K::OAuth)
                           : kind == "connection" ? std::optional(K::Connection)
                                                  : std::nullopt;
      if (!k || name.empty()) return fail("mcp-server stdio|oauth|connection <name>");
      script.mcp_servers.push_back({*k, std::string(name)});
      continue;
    }
    if (word == "turn") {
      // A `turn` with no steps under it is valid: it starts and completes at once.
      script.turns.emplace_back();
      turn = &script.turns.back();
      continue;
    }
    // Reached by every word not handled above, so an unknown word that comes before the first turn
    // is reported with this message too.
    if (!turn) return fail("a step before the first turn");
    Step step;
    if (word == "text") {
      step = {Step::Kind::Text, {}, unescape(rest), 0};
    } else if (word == "repeat" || word == "delay" || word == "rate" || word == "fail") {
      // `repeat 3 ab` gives a count of 3 and the text "ab", `delay 200` a count of 200
      // milliseconds, `rate 50` a count of 50 texts a second, and `fail 2 boom` the reason number
      // 2 with the error "boom".
      auto [count, tail] = split(rest);
      auto n = script_count(count);
      if (!n) return fail("not a number: " + std::string(count));
      Step::Kind kind = word == "repeat"  ? Step::Kind::Repeat
                        : word == "delay" ? Step::Kind::Delay
                        : word == "rate"  ? Step::Kind::Rate
                                          : Step::Kind::Fail;
      // play divides by the rate, so 0 must not get through.
      if (kind == Step::Kind::Rate && *n == 0) return fail("a rate of 0");
      step = {kind, {}, unescape(tail), *n};
    } else if (word == "approval" || word == "question") {
      auto [id, tail] = split(rest);
      if (id.empty()) return fail("an id is needed");
      // The id is what a client's answer must name for the turn to go on.
      step = {word == "approval" ? Step::Kind::Approval : Step::Kind::Question, std::string(id), unescape(tail), 0};
    } else if (word == "hold") {
      if (rest.empty()) return fail("hold <name>");
      // The name is kept as written, without unescaping, and must equal the one given to
      // Daemon::release.
      step = {Step::Kind::Hold, {}, std::string(rest), 0};
    } else if (word == "drop") {
      step.kind = Step::Kind::Drop;
    } else if (word == "leave") {
      step.kind = Step::Kind::Leave;
    } else if (word == "cancelled") {
      step.kind = Step::Kind::Cancelled;
    } else if (word == "plan") {
      step = {Step::Kind::Plan, {}, unescape(rest), 0};
    } else if (word == "foreign") {
      step = {Step::Kind::Foreign, {}, unescape(rest), 0};
    } else if (word == "detach") {
      step = {Step::Kind::Detach, {}, unescape(rest), 0};
    } else if (word == "tool" || word == "tool-output") {
      auto [id, tail] = split(rest);
      if (id.empty()) return fail("an id is needed");
      if (word == "tool-output") {
        step = {Step::Kind::ToolOutput, std::string(id), unescape(tail), 0};
      } else {
        auto [name, args] = split(tail);
        if (name.empty()) return fail("a tool name is needed");
        // The arguments are passed on without unescaping, so the escapes inside their JSON
        // survive. `tool c1 read` without arguments sends "{}".
        step = {Step::Kind::ToolStart, std::string(id), std::string(args.empty() ? "{}" : args), 0, std::string(name)};
      }
    } else if (word == "tool-end") {
      auto [id, tail] = split(rest);
      auto [outcome, content] = split(tail);
      if (id.empty() || (outcome != "ok" && outcome != "failed")) return fail("tool-end <id> ok|failed <content>");
      // The outcome travels in the count, 1 for ok and 0 for failed; play turns it back into the
      // success flag.
      step = {Step::Kind::ToolEnd, std::string(id), unescape(content), outcome == "ok" ? 1u : 0u};
    } else {
      return fail("unknown step " + std::string(word));
    }
    turn->steps.push_back(std::move(step));
  }
  return ParseResult{std::move(script), {}};
}

namespace {

// One attachment on its way in, kept under its import id. The content grows by writes in order,
// and the metadata is what the client declared at the start and what the finish checks it against.
struct Import {
  std::string input_id;
  v1::AttachmentImportMetadata metadata;
  std::string content;
};

// One client connection, shared by its reader thread, the turns started on it and State::conns.
// The descriptor stays open until the Daemon's destructor closes it, so a thread still using it
// cannot meet its number reused.
struct Conn {
  int fd = -1;
  // Held for a whole frame, since the reader thread's replies and the turns' notifications go out
  // on the same socket and must not mix.
  std::mutex write_mu;
  // Guards closed, answers and interrupts. A change to them is followed by a notify on cv, or a
  // turn waiting there would not see it.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Answers by prompt id.
  std::map<std::string, std::string> answers;
  // Turn ids the client asked to interrupt.
  std::vector<std::string> interrupts;
};

}  // namespace

// What the Daemon and its threads share. The constructor fills options before the first thread
// starts and nothing changes them later, so they are read without a lock; what the script only
// gives a first value, such as shells, title and settings, is copied out into fields of its own.
struct Daemon::State {
  Options options;
  std::filesystem::path dir;
  std::filesystem::path socket;
  // Held as long as the state lives, which keeps a second daemon out of the same folder.
  dovek_fs::file::Fd lock;
  int listen_fd = -1;
  // A pipe that ends the accepting thread's poll, which has no timeout. Nothing reads the byte, so
  // the pipe stays readable and the wake-up cannot be missed.
  int wake[2] = {-1, -1};

  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  // Index of the script turn that the next turn_start plays, guarded by mu.
  size_t next_turn = 0;
  size_t suggestions_given = 0;  // guarded by mu
  // Numbers the turn ids, guarded by mu. Shell runs count here but use up no script turn: after
  // one shell run, the first turn_start is "turn-2" and plays the script's first turn.
  uint64_t turns_started = 0;
  uint64_t foreign_turns = 0;
  // Set by a `drop` step, guarded by mu. The scripted resume error applies from then on, so a
  // resume before the drop still succeeds.
  bool lost_once = false;
  std::vector<Script::Shell> shells;                 // guarded by mu
  std::string title;                                 // guarded by mu
  v1::ThreadSettings settings = initial_settings();  // guarded by mu
  // Shared by clears and forks: a clear and then a fork give the sessions "cleared-1" and
  // "fork-2".
  uint64_t forks = 0;                                // guarded by mu
  // The main thread's open side conversation (its number), none when closed.
  uint64_t sides = 0;                 // guarded by mu
  std::optional<uint64_t> side_open;  // guarded by mu
  // Atomic because the reload handler counts it up without taking mu.
  std::atomic<uint64_t> mcp_reloads{0};
  std::set<std::string> released;  // guarded by mu

  // Called from a waiting turn that holds its Conn::mu, which fixes the order of the two locks.
  // Code that holds mu must let it go before it locks a Conn::mu, or the two threads could wait
  // for each other.
  bool is_released(const std::string& name) {
    std::lock_guard lock(mu);
    return released.contains(name);
  }
  // Each connection's lock is taken before its wake-up, so that a turn about to wait on it
  // cannot miss the release.
  void release(const std::string& name) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      released.insert(name);
      // Copied so that mu is free again before the connections' locks are taken below.
      all = conns;
    }
    for (auto& c : all) {
      { std::lock_guard lock(c->mu); }
      c->cv.notify_all();
    }
  }

  // Describes the scripted servers as the client should see them: a stdio one has not started and
  // runs "<name>-server", an oauth one lacks its login, and a connection is a managed service that
  // also waits for a login. The last two have an http origin made from the name.
  std::vector<v1::McpServer> mcp_servers() const {
    using K = Script::McpServer::Kind;
    std::vector<v1::McpServer> out;
    for (const auto& m : options.script.mcp_servers) {
      v1::McpServer s;
      s.name = m.name;
      s.capability = v1::McpServerCapability::Generic;
      s.auth = m.kind == K::OAuth ? v1::McpServerAuth::OauthMissing : v1::McpServerAuth::None;
      s.status = m.kind == K::Stdio ? v1::McpServerStatus::NotStarted : v1::McpServerStatus::LoginRequired;
      if (m.kind == K::Connection) {
        auto& managed = s.set_managed();
        managed.service_id = m.name;
        managed.display_name = m.name;
      } else {
        s.set_configured();
      }
      if (m.kind == K::Stdio) s.set_stdio().program = m.name + "-server";
      else s.set_http().origin = "https://" + m.name + ".example.test";
      out.push_back(std::move(s));
    }
    return out;
  }

  // The settings before the script has its say: the constructor then sets the mode, and the model
  // if the script names one. The revision starts at 1 and goes up with each settings or goal
  // request.
  static v1::ThreadSettings initial_settings() {
    v1::ThreadSettings s;
    s.model = "fake-model";
    s.provider = "velmora";
    s.speed = v1::Speed::Standard;
    s.mode = v1::SessionMode::Default;
    s.profile = v1::SessionProfile::Default;
    s.revision = 1;
    return s;
  }
  std::vector<std::string> log;               // guarded by mu
  std::optional<std::string> requests_error;  // guarded by mu
  // By import id, guarded by mu. It belongs to the daemon and not to a connection, so an import
  // can go on after a reconnect.
  std::map<std::string, Import> imports;
  std::vector<std::shared_ptr<Conn>> conns;
  // Reader and turn threads together, guarded by mu; the destructor joins them.
  std::vector<std::thread> threads;

  std::optional<std::string> options_fork_worktree() const { return options.script.fork_worktree; }

  // Adds a line to the log and, when a requests file is wanted, writes the whole log there again.
  // It locks mu, which is not recursive, so a handler must call it before taking mu or after
  // letting it go.
  void record(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
    if (!options.requests) return;
    std::string all;
    // Written in full under the lock, so the file's lines keep the log's order even when two
    // connections record at once.
    for (const auto& l : log) all += l + "\n";
    auto wrote = dovek_fs::atomic::atomic_write(*options.requests, all);
    if (wrote) return;
    // The file is what a test reads of what was asked: left stale or missing, it would fail that
    // test for no reason anyone can see. The answers go on as scripted.
    const std::string why =
        "the requests file " + options.requests->string() + " could not be written: " + wrote.error().message();
    std::fprintf(stderr, "fake daemon: %s\n", why.c_str());
    // The first failure is the one kept. A later record still tries the file again, and a success
    // then does not clear the error.
    if (!requests_error) requests_error = why;
  }

  // Lets wait() return and ends the accepting thread. It may run more than once, through leave,
  // stop and the destructor; a further call just adds a byte to the pipe.
  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    done_cv.notify_all();
    (void)dovek_fs::file::write_all(wake[1], "x");
  }

  // False when the frame cannot be encoded, the connection is closed or the write fails. The
  // descriptor is checked under write_mu, because the destructor closes it and sets it to -1 under
  // that same lock.
  static bool send(Conn& c, const v1::ServerFrame& frame) {
    auto bytes = v1::encode_frame(frame);
    if (!bytes) return false;
    std::lock_guard lock(c.write_mu);
    if (c.fd < 0) return false;
    return write_all(c.fd, *bytes);
  }

  static bool notify(Conn& c, v1::Notification n) {
    v1::ServerFrame f;
    f.set_notification() = std::move(n);
    return send(c, f);
  }

  // Shuts the socket down without closing it, which ends a read blocked in the reader thread. Then
  // it marks the connection closed and wakes the turns waiting on it. Calling it again does no
  // harm.
  static void close_conn(Conn& c) {
    {
      std::lock_guard lock(c.write_mu);
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    {
      std::lock_guard lock(c.mu);
      c.closed = true;
    }
    c.cv.notify_all();
  }

  // Plays a daemon that goes away. The marker is written and the socket removed before the
  // connections end, so a client that notices the loss at once already finds both done.
  void leave() {
    std::error_code ec;
    // The chat's link starts no daemon of its own once the user (here: the script) stopped it.
    (void)dovek_fs::atomic::atomic_write(dir / "stopped", "");
    std::filesystem::remove(socket, ec);
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      all = conns;
    }
    // Done without mu, because close_conn locks Conn::mu.
    for (auto& c : all) close_conn(*c);
    finish();
  }

  // Locks mu for the settings, so it must not be called with mu held. Without a folder from the
  // client, the state root serves as the working folder.
  v1::ThreadInfo thread_info(std::optional<std::string> cwd) {
    v1::ThreadInfo info;
    info.thread_id = std::string(kThread);
    info.session_id = std::string(kSession);
    info.cwd = cwd.value_or(options.state_root.string());
    std::lock_guard lock(mu);
    info.settings = settings;
    return info;
  }

  static std::string side_thread(uint64_t n) { return "side-thread-" + std::to_string(n); }
  static std::string side_session(uint64_t n) { return "side-session-" + std::to_string(n); }

  // The open side conversation's thread, as its open and its resume answer it.
  v1::ThreadInfo side_info(uint64_t n) {
    // Starts from the main thread's answer, so a side conversation shows the same settings and
    // folder under its own ids, unless the script asked for it bare.
    auto info = thread_info(std::nullopt);
    info.thread_id = side_thread(n);
    info.session_id = side_session(n);
    if (options.script.side_without_settings) info.settings.reset();
    return info;
  }

  // The side conversation `session` names while it is open.
  std::optional<uint64_t> open_side_by_session(const std::string& session) {
    std::lock_guard lock(mu);
    // Compares with the open one's number: once side 1 has been closed, "side-session-1" no longer
    // matches and resume falls back to the main thread.
    if (side_open && session == side_session(*side_open)) return side_open;
    return std::nullopt;
  }

  // Waits `ms`, cut short by an interrupt of `turn` or the connection's end; false then.
  static bool pause(Conn& c, const std::string& turn, std::chrono::microseconds gap) {
    std::unique_lock lock(c.mu);
    // wait_for gives the condition's value at the end: true when something cut the wait short,
    // false when the time ran out. Hence the negation.
    return !c.cv.wait_for(lock, gap, [&] {
      return c.closed || std::find(c.interrupts.begin(), c.interrupts.end(), turn) != c.interrupts.end();
    });
  }

  // A closed connection counts as an interrupt, so a turn does not go on for a client that is
  // gone. Interrupts are not removed, which is harmless to later turns because turn ids do not
  // repeat.
  static bool interrupted(Conn& c, const std::string& turn) {
    std::lock_guard lock(c.mu);
    return c.closed || std::find(c.interrupts.begin(), c.interrupts.end(), turn) != c.interrupts.end();
  }

  // Plays one turn on its own thread: the start, the steps in order, then exactly one end, unless
  // the connection closed or a drop, leave or detach step took the turn away without one. The turn
  // is passed by value, so no lock is needed to read its steps.
  void play(const std::shared_ptr<Conn>& conn, std::string thread, std::string turn_id, Turn turn) {
    Conn& c = *conn;
    v1::Notification started;
    auto& ts0 = started.set_turn_started();
    ts0.thread_id = thread;
    ts0.turn_id = turn_id;
    notify(c, std::move(started));
    // The wait before each text, 0 for none. A `rate` step sets it for the steps that follow, to
    // the turn's end or the next `rate`.
    std::chrono::microseconds gap{0};
    auto delta = [&](const std::string& text) {
      v1::Notification n;
      auto& e = n.set_turn_event_notification();
      e.thread_id = thread;
      e.turn_id = turn_id;
      e.event.emplace().set_assistant_text().text = text;
      return notify(c, std::move(n));
    };
    // Filled by a step that ends the turn in its own way. While it is empty, the code after the
    // loop decides how the turn ended.
    std::optional<v1::Notification> end;
    for (const auto& step : turn.steps) {
      if (interrupted(c, turn_id)) break;
      switch (step.kind) {
        case Step::Kind::Text:
          // This break leaves just the switch; the check at the top of the loop then ends the
          // turn.
          if (gap.count() && !pause(c, turn_id, gap)) break;
          delta(step.text);
          break;
        case Step::Kind::Repeat:
          for (uint64_t i = 0; i < step.count; ++i) {
            // The pause comes before each piece, so `rate 50` and then `repeat 100 x` take about
            // two seconds. An interrupt between pieces ends the repeat at once.
            if (gap.count() && !pause(c, turn_id, gap)) break;
            if (!delta(step.text)) break;
          }
          break;
        case Step::Kind::Delay:
          pause(c, turn_id, std::chrono::milliseconds(step.count));
          break;
        case Step::Kind::Hold: {
          std::unique_lock lock(c.mu);
          // A name released before the turn gets here passes without waiting, since released names
          // are kept. An interrupt or the connection's end also lets the turn go on, and the
          // loop's next check stops it.
          c.cv.wait(lock, [&] {
            return c.closed || is_released(step.text) ||
                   std::find(c.interrupts.begin(), c.interrupts.end(), turn_id) != c.interrupts.end();
          });
          break;
        }
        case Step::Kind::Rate:
          // 50 a second gives 20000 microseconds. Rates above a million would round down to 0,
          // which means no pacing, so the gap is held at 1 or more.
          gap = std::chrono::microseconds(std::max<uint64_t>(1, 1'000'000 / step.count));
          break;
        case Step::Kind::Approval:
        case Step::Kind::Question: {
          v1::Notification n;
          if (step.kind == Step::Kind::Approval) {
            auto& a = n.set_approval_requested();
            a.approval_id = step.id;
            auto& cmd = a.request.emplace().set_external_command();
            cmd.command = step.text;
            cmd.cwd = options.state_root.string();
          } else {
            auto& q = n.set_user_input_requested();
            q.request_id = step.id;
            // The question's own id is always "q1", apart from the request id that the script
            // chose. There are no options to pick from, so the answer is free text.
            q.questions.push_back(v1::UserInputQuestion{
                .id = "q1", .header = "Question", .question = step.text, .is_other = true, .options = {}});
          }
          notify(c, std::move(n));
          std::unique_lock lock(c.mu);
          // What was answered makes no difference here, just that the id was. Answers are kept, so
          // one that came early counts, and a second step with the same id on this connection does
          // not wait.
          c.cv.wait(lock, [&] {
            return c.closed || c.answers.contains(step.id) ||
                   std::find(c.interrupts.begin(), c.interrupts.end(), turn_id) != c.interrupts.end();
          });
          break;
        }
        case Step::Kind::Drop: {
          std::lock_guard lock(mu);
          // Set before the connection closes, so a client that reconnects at once already meets
          // the scripted resume error.
          lost_once = true;
        }
          close_conn(c);
          // The turn ends without an end notification: to the client it is simply cut off.
          return;
        case Step::Kind::Leave:
          leave();
          return;
        case Step::Kind::Detach: {
          v1::Notification n;
          // The step's text names the viewer that took the thread over. The connection stays open
          // and still answers requests, but this turn sends nothing more, not even its end.
          n.set_thread_detached() = v1::ThreadDetached{.thread_id = thread, .viewer = step.text};
          notify(c, std::move(n));
          return;
        }
        case Step::Kind::ToolStart:
        case Step::Kind::ToolOutput:
        case Step::Kind::ToolEnd: {
          v1::Notification n;
          auto& e = n.set_turn_event_notification();
          e.thread_id = thread;
          e.turn_id = turn_id;
          auto& te = e.event.emplace();
          if (step.kind == Step::Kind::ToolStart) {
            te.set_tool_call_start() = v1::ToolCallStart{
                .call_id = step.id, .name = step.name, .arguments_json = step.text, .surface = v1::ToolSurface::None};
          } else if (step.kind == Step::Kind::ToolOutput) {
            te.set_tool_call_chunk() = v1::ToolCallChunk{.call_id = step.id, .name = {}, .line = step.text};
          } else {
            auto& end_call = te.set_tool_call_end();
            end_call.call_id = step.id;
            end_call.success = step.count == 1;
            end_call.content = step.text;
            // The size of the unescaped text, so total_bytes and content agree.
            end_call.total_bytes = step.text.size();
          }
          notify(c, std::move(n));
          break;
        }
        case Step::Kind::Plan: {
          v1::Notification n;
          auto& e = n.set_turn_event_notification();
          e.thread_id = thread;
          e.turn_id = turn_id;
          e.event.emplace().set_proposed_plan().plan = step.text;
          notify(c, std::move(n));
          break;
        }
        // parse makes neither of these two steps; they come from the turn that shell_run_request
        // builds.
        case Step::Kind::ShellLine:
        case Step::Kind::ShellEnd: {
          v1::Notification n;
          auto& e = n.set_turn_event_notification();
          e.thread_id = thread;
          e.turn_id = turn_id;
          auto& te = e.event.emplace();
          if (step.kind == Step::Kind::ShellLine) {
            te.set_user_shell_progress().line = step.text;
          } else {
            // The script's `run-status` number, passed on as it stands. The exit code follows from
            // it: 0 for Completed, 1 for another status.
            const auto status = static_cast<v1::UserShellStatus>(step.count);
            te.set_user_shell_finished().execution = v1::UserShellExecution{
                .command = step.text,
                .output = options.script.run_output,
                .status = status,
                .exit_code =
                    status == v1::UserShellStatus::Completed ? std::optional<int32_t>(0) : std::optional<int32_t>(1),
                .truncated = false};
          }
          notify(c, std::move(n));
          break;
        }
        case Step::Kind::Fail:
          // The count is the reason number from the `fail` line. Steps after it are not played.
          end.emplace().set_turn_failed() = v1::TurnFailed{.thread_id = thread,
                                                           .turn_id = turn_id,
                                                           .error = step.text,
                                                           .reason = static_cast<v1::TurnFailureReason>(step.count)};
          break;
        case Step::Kind::Cancelled:
          end.emplace().set_turn_completed() =
              v1::TurnCompleted{.thread_id = thread, .turn_id = turn_id, .cancelled = true};
          break;
        // A complete turn by someone else on the same thread: start with a user message, one
        // assistant text and the end. It has its own id, such as "foreign-1", and falls inside
        // this turn, which then goes on.
        case Step::Kind::Foreign: {
          std::string foreign;
          {
            std::lock_guard lock(mu);
            foreign = "foreign-" + std::to_string(++foreign_turns);
          }
          v1::Notification s;
          auto& ts = s.set_turn_started();
          ts.thread_id = thread;
          ts.turn_id = foreign;
          ts.set_user_message().text = step.text;
          notify(c, std::move(s));
          v1::Notification e;
          auto& te = e.set_turn_event_notification();
          te.thread_id = thread;
          te.turn_id = foreign;
          te.event.emplace().set_assistant_text().text = step.text;
          notify(c, std::move(e));
          v1::Notification done_n;
          done_n.set_turn_completed() = v1::TurnCompleted{.thread_id = thread, .turn_id = foreign, .cancelled = false};
          notify(c, std::move(done_n));
          break;
        }
      }
      if (end) break;
    }
    // An interrupt that arrives after the last step still makes the turn cancelled, but an end
    // already set by `fail` or `cancelled` stands. A closed connection gets no end.
    if (interrupted(c, turn_id) && !end) {
      std::lock_guard lock(c.mu);
      if (c.closed) return;
      end.emplace().set_turn_completed() =
          v1::TurnCompleted{.thread_id = thread, .turn_id = turn_id, .cancelled = true};
    }
    if (!end)
      end.emplace().set_turn_completed() =
          v1::TurnCompleted{.thread_id = thread, .turn_id = turn_id, .cancelled = false};
    notify(c, std::move(*end));
  }

  // The reply to one request; notifications it causes go out after it.
  void handle(const std::shared_ptr<Conn>& conn, const v1::Request& request) {
    Conn& c = *conn;
    v1::ServerFrame out;
    auto& response = out.set_response();
    response.id = request.id;
    // Notifications the request causes, such as a steer's two, gathered here to be sent once the
    // reply is out.
    std::vector<v1::Notification> after;
    // The turn to play after the reply, with its id; empty for requests that start none.
    std::optional<std::pair<std::string, Turn>> turn;
    std::string turn_thread(kThread);
    auto error = [&](v1::ErrorCode code, std::string message) {
      response.set_error() = v1::Error{code, std::move(message)};
    };
    if (const auto* init = request.initialize_request()) {
      record("initialize " + (init->client ? init->client->name : std::string()));
      auto& r = response.set_initialize_response();
      r.protocol_version = kProtocol;
      r.server = v1::ServerInfo{
          .name = "velmora-fake-daemon",
          .version = options.script.version.empty() ? std::string(kProgramVersion) : options.script.version};
      r.installation_id = "fake-installation";
    } else if (const auto* start = request.thread_start_request()) {
      record("thread_start");
      response.set_thread_info() = thread_info(start->cwd);
    } else if (const auto* resume = request.thread_resume_request()) {
      record("thread_resume " + resume->session_id);
      bool refuse = false;
      {
        std::lock_guard lock(mu);
        // Needs both a drop before it and a `resume-error` line; with one of them missing, the
        // resume succeeds.
        refuse = lost_once && options.script.resume_error;
      }
      if (refuse) {
        error(v1::ErrorCode::NotFound, *options.script.resume_error);
      } else if (auto side = open_side_by_session(resume->session_id)) {
        response.set_thread_info() = side_info(*side);
      } else {
        response.set_thread_info() = thread_info(resume->cwd);
      }
    } else if (const auto* ts = request.turn_start_request()) {
      const auto& input = ts->input ? *ts->input : v1::TurnInput{};
      std::string line = "turn_start " + escape_line(input.text);
      for (const auto& a : input.attachments) line += " attachment=" + a.import_id;
      if (ts->thread_id != kThread) {
        // A turn in a side conversation is logged as "turn_start hi on side-thread-1".
        line += " on " + ts->thread_id;
        turn_thread = ts->thread_id;
      }
      record(line);
      std::string turn_id;
      Turn script_turn;
      {
        std::lock_guard lock(mu);
        turn_id = "turn-" + std::to_string(++turns_started);
        // When the script has run out of turns, an empty one is played: the client sees a start
        // and a completed end.
        if (next_turn < options.script.turns.size()) script_turn = options.script.turns[next_turn++];
      }
      response.set_turn_start_response().turn_id = turn_id;
      turn.emplace(turn_id, std::move(script_turn));
    } else if (const auto* interrupt = request.turn_interrupt_request()) {
      record("turn_interrupt " + interrupt->turn_id.value_or(""));
      {
        std::lock_guard lock(c.mu);
        // Kept with this connection, so an interrupt stops a turn that was started on the same
        // connection.
        c.interrupts.push_back(interrupt->turn_id.value_or(""));
      }
      c.cv.notify_all();
      response.set_accepted().accepted = true;
    } else if (const auto* steer = request.turn_steer_request()) {
      const auto& input = steer->input ? *steer->input : v1::TurnInput{};
      record("turn_steer " + escape_line(input.text));
      response.set_accepted().accepted = true;
      v1::Notification a;
      a.set_turn_steered() = v1::TurnSteered{.thread_id = steer->thread_id,
                                             .turn_id = steer->turn_id.value_or(""),
                                             .input_id = input.id,
                                             .text = input.text};
      after.push_back(std::move(a));
      v1::Notification b;
      b.set_steer_finished() = v1::SteerFinished{.thread_id = steer->thread_id, .input_id = input.id, .retained = true};
      after.push_back(std::move(b));
    } else if (const auto* approval = request.approval_respond_request()) {
      record("approval_respond " + approval->approval_id + " " + std::to_string(v1::number(approval->decision)));
      {
        std::lock_guard lock(c.mu);
        // Stored before the notify, so the waiting step finds its id when it wakes.
        c.answers[approval->approval_id] = std::to_string(v1::number(approval->decision));
      }
      c.cv.notify_all();
      response.set_accepted().accepted = true;
      v1::Notification n;
      n.set_approval_resolved().approval_id = approval->approval_id;
      after.push_back(std::move(n));
    } else if (const auto* answer = request.user_input_respond_request()) {
      std::string line = "user_input_respond " + answer->request_id + (answer->declined ? " declined" : "");
      // A declined answer adds " declined", and each answer text adds " id=text" with its line
      // breaks escaped, so the log stays at one line per request.
      for (const auto& [id, a] : answer->answers)
        for (const auto& text : a.answers) line += " " + id + "=" + escape_line(text);
      record(line);
      {
        std::lock_guard lock(c.mu);
        c.answers[answer->request_id] = line;
      }
      c.cv.notify_all();
      response.set_accepted().accepted = true;
      v1::Notification n;
      n.set_user_input_resolved().request_id = answer->request_id;
      after.push_back(std::move(n));
    } else if (const auto* begin = request.attachment_import_begin_request()) {
      const auto meta = begin->metadata.value_or(v1::AttachmentImportMetadata{});
      record("attachment_begin " + begin->import_id + " " + meta.name + " " + std::to_string(meta.size));
      std::lock_guard lock(mu);
      auto& imp = imports[begin->import_id];
      // Beginning the same import again with the same digest and size keeps what has arrived. If 4
      // of 10 bytes are here, the reply says 4 and the client can go on from there; with other
      // metadata it starts from 0.
      if (imp.metadata.sha256 != meta.sha256 || imp.metadata.size != meta.size) imp.content.clear();
      imp.input_id = begin->input_id;
      imp.metadata = meta;
      response.set_attachment_import_progress().received_bytes = static_cast<int64_t>(imp.content.size());
    } else if (const auto* write = request.attachment_import_write_request()) {
      std::lock_guard lock(mu);
      auto it = imports.find(write->import_id);
      if (it == imports.end()) {
        error(v1::ErrorCode::Attachment, "no such import");
      } else if (write->offset != static_cast<int64_t>(it->second.content.size()) ||
                 it->second.content.size() + write->content.size() > static_cast<uint64_t>(it->second.metadata.size)) {
        error(v1::ErrorCode::Attachment, "write out of place");
      } else {
        it->second.content += write->content;
        response.set_attachment_import_progress().received_bytes = static_cast<int64_t>(it->second.content.size());
      }
    } else if (const auto* finish = request.attachment_import_finish_request()) {
      std::optional<Import> done_import;
      {
        std::lock_guard lock(mu);
        auto it = imports.find(finish->import_id);
        // Copied so that hashing, record and the file write below run without mu, which record
        // takes itself.
        if (it != imports.end()) done_import = it->second;
      }
      if (!done_import) {
        error(v1::ErrorCode::Attachment, "no such import");
      } else if (static_cast<int64_t>(done_import->content.size()) != done_import->metadata.size ||
                 dovek_formats::sha256_hex(done_import->content) != done_import->metadata.sha256) {
        // A mismatch is logged under the import id, a match under the file's name with size and
        // digest, so a test can tell the two apart. The import is kept in both cases.
        record("attachment_mismatch " + finish->import_id);
        error(v1::ErrorCode::Attachment, "the attachment does not match its digest");
      } else {
        record("attachment " + done_import->metadata.name + " " + std::to_string(done_import->metadata.size) + " " +
               done_import->metadata.sha256);
        const auto& name = done_import->metadata.name;
        // Only a plain file name is written; anything else goes under the import id.
        const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                           name.find('\0') == std::string::npos;
        if (options.record)
          (void)dovek_fs::atomic::atomic_write(*options.record / (plain ? name : finish->import_id),
                                               done_import->content);
        response.set_attachment_import_ready().metadata = done_import->metadata;
      }
    } else if (const auto* cancel = request.attachment_import_cancel_request()) {
      record("attachment_cancel " + cancel->input_id);
      std::lock_guard lock(mu);
      // An input can have several attachments, so imports are matched by input id and not by their
      // key.
      std::erase_if(imports, [&](const auto& kv) { return kv.second.input_id == cancel->input_id; });
      response.set_accepted().accepted = true;
    } else if (const auto* tools = request.thread_tools_read_request()) {
      record("thread_tools_read " + tools->thread_id);
      auto& t = response.set_thread_tools();
      t.revision = 1;
      t.set_servers().servers = mcp_servers();
    } else if (const auto* reload = request.thread_mcp_reload_request()) {
      record("thread_mcp_reload " + reload->thread_id);
      // Sleeps on the connection's reader thread: its further requests wait, while turns already
      // playing go on. The destructor joins this thread too and so waits the delay out.
      std::this_thread::sleep_for(std::chrono::milliseconds(options.script.mcp_reload_delay_ms));
      auto& t = response.set_thread_tools();
      // The first read of the tools has revision 1, the first reload 2, the second 3.
      t.revision = ++mcp_reloads + 1;
      t.set_servers().servers = mcp_servers();
    } else if (const auto* suggestion = request.prompt_suggestion_request()) {
      record("prompt_suggestion " + std::to_string(suggestion->request_id) + " " + suggestion->turn_id);
      auto& r = response.set_prompt_suggestion_response();
      r.session_id = suggestion->session_id;
      r.turn_id = suggestion->turn_id;
      r.request_id = suggestion->request_id;
      std::lock_guard lock(mu);
      // Scripted suggestions are handed out once each, in order. After the last one the reply
      // comes without a suggestion.
      if (suggestions_given < options.script.suggestions.size())
        r.suggestion = options.script.suggestions[suggestions_given++];
    } else if (const auto* cancel = request.prompt_suggestion_cancel_request()) {
      record("prompt_suggestion_cancel " + std::to_string(cancel->request_id));
      response.set_accepted().accepted = true;
    } else if (const auto* list = request.shell_list_request()) {
      record("shell_list " + list->thread_id);
      if (options.script.shell_list_error) {
        error(v1::ErrorCode::Internal, *options.script.shell_list_error);
      } else {
        auto& listed = response.set_shell_processes();
        std::lock_guard lock(mu);
        for (size_t i = 0; i < shells.size(); ++i)
          listed.processes.push_back(
              v1::ShellProcess{.process_id = i + 1, .command = shells[i].command, .recent_output = shells[i].output});
      }
    } else if (const auto* run = request.shell_run_request()) {
      record("shell_run " + escape_line(run->command));
      if (options.script.run_error) {
        error(v1::ErrorCode::Internal, *options.script.run_error);
        // Answers and returns here, before a turn id is used up or a turn is prepared.
        send(c, out);
        return;
      }
      std::string turn_id;
      {
        std::lock_guard lock(mu);
        turn_id = "turn-" + std::to_string(++turns_started);
      }
      response.set_turn_start_response().turn_id = turn_id;
      // The command's output line by line, then its end, as the turn's events.
      Turn played;
      std::string_view rest = options.script.run_output;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        // "a", an empty line and "b" make three steps. A line break at the very end makes no extra
        // empty line, because the rest is then empty.
        played.steps.push_back({Step::Kind::ShellLine, {}, std::string(rest.substr(0, nl)), 0});
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      // The delay falls between the last output line and the end, which leaves a test time to
      // interrupt a command that still runs.
      if (options.script.run_delay_ms) played.steps.push_back({Step::Kind::Delay, {}, {}, options.script.run_delay_ms});
      played.steps.push_back(
          {Step::Kind::ShellEnd, {}, run->command, static_cast<uint64_t>(options.script.run_status)});
      turn.emplace(turn_id, std::move(played));
    } else if (const auto* stop = request.shell_stop_request()) {
      record("shell_stop " + stop->thread_id);
      std::lock_guard lock(mu);
      // Counted before the clear, so the reply tells how many were stopped; a second stop answers
      // 0.
      response.set_shell_stopped().count = static_cast<uint32_t>(shells.size());
      shells.clear();
    } else if (const auto* read = request.history_read_request()) {
      record("history_read " + read->thread_id + " " + (read->record ? std::to_string(*read->record) : "-") + " " +
             std::to_string(read->offset));
      auto& r = response.set_history_read_response();
      const auto& texts = options.script.history;
      if (!texts.empty()) {
        // Built anew for each request. The encoding is the same each time, so the offsets of an
        // earlier page still fit.
        std::vector<v1::HistoryItem> items;
        for (size_t i = 0; i < texts.size(); ++i) {
          auto& item = items.emplace_back();
          item.turn_id = "turn-h" + std::to_string(i + 1);
          item.set_user_message().text = texts[i];
        }
        const std::string first = dovek_formats::protobuf::encode(items.front());
        // An offset past the end is cut back to it and gives an empty last page.
        const uint64_t offset = std::min<uint64_t>(read->offset, first.size());
        const uint64_t piece = options.script.history_piece == 0 ? first.size() : options.script.history_piece;
        // With 100 encoded bytes and pieces of 40, the pages are 0 to 40, 40 to 80 and 80 to 100.
        // The first two name the next offset.
        const uint64_t end = std::min<uint64_t>(offset + piece, first.size());
        r.record = 0;
        auto& page = r.page.emplace();
        page.content = first.substr(offset, end - offset);
        page.total_bytes = first.size();
        if (end < first.size()) {
          page.next_offset = end;
        } else {
          // The later messages come whole, along with the last page of the first. Moving them is
          // fine since the first item was encoded already and these are not used again.
          r.following.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
        }
      }
    } else if (const auto* rewind = request.thread_rewind_request()) {
      record("thread_rewind " + rewind->turn_id);
      if (options.script.rewind_error) {
        error(v1::ErrorCode::Conflict, *options.script.rewind_error);
      } else {
        // The thread is answered as it was: nothing kept here depends on how far the client
        // rewinds.
        response.set_thread_info() = thread_info(std::nullopt);
      }
    } else if (const auto* update = request.thread_settings_update_request()) {
      std::string line = "thread_settings_update";
      if (update->model) line += " model=" + *update->model;
      // Two levels of optional: no effort leaves it alone, an effort without a value clears it.
      // The second is logged as "effort=clear" and empties the setting below.
      if (update->effort)
        line += " effort=" +
                (update->effort->effort ? std::to_string(v1::number(*update->effort->effort)) : std::string("clear"));
      if (update->speed) line += " speed=" + std::to_string(v1::number(*update->speed));
      if (update->mode) line += " mode=" + std::to_string(v1::number(*update->mode));
      record(line);
      std::lock_guard lock(mu);
      if (update->model) settings.model = *update->model;
      if (update->effort) settings.effort = update->effort->effort;
      if (update->speed) settings.speed = *update->speed;
      if (update->mode) settings.mode = *update->mode;
      // Goes up even when the request changed no field.
      ++settings.revision;
      response.set_thread_settings() = settings;
    } else if (const auto* goal = request.thread_goal_request()) {
      std::string line = "thread_goal";
      std::unique_lock lock(mu);
      // Gives every branch a goal to work on, a copy of the current one or a blank one, so a pause
      // without a goal leaves a blank paused goal. The copy is made before emplace destroys the
      // old value.
      auto& g = settings.goal.emplace(settings.goal.value_or(v1::Goal{}));
      if (const auto* set = goal->set()) {
        line += " set " + escape_line(set->objective);
        if (set->token_budget) line += " budget=" + std::to_string(*set->token_budget);
        // A new objective starts over: the counters return to 0 and an earlier budget is dropped
        // unless the request brings one.
        g = v1::Goal{.objective = set->objective,
                     .status = v1::GoalStatus::Active,
                     .token_budget = {},
                     .tokens_used = 0,
                     .turns = 0,
                     .time_used_seconds = 0};
        if (set->token_budget) g.token_budget = static_cast<uint64_t>(*set->token_budget);
      } else if (goal->pause()) {
        line += " pause";
        g.status = v1::GoalStatus::Paused;
      } else if (goal->resume()) {
        line += " resume";
        g.status = v1::GoalStatus::Active;
      } else if (goal->clear()) {
        line += " clear";
        // Ends the goal that g refers to, so g must not be used after this.
        settings.goal.reset();
      } else if (const auto* edit = goal->edit_objective()) {
        line += " edit " + escape_line(*edit);
        g.objective = *edit;
      }
      ++settings.revision;
      response.set_thread_settings() = settings;
      // record locks mu itself and would wait forever if it were still held here.
      lock.unlock();
      record(line);
    } else if (const auto* clear = request.thread_clear_request()) {
      // The conversation goes on in a new session on the same thread.
      record("thread_clear " + clear->thread_id);
      // Called before mu is taken, since thread_info locks it too. The fork below keeps to the
      // same order.
      auto info = thread_info(std::nullopt);
      std::lock_guard lock(mu);
      info.session_id = "cleared-" + std::to_string(++forks);
      response.set_thread_info() = std::move(info);
    } else if (const auto* fork_options = request.thread_fork_options_request()) {
      record("thread_fork_options " + fork_options->thread_id);
      response.set_thread_fork_options().worktree_root = options_fork_worktree();
    } else if (const auto* fork = request.thread_fork_request()) {
      record("thread_fork " + fork->thread_id + " worktree=" + fork->worktree_root.value_or("-") +
             " trust=" + (fork->trust_new_worktree ? "1" : "0"));
      auto info = thread_info(std::nullopt);
      std::lock_guard lock(mu);
      info.session_id = "fork-" + std::to_string(++forks);
      response.set_thread_info() = std::move(info);
    } else if (const auto* open = request.thread_side_open_request(); open && options.script.side) {
      record("thread_side_open " + open->thread_id);
      std::unique_lock lock(mu);
      // A shell run counts as a turn too, and scripted history stands for an earlier conversation.
      const bool talked = turns_started > 0 || !options.script.history.empty();
      if (side_open && open->thread_id == side_thread(*side_open)) {
        error(v1::ErrorCode::Conflict, "Nested side conversations are unavailable; switch to main first");
      } else if (open->thread_id != kThread) {
        error(v1::ErrorCode::InvalidParams, "The parent session changed");
      } else if (!side_open && !talked) {
        error(v1::ErrorCode::Conflict, "Send a message before opening a side conversation");
      } else {
        // An open side conversation is answered again; nothing new is made.
        if (!side_open) side_open = ++sides;
        const uint64_t n = *side_open;
        // side_info locks mu through thread_info, so the lock goes first; n holds the number for
        // it.
        lock.unlock();
        response.set_thread_info() = side_info(n);
      }
    } else if (const auto* close = request.thread_side_close_request(); close && options.script.side) {
      record("thread_side_close " + close->thread_id);
      std::lock_guard lock(mu);
      if (side_open && close->thread_id == side_thread(*side_open)) {
        error(v1::ErrorCode::Conflict, "Nested side conversations are unavailable; switch to main first");
      } else if (close->thread_id != kThread) {
        error(v1::ErrorCode::InvalidParams, "The parent session changed");
      } else {
        // Closing with none open succeeds as well.
        side_open.reset();
        response.set_accepted().accepted = true;
      }
    } else if (request.model_catalog_request()) {
      // Answered empty and left out of the log, as are the live sessions below.
      response.set_model_catalog_response();
    } else if (const auto* listing = request.session_list_request()) {
      record("session_list " + listing->before.value_or("-"));
      auto& listed = response.set_session_list_response();
      if (options.script.saved) {
        std::lock_guard lock(mu);
        // Carries the current title, so a rename through session_change shows in the next list.
        // This session comes before the `listed` ones.
        listed.sessions.push_back(v1::SessionSummary{.session_id = std::string(kSession),
                                                     .cwd = options.state_root.string(),
                                                     .model = "fake-model",
                                                     .created_at = 1'700'000'000,
                                                     .title = title});
      }
      // The scripted sessions share this one time, in seconds for created_at and milliseconds for
      // the others, so the times give them no order.
      int64_t ms = 1'700'000'000'000;
      for (const auto& more : options.script.listed)
        listed.sessions.push_back(v1::SessionSummary{.session_id = more.id,
                                                     .cwd = options.state_root.string(),
                                                     .model = "fake-model",
                                                     .created_at = ms / 1000,
                                                     .title = more.title,
                                                     .project_id = {},
                                                     .backend = v1::Backend::Velmora,
                                                     .recency_at_unix_ms = ms,
                                                     .updated_at_unix_ms = ms,
                                                     .profile = v1::SessionProfile::Default,
                                                     .unread_completed_turn_id = {},
                                                     .explicitly_filed = false});
    } else if (const auto* change = request.session_change_request()) {
      const std::string* to = change->title();
      record("session_change " + change->session_id + " " + (to ? "title=" + escape_line(*to) : "other"));
      // A change other than a title gets the same refusal as an unknown session.
      if (change->session_id != kSession || !to) {
        error(v1::ErrorCode::NotFound, "no such session");
      } else {
        std::lock_guard lock(mu);
        title = *to;
        response.set_session_update_response() = v1::SessionUpdateResponse{
            .session_id = change->session_id, .title = title, .archived = false, .deleted = false};
      }
    } else if (request.live_sessions_request()) {
      response.set_live_sessions_response();
    } else {
      // Logged by the method's number, so a test that reads the log can see what the client asked
      // for in vain.
      record("unserved " + std::to_string(request.method.number()));
      error(v1::ErrorCode::Internal, "the fake daemon does not serve this");
    }
    // The turn's thread starts after this send, so the client has the turn id before turn_started
    // names it.
    send(c, out);
    for (auto& n : after) notify(c, std::move(n));
    if (turn) {
      std::lock_guard lock(mu);
      // Added under mu, as the destructor takes the list from another thread. The copied conn
      // keeps the connection alive while the turn plays, and this stays valid because the
      // destructor joins the thread before it lets the state go.
      threads.emplace_back([this, conn, thread = std::move(turn_thread), t = std::move(*turn)]() mutable {
        play(conn, std::move(thread), t.first, std::move(t.second));
      });
    }
  }

  // A connection's reader thread. Requests are handled one after another, so replies keep their
  // order, and it runs until the client hangs up or close_conn shuts the socket down.
  void serve(std::shared_ptr<Conn> conn) {
    for (;;) {
      char prefix[4];
      if (!read_exact(conn->fd, prefix, 4)) break;
      // The length is four bytes, highest first: 00 00 01 2C is 300. Going through uint8_t keeps a
      // byte above 7F from being sign-extended.
      uint32_t len = (uint32_t(uint8_t(prefix[0])) << 24) | (uint32_t(uint8_t(prefix[1])) << 16) |
                     (uint32_t(uint8_t(prefix[2])) << 8) | uint32_t(uint8_t(prefix[3]));
      std::string body(len, '\0');
      if (!read_exact(conn->fd, body.data(), len)) break;
      auto frame = v1::decode_client_frame(body);
      // A frame that cannot be decoded or holds no request is passed over without a reply, and the
      // connection goes on.
      if (!frame || !frame->request()) continue;
      handle(conn, *frame->request());
    }
    // Wakes this connection's turns, which would otherwise wait for an answer that can no longer
    // come.
    close_conn(*conn);
  }
};

// Throws when the lock, the listening, the socket's rename or the pipe fails. When it returns, the
// socket is in place and a client can connect.
Daemon::Daemon(Options options) : s_(std::make_shared<State>()) {
  // Copied before the options are moved away below. shell_stop empties the shells and
  // session_change replaces the title, so both need a copy of their own.
  s_->shells = options.script.shells;
  s_->title = options.script.title;
  s_->options = std::move(options);
  s_->settings.mode = v1::SessionMode{s_->options.script.mode};
  if (!s_->options.script.model.empty()) s_->settings.model = s_->options.script.model;
  s_->dir = s_->options.state_root / "app-server";
  s_->socket = s_->dir / "control.sock";
  std::filesystem::create_directories(s_->dir);
  if (s_->options.record) std::filesystem::create_directories(*s_->options.record);
  // Taken before an old socket is removed, so a daemon that is still running in this folder keeps
  // its own.
  auto held = dovek_fs::lock::try_lock_exclusive(s_->dir / "daemon.lock");
  if (!held || !*held) throw std::runtime_error("the fake daemon could not take the daemon lock");
  s_->lock = std::move(**held);
  (void)dovek_fs::file::truncate(s_->lock.get(), 0);
  (void)dovek_fs::file::write_all(s_->lock.get(), std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove(s_->socket, ec);
  // The marker that leave() writes; one left from an earlier run would still say that the daemon
  // was stopped.
  std::filesystem::remove(s_->dir / "stopped", ec);
  // The socket file exists from the bind on but refuses connections until the listen: bound under
  // another name and renamed once it listens, it is never seen refusing by a client that waits for it.
  const auto binding = s_->dir / "control.sock.binding";
  std::filesystem::remove(binding, ec);
  auto fd = dovek_fs::unix_socket::listen(binding, 0600);
  if (!fd) throw std::runtime_error("the fake daemon could not listen: " + fd.error().message());
  s_->listen_fd = *fd;
  // A rename within one folder puts the listening socket under its final name in a single step.
  std::filesystem::rename(binding, s_->socket, ec);
  if (ec) throw std::runtime_error("the fake daemon could not place its socket: " + ec.message());
  if (::pipe2(s_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  accept_ = std::thread([s = s_] {
    for (;;) {
      pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is looked at first, so a connection that arrives together with the stop is
      // not accepted.
      if (r < 0 || fds[1].revents != 0) return;
      int conn = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // The listening socket is non-blocking; the connection is read with blocking calls.
      ::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) & ~O_NONBLOCK);
      auto c = std::make_shared<Conn>();
      c->fd = conn;
      // The connection and its thread are added under one lock. A release or leave that copies the
      // list afterwards therefore includes it.
      std::lock_guard lock(s->mu);
      s->conns.push_back(c);
      s->threads.emplace_back([s, c] { s->serve(c); });
    }
  });
}

// Stops in an order that lets each thread end: first the accepting thread, so no connection is
// added, then the connections, so readers and turns stop waiting, then the joins, and last the
// descriptors, which no thread uses any more.
Daemon::~Daemon() {
  s_->finish();
  accept_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s_->mu);
    conns = s_->conns;
  }
  for (auto& c : conns) State::close_conn(*c);
  // A reader being joined may still start a turn and add its thread, so the list is taken again
  // until it comes back empty. After the accepting thread has ended, nothing but a reader adds to
  // it.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(s_->mu);
      threads.swap(s_->threads);
    }
    if (threads.empty()) break;
    // Joined without mu, which the threads may need to finish.
    for (auto& t : threads) t.join();
  }
  for (auto& c : conns) {
    std::lock_guard lock(c->write_mu);
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
  ::close(s_->listen_fd);
  std::error_code ec;
  std::filesystem::remove(s_->socket, ec);
  ::close(s_->wake[0]);
  ::close(s_->wake[1]);
}

// Returns once a `leave` step or stop() has finished the daemon, and at once if that happened
// before.
void Daemon::wait() {
  std::unique_lock lock(s_->mu);
  s_->done_cv.wait(lock, [&] { return s_->done; });
}

// Wakes wait() and stops accepting. Open connections and their turns go on until the destructor
// closes them.
void Daemon::stop() { s_->finish(); }

void Daemon::release(const std::string& name) { s_->release(name); }

std::optional<std::string> Daemon::requests_error() const {
  // Returned as a copy under the lock, as a connection's thread may be setting it.
  std::lock_guard lock(s_->mu);
  return s_->requests_error;
}

const std::filesystem::path& Daemon::socket() const { return s_->socket; }

}  // namespace dovek_testing::fake_daemon
