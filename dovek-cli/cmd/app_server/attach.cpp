/*
 * Connects a terminal to a daemon session over a local socket or a relay, then runs a chat loop
 * until the user or the connection ends it. Two producers feed one shared queue: a thread that
 * cuts standard input into lines, and a coroutine that forwards session notifications. A single
 * coroutine takes items from that queue, so printing and the approval state need no lock. The
 * order matters: the session is opened before either producer starts, and the queue is closed
 * after the loop so that their later sends fail and they stop.
 */
#include "dovek-cli/cmd/app_server/attach.h"

#include <memory>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/thread.h"
#include "daemon-link/link.h"
#include "daemon-link/session_transport.h"
#include "daemon-link/start.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cmd/remote.h"
#include "dovek-client/client.h"
#include "dovek-client/transport.h"
#include "dovek-remote/control.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tui/display/processes.h"
#include "dovek-tui/display/tool_calls.h"
#include "formats/uuid.h"
#include "fs/file.h"
#include "fs/path.h"
#include "rpc/frame.h"
#include "text/terminal.h"
#include "text/text.h"
#include "text/utf8.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::app_server::attach {

namespace {

namespace v1 = dovek_protocol::v1;
using Result = std::expected<void, velmora_program::CliError>;

// The size of one read, not a limit on a line: a longer line arrives over several reads and
// InputLines joins the pieces.
constexpr size_t kLineBuffer = 8192;
// Shortens only what is printed of a tool call's arguments.
constexpr size_t kInputPreviewChars = 120;
// A line of other bytes is refused rather than guessed at: the daemon takes only UTF-8 text.
constexpr std::string_view kNotText = "That line is not UTF-8 text, so it was not sent";

// For text that is complete in one string. Assistant text comes in pieces and goes through Chat's
// answer_ filter instead, which keeps state between them.
std::string inert(std::string_view text) { return dovek_text::strip_terminal_controls(text); }

// One thing the chat loop handles: a line typed, the end or failure of standard input, or a
// notification of the session (none: the daemon ended the stream).
struct Typed {
  // Still carries its line feed, if it had one; Chat::line removes it.
  std::string line;
};
// Carries no text, because InputLines has already dropped the bytes.
struct TypedTooLong {};
struct InputEnded {};
struct InputFailed {
  std::string error;
};
struct SessionEvent {
  std::optional<v1::Notification> notification;
};
using Input = std::variant<Typed, TypedTooLong, InputEnded, InputFailed, SessionEvent>;

// Appends one indented row, so "command" and "ls" give "  command: ls". An empty value adds no
// row, which lets callers pass optional details without testing them first.
void detail(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += "  ";
  out += name;
  out += ": ";
  out += inert(value);
  out += "\n";
}

std::string new_uuid() {
  auto id = dovek_formats::Uuid::v4();
  return id ? id->to_string() : std::string();
}

// A request the daemon refused, or one too large to leave: either way the connection is as it was,
// so the chat tells it and goes on. The connection's own failures end the chat instead.
bool chat_goes_on(const dovek_client::ClientError& e) {
  using Kind = dovek_client::ClientError::Kind;
  return e.kind() == Kind::Server || e.kind() == Kind::TooLarge;
}

}  // namespace

