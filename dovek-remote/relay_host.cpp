// The host's serve loop and its sessions: enrolment once per run, then one serve stream at a
// time, carrying relay streams between the relay and the local app-server.

#include <sys/utsname.h>

#include <algorithm>
#include <random>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/waiters.h"
#include "dovek-auth/error.h"
#include "dovek-remote/host.h"
#include "log/log.h"
#include "text/ascii.h"

namespace dovek_remote::host {

namespace v1 = dovek_hosts_protocol::v1;
namespace st = dovek_remote::status;
using Clock = std::chrono::steady_clock;
using dovek_runtime::credentials::AccessCredential;

namespace {

constexpr const char* kTarget = "dovek_remote::host";
constexpr size_t kEventsCapacity = 256;

relay::Status lost_status(const Error& e) { return relay::Status{relay::code::kUnavailable, e.to_string()}; }

// While no serve stream carries them, what the local ends send goes into the table: frames are
// numbered and kept for resending after the next hello, an ended stream is gone before it.
// Never completes on its own while the queue is open.
dovek_async::Async<void> buffer_events(streams::Events events, streams::Streams& table, StopSignal stop) {
  for (;;) {
    auto ready = dovek_async::wait_until(events->waiters(), [events] { return events->ready(); });
    co_await std::move(ready);
    bool took = false;
    streams::StreamEvent event;
    while (events->try_receive(event)) {
      table.buffer(std::move(event));
      took = true;
    }
    if (!took) {
      // Closed: nothing more comes.
      auto op = stop.wait();
      co_await std::move(op);
      co_return;
    }
  }
}

}  // namespace

Error relay_error(const relay::Status& status) {
  if (status.code == relay::code::kNotFound) return Error::removed(status.message);
  if (status.code == relay::code::kPermissionDenied) {
    if (dovek_text::to_ascii_lower(status.message).find("removed") != std::string::npos)
      return Error::removed(status.message);
    return Error::sign_in(status.message);
  }
  return Error::from_status(status.code, status.message);
}

Error sign_in_error(const dovek_runtime::Error& error) {
  using K = dovek_auth::error::AuthError::Kind;
  if (const auto* auth = error.as_auth()) {
    switch (auth->kind()) {
      case K::NotLoggedIn:
        return Error::sign_in("This machine is not signed in to Velmora.");
      case K::StableIdentityMissing:
        return Error::sign_in("This machine's sign-in has no stable account identity.");
      case K::AccountChanged:
        return Error::sign_in("This machine's signed-in account changed.");
      case K::RefreshFailed:
        if (auth->permanent())
          return Error::sign_in("This machine needs to sign in to Velmora again (" + auth->message() + ").");
        break;
      default:
        break;
    }
  }
  return Error::unavailable("Could not renew the sign-in (" + error.to_string() + ")");
}

Clock::time_point renew_at(std::optional<dovek_auth::token::Expiry> expiry,
                           std::chrono::system_clock::time_point now_wall, Clock::time_point now) {
  using namespace std::chrono;
  constexpr nanoseconds kMost = seconds(1500);
  if (!expiry) return now + kMost;
  const auto at = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(expiry->secs_since_epoch) + nanoseconds(expiry->nanos_since_epoch)));
  const nanoseconds remaining = at > now_wall ? duration_cast<nanoseconds>(at - now_wall) : nanoseconds(0);
  const nanoseconds margin = std::min<nanoseconds>(remaining, seconds(600)) / 2;
  const nanoseconds wait = std::clamp<nanoseconds>(remaining - margin, seconds(1), kMost);
  return now + duration_cast<Clock::duration>(wait);
}

Machine this_machine(std::string version) {
  Machine m{.os = "linux", .arch = "unknown", .version = std::move(version)};
  utsname u{};
  if (::uname(&u) == 0) {
    m.os = dovek_text::to_ascii_lower(u.sysname);
    m.arch = u.machine;
  }
  if (m.os == "darwin") m.os = "macos";
  if (m.arch == "arm64") m.arch = "aarch64";
  if (m.arch == "amd64") m.arch = "x86_64";
  return m;
}

