#include "dovek-mcp/client/http_link.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <variant>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/waiters.h"
#include "config/redaction.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/operation_races.h"
#include "http/client.h"
#include "http/sse.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/charset.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_mcp::client {

namespace {

// An HTTP error names the server's URL, whose user info and query may hold credentials; the text
// goes on into snapshots, logs and the model's view, so it is redacted here, where it is made.
std::string error_text(const dovek_http::Error& e) { return dovek_config::redaction::redact_value(e.to_string()); }

using dovek_async::Async;

constexpr std::string_view kHttpLinkTarget = "dovek_mcp::client";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A cut event stream is reopened after the server's retry delay, else after 1 s doubling per
// failed attempt; after three attempts in a row that bring no event, it stays closed.
constexpr int kMaxStreamRetries = 3;

// An event the body ends inside is dropped: the server sends it again after the last id. One
// past the message bound makes the stream unusable, as resuming would only send it again. The
// server's retry delay is held to an hour.
dovek_http::sse::Reader event_reader() { return dovek_http::sse::Reader({.max_event_bytes = kMaxMessageLineBytes}); }

// What is read of a body the link does not use, or uses only the start of: a server that sends
// one without end holds neither the exchange nor memory.
constexpr size_t kUnusedBodyBytes = 65536;
constexpr size_t kErrorBodyBytes = 512;
constexpr std::chrono::seconds kEndOfSessionLimit{5};
// Answers to the server's own requests (pings) that may be on their way at once. Each is an
// exchange of its own: a server that floods requests faster than it takes the answers would
// otherwise open sockets without end, and the program would run out of descriptors. Past this
// its streams are read on only once it has taken some.
constexpr size_t kMaxAnswersInFlight = 32;

// A failure shows the server's bytes as text: they go on wherever text goes (snapshots, the
// model's view, frames of the protocol, which take only UTF-8).
std::string unexpected_type(std::string_view type) {
  return "unexpected content type: " + (type.empty() ? std::string("none") : dovek_text::lossy_utf8(type));
}

std::chrono::milliseconds reconnect_delay(const dovek_http::sse::Reader& sse, int failures) {
  if (auto r = sse.retry_ms()) return std::chrono::milliseconds(std::min<uint64_t>(*r, 3'600'000));
  return std::chrono::milliseconds(1000) * (1 << std::min(failures, 4));
}

// Each message is a task of the link's loop, where the session, the negotiated version and the
// order of the messages live: an exchange the server never answers holds only its socket while
// it waits, never a thread or the blocking pool that other servers' start-ups and the
// transcript's writes need, and a call that timed out is not awaited further. The close stops
// every exchange from any thread at once; the runtime's end cancels the tasks.
class HttpLink : public Link, public std::enable_shared_from_this<HttpLink> {
 public:
  HttpLink(dovek_async::Loop loop, HttpLinkSettings s) : loop_(loop), settings_(std::move(s)) {}

  void start(std::weak_ptr<Service> service) override {
    service_ = std::move(service);
    dovek_async::detach(loop_.executor(), until_closed(stop_, wake_));
  }

  void send(std::string message, std::optional<uint64_t> request_id) override {
    if (stop_.stop_requested()) return;
    bool initialized = false;
    bool initialize = false;
    bool notification = false;
    if (!request_id) {
      auto m = decode_message(message);
      notification = m && m->method;
      initialized = notification && m->method == "notifications/initialized";
      if (!notification) answers_in_flight_.fetch_add(1);
    } else if (!first_request_sent_.exchange(true)) {
      // Only the first request is read: it is the initialize request, kept for a new session.
      if (auto m = decode_message(message); m && m->method == "initialize") initialize = true;
    }
    // Numbered here, in the order the messages were handed over, whichever thread hands them.
    uint64_t seq = next_seq_.fetch_add(1);
    dovek_async::detach(
        loop_.executor(),
        exchange(shared_from_this(), std::move(message), request_id, seq,
                 Kind{.initialize = initialize, .initialized = initialized, .notification = notification}));
  }

  Async<std::optional<error::ServiceError>> send_confirmed(std::string message) override {
    if (stop_.stop_requested()) co_return std::nullopt;
    bool initialized = false;
    if (auto m = decode_message(message); m && m->method == "notifications/initialized") initialized = true;
    uint64_t seq = next_seq_.fetch_add(1);
    auto op = dovek_async::call(loop_, [self = shared_from_this(), message = std::move(message), seq, initialized] {
      return confirmed_exchange(self, message, seq, initialized);
    });
    co_return co_await std::move(op);
  }