// Tests the request's kinds in turn and collects the rows for the one that is set. With none set,
// as for the default request that show() passes when a notification carries no request, the text
// still asks the question under the plain words "a request" and with no rows.
std::string approval_text(const v1::ApprovalRequest& request) {
  std::string kind = "a request";
  std::string lines;
  if (auto* c = request.external_command()) {
    kind = "run a command";
    detail(lines, "command", c->command);
    detail(lines, "folder", c->cwd);
  } else if (auto* t = request.external_tool()) {
    kind = "use a tool";
    detail(lines, "tool", t->tool);
    detail(lines, "folder", t->cwd);
    detail(lines, "input", t->input_json);
  } else if (auto* s = request.service_connection()) {
    kind = "connect a service";
    detail(lines, "tool", s->tool);
    detail(lines, "service", s->name);
    detail(lines, "service id", s->service_id);
    if (s->sign_in_url) detail(lines, "sign-in page", *s->sign_in_url);
    detail(lines, "reason", s->reason);
  } else if (auto* p = request.plugin_install()) {
    kind = "install a plugin";
    detail(lines, "tool", p->tool);
    detail(lines, "plugin", p->name);
    detail(lines, "plugin id", p->plugin_id);
    detail(lines, "version", p->version);
    detail(lines, "revision", p->revision);
    detail(lines, "organization", p->organization_id);
    std::string caps;
    // The separator goes before each entry but the first, so "read" and "write" become "read,
    // write". With no capabilities the string stays empty and detail() leaves the row out.
    for (const auto& c : p->capabilities) caps += (caps.empty() ? "" : ", ") + c;
    detail(lines, "capabilities", caps);
    detail(lines, "reason", p->reason);
  } else if (auto* snap = request.source_snapshot()) {
    kind = "upload a snapshot of the source";
    detail(lines, "tool", snap->tool);
    detail(lines, "summary", snap->summary);
  } else if (auto* b = request.browser_origin()) {
    kind = "open a website in the browser";
    detail(lines, "origin", b->origin);
    detail(lines, "tool", b->tool);
    detail(lines, "server", b->server);
    if (b->reason) detail(lines, "reason", *b->reason);
  } else if (auto* cap = request.computer_capture()) {
    kind = "see the screen";
    detail(lines, "tool", cap->tool);
    detail(lines, "target", cap->target);
  } else if (auto* ctl = request.computer_control()) {
    kind = "control the computer";
    detail(lines, "tool", ctl->tool);
    detail(lines, "target", ctl->target);
  }
  return "\n? approval needed: " + kind + "\n" + lines + "  approve? [y/N]\n";
}