void RelayHost::connecting(const st::StatusSender& status, const std::optional<Error>& problem) const {
  std::optional<std::string> text;
  if (problem) text = problem->to_string();
  status->set({st::Connecting{parts_.name, std::move(text)}});
}

dovek_async::Async<std::expected<AccessCredential, Error>> RelayHost::credential(
    std::optional<std::string> stale) const {
  auto op = parts_.credentials->credential(std::move(stale));
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(sign_in_error(got.error()));
  co_return std::move(*got);
}

// One enrolment attempt: the host id, or the error of the attempt.
dovek_async::Async<std::expected<std::string, Error>> RelayHost::enroll() const {
  auto cred_op = credential(std::nullopt);
  auto cred = co_await std::move(cred_op);
  if (!cred) co_return std::unexpected(cred.error());
  v1::EnrollHostRequest request;
  request.installation_id = parts_.installation_id;
  request.name = parts_.name;
  request.os = parts_.machine.os;
  request.arch = parts_.machine.arch;
  request.app_version = parts_.machine.version;
  auto op = parts_.relay.enroll(cred->token, std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(relay_error(answer.error()));
  if (!answer->host)
    co_return std::unexpected(relay_error({relay::code::kInternal, "The relay did not return the machine."}));
  co_return std::move(answer->host->host_id);
}

dovek_async::Async<std::expected<void, Error>> RelayHost::serve(st::StatusSender status, StopSignal stop) {
  connecting(status, std::nullopt);
  Backoff enrolment;
  std::string host_id;
  for (;;) {
    if (stop.fired()) co_return std::expected<void, Error>{};
    std::optional<std::expected<std::string, Error>> got;
    auto race = dovek_async::first_of(dovek_async::into(enroll(), got), stop.wait());
    if (co_await std::move(race) == 1 || !got) co_return std::expected<void, Error>{};
    if (*got) {
      host_id = std::move(**got);
      break;
    }
    Error e = std::move(got->error());
    if (e.kind() != Error::Kind::Unavailable) co_return std::unexpected(std::move(e));
    connecting(status, e);
    auto retry_op = wait_to_retry(std::move(e), enrolment, stop, parts_.sleep);
    auto retry = co_await std::move(retry_op);
    if (!retry) co_return std::unexpected(std::move(retry.error()));
    if (*retry == Retry::Stopped) co_return std::expected<void, Error>{};
  }
  // The outbox is bound to the relay's owner before the first session.
  std::optional<dovek_async::TaskHandle<void>> delivery;
  struct Unbind {
    const RelayHostParts& parts;
    std::optional<dovek_async::TaskHandle<void>>& delivery;
    ~Unbind() {
      if (delivery) delivery->abort();
      if (parts.outbox) parts.outbox->bind(std::nullopt);
    }
  } unbind{parts_, delivery};
  if (parts_.outbox) {
    const notifications::Delivery d{
        .relay = parts_.relay, .credentials = parts_.credentials, .outbox = parts_.outbox, .blocking = parts_.blocking};
    Backoff context_backoff;
    std::optional<std::string> stale;
    for (;;) {
      std::optional<std::expected<notifications::NotificationContext, relay::Status>> ctx;
      auto race = dovek_async::first_of(dovek_async::into(notifications::fetch_context(d, host_id, stale), ctx),
                                        dovek_async::sleep_for(std::chrono::seconds(15)), stop.wait());
      const size_t won = co_await std::move(race);
      if (won == 2) co_return std::expected<void, Error>{};
      if (won == 1)
        ctx.emplace(std::unexpected(relay::Status{relay::code::kDeadlineExceeded, "Notification context timed out"}));
      if (*ctx) break;
      const uint32_t c = (*ctx).error().code;
      if (c == relay::code::kPermissionDenied || c == relay::code::kFailedPrecondition) {
        parts_.outbox->bind(std::nullopt);
        break;
      }
      auto retry_op = wait_to_retry(relay_error((*ctx).error()), context_backoff, stop, parts_.sleep);
      auto retry = co_await std::move(retry_op);
      if (!retry) co_return std::unexpected(std::move(retry.error()));
      if (*retry == Retry::Stopped) co_return std::expected<void, Error>{};
    }
    auto ex = co_await dovek_async::current_executor();
    delivery = dovek_async::spawn(ex, notifications::run(d, host_id));
  }
  dovek_log::info(kTarget, "remote control is on", {{"host_id", host_id}});

  // The streams' local ends are ended and awaited before the host lets go of what they use.
  auto streams_op = serve_streams(host_id, status, stop);
  auto served = co_await std::move(streams_op);
  auto join_op = parts_.launcher->join_streams();
  co_await std::move(join_op);
  // So is the completion delivery, which ends only when it is cancelled.
  if (delivery) {
    delivery->abort();
    try {
      auto ending = delivery->join();
      co_await std::move(ending);
    } catch (...) {
    }
  }
  co_return served;
}

dovek_async::Async<std::expected<void, Error>> RelayHost::serve_streams(const std::string& host_id,
                                                                        const st::StatusSender& status,
                                                                        StopSignal stop) const {
  auto events = std::make_shared<dovek_async::Queue<streams::StreamEvent>>(kEventsCapacity);
  streams::Streams table(parts_.launcher, events);
  Loop loop;
  for (;;) {
    auto session_op = run_session(loop, host_id, table, events, status, stop);
    auto ended = co_await std::move(session_op);
    if (!ended) {
      events->close();
      co_return std::unexpected(std::move(ended.error()));
    }
    if (std::holds_alternative<SessionEnd::Stopped>(ended->value)) {
      events->close();
      co_return std::expected<void, Error>{};
    }
    if (auto* renew = std::get_if<SessionEnd::Renew>(&ended->value)) {
      loop.stale = std::move(renew->token);
      loop.kept = std::move(renew->connection);
      continue;
    }
    const relay::Status& lost = std::get<SessionEnd::Lost>(ended->value).status;
    connecting(status, Error::from_status(lost.code, lost.message));
    Error e = relay_error(lost);
    if (e.kind() != Error::Kind::Unavailable) {
      events->close();
      co_return std::unexpected(std::move(e));
    }
    dovek_log::warn(kTarget, "lost the relay connection; reconnecting", {{"error", e.to_string()}});
    auto delay =
        dovek_async::first_of(parts_.sleep(loop.reconnect.take()), stop.wait(), buffer_events(events, table, stop));
    if (co_await std::move(delay) != 0) {
      events->close();
      co_return std::expected<void, Error>{};
    }
  }
}

namespace {

v1::ServeRequest frame_request(const std::string& stream_id, uint64_t seq, std::string frame) {
  v1::ServeRequest r;
  auto& f = r.set_frame();
  f.stream_id = stream_id;
  f.seq = seq;
  f.frame = std::move(frame);
  return r;
}

v1::ServeRequest end_request(const std::string& stream_id) {
  v1::ServeRequest r;
  r.set_end().stream_id = stream_id;
  return r;
}

v1::ServeRequest ack_request(const std::string& stream_id, uint64_t seq) {
  v1::ServeRequest r;
  auto& a = r.set_ack();
  a.stream_id = stream_id;
  a.seq = seq;
  return r;
}

// The stop's ends: each open stream is ended at the relay as far as the queue to it has room now,
// for a relay that stopped reading must not hold the stop back. The call is then finished, what
// was queued going out first, unless the relay was taking nothing.
dovek_async::Async<void> end_streams(const relay::Connection& conn, streams::Streams& table) {
  for (const auto& id : table.close_all()) {
    auto sent = conn.try_send(end_request(id));
    if (!sent || !*sent) co_return;
  }
  auto closing = conn.finish();
  co_await std::move(closing);
}

}  // namespace

dovek_async::Async<std::expected<SessionEnd, Error>> RelayHost::run_session(Loop& loop, const std::string& host_id,
                                                                            streams::Streams& table,
                                                                            const streams::Events& events,
                                                                            const st::StatusSender& status,
                                                                            StopSignal stop) const {
  using R = std::expected<SessionEnd, Error>;
  auto lost = [](relay::Status s) { return R(SessionEnd{SessionEnd::Lost{std::move(s)}}); };

  // Connecting, raced against the stop signal.
  v1::Hello hello;
  hello.host_id = host_id;
  hello.app_version = parts_.machine.version;
  hello.protocol_version = parts_.protocol_version;
  for (auto& [id, received] : table.received()) {
    v1::StreamCursor c;
    c.stream_id = id;
    c.host_received = received;
    hello.streams.push_back(std::move(c));
  }
  auto cred_op = credential(loop.stale);
  std::optional<std::expected<AccessCredential, Error>> cred;
  auto cred_race = dovek_async::first_of(dovek_async::into(std::move(cred_op), cred), stop.wait(),
                                         buffer_events(events, table, stop));
  if (co_await std::move(cred_race) == 1 || !cred) co_return R(SessionEnd{SessionEnd::Stopped{}});
  if (!*cred) {
    if (cred->error().kind() == Error::Kind::Unavailable) co_return lost(lost_status(cred->error()));
    co_return std::unexpected(std::move(cred->error()));
  }
  const std::string token = (*cred)->token;
  const Clock::time_point renew = renew_at((*cred)->expires_at, std::chrono::system_clock::now(), Clock::now());
  std::optional<std::expected<relay::Served, relay::Status>> served;
  auto serve_race = dovek_async::first_of(dovek_async::into(parts_.relay.serve(token, std::move(hello)), served),
                                          stop.wait(), buffer_events(events, table, stop));
  if (co_await std::move(serve_race) == 1 || !served) co_return R(SessionEnd{SessionEnd::Stopped{}});
  if (!*served) {
    if (served->error().code == relay::code::kUnauthenticated) loop.stale = token;
    co_return lost(served->error());
  }
  relay::Connection conn = std::move((*served)->connection);
  v1::ServeReady ready = std::move((*served)->ready);
  // A send that finds the queue full races the stop: a relay that stopped reading holds it back
  // for as long as it likes. The session's end when the message did not go, none when it did.
  auto send = [&](v1::ServeRequest message) -> dovek_async::Async<std::optional<R>> {
    auto now = conn.try_send(message);
    if (!now) co_return lost(now.error());
    if (*now) co_return std::nullopt;
    std::optional<std::expected<void, relay::Status>> sent;
    auto race = dovek_async::first_of(dovek_async::into(conn.send(std::move(message)), sent), stop.wait());
    if (co_await std::move(race) == 0 && sent) {
      if (*sent) co_return std::nullopt;
      co_return lost(sent->error());
    }
    auto ending = end_streams(conn, table);
    co_await std::move(ending);
    co_return R(SessionEnd{SessionEnd::Stopped{}});
  };

  // The hello is answered.
  loop.stale.reset();
  loop.kept.reset();
  loop.reconnect = Backoff{};
  status->set({st::Connected{parts_.name}});
  std::vector<std::pair<std::string, uint64_t>> cursors;
  for (const auto& c : ready.streams) cursors.emplace_back(c.stream_id, c.host_received);
  auto replay = table.ready(cursors);
  for (auto& r : replay.resend) {
    auto op = send(frame_request(r.stream_id, r.seq, *r.frame));
    if (auto end = co_await std::move(op)) co_return std::move(*end);
  }
  for (auto& id : replay.unknown) {
    auto op = send(end_request(id));
    if (auto end = co_await std::move(op)) co_return std::move(*end);
  }

  // Serving: stop, renewal, heartbeat, the relay's messages and local events, the ready ones
  // taken in a random order.
  auto ex = co_await dovek_async::current_executor();
  auto wake = std::make_shared<dovek_async::Wakeup>(ex);
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    auto from_stop = dovek_async::wake_on_next(*stop.waiters(), ex, wake);
    auto from_relay = dovek_async::wake_on_next(*conn.waiters(), ex, wake);
    auto from_local = dovek_async::wake_on_next(*events->waiters(), ex, wake);
    const Clock::time_point now = Clock::now();
    const Clock::time_point heartbeat_due = conn.last_sent() + parts_.heartbeat;
    enum Source : uint8_t { kStop, kRenew, kHeartbeat, kRelay, kLocal };
    std::vector<Source> ready_now;
    if (stop.fired()) ready_now.push_back(kStop);
    if (now >= renew) ready_now.push_back(kRenew);
    if (now >= heartbeat_due) ready_now.push_back(kHeartbeat);
    if (conn.ready()) ready_now.push_back(kRelay);
    if (events->ready()) ready_now.push_back(kLocal);
    if (ready_now.empty()) {
      wake->notify_at(std::min(renew, heartbeat_due));
      co_await wake->wait();
      continue;
    }
    const Source pick = ready_now[coin() % ready_now.size()];
    switch (pick) {
      case kStop: {
        auto ending = end_streams(conn, table);
        co_await std::move(ending);
        co_return R(SessionEnd{SessionEnd::Stopped{}});
      }
      case kRenew:
        co_return R(SessionEnd{SessionEnd::Renew{token, std::make_shared<relay::Connection>(std::move(conn))}});
      case kHeartbeat: {
        v1::ServeRequest beat;
        beat.set_heartbeat();
        auto op = send(std::move(beat));
        if (auto end = co_await std::move(op)) co_return std::move(*end);
        break;
      }
      case kRelay: {
        auto got = conn.try_receive();
        if (!got) break;
        if (!*got) co_return lost(got->error());
        if (!**got) co_return lost({relay::code::kUnavailable, "The relay closed the connection."});
        v1::ServeResponse& m = ***got;
        std::optional<v1::ServeRequest> reply;
        if (const auto* open = m.open()) {
          if (auto opened = table.open(open->stream_id); !opened) {
            dovek_log::warn(kTarget, "could not start a remote session",
                            {{"stream_id", open->stream_id}, {"error", opened.error().to_string()}});
            reply = end_request(open->stream_id);
          }
        } else if (const auto* frame = m.frame()) {
          auto at = table.deliver(frame->stream_id, frame->seq, frame->frame);
          reply = at ? ack_request(frame->stream_id, *at) : end_request(frame->stream_id);
        } else if (const auto* end = m.end()) {
          table.close(end->stream_id);
        } else if (const auto* ack = m.ack()) {
          table.acknowledge(ack->stream_id, ack->seq);
        }
        if (reply) {
          auto op = send(std::move(*reply));
          if (auto end = co_await std::move(op)) co_return std::move(*end);
        }
        break;
      }
      case kLocal: {
        streams::StreamEvent event;
        if (!events->try_receive(event)) break;
        std::optional<v1::ServeRequest> out;
        if (auto* f = std::get_if<streams::StreamEvent::Frame>(&event.value)) {
          auto seq = table.push(f->stream_id, f->frame);
          out = seq ? frame_request(f->stream_id, *seq, std::move(f->frame)) : end_request(f->stream_id);
        } else {
          const auto& id = std::get<streams::StreamEvent::End>(event.value).stream_id;
          if (table.close(id)) out = end_request(id);
        }
        if (out) {
          auto op = send(std::move(*out));
          if (auto end = co_await std::move(op)) co_return std::move(*end);
        }
        break;
      }
    }
  }
}

}  // namespace dovek_remote::host