  // The caller has stopped waiting for the answer: the request's exchange ends, and its
  // connection with it, rather than reading on what the server may send for as long as it likes.
  void forget(uint64_t request_id) override {
    if (stop_.stop_requested()) return;
    dovek_async::post(loop_, [self = shared_from_this(), request_id] {
      auto it = self->abandon_.find(request_id);
      if (it == self->abandon_.end()) return;
      it->second->request_stop();
      self->wake_->notify_all();
    });
  }

  void close() override {
    if (!stop_.request_stop()) return;
    wake_->notify_all();
    // Ends the server's session, without waiting for its answer.
    if (has_session_.load()) dovek_async::detach(loop_.executor(), end_session(shared_from_this()));
  }

 private:
  // What a message is to the session: its initialize request, the notification that the client
  // has taken the server's initialize result, or another notification. An answer to a request of
  // the server is none of these: it is sent in its turn, and no later message waits for it.
  struct Kind {
    bool initialize = false;
    bool initialized = false;
    bool notification = false;
  };

  static Async<void> exchange(std::shared_ptr<HttpLink> self, std::string message, std::optional<uint64_t> id,
                              uint64_t seq, Kind kind) {
    const bool initialized = kind.initialized;
    self->arrive(seq, kind.notification);
    if (kind.initialize && id) {
      self->initialize_message_ = message;
      self->initialize_id_ = *id;
    }
    if (initialized) self->initialized_message_ = message;
    // A request's exchange ends when the link closes or when its caller forgets it.
    auto own = std::make_shared<std::stop_source>();
    std::stop_callback at_close(self->stop_.get_token(), [own] { own->request_stop(); });
    if (id) self->abandon_[*id] = own;
    auto earlier = self->after_earlier_notifications(seq);
    co_await std::move(earlier);
    auto posting = self->post(message, id, /*why=*/nullptr, own->get_token());
    bool delivered = co_await std::move(posting);
    if (id) self->abandon_.erase(*id);
    if (kind.notification) self->notification_done(seq);
    if (!id && !kind.notification) {
      self->answers_in_flight_.fetch_sub(1);
      self->wake_->notify_all();
    }
    if (initialized && delivered) self->start_listening();
  }

  // A notification whose sender waits to learn whether it got through: why not, or none.
  static Async<std::optional<error::ServiceError>> confirmed_exchange(std::shared_ptr<HttpLink> self,
                                                                      std::string message, uint64_t seq,
                                                                      bool initialized) {
    self->arrive(seq, /*notification=*/true);
    if (initialized) self->initialized_message_ = message;
    auto earlier = self->after_earlier_notifications(seq);
    co_await std::move(earlier);
    std::optional<error::ServiceError> why;
    auto posting = self->post(message, std::nullopt, &why, self->stop_.get_token());
    bool delivered = co_await std::move(posting);
    self->notification_done(seq);
    if (initialized && delivered) self->start_listening();
    if (delivered) co_return std::nullopt;
    co_return why;
  }

  // Ends with the close, or with the runtime's end, which cancels it: the link then takes no
  // more messages, and a close that comes after the runtime has gone starts nothing on its loop.
  static Async<void> until_closed(std::stop_source stop, std::shared_ptr<dovek_async::Waiters> wake) {
    struct StopAtEnd {
      std::stop_source stop;
      ~StopAtEnd() { stop.request_stop(); }
    } at_end{stop};
    std::function<bool()> closed = [stop] { return stop.stop_requested(); };
    auto waiting = dovek_async::wait_until(std::move(wake), std::move(closed));
    co_await std::move(waiting);
  }

  // Nobody awaits the server's answer: a server that never gives it, or never ends it, holds the
  // closed link and its sockets only this long.
  static Async<void> end_session(std::shared_ptr<HttpLink> self) {
    auto ending = send_end_of_session(self);
    auto waiting = dovek_async::first_of(std::move(ending), dovek_async::sleep_for(kEndOfSessionLimit));
    (void)co_await std::move(waiting);
  }
  static Async<void> send_end_of_session(std::shared_ptr<HttpLink> self) {
    dovek_http::Request req;
    req.method = "DELETE";
    req.url = self->settings_.url;
    self->add_headers(req);
    auto sending = self->client_.send_async(std::move(req));
    auto r = co_await std::move(sending);
    if (!r) co_return;
    auto reading = r->text_prefix_async(kUnusedBodyBytes);
    (void)co_await std::move(reading);
  }