// Gives the folder as text for the start request. With a host the path is not looked up here,
// since it belongs to the other machine's file system; without one it must exist locally.
std::expected<std::string, velmora_program::CliError> session_folder(const velmora_program::AttachArgs& args) {
  if (args.host) {
    if (!args.cwd) return std::unexpected(velmora_program::CliError("--cwd names the folder on the other machine"));
    return args.cwd->string();
  }
  std::filesystem::path named;
  if (args.cwd) {
    named = *args.cwd;
  } else {
    auto current = dovek_fs::path::current_dir();
    if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
    named = std::move(*current);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(named, ec);
  // canonical() resolves symbolic links and fails on a path that does not exist. It runs only if
  // absolute() succeeded, so the single test of ec below covers both steps and the message carries
  // whichever error came first.
  if (!ec) absolute = std::filesystem::canonical(absolute, ec);
  if (ec) return std::unexpected(velmora_program::CliError(named.string() + " does not exist", {ec.message()}));
  std::string folder = absolute.string();
  // Checked after resolving, because a link with a plain name can lead to a folder whose name is
  // not UTF-8. The error uses a lossy copy so that the message itself can be shown.
  if (!dovek_text::is_valid_utf8(folder))
    return std::unexpected(velmora_program::CliError(
        dovek_text::lossy_utf8(folder) + " cannot be sent to the Dovek daemon: its name is not UTF-8 text"));
  return folder;
}

namespace {

// Holds the state of one chat: the open thread, the approval awaiting an answer and the filter for
// assistant text. Call open() first, since it sets the thread that later requests name, then
// loop(), then settle().
class Chat {
 public:
  Chat(dovek_client::SessionClient client, std::shared_ptr<dovek_async::Queue<Input>> inputs, std::FILE* out)
      : client_(std::move(client)), inputs_(std::move(inputs)), out_(out) {}

  // Sends two requests in order: initialize, then resume or start. Success prints the greeting and
  // stores the thread id; every failure returns an error and leaves thread_ empty.
  dovek_async::Async<Result> open(const velmora_program::AttachArgs& args) {
    v1::Request init;
    auto& terms = init.set_initialize_request();
    terms.client = v1::ClientInfo{.name = std::string(kClientName), .version = std::string(velmora_program::kVersion)};
    // A machine refuses an interactive client that comes through the relay.
    terms.interactive = !args.host;
    // This chat answers the approvals of the session it follows; the server offers them only to
    // clients that take all three terms.
    terms.native_approvals = true;
    terms.external_sessions = true;
    terms.answers_user_input = true;
    // The local daemon that took the connection and never answers is given up on, as the chat
    // gives it up; a machine behind the relay answers through it at the relay's pace.
    std::optional<std::expected<v1::Response, dovek_client::ClientError>> initialized;
    if (args.host) {
      auto init_op = client_.request(std::move(init));
      initialized = co_await std::move(init_op);
    } else {
      // Races the request against a timer. into() puts the reply in `initialized`, and the result
      // is the index of the winner, so 1 means that the time ran out.
      auto init_op = dovek_async::first_of(dovek_async::into(client_.request(std::move(init)), initialized),
                                           dovek_async::sleep_for(dovek_daemon_link::kInitializeLimit));
      if (co_await std::move(init_op) == 1) initialized.reset();
    }
    // Two layers are tested in turn: an empty optional means no answer came in time, while a held
    // error means the request itself failed.
    if (!initialized)
      co_return Result(std::unexpected(velmora_program::CliError(std::string(dovek_daemon_link::kNoAnswer))));
    if (!*initialized) co_return Result(std::unexpected(velmora_program::CliError(initialized->error().to_string())));

    v1::Request open;
    // A resumed session is named by its id alone, so any --cwd is not used. Only a new session
    // needs a folder.
    if (args.session) {
      open.set_thread_resume_request().session_id = *args.session;
    } else {
      auto folder = session_folder(args);
      if (!folder) co_return Result(std::unexpected(folder.error()));
      open.set_thread_start_request().cwd = std::move(*folder);
    }
    auto open_op = client_.request(std::move(open));
    auto opened = co_await std::move(open_op);
    if (!opened) co_return Result(std::unexpected(velmora_program::CliError(opened.error().to_string())));
    const v1::ThreadInfo* info = opened->thread_info();
    if (!info) co_return Result(std::unexpected(velmora_program::CliError("The session did not open")));
    thread_ = info->thread_id;
    // The settings may be absent from the reply; the greeting then shows empty parentheses.
    const std::string model = info->settings ? info->settings->model : std::string();
    // The daemon's texts, the folder from a saved transcript among them: inert on the terminal.
    print("Session " + inert(info->session_id) + " in " + inert(info->cwd) + " (" + inert(model) +
          ").\nType a message. /stop interrupts the turn; /quit leaves, and the session keeps running.\n");
    co_return Result();
  }

  // Handles one item at a time. While line() waits for its reply, notifications stay in the queue
  // and are shown afterwards, in the order they arrived there.
  dovek_async::Async<Result> loop() {
    for (;;) {
      auto next = co_await inputs_->receive();
      if (!next) co_return Result();
      // End of input leaves just as /quit does, without waiting for a running turn to finish.
      if (std::holds_alternative<InputEnded>(*next)) co_return Result();
      if (auto* failed = std::get_if<InputFailed>(&*next))
        co_return Result(std::unexpected(velmora_program::CliError("Could not read standard input", {failed->error})));
      if (auto* typed = std::get_if<Typed>(&*next)) {
        auto op = line(std::move(typed->line));
        auto handled = co_await std::move(op);
        if (!handled) co_return Result(std::unexpected(handled.error()));
        // False from line() is the user's /quit, which counts as success and not as an error.
        if (!*handled) co_return Result();
        continue;
      }
      if (std::holds_alternative<TypedTooLong>(*next)) {
        print("\n! " + dovek_client::ClientError::too_large().to_string() + "\n");
        continue;
      }
      auto& event = std::get<SessionEvent>(*next);
      // An empty notification is the last item forward_events sends. The user did not ask to
      // leave, so this is reported as an error.
      if (!event.notification)
        co_return Result(std::unexpected(velmora_program::CliError("The session closed the connection")));
      show(*event.notification);
      (void)velmora_program::standard_output::flush(out_);
    }
  }

  // The chat is over: what the answer's text held back goes out.
  void settle() { put(answer_.finish()); }

 private:
  // What the answer's text still holds back goes out before any other line.
  void print(const std::string& text) { put(answer_.finish() + text); }
  // Writes text as given, so callers make outside text inert first. The flush shows partial
  // answers at once, though they may not end in a line feed.
  void put(const std::string& text) const {
    velmora_program::standard_output::put(out_, text);
    (void)velmora_program::standard_output::flush(out_);
  }

  // False when the user leaves.
  [[nodiscard]] dovek_async::Async<std::expected<bool, velmora_program::CliError>> line(std::string raw) {
    using R = std::expected<bool, velmora_program::CliError>;
    // The line feed goes first, because a carriage return is last only once it is gone: "hi\r\n"
    // becomes "hi\r" and then "hi".
    if (raw.ends_with('\n')) raw.pop_back();
    if (raw.ends_with('\r')) raw.pop_back();
    if (!dovek_text::is_valid_utf8(raw)) {
      print("\n! " + std::string(kNotText) + "\n");
      co_return R(true);
    }
    const std::string text(dovek_text::trim_white_space(raw));
    // A blank line returns before the approval test below, so pressing Enter alone sends nothing
    // and a waiting approval goes on waiting.
    if (text.empty()) co_return R(true);
    if (text == "/quit") co_return R(false);
    v1::Request request;
    // Commands are tested before a waiting approval, so /stop and /quit keep their meaning while
    // one is open and are not taken as a refusal.
    if (text == "/stop") {
      request.set_turn_interrupt_request().thread_id = thread_;
    } else if (pending_approval_) {
      auto& answer = request.set_approval_respond_request();
      answer.approval_id = *pending_approval_;
      answer.decision = text == "y" || text == "Y" ? v1::ApprovalDecision::Approve : v1::ApprovalDecision::Deny;
      // Cleared before the request is sent, so the following line is an ordinary message again.
      pending_approval_.reset();
    } else {
      auto& turn = request.set_turn_start_request();
      turn.thread_id = thread_;
      turn.input = v1::TurnInput{.id = new_uuid(), .text = text};
    }
    // Waits for the reply to the request, not for the turn: the turn's progress comes later as
    // notifications through the queue.
    auto op = client_.request(std::move(request));
    auto reply = co_await std::move(op);
    if (!reply) {
      if (!chat_goes_on(reply.error()))
        co_return R(std::unexpected(velmora_program::CliError(reply.error().to_string())));
      print("\n! " + inert(reply.error().to_string()) + "\n");
    }
    co_return R(true);
  }

  // Prints one notification and updates the approval state. Kinds not listed here, and events
  // inside a turn other than text and tool calls, print nothing.
  void show(const v1::Notification& n) {
    if (n.turn_started()) {
      print("\n· turn started\n");
    } else if (auto* e = n.turn_event_notification()) {
      if (!e->event) return;
      if (auto* text = e->event->assistant_text()) {
        // Made inert across deltas: one may end inside an escape sequence the next completes.
        put(answer_.feed(text->text));
      } else if (auto* start = e->event->tool_call_start()) {
        // Made inert before it is cut, so the character limit counts what will be shown and the
        // cut cannot fall inside a control sequence.
        const std::string input = inert(start->arguments_json);
        print("\n▸ " + inert(start->name) + " " + std::string(dovek_text::first_chars(input, kInputPreviewChars)) +
              "\n");
      } else if (auto* end = e->event->tool_call_end()) {
        // Stays empty when the call carries no shell command; the result is then printed with a
        // plain success or failure mark.
        std::optional<dovek_tui::display::tool_calls::ShellCommandTitle> title;
        if (end->shell_command)
          title = dovek_tui::display::tool_calls::shell_command_title(*end->shell_command, end->name);
        // The runner's status lines for the model are not the user's to read.
        const std::string shown =
            dovek_tui::display::tool_calls::cut_hidden_suffix(end->content, end->ui_hidden_suffix_lines);
        if (title) {
          print("  " + title->title + " " + dovek_tui::display::processes::sanitize_process_text(shown) + "\n");
        } else {
          print(std::string("  ") + (end->success ? "✓" : "✗") + " " + inert(shown) + "\n");
        }
      }
    } else if (auto* asked = n.approval_requested()) {
      // Stored before the question is printed; from here the next typed line that is neither blank
      // nor a command answers this id.
      pending_approval_ = asked->approval_id;
      print(approval_text(asked->request ? *asked->request : v1::ApprovalRequest{}));
    } else if (auto* resolved = n.approval_resolved()) {
      // An answer typed here has already cleared the id in line(), so its own resolution prints
      // nothing. The note appears when the approval was settled in another way while it still
      // waited here.
      if (pending_approval_ && *pending_approval_ == resolved->approval_id) {
        pending_approval_.reset();
        print("· approval answered\n");
      }
    } else if (auto* failed = n.turn_failed()) {
      print("\n! turn failed: " + inert(failed->error) + "\n");
    } else if (auto* done = n.turn_completed()) {
      print(std::string("\n· ") + (done->cancelled ? "stopped" : "done") + "\n");
    }
  }

  dovek_client::SessionClient client_;
  std::shared_ptr<dovek_async::Queue<Input>> inputs_;
  std::FILE* out_;
  // Set once by open(); the turn and interrupt requests name it.
  std::string thread_;
  // Present only while a typed line would be taken as an answer.
  std::optional<std::string> pending_approval_;
  // Keeps its state from one piece of assistant text to the next. Whatever it holds back is
  // released through finish(), by print() or settle(), so that it comes out ahead of later lines.
  dovek_text::TerminalControlFilter answer_;
};

// Line and TooLong are the only alternatives of the item, so whatever is not a line was too long.
Input to_input(InputLines::Item item) {
  if (auto* line = std::get_if<InputLines::Line>(&item)) return Typed{std::move(line->text)};
  return TypedTooLong{};
}

// Standard input, line by line, through a buffer of 8 KiB; a thread of the runtime because
// reading blocks. Each read waits for the input and the thread's stop together: the runtime's end
// stops it when the chat ends first. A line waits for room in the chat's queue rather than be
// dropped, and once the chat has closed the queue the thread ends.
void read_lines(const dovek_async::Executor& ex, std::shared_ptr<dovek_async::Queue<Input>> inputs) {
  dovek_async::spawn_thread(ex, "attach-input", [inputs](std::stop_token stop) {
    // False when the item could not be queued; the thread then returns, as nobody is left to read
    // further input.
    const auto put = [&](Input item) { return inputs->send_blocking(std::move(item), stop); };
    dovek_async::StopEvent event(stop);
    std::string buf(kLineBuffer, '\0');
    // The limit is one frame's length, and it is applied while bytes arrive, so an endless line
    // cannot grow the memory in use.
    InputLines lines(dovek_rpc::MAX_FRAME_LEN);
    for (;;) {
      // Waits on descriptor 0 before reading, so that the thread does not sit in a blocking read
      // that a stop could not interrupt.
      if (event.wait(0, /*writable=*/false) != dovek_async::StopEvent::Wait::Ready) return;
      auto n = dovek_fs::file::read_some(0, buf.data(), buf.size());
      if (!n) {
        put(InputFailed{n.error().message()});
        return;
      }
      if (*n == 0) {
        // Input may end without a line feed. The unfinished last line is queued ahead of
        // InputEnded, since the loop stops at that item and would not see anything behind it.
        if (auto last = lines.finish(); last && !put(to_input(std::move(*last)))) return;
        put(InputEnded{});
        return;
      }
      for (auto& item : lines.feed(std::string_view(buf.data(), *n))) {
        if (!put(to_input(std::move(item)))) return;
      }
    }
  });
}

dovek_async::Async<void> forward_events(dovek_client::Notifications notifications,
                                        std::shared_ptr<dovek_async::Queue<Input>> inputs) {
  for (;;) {
    auto n = co_await notifications.next();
    // Noted before `n` is moved into the item. The empty notification is still sent, because the
    // send comes first in the condition below; that is how the loop learns that the stream is
    // over.
    const bool ended = !n;
    Input item = SessionEvent{std::move(n)};
    if (!co_await inputs->send(std::move(item)) || ended) co_return;
  }
}

// The client end of a session stream to the machine named by --host: the account's machines
// from the relay, the one the user named, and a stream to its app-server under a fresh id, with
// the two relay pumps on it.
[[nodiscard]] dovek_async::Async<std::expected<dovek_client::transport::Frames, velmora_program::CliError>> relayed(
    const velmora_program::AttachArgs& args, const dovek_config::Config& config, dovek_async::Executor blocking) {
  using Out = std::expected<dovek_client::transport::Frames, velmora_program::CliError>;
  auto ex = co_await dovek_async::current_executor();
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), std::move(blocking));
  if (!created) co_return Out(std::unexpected(velmora_program::CliError(created.error().to_string())));
  // Wraps the refresher as the credentials source that the relay control client takes.
  auto credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(
      std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created)));
  auto control = dovek_remote::control::Control::create(config.resolved_managed_agents_url(), credentials);
  if (!control) co_return Out(std::unexpected(velmora_program::CliError(control.error().to_string())));
  auto list_op = control->list_hosts();
  auto machines = co_await std::move(list_op);
  if (!machines)
    co_return Out(
        std::unexpected(velmora_program::CliError("Could not list your machines", {machines.error().message})));
  auto machine = remote::resolve_machine(*machines, *args.host);
  if (!machine) co_return Out(std::unexpected(machine.error()));
  auto open_op = control->open(machine->host_id, new_uuid());
  auto stream = co_await std::move(open_op);
  if (!stream) co_return Out(std::unexpected(velmora_program::CliError(stream.error().message)));
  // Makes two joined ends: `frames` goes back to the caller for its client, and the pumps move
  // messages between `peer` and the relay stream.
  auto [frames, peer] = dovek_client::transport::Frames::pair(ex);
  // Runs detached, beyond this function. It gets `peer.incoming` without a move because the
  // receive pump below needs it too; only that last use may move it.
  dovek_async::detach(
      ex, dovek_daemon_link::session_transport::relay_send_loop(std::move(peer.outgoing), *stream, peer.incoming));
  dovek_async::detach(ex, dovek_daemon_link::session_transport::relay_receive_loop(*stream, std::move(peer.incoming)));
  co_return Out(std::move(frames));
}

