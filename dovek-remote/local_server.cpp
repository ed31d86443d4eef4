/*
 * Answers requests on the remote-control socket, one for each connection. The accept loop in
 * `serve` races each accept against the shutdown flag, checks the peer's uid and hands the
 * descriptor to a detached `client` task. That task reads a line, turns it into a request through
 * `parse_request`, asks the shared supervisor and writes the reply, then shuts down its sending
 * side so that the other end sees the stream end. Read failures and text that is not UTF-8 end the
 * connection without a reply, while a readable line that makes no sense gets `kNotUnderstood`.
 */
#include "dovek-remote/local_server.h"

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/unix_listener.h"
#include "dovek-remote/supervisor.h"
#include "formats/record.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_remote::local {

namespace {

constexpr std::string_view TARGET = "dovek_remote::local";

// The request line, up to its line feed and at most kMaxRequestBytes; an error text when the
// deadline passes first or reading fails.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> read_request(
    dovek_async::FdStream& in, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[kMaxRequestBytes];
  while (line.size() < kMaxRequestBytes) {
    // Stays empty when the timer wins the race, which is how a passed deadline is told from a read
    // that ended or failed.
    std::optional<dovek_async::IoResult> got;
    // The deadline is a fixed point in time, so a client that sends one byte at a time cannot
    // extend it. Asking only for the bytes still allowed keeps `line` within `kMaxRequestBytes`.
    auto race = dovek_async::first_of(dovek_async::into(in.read_some(buf, kMaxRequestBytes - line.size()), got),
                                      dovek_async::sleep_until(deadline));
    co_await std::move(race);
    if (!got) co_return std::unexpected(std::string("no request within the deadline"));
    if (got->error) co_return std::unexpected(got->error.message());
    std::string_view part(buf, got->bytes);
    // Bytes after the line feed in the same read are dropped: `"status"` followed by a line feed
    // and `trailing` gives just `"status"`.
    if (auto lf = part.find('\n'); lf != std::string_view::npos) {
      line.append(part.substr(0, lf));
      co_return line;
    }
    line.append(part);
    // End of stream also ends the line, so a request without a line feed is still parsed, as is
    // one cut at the size limit.
    if (got->end) break;
  }
  co_return line;
}

dovek_async::Async<void> client(int fd, std::shared_ptr<supervisor::Supervisor> supervisor,
                                std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await dovek_async::current_executor();
  dovek_async::FdStream stream(ex, fd);
  auto read_op = read_request(stream, deadline);
  auto line = co_await std::move(read_op);
  if (line && !dovek_text::is_valid_utf8(*line))
    line = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!line) {
    dovek_log::debug(TARGET, "remote-control client ended", {{"error", line.error()}});
    co_return;
  }
  // Starts as the refusal, so a line that `parse_request` rejects needs no branch of its own.
  status::Reply reply = std::unexpected(std::string(kNotUnderstood));
  if (auto request = parse_request(*line)) {
    if (*request == Request::Status) {
      auto op = supervisor->status();
      reply = co_await std::move(op);
    } else {
      auto op = supervisor->apply();
      auto applied = co_await std::move(op);
      // A failed apply is still an answer: its text goes to the client as the reply's error and
      // the connection ends normally.
      if (applied) reply = std::move(*applied);
      else reply = std::unexpected(applied.error().to_string());
    }
  }
  const std::string out = status::write_reply(reply) + "\n";
  auto wrote_op = stream.write_all(out);
  auto wrote = co_await std::move(wrote_op);
  if (wrote.error) {
    dovek_log::debug(TARGET, "remote-control client ended", {{"error", wrote.error.message()}});
    co_return;
  }
  // The stream gives the descriptor up before `closing` takes it, so that it has one owner and is
  // closed once.
  int raw = stream.release();
  auto shut = dovek_fs::unix_socket::shutdown_write(raw);
  dovek_fs::file::Fd closing(raw);
  if (!shut) dovek_log::debug(TARGET, "remote-control client ended", {{"error", shut.error().message()}});
}

// One request line: the request's name as a string, or an object whose one member is the name
// with null, read whole so that a second member (the same name again included) is refused.
struct RequestLine {
  Request request = Request::Status;
};

}  // namespace

}  // namespace dovek_remote::local

namespace dovek_formats {

// Stands ahead of `parse_request` because a specialization must be declared before the use that
// would instantiate it; the surrounding namespace is closed and reopened for that.
template <>
struct Codec<dovek_remote::local::RequestLine> {
  static void read(In in, dovek_remote::local::RequestLine& out) {
    static constexpr std::string_view kNames[] = {"status", "apply"};
    // `index` is the position in `kNames`, so the order of the names must match the choice made
    // for `out.request`.
    auto [index, data] = read_external_variant(in, kNames);
    // A bare string carries no data. In the object form `{"status":null}` passes and
    // `{"status":1}` fails.
    if (data && !data->is_null()) data->fail_type("unit variant");
    out.request = index == 0 ? dovek_remote::local::Request::Status : dovek_remote::local::Request::Apply;
    check_single_member(in);
  }
};

}  // namespace dovek_formats

namespace dovek_remote::local {

std::optional<Request> parse_request(std::string_view line) {
  auto read = dovek_formats::from_json<RequestLine>(line);
  if (!read) return std::nullopt;
  return read->request;
}

dovek_async::Async<void> serve(dovek_async::UnixListener listener, std::shared_ptr<supervisor::Supervisor> supervisor,
                               dovek_app_server::daemon::ShutdownFlag shutdown, ServeOptions options) {
  auto ex = co_await dovek_async::current_executor();
  if (!options.peer_uid) options.peer_uid = [](int fd) { return dovek_fs::unix_socket::peer_uid(fd); };
  const uint32_t own_uid = dovek_fs::unix_socket::own_uid();
  for (;;) {
    // Two layers: the optional tells whether the accept finished at all, the expected inside
    // whether it gave a descriptor.
    std::optional<std::expected<int, std::error_code>> accepted;
    auto race = dovek_async::first_of(dovek_async::into(listener.accept(), accepted), shutdown.wait());
    const size_t first = co_await std::move(race);
    if (first == 1) {
      // A losing accept may still have taken a connection: it is closed, not leaked.
      if (accepted && *accepted) dovek_fs::file::Fd closing(**accepted);
      co_return;
    }
    if (!*accepted) {
      dovek_log::warn(TARGET, "the remote-control socket stopped accepting", {{"error", accepted->error().message()}});
      co_return;
    }
    const int fd = **accepted;
    auto peer = options.peer_uid(fd);
    // A uid that cannot be read counts as a foreign one, so the connection is closed in that case
    // too.
    if (!peer || *peer != own_uid) {
      // The socket's mode keeps other users out; one that gets in all the same gets no answer.
      dovek_fs::file::Fd closing(fd);
      dovek_log::warn(TARGET, "closing a remote-control client of another user", {});
      continue;
    }
    // `serve` does not wait for these tasks, so one may still run after it returns; its own
    // `shared_ptr` keeps the supervisor alive. The deadline counts from here, not from the task's
    // first step, and covers only reading the request.
    dovek_async::detach(ex, client(fd, supervisor, std::chrono::steady_clock::now() + options.request_deadline));
  }
}

}  // namespace dovek_remote::local