  void add_headers(dovek_http::Request& req) const {
    for (const auto& [k, v] : settings_.headers) req.headers.push_back({k, v, true});
    if (settings_.bearer) req.headers.push_back({"Authorization", "Bearer " + *settings_.bearer, true});
    if (!session_id_.empty()) req.headers.push_back({"Mcp-Session-Id", session_id_, false});
    if (!protocol_version_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_version_, false});
  }

  // A message has reached the loop. Tasks started from different threads may reach it out of
  // their order: a message waits until every earlier one has arrived.
  void arrive(uint64_t seq, bool notification) {
    dovek_async::expect_on_owner(loop_, "an MCP HTTP message arrived off its link's loop");
    if (notification) notes_in_flight_.insert(seq);
    arrived_early_.insert(seq);
    while (!arrived_early_.empty() && *arrived_early_.begin() == arrived_below_) {
      arrived_early_.erase(arrived_early_.begin());
      ++arrived_below_;
    }
    wake_->notify_all();
  }

  // A message goes out only after the notifications sent before it (notifications/initialized
  // before the first listing, and notifications in their order).
  Async<void> after_earlier_notifications(uint64_t seq) {
    std::function<bool()> ready = [this, seq] {
      return stop_.stop_requested() ||
             (arrived_below_ >= seq && (notes_in_flight_.empty() || *notes_in_flight_.begin() >= seq));
    };
    auto waiting = dovek_async::wait_until(wake_, std::move(ready));
    co_await std::move(waiting);
  }
  void notification_done(uint64_t seq) {
    notes_in_flight_.erase(seq);
    wake_->notify_all();
  }

  // Hands one message to the service; true when it answers the request `awaited`.
  bool deliver(std::string_view text, std::optional<uint64_t> awaited = std::nullopt) {
    auto m = decode_message(text);
    bool answers = m && awaited && !m->method && (m->result || m->error) && m->id &&
                   m->id->type() == dovek_formats::json::Type::U64 && m->id->as_u64() == *awaited;
    // The negotiated version goes on every later request.
    if (m && m->result)
      if (const auto* v = m->result->find("protocolVersion"); v && v->is_string() && protocol_version_.empty())
        protocol_version_ = v->as_string();
    // The answer to the initialize request sent again is the link's own: the service took the
    // first one long ago.
    if (answers && renewing_ && *awaited == initialize_id_) {
      renewal_answer_ = std::string(text);
      return true;
    }
    if (auto s = service_.lock()) s->on_message(text);
    return answers;
  }

  // Completes when the message may be handed on: at once, unless it is a request of the server
  // and too many answers are on their way already; then once the server has taken some. False
  // when the link closed meanwhile.
  Async<bool> hold_requests(std::string_view text) {
    if (answers_in_flight_.load() < kMaxAnswersInFlight) co_return true;
    if (auto m = decode_message(text); !m || !m->method || !m->id) co_return true;
    std::function<bool()> room = [this] {
      return stop_.stop_requested() || answers_in_flight_.load() < kMaxAnswersInFlight;
    };
    auto waiting = dovek_async::wait_until(wake_, std::move(room));
    co_await std::move(waiting);
    co_return !stop_.stop_requested();
  }

  // Reads an event stream to its end, delivering its messages. True once `awaited` is answered;
  // `error` holds the reason when reading failed.
  Async<bool> read_events(dovek_http::Response& resp, dovek_http::sse::Reader& sse, std::optional<uint64_t> awaited,
                          std::string& error) {
    bool answered = false;
    for (;;) {
      auto reading = resp.next_chunk_async();
      auto chunk = co_await std::move(reading);
      if (!chunk) {
        error = error_text(chunk.error());
        co_return answered;
      }
      if (!*chunk) co_return answered;
      auto fed = sse.feed(**chunk);
      while (sse.has_event()) {
        auto e = sse.pop_event();
        if (e.data.empty()) continue;
        auto holding = hold_requests(e.data);
        if (!co_await std::move(holding)) co_return answered;
        if (deliver(e.data, awaited)) answered = true;
      }
      if (!fed && !answered) {
        error = fed.error();
        co_return false;
      }
      if (answered) co_return true;
    }
  }

