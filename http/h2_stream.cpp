#include "http/h2_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "dynlib/nghttp2.h"
#include "formats/url.h"
#include "text/ascii.h"

namespace dovek_http::h2_stream {

namespace {

const dovek_dynlib::Nghttp2* api() {
  auto loaded = dovek_dynlib::nghttp2();
  return loaded ? *loaded : nullptr;
}

// How long one wait lasts at most: a stop request or a write wakes it sooner.
constexpr std::chrono::milliseconds kWaitSlice{1000};
constexpr int32_t kWindow = 16 * 1024 * 1024;
// How many written body bytes may wait for the peer's window before a write waits: a peer that
// reads slowly, or never opens its window, holds the writer up instead of filling memory.
constexpr size_t kOutboxLimit = 1024 * 1024;
// The header fields of a response, its interim answers and trailers included, are held to the
// client's kHeaderListLimit, each field counted as HTTP/2 counts a header list (name, value and
// 32): a small block whose fields repeat a large one from the compression table would otherwise
// fill memory.

}  // namespace

struct Exchange::State {
  std::string url;
  Connection connection;
  nghttp2_session* session = nullptr;
  int32_t stream_id = -1;

  // Shared with writers.
  std::mutex mu;
  std::string outbox;       // body bytes written; those from `outbox_taken` on are not yet framed
  size_t outbox_taken = 0;  // how many of them nghttp2 has taken
  bool body_finished = false;
  bool over = false;  // the exchange ended: writes fail
  // One thread at a time drives the connection: the reader, or a writer that waits for room
  // while no reader does. A reader that wants to drive is let in as soon as the writer sees it.
  bool driving = false;
  int readers_waiting = 0;
  // The outbox drained below its limit, the exchange ended, or the connection is free to drive.
  std::condition_variable_any room;
  std::stop_token stop;  // the caller's: a write waiting for room gives up with it

  // The driver's alone.
  bool deferred = false;  // nghttp2 waits for body bytes
  std::string unsent;     // frames not yet taken by the connection
  uint16_t status = 0;
  bool head_done = false;
  bool remote_ended = false;  // the peer ended its side of the stream
  bool closed = false;
  size_t header_list = 0;  // what the header fields have come to so far
  Fields headers;
  Fields trailers;
  std::string body;
  std::optional<Error> error;

  // Keep-alive: a ping every `ping_every` (none: no pings); one unanswered for `ping_limit` fails
  // the exchange, so that a peer that vanished without a word is noticed.
  std::optional<std::chrono::steady_clock::duration> ping_every;
  std::chrono::steady_clock::duration ping_limit{};
  std::chrono::steady_clock::time_point next_ping{};
  std::optional<std::chrono::steady_clock::time_point> ping_sent;

  explicit State(Connection c) : connection(std::move(c)) {}

  ~State() {
    if (session) api()->session_del(session);
  }

  void fail(ErrorKind kind, std::string message) {
    if (!error) error = Error{kind, url, std::move(message)};
  }

