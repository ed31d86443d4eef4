/*
 * Runs each relay stream as two tasks that share the stream's input and events queues. The output
 * task connects to the app-server and reports through a one-item queue whether that worked; the
 * input task holds back until then. After that, input frames are audited and handed to the
 * connection, except daemon updates, which are answered directly on the events queue. The output
 * task passes the server's frames on and closes with an End event. Ending the input is what winds
 * down the connection and then the output.
 */
#include "dovek-remote/launcher.h"

#include <fcntl.h>

#include <chrono>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "formats/protobuf.h"
#include "formats/record.h"
#include "fs/file.h"
#include "log/log.h"

namespace dovek_remote::launcher {

namespace pv1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;
using streams::StreamEvent;

namespace {

constexpr const char* kTarget = "dovek_remote::launcher";

}  // namespace

struct AuditLine {
  int64_t at = 0;
  std::optional<std::string> cwd;
  std::string event;
  std::optional<std::string> session_id;
  std::string stream_id;
};

// Keys in alphabetical order; `cwd` is null when the request has none.
constexpr auto describe(dovek_formats::tag_t<AuditLine>) {
  using namespace dovek_formats;
  // An absent cwd is written as null, but an absent session_id leaves its key out: a start without
  // a folder at 1700000000 on stream s gives
  // {"at":1700000000,"cwd":null,"event":"session_start","stream_id":"s"}.
  return record<AuditLine>("AuditLine", req("at", &AuditLine::at), opt("cwd", &AuditLine::cwd, kWriteNull),
                           req("event", &AuditLine::event), opt("session_id", &AuditLine::session_id),
                           req("stream_id", &AuditLine::stream_id));
}

std::optional<std::string> audit_line(const std::string& stream_id, std::string_view frame, int64_t at) {
  auto decoded = pb::decode<pv1::ClientFrame>(frame);
  // A frame that does not decode, or that carries no request, has no audit line; this is not
  // reported as an error.
  if (!decoded || !decoded->request()) return std::nullopt;
  const pv1::Request& r = *decoded->request();
  AuditLine line{.at = at, .cwd = std::nullopt, .event = {}, .session_id = std::nullopt, .stream_id = stream_id};
  if (const auto* start = r.thread_start_request()) {
    line.event = "session_start";
    line.cwd = start->cwd;
  } else if (const auto* resume = r.thread_resume_request()) {
    line.event = "session_resume";
    line.cwd = resume->cwd;
    line.session_id = resume->session_id;
  } else {
    return std::nullopt;
  }
  return dovek_formats::to_json(line);
}

namespace {

// Opens the log anew for each line and appends to it. A failure is only logged, so the caller goes
// on to forward the frame either way. The mode 0600 applies only when the open creates the file.
void append_audit(const std::filesystem::path& path, const std::string& line) {
  // Non-blocking: this runs on the stream's loop, which a FIFO in the log's place must not hold.
  auto fd = dovek_fs::file::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (!fd) {
    dovek_log::warn(kTarget, "could not write the remote session audit log", {{"error", fd.error().message()}});
    return;
  }
  if (auto w = dovek_fs::file::write_all(fd->get(), line + "\n"); !w)
    dovek_log::warn(kTarget, "could not write the remote session audit log", {{"error", w.error().message()}});
}

// The update request's answer, made here: it never reaches the app-server.
dovek_async::Async<std::string> update_answer(uint64_t id, bool start,
                                              std::shared_ptr<const credentials::HostCredentials> creds,
                                              std::shared_ptr<maintenance::DaemonMaintenance> maintenance) {
  pv1::ServerFrame out;
  // A reference into `out`, so whatever is set on it below is what gets encoded at the end. The id
  // repeats the request's, which lets the client match the answer.
  auto& response = out.set_response();
  response.id = id;
  auto refuse = [&](std::string_view text) {
    auto& e = response.set_error();
    e.code = pv1::ErrorCode::Forbidden;
    e.message = std::string(text);
  };
  // The sign-in is checked for each update request and before the updater, so a host that has
  // neither answers kSignInChanged.
  auto check = creds->credential(std::nullopt);
  if (!co_await std::move(check)) {
    refuse(kSignInChanged);
  } else if (!maintenance) {
    refuse(kNoUpdates);
  } else {
    auto op = maintenance->update(start);
    auto answer = co_await std::move(op);
    if (answer) response.set_daemon_update_response() = std::move(*answer);
    else response.set_error() = std::move(answer.error());
  }
  co_return pb::encode(out);
}

// Passed to run_input by value, so the coroutine owns all it uses for as long as it runs.
// `connection` goes away with the task, which is how the connection learns that its input is over.
struct InputTask {
  std::string stream_id;
  std::filesystem::path audit_log;
  streams::Input input;
  dovek_app_server::transport::InboundSender connection;
  std::shared_ptr<const credentials::HostCredentials> credentials;
  std::shared_ptr<maintenance::DaemonMaintenance> maintenance;
  streams::Events events;
  // Gives one item once the connection stands; closed when it could not be made.
  std::shared_ptr<dovek_async::Queue<bool>> connected;
};

// Takes one frame at a time and ends when the connection was not made, the input is closed, or the
// events queue or the connection accepts no more.
dovek_async::Async<void> run_input(InputTask t) {
  auto connecting = t.connected->receive();
  if (!co_await std::move(connecting)) co_return;
  for (;;) {
    auto next_op = t.input->receive();
    auto frame = co_await std::move(next_op);
    if (!frame) co_return;
    // A frame that fails to decode is not dropped here: it skips both branches and goes to the
    // app-server as it came.
    auto decoded = pb::decode<pv1::ClientFrame>(*frame);
    if (decoded && decoded->request() && decoded->request()->daemon_update_request()) {
      const pv1::Request& r = *decoded->request();
      auto answer_op = update_answer(r.id, r.daemon_update_request()->start, t.credentials, t.maintenance);
      // Awaited inside the loop, so later frames of this stream stay queued until the update is
      // answered.
      std::string answer = co_await std::move(answer_op);
      auto send = t.events->send(StreamEvent{StreamEvent::Frame{t.stream_id, std::move(answer)}});
      if (!co_await std::move(send)) co_return;
      continue;
    }
    if (decoded && decoded->request()) {
      const int64_t at =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Must come before the frame is moved into the connection below. The line is written ahead
      // of the app-server's answer, so it records a request, not a session that was successfully
      // started.
      if (auto line = audit_line(t.stream_id, *frame, at)) append_audit(t.audit_log, *line);
    }
    auto put = t.connection.send(dovek_app_server::transport::InboundItem(std::move(*frame)));
    if (!co_await std::move(put)) co_return;
  }
}

dovek_async::Async<void> run_output(std::string stream_id, std::shared_ptr<dovek_app_server::server::Server> server,
                                    std::shared_ptr<const credentials::HostCredentials> creds,
                                    dovek_app_server::transport::InboundReceiver receiver,
                                    std::shared_ptr<dovek_async::Queue<bool>> started, streams::Input input,
                                    streams::Events events) {
  auto connect_op = server->connect(std::move(receiver), /*remote=*/true, creds);
  auto connected = co_await std::move(connect_op);
  if (!connected) {
    dovek_log::warn(kTarget, "could not start a remote session",
                    {{"stream_id", stream_id}, {"error", connected.error().to_string()}});
    // Closing `started` without an item lets the input task return before it reads a frame. The
    // End event still follows, so the serve loop hears of this stream's end as of any other.
    started->close();
    input->close();
    auto end = events->send(StreamEvent{StreamEvent::End{stream_id}});
    (void)co_await std::move(end);
    co_return;
  }
  bool stands = true;
  (void)started->try_send(stands);
  // Only the failure path above needs the input here; from now on the input task reads it.
  input.reset();
  for (;;) {
    auto next_op = connected->receiver.next();
    auto frame = co_await std::move(next_op);
    if (!frame) break;
    // Drops the 4-byte length prefix, which relay frames do not carry: a 10-byte frame leaves a
    // body of 6 bytes, and one of 4 bytes or fewer leaves an empty body.
    std::string body = frame->size() <= 4 ? std::string() : frame->substr(4);
    auto send = events->send(StreamEvent{StreamEvent::Frame{stream_id, std::move(body)}});
    if (!co_await std::move(send)) break;
  }
  // Starts out as Closed so that a join that throws still leaves an error to log below.
  dovek_app_server::server::ConnectionResult result =
      std::unexpected(dovek_app_server::transport::TransportError::Kind::Closed);
  try {
    // Also reached when the events queue refused a frame; the task then still waits here for the
    // connection to finish.
    result = co_await connected->task.join();
  } catch (...) {
  }
  if (!result)
    dovek_log::warn(
        kTarget, "remote session connection failed",
        {{"stream_id", stream_id},
         {"error",
          dovek_app_server::error::Error(dovek_app_server::error::Error::Transport{result.error()}).to_string()}});
  // Sent after the join, so the connection's task is over by the time the End event goes out.
  auto end = events->send(StreamEvent{StreamEvent::End{stream_id}});
  (void)co_await std::move(end);
}

// Called on each launch, so the lists do not keep the handles of streams that have already ended.
void prune(std::vector<dovek_async::TaskHandle<void>>& tasks) {
  std::erase_if(tasks, [](const dovek_async::TaskHandle<void>& t) { return t.is_finished(); });
}

// Owns the handles while it waits. A join that throws, as one of a cancelled task may, is
// swallowed so that the remaining tasks are still awaited.
dovek_async::Async<void> join_all(std::vector<dovek_async::TaskHandle<void>> tasks) {
  for (const auto& t : tasks) {
    try {
      auto op = t.join();
      co_await std::move(op);
    } catch (...) {
    }
  }
}

}  // namespace

// Returns before the connection is made, so success means only that both tasks were spawned; a
// failed connection shows up later as an End event.
std::expected<void, Error> AppServerLauncher::launch(const std::string& stream_id, streams::Input input,
                                                     streams::Events events) {
  prune(inputs_);
  prune(outputs_);
  auto [sender, receiver] = dovek_app_server::transport::inbound(executor_, 1);
  auto started = std::make_shared<dovek_async::Queue<bool>>(1);
  inputs_.push_back(dovek_async::spawn(executor_, run_input(InputTask{
                                                      .stream_id = stream_id,
                                                      .audit_log = audit_log_,
                                                      .input = input,
                                                      .connection = std::move(sender),
                                                      .credentials = credentials_,
                                                      .maintenance = maintenance_,
                                                      .events = events,
                                                      .connected = started,
                                                  })));
  // Spawned second because it moves `started`, `input` and `events`, which the input task above
  // had to copy first.
  outputs_.push_back(
      dovek_async::spawn(executor_, run_output(stream_id, server_, credentials_, std::move(receiver),
                                               std::move(started), std::move(input), std::move(events))));
  return {};
}

dovek_async::Async<void> AppServerLauncher::join_streams() {
  // Both lists are emptied before the first wait, so a later launch fills fresh ones and its tasks
  // are not among those joined here.
  auto inputs = std::exchange(inputs_, {});
  auto outputs = std::exchange(outputs_, {});
  // Without its input a connection ends, and with it the stream's output.
  for (const auto& t : inputs) t.abort();
  // By now each input has been told to stop, so the streams wind down side by side. The outputs
  // come second because they finish only once their connections have.
  auto inputs_op = join_all(std::move(inputs));
  co_await std::move(inputs_op);
  auto outputs_op = join_all(std::move(outputs));
  co_await std::move(outputs_op);
}

}  // namespace dovek_remote::launcher