  struct NoStream {
    std::string reason;
  };
  struct StreamFailed {
    std::string reason;
  };
  using Opened = std::variant<dovek_http::Response, NoStream, StreamFailed>;

  // The server's event stream, resumed after `last_id` when there is one. A refusal by the server
  // (405: it offers no stream, or any other client error) is final; a failed connection or a
  // server error may pass.
  Async<Opened> open_stream(std::string last_id, std::stop_token stop) {
    dovek_http::Request req;
    req.method = "GET";
    req.url = settings_.url;
    req.headers.push_back({"Accept", "text/event-stream", false});
    add_headers(req);
    if (!last_id.empty()) req.headers.push_back({"Last-Event-ID", last_id, false});
    auto sending = client_.send_async(std::move(req), std::move(stop));
    auto resp = co_await std::move(sending);
    if (!resp) {
      if (resp.error().kind == dovek_http::ErrorKind::Cancelled) co_return NoStream{"closed"};
      co_return StreamFailed{error_text(resp.error())};
    }
    uint16_t status = resp->status();
    std::string type = resp->header("content-type").value_or("");
    if (status >= 200 && status < 300 && dovek_text::content_type_is(type, "text/event-stream"))
      co_return Opened(std::move(*resp));
    std::string reason = "HTTP status " + std::to_string(status);
    auto reading = resp->text_prefix_async(kUnusedBodyBytes);
    (void)co_await std::move(reading);
    if (status >= 500) co_return StreamFailed{std::move(reason)};
    if (status >= 200 && status < 300) reason = unexpected_type(type);
    co_return NoStream{std::move(reason)};
  }

  // Waits for `d` unless `stop` is requested first (the link closes, or the request is
  // forgotten); false when it was.
  Async<bool> pause(std::chrono::milliseconds d, std::stop_token stop) {
    std::vector<dovek_async::Readiness> closing{{wake_, [stop] { return stop.stop_requested(); }}};
    auto waiting = dovek_async::first_ready(std::move(closing), std::chrono::steady_clock::now() + d);
    (void)co_await std::move(waiting);
    co_return !stop.stop_requested();
  }

  // Reopens a stream that broke off before answering `awaited`, from the last event the server
  // numbered. False when it cannot be resumed or the answer never came.
  Async<bool> resume(dovek_http::sse::Reader& sse, uint64_t awaited, std::string& error, std::stop_token stop) {
    for (int failures = 0; !sse.last_id().empty() && !sse.failed();) {
      auto pausing = pause(reconnect_delay(sse, failures), stop);
      if (!co_await std::move(pausing)) co_return false;
      auto opening = open_stream(sse.last_id(), stop);
      auto opened = co_await std::move(opening);
      if (auto* no = std::get_if<NoStream>(&opened)) {
        error = "the event stream could not be resumed: " + no->reason;
        co_return false;
      }
      uint64_t before = sse.dispatched();
      if (auto* resp = std::get_if<dovek_http::Response>(&opened)) {
        sse.restart();
        error.clear();
        auto reading = read_events(*resp, sse, awaited, error);
        if (co_await std::move(reading)) co_return true;
      } else {
        error = "the event stream could not be resumed: " + std::get<StreamFailed>(opened).reason;
      }
      failures = sse.dispatched() > before ? 0 : failures + 1;
      if (failures >= kMaxStreamRetries) co_return false;
    }
    co_return false;
  }