// Takes its arguments by value so that they live in the coroutine's own frame across every
// suspension, whatever the caller does with its copies.
dovek_async::Async<Result> attach(velmora_program::AttachArgs args, dovek_config::paths::Paths paths,
                                  dovek_config::Config config, dovek_async::Executor blocking, std::FILE* out) {
  auto ex = co_await dovek_async::current_executor();
  std::optional<dovek_client::SessionClient::Started> started;
  if (args.host) {
    // The folder is checked before the relay is asked anything.
    if (!args.session) {
      // Only the check matters here and the folder is discarded; Chat::open works it out again
      // when it builds the request.
      if (auto folder = session_folder(args); !folder) co_return Result(std::unexpected(folder.error()));
    }
    auto op = relayed(args, config, std::move(blocking));
    auto frames = co_await std::move(op);
    if (!frames) co_return Result(std::unexpected(frames.error()));
    started.emplace(dovek_client::SessionClient::create(ex, std::move(*frames)));
  } else {
    auto socket = dovek_daemon_link::connect_control(paths.root());
    if (!socket) co_return Result(std::unexpected(socket.error()));
    started.emplace(
        dovek_client::SessionClient::create(ex, dovek_client::transport::unix_socket(ex, std::move(*socket))));
  }
  // Shared by the loop and both producers, each holding its own pointer, so it outlives whichever
  // finishes first. It is bounded, so a full queue makes the producers wait.
  auto inputs = std::make_shared<dovek_async::Queue<Input>>(ex, 64);
  Chat chat(std::move(started->client), inputs, out);
  auto open_op = chat.open(args);
  auto opened = co_await std::move(open_op);
  // Returning here, before the producers start, means that a session that did not open takes
  // nothing from standard input.
  if (!opened) co_return opened;
  dovek_async::detach(ex, forward_events(std::move(started->notifications), inputs));
  read_lines(ex, inputs);
  auto loop_op = chat.loop();
  auto result = co_await std::move(loop_op);
  // Runs for failures as well as normal ends, so the tail of an answer is printed before the
  // result is returned.
  chat.settle();
  inputs->close();
  co_return result;
}

}  // namespace

