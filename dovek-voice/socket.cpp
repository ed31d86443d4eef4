/*
 * Opens the authenticated websocket to the voice service and turns its byte stream into a short
 * queue of messages, while outgoing text, pongs and closes share one send buffer. A connection
 * attempt checks the address and token, connects on the blocking executor, then races the upgrade
 * handshake against a deadline and wraps the result in a Socket. From then on the caller waits for
 * readability, takes a message and repeats, and the reading side also pushes out leftover output.
 * Partial input and output live in the Impl, so a cancelled wait loses no bytes and the next call
 * resumes where it stopped.
 */
#include "dovek-voice/socket.h"

#include <fcntl.h>

#include <deque>

#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "dynlib/crypto.h"
#include "formats/base64.h"
#include "formats/url.h"
#include "http/client.h"
#include "http/websocket.h"
#include "log/log.h"

namespace dovek_voice::socket {

namespace ws = dovek_http::websocket;
using call::StartError;

namespace {

// The websocket client's own limit on one message.
constexpr uint64_t kMaxMessage = 16 * 1024 * 1024;
// Messages taken off the connection ahead of the call; past this the connection is left alone.
constexpr size_t kAhead = 8;

// Supplies the four mask bytes of each client frame and the sixteen bytes of the handshake key. It
// throws when the generator fails, so a predictable value is never used.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (dovek_dynlib::crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

// The kind is checked before the text, so a domain name such as 127.example.com does not pass for
// an IPv4 loopback address.
bool is_loopback(const dovek_formats::Url& url) {
  if (!url.host()) return false;
  const std::string& host = *url.host();
  switch (url.host_kind()) {
    case dovek_formats::HostKind::Ipv4:
      return host.starts_with("127.");
    case dovek_formats::HostKind::Ipv6:
      return host == "[::1]";
    case dovek_formats::HostKind::Domain:
      return host == "localhost";
    default:
      return false;
  }
}

// Bytes a header value may hold: tab, visible ASCII and space, and every byte from 128.
bool header_safe(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 128 up would be negative and fail
  // the last test. Carriage return (13) and line feed (10) are rejected, so a value cannot end its
  // header line early.
  for (unsigned char c : value)
    if (!(c == 9 || (c >= 32 && c <= 126) || c >= 128)) return false;
  return true;
}

}  // namespace

[[nodiscard]] std::expected<std::string, StartError> socket_url(std::string_view service_url,
                                                                std::string_view voice_id) {
  auto base = dovek_formats::Url::parse(service_url);
  if (!base || !base->host()) return std::unexpected(StartError::BadServiceUrl);
  std::string scheme;
  if (base->scheme() == "http") scheme = "ws";
  else if (base->scheme() == "https") scheme = "wss";
  else return std::unexpected(StartError::BadServiceUrl);
  std::string text = scheme + "://";
  if (!base->username().empty() || base->has_password()) {
    text += base->username();
    if (base->has_password()) text += ":" + base->password();
    text += "@";
  }
  text += *base->host();
  if (base->port()) text += ":" + std::to_string(*base->port());
  text += "/v1/voice/ws?";
  text += dovek_formats::serialize_form({{"voice_id", std::string(voice_id)}, {"client_tasks", "true"}});
  // Only the path and the query are replaced: a fragment stays (it never reaches the request).
  if (base->fragment()) text += "#" + *base->fragment();
  // Parsing the assembled text again checks it as a whole before its serialized form is returned.
  auto made = dovek_formats::Url::parse(text);
  if (!made) return std::unexpected(StartError::BadServiceUrl);
  return made->serialize();
}

// An HTTP status decides the error by itself and is not logged; without one, the failure text goes
// to the debug log and the caller sees Unavailable.
StartError refused(const ConnectFailure& failure) {
  if (failure.status) {
    switch (*failure.status) {
      case 401:
        return StartError::SignInRequired;
      case 403:
        return StartError::NewSignInRequired;
      case 402:
        return StartError::NotInPlan;
      case 429:
        return StartError::TooManySessions;
      default:
        return StartError::Unavailable;
    }
  }
  dovek_log::debug("dovek_voice::socket", "voice socket did not connect", {{"error", failure.error}});
  return StartError::Unavailable;
}

struct Socket::Impl {
  Impl(dovek_http::Connection c, dovek_async::Executor ex, int fd)
      : conn(std::move(c)), waiter(std::make_unique<dovek_async::FdStream>(std::move(ex), fd)) {}