  bool done() const { return error.has_value() || closed || (remote_ended && head_done); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (frame->hd.stream_id != self->stream_id) return 0;
    self->header_list += namelen + valuelen + 32;
    if (self->header_list > kHeaderListLimit) {
      self->fail(self->head_done ? ErrorKind::Body : ErrorKind::Request,
                 "the response's header fields exceed " + std::to_string(kHeaderListLimit) + " bytes");
      // The stream is reset; the rest of the block is decoded but not kept.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned code = 0;
      for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
      // An interim answer's fields are not the response's.
      self->status = static_cast<uint16_t>(code);
      self->headers.clear();
      return 0;
    }
    if (n.starts_with(':')) return 0;
    (self->head_done ? self->trailers : self->headers).emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self->ping_sent) {
      self->ping_sent.reset();
      if (self->ping_every) self->next_ping = std::chrono::steady_clock::now() + *self->ping_every;
      return 0;
    }
    if (frame->hd.stream_id != self->stream_id) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !self->head_done && self->status >= 200) self->head_done = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      self->remote_ended = true;
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (stream_id == self->stream_id) self->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t code, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (stream_id != self->stream_id) return 0;
    self->closed = true;
    // A reset after the whole answer (while the request body went on) ends nothing that matters.
    if (!self->remote_ended) {
      self->fail(
          self->head_done ? ErrorKind::Body : ErrorKind::Request,
          std::string("HTTP/2 stream ") + std::to_string(stream_id) + " was reset: " + api()->http2_strerror(code));
    }
    return 0;
  }

  static ssize_t on_read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    std::unique_lock lock(self->mu);
    const size_t k = std::min(length, self->outbox.size() - self->outbox_taken);
    if (k > 0) {
      std::memcpy(buf, self->outbox.data() + self->outbox_taken, k);
      self->outbox_taken += k;
      // What was taken goes once it is most of the buffer: each byte moves at most once more.
      if (self->outbox_taken == self->outbox.size()) {
        self->outbox.clear();
        self->outbox_taken = 0;
      } else if (self->outbox_taken >= self->outbox.size() / 2) {
        self->outbox.erase(0, self->outbox_taken);
        self->outbox_taken = 0;
      }
      const bool roomy = self->outbox.size() - self->outbox_taken < kOutboxLimit;
      lock.unlock();
      if (roomy) self->room.notify_all();
      return static_cast<ssize_t>(k);
    }
    if (self->body_finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    self->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  // Body bytes written meanwhile go to nghttp2 again; with none, it defers the body once more.
  void resume_body() {
    if (!deferred || closed) return;
    deferred = false;
    api()->session_resume_data(session, stream_id);
  }

  // Frames nghttp2 has for the connection, a batch at a time, until it has no more or the
  // connection takes no more now: a batch taken whole is followed by the next at once, since no
  // readiness of the socket would call for it.
  void flush() {
    resume_body();
    while (!error) {
      while (!error && unsent.size() < 65536 && api()->session_want_write(session)) {
        const uint8_t* data = nullptr;
        ssize_t n = api()->session_mem_send(session, &data);
        if (n < 0) return fail(ErrorKind::Request, api()->strerror(static_cast<int>(n)));
        if (n == 0) break;
        unsent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (unsent.empty()) return;
      while (!error && !unsent.empty()) {
        auto sent = connection.send_some(unsent);
        if (!sent) return fail(head_done ? ErrorKind::Body : ErrorKind::Request, sent.error().message);
        if (*sent == 0) return;
        unsent.erase(0, *sent);
      }
    }
  }

  // Everything the connection holds now, through nghttp2. False when nothing was waiting.
  bool take_input() {
    bool any = false;
    char buf[16384];
    while (!error) {
      auto got = connection.recv_some(buf, sizeof buf);
      if (!got) {
        fail(head_done ? ErrorKind::Body : ErrorKind::Request, got.error().message);
        break;
      }
      if (!*got) break;
      any = true;
      if (**got == 0) {
        if (!done()) fail(head_done ? ErrorKind::Body : ErrorKind::Request, "the connection closed");
        closed = true;
        break;
      }
      ssize_t used = api()->session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), **got);
      if (used < 0) fail(ErrorKind::Decode, api()->strerror(static_cast<int>(used)));
    }
    return any;
  }

  // Sends the next ping when it is due, fails the exchange when the last one went unanswered too
  // long; how long the caller may wait before it must look again.
  std::chrono::milliseconds keep_alive() {
    using namespace std::chrono;
    if (!ping_every) return kWaitSlice;
    const auto now = steady_clock::now();
    if (ping_sent) {
      if (now - *ping_sent >= ping_limit) {
        // The peer is unreachable, as gRPC's keep-alive reports it.
        fail(ErrorKind::Request, "the peer did not answer a keep-alive ping");
        return milliseconds(0);
      }
      return std::min(kWaitSlice, duration_cast<milliseconds>(*ping_sent + ping_limit - now) + milliseconds(1));
    }
    if (now >= next_ping) {
      if (api()->submit_ping(session, NGHTTP2_FLAG_NONE, nullptr) != 0) return kWaitSlice;
      ping_sent = now;
      flush();
      return std::min(kWaitSlice, duration_cast<milliseconds>(ping_limit) + milliseconds(1));
    }
    return std::min(kWaitSlice, duration_cast<milliseconds>(next_ping - now) + milliseconds(1));
  }

  // Drives the connection on the calling thread until `ready()` holds or the exchange is over.
  template <class Ready>
  void pump(Ready ready) {
    for (;;) {
      flush();
      if (ready() || done()) return;
      // nghttp2 ends the session on a peer's protocol error once it has said so: nothing more
      // would be read, and the peer may keep the connection open.
      if (!api()->session_want_read(session) && !api()->session_want_write(session))
        return fail(ErrorKind::Decode, "the peer broke the HTTP/2 protocol");
      if (connection.stopped()) return fail(ErrorKind::Cancelled, "cancelled");
      if (take_input()) continue;
      const std::chrono::milliseconds slice = keep_alive();
      if (done()) return;
      connection.wait(/*write=*/!unsent.empty(), slice);
      if (connection.stopped()) return fail(ErrorKind::Cancelled, "cancelled");
      take_input();
    }
  }

  // Body bytes written and not yet taken by nghttp2; under `mu`.
  size_t waiting() const { return outbox.size() - outbox_taken; }

  // The reader takes the connection, waiting for a writer that drives it to let go.
  void drive_as_reader() {
    std::unique_lock lock(mu);
    if (driving) {
      ++readers_waiting;
      connection.wake();
      room.wait(lock, [&] { return !driving; });
      --readers_waiting;
    }
    driving = true;
  }

  // The driver lets go of the connection; `ended`: the exchange is over, and writes fail.
  void let_go(bool ended) {
    {
      std::lock_guard lock(mu);
      driving = false;
      if (ended) over = true;
    }
    room.notify_all();
  }
};