// With a limit of 5, "ab\ncd" returns the line "ab\n" and keeps "cd". If "efgh\n" follows, 2 + 4
// exceeds 5, so the kept bytes are dropped and TooLong is returned in place of the line.
std::vector<InputLines::Item> InputLines::feed(std::string_view bytes) {
  std::vector<Item> done;
  while (!bytes.empty()) {
    const size_t at = bytes.find('\n');
    const std::string_view before = bytes.substr(0, at);
    // Counts the bytes kept from earlier calls together with this piece, without the line feed, so
    // a line of exactly the limit is accepted. Because it is tested before anything is appended,
    // the unfinished text never exceeds the limit.
    if (!too_long_ && pending_.size() + before.size() > limit_) {
      too_long_ = true;
      pending_ = std::string();
    }
    // No line feed is left in the input, so the remainder is kept for the next call, or dropped if
    // the line is already too long.
    if (at == std::string_view::npos) {
      if (!too_long_) pending_.append(before);
      break;
    }
    if (too_long_) {
      done.emplace_back(TooLong{});
    } else {
      pending_.append(bytes.substr(0, at + 1));
      done.emplace_back(Line{std::exchange(pending_, std::string())});
    }
    // The line feed ends the oversized line too, so the next line starts fresh and is judged on
    // its own length.
    too_long_ = false;
    bytes.remove_prefix(at + 1);
  }
  return done;
}

// Clears what it reports, so a second call returns nothing. Input that ended in a line feed leaves
// nothing unfinished and also gives no item.
std::optional<InputLines::Item> InputLines::finish() {
  if (std::exchange(too_long_, false)) return TooLong{};
  if (pending_.empty()) return std::nullopt;
  return Line{std::exchange(pending_, std::string())};
}

// Blocks the calling thread until the chat is over. The runtime is local, so it outlives the wait
// and is torn down on return, along with whatever detached work is still running on it.
Result run(const velmora_program::AttachArgs& args, const dovek_config::paths::Paths& paths,
           const dovek_config::Config& config, std::FILE* out) {
  dovek_async::Runtime runtime(1, 1);
  return dovek_async::spawn(runtime.executor(), attach(args, paths, config, runtime.blocking_executor(), out)).wait();
}

}  // namespace velmora::cmd::app_server::attach