  dovek_http::Connection conn;
  // Waits on a second descriptor of the connection's socket, which stays the connection's.
  std::unique_ptr<dovek_async::FdStream> waiter;
  std::string in;   // received, not yet framed
  std::string out;  // framed, not yet sent: a frame cut short by a cancelled write goes first
  ws::MessageReader reader{kMaxMessage};
  std::deque<Incoming> pending;
  bool ended = false;  // the close or the loss is queued: nothing more is read
  bool close_sent = false;
  bool broken = false;

  // The loss is queued behind messages already received, so the caller still gets those first.
  void lose() {
    pending.push_back(Incoming{Incoming::Kind::Lost, {}});
    ended = true;
  }

  // Only appends to the buffer; a flush must follow. Appending whole frames behind unsent bytes
  // keeps one frame from landing inside another.
  void queue_frame(ws::Opcode op, std::string_view payload) { out += ws::client_frame(op, payload, random_bytes(4)); }

  // Sends what the connection takes now.
  void flush_now() {
    // Never waits. A failed send only marks the connection broken, and when the connection takes
    // nothing the rest stays for the next flush.
    while (!out.empty() && !broken) {
      auto sent = conn.send_some(out);
      if (!sent) {
        broken = true;
        return;
      }
      if (*sent == 0) return;
      out.erase(0, *sent);
    }
  }

  // One frame out of `in`; false when none is complete.
  bool frame_one() {
    // False asks the caller for more bytes; true means a frame was consumed or the connection was
    // declared lost, and then the ended flag stops the caller's loop.
    auto read = ws::read_frame(in, kMaxMessage);
    if (!read) {
      lose();
      return true;
    }
    if (!*read) return false;
    auto [frame, used] = std::move(**read);
    in.erase(0, used);
    auto message = reader.take(std::move(frame));
    if (!message) {
      lose();
      return true;
    }
    // The frame completed no message, so nothing is queued, but the next frame may already be in
    // the buffer.
    if (!*message) return true;
    using K = ws::MessageReader::Message::Kind;
    switch ((*message)->kind) {
      case K::Text:
        pending.push_back(Incoming{Incoming::Kind::Text, std::move((*message)->data)});
        break;
      case K::Ping:
        queue_frame(ws::Opcode::Pong, (*message)->data);
        flush_now();
        pending.push_back(Incoming{Incoming::Kind::Other, {}});
        break;
      case K::Binary:
      case K::Pong:
        pending.push_back(Incoming{Incoming::Kind::Other, {}});
        break;
      case K::Close:
        if (!close_sent) {
          // The answer carries the status back, as the protocol asks.
          close_sent = true;
          // The first two payload bytes are the status and the rest is the reason, which is
          // dropped: 03 e8 followed by text is answered with 03 e8 alone. An empty payload gives
          // an empty answer.
          queue_frame(ws::Opcode::Close, std::string_view((*message)->data).substr(0, 2));
          flush_now();
        }
        pending.push_back(Incoming{Incoming::Kind::Close, {}});
        ended = true;
        break;
    }
    return true;
  }

  // Frames buffered bytes before receiving more, because bytes that arrived together with the
  // handshake answer may already hold complete messages.
  void drain() {
    flush_now();
    char buf[16 * 1024];
    while (!ended && pending.size() < kAhead) {
      if (frame_one()) continue;
      // Three results matter here: an error or zero bytes means the connection is over, no value
      // means nothing is available yet, and a count means new bytes to frame.
      auto got = conn.recv_some(buf, sizeof buf);
      if (!got || (*got && **got == 0)) {
        lose();
        break;
      }
      if (!*got) break;
      in.append(buf, **got);
    }
  }