Exchange::Exchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;

Exchange::~Exchange() {
  if (!state_) return;
  State& s = *state_;
  s.let_go(/*ended=*/true);
  // A stream still open is reset, so that the peer does not wait for the rest of the body.
  if (!s.closed && !s.error && s.session) {
    api()->submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, s.stream_id, NGHTTP2_CANCEL);
    s.flush();
  }
}

uint16_t Exchange::status() const { return state_->status; }
const Fields& Exchange::headers() const { return state_->headers; }
const Fields& Exchange::trailers() const { return state_->trailers; }

bool Exchange::write(std::string_view bytes) const {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    // Whatever its size, a write goes in once what waits is below the limit. Until then the
    // writer waits for the reader to send some, or sends it itself while no reader drives (and
    // as long as the reader has not left as much of the response unread).
    const auto may_drive = [&] { return !s.driving && s.readers_waiting == 0 && s.body.size() < kOutboxLimit; };
    for (;;) {
      const bool woke = s.room.wait(
          lock, s.stop, [&] { return s.over || s.body_finished || s.waiting() < kOutboxLimit || may_drive(); });
      if (!woke || s.over || s.body_finished) return false;
      if (s.waiting() < kOutboxLimit) break;
      s.driving = true;
      lock.unlock();
      s.pump([&] {
        lock.lock();
        const bool enough = s.over || s.body_finished || s.waiting() < kOutboxLimit || s.readers_waiting > 0 ||
                            s.body.size() >= kOutboxLimit;
        lock.unlock();
        return enough;
      });
      const bool ended = s.done() || s.connection.stopped();
      lock.lock();
      s.driving = false;
      // The reader learns how the exchange ended from its next read.
      if (ended) s.over = true;
      s.room.notify_all();
    }
    s.outbox.append(bytes);
  }
  s.connection.wake();
  return true;
}

void Exchange::finish() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->over || state_->body_finished) return;
    state_->body_finished = true;
  }
  state_->room.notify_all();
  state_->connection.wake();
}