  // The stream on which the server sends messages of its own, opened once the session is
  // initialized and reopened from its last event while the connection lasts.
  void start_listening() {
    if (listening_ || stop_.stop_requested()) return;
    listening_ = true;
    dovek_async::detach(loop_.executor(), listen(shared_from_this()));
  }
  static Async<void> listen(std::shared_ptr<HttpLink> self) {
    // A stream refused or given up on is opened again when a new session begins.
    struct NotListening {
      HttpLink& link;
      ~NotListening() { link.listening_ = false; }
    } at_end{*self};
    auto sse = event_reader();
    uint64_t session = self->session_gen_;
    for (int failures = 0; !self->stop_.stop_requested();) {
      // The events of a session that has gone are not resumed in the new one.
      if (session != self->session_gen_) {
        sse = event_reader();
        session = self->session_gen_;
      }
      auto opening = self->open_stream(sse.last_id(), self->stop_.get_token());
      auto opened = co_await std::move(opening);
      if (auto* no = std::get_if<NoStream>(&opened)) {
        dovek_log::debug(kHttpLinkTarget, "MCP server event stream not open", {{"reason", no->reason}});
        co_return;
      }
      uint64_t before = sse.dispatched();
      std::string error;
      if (auto* resp = std::get_if<dovek_http::Response>(&opened)) {
        sse.restart();
        auto reading = self->read_events(*resp, sse, /*awaited=*/std::nullopt, error);
        (void)co_await std::move(reading);
        if (sse.failed()) {
          dovek_log::warn(kHttpLinkTarget, "MCP server event stream closed", {{"error", error}});
          co_return;
        }
      } else {
        error = std::get<StreamFailed>(opened).reason;
      }
      failures = sse.dispatched() > before ? 0 : failures + 1;
      if (failures >= kMaxStreamRetries) {
        dovek_log::debug(kHttpLinkTarget, "MCP server event stream given up", {{"error", error}});
        co_return;
      }
      auto pausing = self->pause(reconnect_delay(sse, failures), self->stop_.get_token());
      if (!co_await std::move(pausing)) co_return;
    }
  }

  // Always false: the message did not get through.
  // `why`, when given, gets the failure.
  bool fail(std::optional<uint64_t> id, error::ServiceError e, std::optional<error::ServiceError>* why = nullptr) {
    if (why) *why = e;
    if (!id) {
      dovek_log::debug(kHttpLinkTarget, "MCP message could not be delivered", {{"error", e.text}});
      return false;
    }
    if (auto s = service_.lock()) s->fail(*id, std::move(e));
    return false;
  }

  // Completes once no new session is being begun, or the link has closed.
  Async<void> session_settled() {
    if (!renewing_) co_return;
    std::function<bool()> settled = [this] { return stop_.stop_requested() || !renewing_; };
    auto waiting = dovek_async::wait_until(wake_, std::move(settled));
    co_await std::move(waiting);
  }

  // True when the server took the message. A request that the server refuses with 404 because
  // it no longer knows the session the request named ends that session: a new one begins, with
  // the initialize request sent again without a session id and the initialized notification,
  // and the request is sent once more within it. Every message that finds the same session gone
  // waits for that one new session; a new session that cannot begin fails each of them, and the
  // next request tries again.
  Async<bool> post(const std::string& message, std::optional<uint64_t> id, std::optional<error::ServiceError>* why,
                   std::stop_token stop) {
    for (bool renewed = false;;) {
      auto settling = session_settled();
      co_await std::move(settling);
      const uint64_t session = session_gen_;
      Posted posted = Posted::Gone;
      if (!(lost_ && id && !renewed)) {
        auto posting = post_once(message, id, why, /*renewable=*/id && !renewed, stop);
        posted = co_await std::move(posting);
      }
      if (posted != Posted::Gone) co_return posted == Posted::Delivered;
      if (session == session_gen_ && !renewing_) {
        auto renewing = renew_session();
        if (auto e = co_await std::move(renewing)) co_return fail(id, std::move(*e), why);
      } else {
        auto waiting = session_settled();
        co_await std::move(waiting);
        if (session == session_gen_) co_return fail(id, renewal_error_, why);
      }
      renewed = true;
    }
  }

  // Begins a new session in place of one the server has forgotten: the failure, or none.
  Async<std::optional<error::ServiceError>> renew_session() {
    renewing_ = true;
    session_id_.clear();
    has_session_.store(false);
    protocol_version_.clear();
    // Bounded as the first initialize exchange was: messages wait for it.
    std::optional<std::optional<error::ServiceError>> began;
    auto racing = race::first(race::into(begin_session(), began), race::sleep(settings_.startup));
    std::optional<error::ServiceError> e;
    if (co_await std::move(racing) == 1)
      e = error::ServiceError{"initialize timed out after " + std::to_string(settings_.startup.count()) + "s"};
    else e = std::move(*began);
    renewing_ = false;
    lost_ = e.has_value();
    if (e) {
      e->text = "the server ended the session and a new one could not begin: " + e->text;
      e->cause = error::ServiceError::Cause::Send;
      renewal_error_ = *e;
    } else {
      ++session_gen_;
      dovek_log::debug(kHttpLinkTarget, "MCP server session renewed", {});
    }
    wake_->notify_all();
    if (!e) start_listening();
    co_return e;
  }