  dovek_async::Async<bool> flush() {
    while (!out.empty()) {
      if (broken) co_return false;
      auto sent = conn.send_some(out);
      if (!sent) {
        broken = true;
        co_return false;
      }
      if (*sent > 0) {
        out.erase(0, *sent);
        continue;
      }
      auto waited = co_await waiter->wait_writable();
      // Cancellation is not a failure: the connection is not marked broken, and the unsent rest
      // stays in the buffer.
      if (waited == std::errc::operation_canceled) dovek_async::throw_cancelled();
      if (waited) {
        broken = true;
        co_return false;
      }
    }
    co_return !broken;
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

bool Socket::poll() {
  if (impl_->pending.empty()) impl_->drain();
  return !impl_->pending.empty();
}

// Call this after poll() returned true or readable() finished: with nothing queued it answers Lost
// even if the connection is still open.
Incoming Socket::take() {
  if (!poll()) return Incoming{Incoming::Kind::Lost, {}};
  Incoming next = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  // After the close or the loss the socket keeps saying so.
  if (impl_->pending.empty() && impl_->ended) impl_->pending.push_back(Incoming{Incoming::Kind::Lost, {}});
  return next;
}

dovek_async::Async<void> Socket::readable() {
  // Loops because a wakeup may bring only part of a frame. Polling comes before waiting, since
  // complete messages may already be buffered. A failed wait queues a loss, which makes the next
  // poll true.
  while (!poll()) {
    auto waited = co_await impl_->waiter->wait_readable();
    if (waited == std::errc::operation_canceled) dovek_async::throw_cancelled();
    if (waited) impl_->lose();
  }
}

// True means the connection accepted all bytes, not that the service read them. If cancelled while
// waiting, the text stays queued, so sending it again would duplicate it.
dovek_async::Async<bool> Socket::send_text(std::string text) {
  if (impl_->broken || impl_->close_sent) co_return false;
  impl_->queue_frame(ws::Opcode::Text, text);
  co_return co_await impl_->flush();
}

// Sends a close without a status and does not wait for the peer's answer. If a close was queued
// earlier, it returns true at once without flushing.
dovek_async::Async<bool> Socket::send_close() {
  if (impl_->close_sent) co_return true;
  impl_->close_sent = true;
  impl_->queue_frame(ws::Opcode::Close, {});
  co_return co_await impl_->flush();
}

namespace {

// Carries the outcome out of the race, which reports only which side finished first. It stays
// empty if the upgrade was cut off.
struct Handshake {
  std::optional<std::expected<std::unique_ptr<Socket>, StartError>> result;
};

// Owns the connection until success, so a refusal, failure or cancellation drops it. The Handshake
// is held by reference and must outlive this coroutine.
dovek_async::Async<void> upgrade(std::unique_ptr<Socket::Impl> impl, std::string request, std::string key,
                                 Handshake& out) {
  // The request goes out as plain HTTP text, not as a frame, through the same buffer and flush as
  // later frames.
  impl->out = std::move(request);
  {
    auto sent = co_await impl->flush();
    if (!sent) {
      out.result = std::unexpected(refused({std::nullopt, "the upgrade request could not be sent"}));
      co_return;
    }
  }
  char buf[4096];
  for (;;) {
    auto got = impl->conn.recv_some(buf, sizeof buf);
    if (!got || (*got && **got == 0)) {
      out.result = std::unexpected(refused(
          {std::nullopt, got ? std::string("the connection ended before the answer") : got.error().to_string()}));
      co_return;
    }
    if (!*got) {
      auto waited = co_await impl->waiter->wait_readable();
      if (waited == std::errc::operation_canceled) dovek_async::throw_cancelled();
      if (waited) {
        out.result = std::unexpected(refused({std::nullopt, waited.message()}));
        co_return;
      }
      continue;
    }
    impl->in.append(buf, **got);
    auto answer = ws::read_answer(impl->in, key);
    switch (answer.kind) {
      case ws::Answer::Kind::Incomplete:
        continue;
      case ws::Answer::Kind::Refused:
        out.result = std::unexpected(refused({answer.status, {}}));
        co_return;
      case ws::Answer::Kind::Malformed:
        out.result = std::unexpected(refused({std::nullopt, "malformed upgrade answer"}));
        co_return;
      case ws::Answer::Kind::Upgraded:
        // Bytes after the answer's head are already websocket frames. They stay in the buffer for
        // the first drain, so the head must be removed before the Impl moves into the Socket.
        impl->in.erase(0, answer.head_bytes);
        out.result = std::make_unique<Socket>(std::move(impl));
        co_return;
    }
  }
}

}  // namespace

dovek_async::Async<std::expected<std::unique_ptr<Socket>, StartError>> connect(
    std::string service_url, std::string voice_id, std::string token, dovek_async::Executor blocking,
    std::chrono::steady_clock::duration limit) {
  using Out = std::expected<std::unique_ptr<Socket>, StartError>;
  // Taken before connecting, so both stages share the limit: with 10 seconds allowed and 3 spent
  // connecting, the upgrade has 7 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto url_text = socket_url(service_url, voice_id);
  if (!url_text) co_return Out(std::unexpected(url_text.error()));
  auto url = dovek_formats::Url::parse(*url_text);
  if (!url) co_return Out(std::unexpected(StartError::BadServiceUrl));
  const bool tls = url->scheme() == "wss";
  // The request carries the bearer token, so an unencrypted connection is accepted only to this
  // machine.
  if (!tls && !is_loopback(*url)) co_return Out(std::unexpected(StartError::BadServiceUrl));
  if (!header_safe(token)) co_return Out(std::unexpected(StartError::SignInRequired));
  const uint16_t port = url->port_or_known_default().value_or(tls ? 443 : 80);
  std::string host_header = *url->host();
  if (url->port()) host_header += ":" + std::to_string(*url->port());
  const std::string target = url->path() + (url->query() ? "?" + *url->query() : std::string());
  // The port is always spelled out here, while the Host header names it only when the address
  // does. User name and password are left out of both.
  const std::string origin =
      std::string(tls ? "https://" : "http://") + *url->host() + ":" + std::to_string(port) + "/";

  dovek_http::ClientOptions options;
  options.no_proxy = true;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  dovek_http::Client client(std::move(options));
  // Connecting blocks, so it runs on the blocking executor; the lambda holds its own copies and
  // does not depend on this coroutine's frame.
  auto connecting = dovek_async::run_blocking(blocking, [client, origin] { return client.connect(origin); });
  auto connection = co_await std::move(connecting);
  if (!connection) {
    if (connection.error().is_timeout()) co_return Out(std::unexpected(StartError::Unavailable));
    co_return Out(std::unexpected(refused({std::nullopt, connection.error().to_string()})));
  }
  // Close-on-exec keeps a helper process started later from inheriting the descriptor and holding
  // the connection open.
  const int fd = ::fcntl(connection->socket(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return Out(std::unexpected(refused({std::nullopt, "no descriptor for the connection"})));
  auto ex = co_await dovek_async::current_executor();
  auto impl = std::make_unique<Socket::Impl>(std::move(*connection), ex, fd);
  const std::string key = dovek_formats::base64::encode(random_bytes(16));
  std::string request = ws::upgrade_request(host_header, target, key, {{"Authorization", "Bearer " + token}});
  Handshake shake;
  auto winner = co_await dovek_async::first_of(upgrade(std::move(impl), std::move(request), key, shake),
                                               dovek_async::sleep_until(deadline));
  // Index 1 is the timer. Once it wins, the attempt counts as Unavailable whatever the handshake
  // had reached.
  if (winner == 1 || !shake.result) co_return Out(std::unexpected(StartError::Unavailable));
  co_return std::move(*shake.result);
}

}  // namespace dovek_voice::socket
