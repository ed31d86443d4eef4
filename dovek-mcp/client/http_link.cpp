#include "dovek-mcp/client/http_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/thread.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/pipe_link.h"
#include "http/client.h"
#include "http/sse.h"
#include "log/log.h"
#include "text/ascii.h"

namespace dovek_mcp::client {

namespace {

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

std::chrono::milliseconds reconnect_delay(const dovek_http::sse::Reader& sse, int failures) {
  if (auto r = sse.retry_ms()) return std::chrono::milliseconds(std::min<uint64_t>(*r, 3'600'000));
  return std::chrono::milliseconds(1000) * (1 << std::min(failures, 4));
}

class HttpLink : public Link, public std::enable_shared_from_this<HttpLink> {
 public:
  HttpLink(dovek_async::Executor blocking, HttpLinkSettings s)
      : blocking_(std::move(blocking)), settings_(std::move(s)) {}

  void start(std::weak_ptr<Service> service) override { service_ = std::move(service); }

  void send(std::string message, std::optional<uint64_t> request_id) override {
    if (stop_.stop_requested()) return;
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      seq = next_seq_++;
      if (!request_id) notes_in_flight_.insert(seq);
    }
    bool initialized = false;
    if (!request_id)
      if (auto m = decode_message(message); m && m->method == "notifications/initialized") initialized = true;
    // A thread of the runtime for each message: an exchange that the server never answers holds
    // only its own thread (a call that timed out is not awaited further), never the blocking
    // pool that other servers' start-ups and the transcript's writes need. The runtime's end
    // closes the link, which ends the exchange.
    dovek_async::spawn_thread(
        blocking_, "mcp-http-post",
        [self = shared_from_this(), m = std::move(message), request_id, seq, initialized](std::stop_token stop) {
          std::stop_callback closing(stop, [&self] {
            self->stop_.request_stop();
            self->notes_cv_.notify_all();
            self->pause_cv_.notify_all();
          });
          self->wait_for_earlier_notifications(seq);
          bool delivered = self->post(m, request_id);
          if (!request_id) self->notification_done(seq);
          if (initialized && delivered) self->start_listening();
        });
  }

  void close() override {
    if (stop_.stop_requested()) return;
    stop_.request_stop();
    notes_cv_.notify_all();
    pause_cv_.notify_all();
    std::string session = session_id();
    if (session.empty()) return;
    // Ends the server's session, without waiting for its answer.
    dovek_async::post(blocking_, [self = shared_from_this(), session] {
      dovek_http::Request req;
      req.method = "DELETE";
      req.url = self->settings_.url;
      self->add_headers(req, session);
      auto r = self->client_.send(req);
      if (r) (void)r->text();
    });
  }

 private:
  std::string session_id() const {
    std::lock_guard lock(mu_);
    return session_id_;
  }

  void add_headers(dovek_http::Request& req, const std::string& session) const {
    for (const auto& [k, v] : settings_.headers) req.headers.push_back({k, v, true});
    if (settings_.bearer) req.headers.push_back({"Authorization", "Bearer " + *settings_.bearer, true});
    if (!session.empty()) req.headers.push_back({"Mcp-Session-Id", session, false});
    std::lock_guard lock(mu_);
    if (!protocol_version_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_version_, false});
  }

  // A message goes out only after the notifications sent before it (notifications/initialized
  // before the first listing, and notifications in their order).
  void wait_for_earlier_notifications(uint64_t seq) {
    std::unique_lock lock(mu_);
    notes_cv_.wait(
        lock, [&] { return stop_.stop_requested() || notes_in_flight_.empty() || *notes_in_flight_.begin() >= seq; });
  }
  void notification_done(uint64_t seq) {
    {
      std::lock_guard lock(mu_);
      notes_in_flight_.erase(seq);
    }
    notes_cv_.notify_all();
  }

  // Hands one message to the service; true when it answers the request `awaited`.
  bool deliver(std::string_view text, std::optional<uint64_t> awaited = std::nullopt) {
    auto m = decode_message(text);
    bool answers = m && awaited && !m->method && (m->result || m->error) && m->id &&
                   m->id->type() == dovek_formats::json::Type::U64 && m->id->as_u64() == *awaited;
    // The negotiated version goes on every later request.
    if (m && m->result)
      if (const auto* v = m->result->find("protocolVersion"); v && v->is_string()) {
        std::lock_guard lock(mu_);
        if (protocol_version_.empty()) protocol_version_ = v->as_string();
      }
    if (auto s = service_.lock()) s->on_message(text);
    return answers;
  }