  Async<std::optional<error::ServiceError>> begin_session() {
    using error::ServiceError;
    if (initialize_message_.empty()) co_return ServiceError{"no initialize request was sent"};
    renewal_answer_.reset();
    std::optional<ServiceError> why;
    auto posting = post_once(initialize_message_, initialize_id_, &why, /*renewable=*/false, stop_.get_token());
    if (co_await std::move(posting) != Posted::Delivered || !renewal_answer_) {
      if (why) co_return why;
      co_return ServiceError{"the initialize request was not answered"};
    }
    auto answer = decode_message(*renewal_answer_);
    if (answer && answer->error)
      co_return ServiceError{"JSON-RPC error: " + rpc_error_value(*answer->error), false,
                             ServiceError::Cause::ErrorAnswer};
    if (!answer || !answer->result || !is_initialize_result(*answer->result))
      co_return ServiceError{"expect initialized result, but received: " + *renewal_answer_};
    renewal_answer_.reset();
    if (!initialized_message_.empty()) {
      auto notifying = post_once(initialized_message_, std::nullopt, &why, /*renewable=*/false, stop_.get_token());
      if (co_await std::move(notifying) != Posted::Delivered) {
        if (why) co_return why;
        co_return ServiceError{"the initialized notification did not get through"};
      }
    }
    co_return std::nullopt;
  }

  enum class Posted : uint8_t { Delivered, Failed, Gone };

  // One POST of the message. Gone, without failing the request, when `renewable` and the server
  // answers 404 to a request that carried the session's id.
  Async<Posted> post_once(const std::string& message, std::optional<uint64_t> id,
                          std::optional<error::ServiceError>* why, bool renewable, std::stop_token stop) {
    auto done = [](bool delivered) { return delivered ? Posted::Delivered : Posted::Failed; };
    if (stop.stop_requested()) co_return Posted::Failed;
    dovek_http::Request req;
    req.method = "POST";
    req.url = settings_.url;
    req.body = message;
    req.headers.push_back({"Content-Type", "application/json", false});
    req.headers.push_back({"Accept", "application/json, text/event-stream", false});
    add_headers(req);
    const bool named_session = !session_id_.empty();
    auto sending = client_.send_async(std::move(req), stop);
    auto resp = co_await std::move(sending);
    using Cause = error::ServiceError::Cause;
    if (!resp) co_return done(fail(id, {error_text(resp.error()), false, Cause::Send}, why));
    // An empty id names no session: there is none to name on later requests or to end.
    if (auto sid = resp->header("mcp-session-id"); sid && !sid->empty() && session_id_.empty()) {
      session_id_ = *sid;
      has_session_.store(true);
    }
    uint16_t status = resp->status();
    if (status == 404 && renewable && named_session) {
      auto reading = resp->text_prefix_async(kUnusedBodyBytes);
      (void)co_await std::move(reading);
      co_return Posted::Gone;
    }
    if (status == 401) {
      auto reading = resp->text_prefix_async(kUnusedBodyBytes);
      (void)co_await std::move(reading);
      co_return done(fail(id, {"Auth required", true}, why));
    }
    if (status < 200 || status >= 300) {
      auto reading = resp->text_prefix_async(kErrorBodyBytes);
      auto body = co_await std::move(reading);
      std::string text = "HTTP status " + std::to_string(status);
      if (body && !body->empty()) text += ": " + dovek_text::body_text(*body, resp->header("content-type"));
      co_return done(fail(id, {text, false, Cause::Send}, why));
    }
    std::string type = resp->header("content-type").value_or("");
    if (status == 202 || !id) {
      auto reading = resp->text_prefix_async(kUnusedBodyBytes);
      (void)co_await std::move(reading);
      co_return Posted::Delivered;
    }
    if (dovek_text::content_type_is(type, "text/event-stream")) {
      auto sse = event_reader();
      std::string error;
      auto reading = read_events(*resp, sse, id, error);
      if (co_await std::move(reading)) co_return Posted::Delivered;
      auto resuming = resume(sse, *id, error, stop);
      if (co_await std::move(resuming)) co_return Posted::Delivered;
      // A stream that ended without the answer fails the request.
      if (error.empty())
        co_return done(fail(id, {"the event stream ended without a response", false, Cause::Closed}, why));
      co_return done(fail(id, {error}, why));
    }
    std::string body;
    for (;;) {
      auto reading = resp->next_chunk_async();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return done(fail(id, {error_text(chunk.error())}, why));
      if (!*chunk) break;
      body += **chunk;
      if (body.size() > kMaxMessageLineBytes) co_return done(fail(id, {"response exceeds 16777216 bytes"}, why));
    }
    if (!dovek_text::content_type_is(type, "application/json")) co_return done(fail(id, {unexpected_type(type)}, why));
    if (!deliver(body, id)) fail(id, {"the response did not answer the request"}, why);
    co_return Posted::Delivered;
  }