std::expected<std::optional<std::string>, Error> Exchange::next_chunk() {
  State& s = *state_;
  s.drive_as_reader();
  s.pump([&] { return !s.body.empty(); });
  if (!s.body.empty()) {
    std::string out;
    out.swap(s.body);
    s.let_go(/*ended=*/false);
    return out;
  }
  // Ended as it is let go, so that no writer drives it again.
  std::optional<Error> error = s.error;
  s.let_go(/*ended=*/true);
  if (error) return std::unexpected(std::move(*error));
  return std::nullopt;
}

std::expected<Exchange, Error> open(const Client& client, Request&& request, std::stop_token stop) {
  const std::string url = request.url;
  if (!api())
    return std::unexpected(
        Error{ErrorKind::Builder, url, "could not load libnghttp2: " + dovek_dynlib::nghttp2().error().message});
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed || !parsed->host() || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return std::unexpected(Error{ErrorKind::Builder, url, "invalid URL"});
  if (parsed->scheme() == "http" && !client.options().http2_prior_knowledge)
    return std::unexpected(Error{ErrorKind::Builder, url, "plain http needs HTTP/2 from the first byte"});
  for (const auto& h : request.headers)
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(Error{ErrorKind::Builder, url, "invalid header"});

  auto connected = client.connect_http2(url, stop);
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto state = std::make_shared<Exchange::State>(std::move(*connected));
  Exchange::State& s = *state;
  s.url = url;
  s.stop = std::move(stop);
  s.outbox = std::move(request.body);
  if (const auto& every = client.options().keepalive; every && every->count() > 0) {
    s.ping_every = *every;
    s.ping_limit = client.options().keepalive_timeout;
    s.next_ping = std::chrono::steady_clock::now() + *every;
  }

  const auto* h2 = api();
  nghttp2_session_callbacks* callbacks = nullptr;
  if (h2->session_callbacks_new(&callbacks) != 0)
    return std::unexpected(Error{ErrorKind::Builder, url, "could not create a session"});
  h2->set_on_header_callback(callbacks, &Exchange::State::on_header);
  h2->set_on_frame_recv_callback(callbacks, &Exchange::State::on_frame);
  h2->set_on_data_chunk_recv_callback(callbacks, &Exchange::State::on_data);
  h2->set_on_stream_close_callback(callbacks, &Exchange::State::on_close);
  const int made = h2->session_client_new(&s.session, callbacks, &s);
  h2->session_callbacks_del(callbacks);
  if (made != 0) return std::unexpected(Error{ErrorKind::Builder, url, "could not create a session"});

  // Windows as large as the largest reply, so that a big message takes no round trips.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  h2->submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, 2);
  h2->session_set_local_window_size(s.session, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::string path = parsed->path();
  if (parsed->query()) path += "?" + *parsed->query();
  std::string authority = *parsed->host();
  if (parsed->port()) authority += ":" + std::to_string(*parsed->port());
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", parsed->scheme()}, {":authority", authority}, {":path", path}};
  std::vector<bool> secret(fields.size(), false);
  for (const auto& h : request.headers) {
    fields.emplace_back(dovek_text::to_ascii_lower(h.name), h.value);
    secret.push_back(h.sensitive);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& [k, v] = fields[i];
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                             v.size(),
                             static_cast<uint8_t>(secret[i] ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
  }
  nghttp2_data_provider body{};
  body.read_callback = &Exchange::State::on_read_body;
  s.stream_id = h2->submit_request(s.session, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (s.stream_id < 0) return std::unexpected(Error{ErrorKind::Builder, url, h2->strerror(s.stream_id)});

  s.pump([&] { return s.head_done; });
  if (!s.head_done) {
    if (s.error) return std::unexpected(*s.error);
    return std::unexpected(Error{ErrorKind::Request, url, "no response"});
  }
  return Exchange(std::move(state));
}

}  // namespace dovek_http::h2_stream