  // Reads an event stream to its end, delivering its messages. True once `awaited` is answered;
  // `error` holds the reason when reading failed.
  bool read_events(dovek_http::Response& resp, dovek_http::sse::Reader& sse, std::optional<uint64_t> awaited,
                   std::string& error) {
    bool answered = false;
    for (;;) {
      auto chunk = resp.next_chunk();
      if (!chunk) {
        error = chunk.error().to_string();
        return answered;
      }
      if (!*chunk) return answered;
      auto fed = sse.feed(**chunk);
      while (sse.has_event())
        if (auto e = sse.pop_event(); !e.data.empty() && deliver(e.data, awaited)) answered = true;
      if (!fed && !answered) {
        error = fed.error();
        return false;
      }
      if (answered) return true;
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
  Opened open_stream(const std::string& last_id) {
    std::string session = session_id();
    dovek_http::Request req;
    req.method = "GET";
    req.url = settings_.url;
    req.headers.push_back({"Accept", "text/event-stream", false});
    add_headers(req, session);
    if (!last_id.empty()) req.headers.push_back({"Last-Event-ID", last_id, false});
    auto resp = client_.send(req, stop_.get_token());
    if (!resp) {
      if (resp.error().kind == dovek_http::ErrorKind::Cancelled) return NoStream{"closed"};
      return StreamFailed{resp.error().to_string()};
    }
    uint16_t status = resp->status();
    std::string type = resp->header("content-type").value_or("");
    if (status >= 200 && status < 300 && type.find("text/event-stream") != std::string::npos) return std::move(*resp);
    std::string reason = "HTTP status " + std::to_string(status);
    (void)resp->text();
    if (status >= 500) return StreamFailed{std::move(reason)};
    if (status >= 200 && status < 300) reason = "unexpected content type: " + (type.empty() ? "none" : type);
    return NoStream{std::move(reason)};
  }

  // Waits for `d` unless the link closes first; false when it closed.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    pause_cv_.wait_for(lock, stop_.get_token(), d, [] { return false; });
    return !stop_.stop_requested();
  }

  // Reopens a stream that broke off before answering `awaited`, from the last event the server
  // numbered. False when it cannot be resumed or the answer never came.
  bool resume(dovek_http::sse::Reader& sse, uint64_t awaited, std::string& error) {
    for (int failures = 0; !sse.last_id().empty() && !sse.failed();) {
      if (!pause(reconnect_delay(sse, failures))) return false;
      auto opened = open_stream(sse.last_id());
      if (auto* no = std::get_if<NoStream>(&opened)) {
        error = "the event stream could not be resumed: " + no->reason;
        return false;
      }
      uint64_t before = sse.dispatched();
      if (auto* resp = std::get_if<dovek_http::Response>(&opened)) {
        sse.restart();
        error.clear();
        if (read_events(*resp, sse, awaited, error)) return true;
      } else {
        error = "the event stream could not be resumed: " + std::get<StreamFailed>(opened).reason;
      }
      failures = sse.dispatched() > before ? 0 : failures + 1;
      if (failures >= kMaxStreamRetries) return false;
    }
    return false;
  }

  // The stream on which the server sends messages of its own, opened once the session is
  // initialized and reopened from its last event while the connection lasts.
  void start_listening() {
    if (listening_.exchange(true) || stop_.stop_requested()) return;
    // A thread of the runtime: its end closes the link, which ends the stream's read.
    dovek_async::spawn_thread(blocking_, "mcp-http-listen", [self = shared_from_this()](std::stop_token stop) {
      std::stop_callback closing(stop, [&self] {
        self->stop_.request_stop();
        self->pause_cv_.notify_all();
      });
      self->listen();
    });
  }
  void listen() {
    auto sse = event_reader();
    for (int failures = 0; !stop_.stop_requested();) {
      auto opened = open_stream(sse.last_id());
      if (auto* no = std::get_if<NoStream>(&opened)) {
        dovek_log::debug(kHttpLinkTarget, "MCP server event stream not open", {{"reason", no->reason}});
        return;
      }
      uint64_t before = sse.dispatched();
      std::string error;
      if (auto* resp = std::get_if<dovek_http::Response>(&opened)) {
        sse.restart();
        read_events(*resp, sse, /*awaited=*/std::nullopt, error);
        if (sse.failed()) {
          dovek_log::warn(kHttpLinkTarget, "MCP server event stream closed", {{"error", error}});
          return;
        }
      } else {
        error = std::get<StreamFailed>(opened).reason;
      }
      failures = sse.dispatched() > before ? 0 : failures + 1;
      if (failures >= kMaxStreamRetries) {
        dovek_log::debug(kHttpLinkTarget, "MCP server event stream given up", {{"error", error}});
        return;
      }
      if (!pause(reconnect_delay(sse, failures))) return;
    }
  }

  // Always false: the message did not get through.
  bool fail(std::optional<uint64_t> id, error::ServiceError e) {
    if (!id) {
      dovek_log::debug(kHttpLinkTarget, "MCP message could not be delivered", {{"error", e.text}});
      return false;
    }
    if (auto s = service_.lock()) s->fail(*id, std::move(e));
    return false;
  }

  // True when the server took the message.
  bool post(const std::string& message, std::optional<uint64_t> id) {
    if (stop_.stop_requested()) return false;
    std::string session = session_id();
    dovek_http::Request req;
    req.method = "POST";
    req.url = settings_.url;
    req.body = message;
    req.headers.push_back({"Content-Type", "application/json", false});
    req.headers.push_back({"Accept", "application/json, text/event-stream", false});
    add_headers(req, session);
    auto resp = client_.send(req, stop_.get_token());
    if (!resp) return fail(id, {resp.error().to_string()});
    if (auto sid = resp->header("mcp-session-id")) {
      std::lock_guard lock(mu_);
      if (session_id_.empty()) session_id_ = *sid;
    }
    uint16_t status = resp->status();
    if (status == 401) {
      (void)resp->text();
      return fail(id, {"Auth required", true});
    }
    if (status < 200 || status >= 300) {
      auto body = resp->text();
      std::string text = "HTTP status " + std::to_string(status);
      if (body && !body->empty()) text += ": " + body->substr(0, 512);
      return fail(id, {text});
    }
    std::string type = resp->header("content-type").value_or("");
    if (status == 202 || !id) {
      (void)resp->text();
      return true;
    }
    if (type.find("text/event-stream") != std::string::npos) {
      auto sse = event_reader();
      std::string error;
      if (read_events(*resp, sse, id, error) || resume(sse, *id, error)) return true;
      // A stream that ended without the answer fails the request.
      return fail(id, {error.empty() ? "the event stream ended without a response" : error});
    }
    std::string body;
    for (;;) {
      auto chunk = resp->next_chunk();
      if (!chunk) return fail(id, {chunk.error().to_string()});
      if (!*chunk) break;
      body += **chunk;
      if (body.size() > kMaxMessageLineBytes) return fail(id, {"response exceeds 16777216 bytes"});
    }
    if (type.find("application/json") == std::string::npos)
      return fail(id, {"unexpected content type: " + (type.empty() ? std::string("none") : type)});
    if (!deliver(body, id)) fail(id, {"the response did not answer the request"});
    return true;
  }

  dovek_async::Executor blocking_;
  HttpLinkSettings settings_;
  dovek_http::Client client_;
  std::weak_ptr<Service> service_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  uint64_t next_seq_ = 0;
  std::set<uint64_t> notes_in_flight_;
  std::condition_variable notes_cv_;
  std::condition_variable_any pause_cv_;
  std::atomic<bool> listening_ = false;
};

class HttpLinkHandle : public Link {
 public:
  explicit HttpLinkHandle(std::shared_ptr<HttpLink> l) : l_(std::move(l)) {}
  ~HttpLinkHandle() override { l_->close(); }
  void start(std::weak_ptr<Service> s) override { l_->start(std::move(s)); }
  void send(std::string m, std::optional<uint64_t> id) override { l_->send(std::move(m), id); }
  void close() override { l_->close(); }

 private:
  std::shared_ptr<HttpLink> l_;
};

}  // namespace

std::unique_ptr<Link> http_link(dovek_async::Executor blocking, HttpLinkSettings settings) {
  return std::make_unique<HttpLinkHandle>(std::make_shared<HttpLink>(std::move(blocking), std::move(settings)));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_list(
    const std::map<std::string, std::string>& configured) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : configured) {
    if (name.empty()) return std::unexpected("invalid header name " + name + ": invalid HTTP header name");
    for (unsigned char c : name)
      if (!is_token_char(c)) return std::unexpected("invalid header name " + name + ": invalid HTTP header name");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected("invalid value for header " + name);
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
