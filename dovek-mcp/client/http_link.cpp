#include "dovek-mcp/client/http_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "async/asio.h"
#include "dovek-mcp/client/messages.h"
#include "http/client.h"
#include "log/log.h"

namespace dovek_mcp::client {

namespace {

constexpr std::string_view kHttpLinkTarget = "dovek_mcp::client";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Server-sent events: the data of each event, as the stream delivers them.
class SseReader {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& on_event) {
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line = std::string_view(buf_).substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (has_data_) on_event(std::string_view(data_));
        data_.clear();
        has_data_ = false;
        continue;
      }
      if (!line.starts_with("data")) continue;
      std::string_view rest = line.substr(4);
      if (!rest.empty() && rest[0] != ':') continue;
      if (!rest.empty()) rest.remove_prefix(1);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      if (has_data_) data_ += '\n';
      data_.append(rest);
      has_data_ = true;
    }
    buf_.erase(0, start);
  }
  template <class F>
  void finish(F&& on_event) {
    if (!buf_.empty()) feed("\n", on_event);
    if (has_data_) on_event(std::string_view(data_));
    has_data_ = false;
  }

 private:
  std::string buf_, data_;
  bool has_data_ = false;
};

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
    boost::asio::post(blocking_, [self = shared_from_this(), m = std::move(message), request_id, seq] {
      if (request_id) self->wait_for_earlier_notifications(seq);
      self->post(m, request_id);
      if (!request_id) self->notification_done(seq);
    });
  }

  void close() override {
    if (stop_.stop_requested()) return;
    stop_.request_stop();
    notes_cv_.notify_all();
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    if (session.empty()) return;
    // Ends the server's session, without waiting for its answer.
    boost::asio::post(blocking_, [self = shared_from_this(), session] {
      dovek_http::Request req;
      req.method = "DELETE";
      req.url = self->settings_.url;
      self->add_headers(req, session);
      auto r = self->client_.send(req);
      if (r) (void)r->text();
    });
  }

 private:
  void add_headers(dovek_http::Request& req, const std::string& session) const {
    for (const auto& [k, v] : settings_.headers) req.headers.push_back({k, v, true});
    if (settings_.bearer) req.headers.push_back({"Authorization", "Bearer " + *settings_.bearer, true});
    if (!session.empty()) req.headers.push_back({"Mcp-Session-Id", session, false});
    std::lock_guard lock(mu_);
    if (!protocol_version_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_version_, false});
  }

  // A request goes out only after the notifications sent before it (notifications/initialized
  // before the first listing). The pool runs posts in order, so those have started already.
  void wait_for_earlier_notifications(uint64_t seq) {
    std::unique_lock lock(mu_);
    notes_cv_.wait(
        lock, [&] { return stop_.stop_requested() || notes_in_flight_.empty() || *notes_in_flight_.begin() > seq; });
  }
  void notification_done(uint64_t seq) {
    {
      std::lock_guard lock(mu_);
      notes_in_flight_.erase(seq);
    }
    notes_cv_.notify_all();
  }

  void deliver(std::string_view text) {
    // The negotiated version goes on every later request.
    bool known;
    {
      std::lock_guard lock(mu_);
      known = !protocol_version_.empty();
    }
    if (!known) {
      if (auto m = decode_message(text); m && m->result)
        if (const auto* v = m->result->find("protocolVersion"); v && v->is_string()) {
          std::lock_guard lock(mu_);
          protocol_version_ = v->as_string();
        }
    }
    if (auto s = service_.lock()) s->on_message(text);
  }

  void fail(std::optional<uint64_t> id, error::ServiceError e) {
    if (!id) {
      dovek_log::debug(kHttpLinkTarget, "MCP message could not be delivered", {{"error", e.text}});
      return;
    }
    if (auto s = service_.lock()) s->fail(*id, std::move(e));
  }

  void post(const std::string& message, std::optional<uint64_t> id) {
    if (stop_.stop_requested()) return;
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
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
      return;
    }
    if (type.find("text/event-stream") != std::string::npos) {
      SseReader sse;
      auto on_event = [&](std::string_view data) {
        if (!data.empty()) deliver(data);
      };
      for (;;) {
        auto chunk = resp->next_chunk();
        if (!chunk) return fail(id, {chunk.error().to_string()});
        if (!*chunk) break;
        sse.feed(**chunk, on_event);
      }
      sse.finish(on_event);
      // A stream that ended without the answer fails the request (an answered one is gone).
      return fail(id, {"the event stream ended without a response"});
    }
    auto body = resp->text();
    if (!body) return fail(id, {body.error().to_string()});
    if (type.find("application/json") == std::string::npos)
      return fail(id, {"unexpected content type: " + (type.empty() ? std::string("none") : type)});
    deliver(*body);
    fail(id, {"the response did not answer the request"});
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
    bool replaced = false;
    for (auto& [n, v] : out)
      if (iequals(n, name)) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace dovek_mcp::client