  dovek_async::Loop loop_;
  HttpLinkSettings settings_;
  dovek_http::Client client_;
  std::weak_ptr<Service> service_;
  // Touched from any thread: the close, the numbering of messages, and whether a session began.
  std::stop_source stop_;
  std::atomic<uint64_t> next_seq_ = 0;
  std::atomic<bool> has_session_ = false;
  std::atomic<size_t> answers_in_flight_ = 0;  // handed over, and not yet taken or failed
  // Notified after the close, an arrival and a notification's end: what a waiting message or a
  // pause between reconnects checks again.
  std::shared_ptr<dovek_async::Waiters> wake_ = std::make_shared<dovek_async::Waiters>();
  // The loop's.
  std::string session_id_;
  std::string protocol_version_;
  uint64_t arrived_below_ = 0;  // every message numbered below it has arrived
  std::set<uint64_t> arrived_early_;
  std::set<uint64_t> notes_in_flight_;
  bool listening_ = false;
  // The stop of each request's exchange while it runs, by request id.
  std::map<uint64_t, std::shared_ptr<std::stop_source>> abandon_;
  // The initialize request as first sent, with its id, and the initialized notification: sent
  // again when a new session begins in place of one the server has forgotten.
  std::atomic<bool> first_request_sent_ = false;
  std::string initialize_message_;
  uint64_t initialize_id_ = 0;
  std::string initialized_message_;
  uint64_t session_gen_ = 0;  // raised by each new session begun in place of a lost one
  bool renewing_ = false;     // a new session is being begun; messages wait for it
  bool lost_ = false;         // the last new session could not begin
  error::ServiceError renewal_error_;
  std::optional<std::string> renewal_answer_;
};

class HttpLinkHandle : public Link {
 public:
  explicit HttpLinkHandle(std::shared_ptr<HttpLink> l) : l_(std::move(l)) {}
  ~HttpLinkHandle() override { l_->close(); }
  void start(std::weak_ptr<Service> s) override { l_->start(std::move(s)); }
  void send(std::string m, std::optional<uint64_t> id) override { l_->send(std::move(m), id); }
  Async<std::optional<error::ServiceError>> send_confirmed(std::string m) override {
    co_return co_await l_->send_confirmed(std::move(m));
  }
  void forget(uint64_t id) override { l_->forget(id); }
  void close() override { l_->close(); }

 private:
  std::shared_ptr<HttpLink> l_;
};

}  // namespace

std::unique_ptr<Link> http_link(dovek_async::Loop loop, HttpLinkSettings settings) {
  return std::make_unique<HttpLinkHandle>(std::make_shared<HttpLink>(loop, std::move(settings)));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_list(
    const std::map<std::string, std::string>& configured) {
  std::vector<std::pair<std::string, std::string>> out;
  // The name in a refusal is quoted, as configuration checks name it.
  auto bad_name = [](const std::string& name) {
    return std::unexpected("invalid header name " + dovek_text::debug_quoted(name) + ": invalid HTTP header name");
  };
  for (const auto& [name, value] : configured) {
    if (name.empty()) return bad_name(name);
    for (unsigned char c : name)
      if (!is_token_char(c)) return bad_name(name);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return std::unexpected("invalid value for header " + dovek_text::debug_quoted(name));
    // Header names are sent in lower case, whatever case the configuration wrote.
    std::string lower = dovek_text::to_ascii_lower(name);
    bool replaced = false;
    for (auto& [n, v] : out)
      if (n == lower) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(lower), value);
  }
  return out;
}

}  // namespace dovek_mcp::client
