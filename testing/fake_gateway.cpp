/*
 * Serves the chat, model, connector and token paths from one HTTP server, with replies that tests
 * queue beforehand. A chat request is tried against the memory replies, the marked queues, the
 * asides and the warm-up rule, and only then reaches the observer and the main queue. The same
 * marker checks later sort the server's record for tests, by the markers known at that moment. All
 * scripted state is guarded by `mu_`, which is not recursive: the helpers lock it themselves and
 * must be called without it.
 */
#include "testing/fake_gateway.h"

namespace dovek_testing {

// Events are inserted as given, so each must be a single line. With `done` false the stream ends
// without the [DONE] event, as a cut-off reply would.
GatewayReply GatewayReply::sse(const std::vector<std::string>& events, bool done) {
  std::vector<std::string> pieces;
  for (const auto& e : events) pieces.push_back("data: " + e + "\n\n");
  if (done) pieces.push_back("data: [DONE]\n\n");
  return chunks(std::move(pieces));
}

GatewayReply GatewayReply::chunks(std::vector<std::string> pieces, std::string content_type) {
  std::vector<HttpChunk> list;
  for (auto& p : pieces) list.push_back({std::move(p)});
  return {HttpResponse::streamed(std::move(list), std::move(content_type))};
}

GatewayReply GatewayReply::error(unsigned status, std::string body, std::string content_type) {
  return {HttpResponse::text(status, std::move(body), std::move(content_type))};
}

GatewayReply GatewayReply::redirect(unsigned status, std::string location) {
  HttpResponse r = HttpResponse::text(status, "", "text/plain");
  r.headers.emplace_back("Location", std::move(location));
  return {std::move(r)};
}

// The handlers reach the queues and the mutex through `this`. `server_` is declared last and
// therefore destroyed first, while those members still exist.
FakeGateway::FakeGateway(uint16_t port) : server_(port) {
  server_.on("POST", "/v1/chat/completions", [this](const HttpRequest& req) {
    // A memory call carries a transcript, which may hold any other marker.
    if (auto reply = memory_reply(req)) return std::move(*reply);
    {
      // The lock ends with this block because `aside` and `warmup` below take it again.
      std::lock_guard lock(mu_);
      for (auto& [marker, queue] : marked_) {
        // The first marker registered wins when a body holds several.
        if (req.body.find(marker) == std::string::npos) continue;
        // An empty queue still claims the request: it gets a 500 instead of falling through, so a
        // child's surplus request cannot use up a reply meant for its parent.
        if (queue.empty())
          return HttpResponse::text(500, R"({"error":{"message":"no scripted reply"}})", "application/json");
        HttpResponse r = std::move(queue.front().response);
        queue.pop_front();
        return r;
      }
    }
    if (auto reply = aside(req)) return std::move(*reply);
    // Tested after the asides, so an unstreamed request with an aside marker still gets the reply
    // set for it.
    if (warmup(req)) {
      return HttpResponse::text(
          200,
          R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":""},)"
          R"("finish_reason":"length"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})",
          "application/json");
    }
    std::function<void(const HttpRequest&)> observer;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called outside it, so the observer may itself call `push_chat`;
      // with an empty queue, this very request then takes that reply.
      observer = chat_observer_;
    }
    if (observer) observer(req);
    return take(chat_, HttpResponse::text(500, R"({"error":{"message":"no scripted reply"}})", "application/json"));
  });
  server_.on("GET", "/v1/models", [this](const HttpRequest&) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      // Copied in a scope of its own, since `take` locks again.
      body = models_body_;
    }
    return take(models_, HttpResponse::text(200, std::move(body), "application/json"));
  });
  // The account behind the fake has no managed connectors.
  server_.on("GET", "/v1/mcp-services",
             [](const HttpRequest&) { return HttpResponse::text(200, R"({"data":[]})", "application/json"); });
  server_.on("POST", "/oauth2/token", [this](const HttpRequest&) {
    return take(tokens_,
                HttpResponse::text(400, R"({"error":"invalid_grant","error_description":"no scripted token reply"})",
                                   "application/json"));
  });
}

HttpResponse FakeGateway::take(std::deque<GatewayReply>& queue, const HttpResponse& fallback) {
  // Looking and removing happen under one lock, so requests served on parallel threads never get
  // the same scripted reply.
  std::lock_guard lock(mu_);
  if (queue.empty()) return fallback;
  HttpResponse r = std::move(queue.front().response);
  queue.pop_front();
  return r;
}

void FakeGateway::push_chat(GatewayReply reply) {
  std::lock_guard lock(mu_);
  chat_.push_back(std::move(reply));
}

void FakeGateway::answer_warmups_aside(bool on) {
  std::lock_guard lock(mu_);
  warmups_aside_ = on;
}

// Goes through `answer_aside`, so it overwrites an extraction reply set earlier; a test's own
// reply must be set after this call.
void FakeGateway::answer_memory_aside() {
  auto text = [](std::string_view content) {
    std::string escaped;
    for (char c : content) {
      // The content sits inside a JSON string: `{"topics":[]}` has to be sent as
      // `{\"topics\":[]}`. Only quotes and backslashes are escaped, so the text must hold no
      // control characters.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})",
                              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
  };
  answer_aside(std::string(kMemoryExtractionMarker), text("NO_REPLY"));
  answer_aside(std::string(kMemoryConsolidationMarker), text(R"({"topics":[],"consumed_source_ids":[]})"));
}

void FakeGateway::answer_aside(std::string marker, GatewayReply reply) {
  std::lock_guard lock(mu_);
  // Replacing in place keeps one entry per marker and its position, which decides when a body
  // holds two markers.
  for (auto& [m, r] : aside_) {
    if (m == marker) {
      r = std::move(reply.response);
      return;
    }
  }
  aside_.emplace_back(std::move(marker), std::move(reply.response));
}

void FakeGateway::push_chat_for(std::string marker, GatewayReply reply) {
  std::lock_guard lock(mu_);
  for (auto& [m, queue] : marked_) {
    if (m == marker) {
      queue.push_back(std::move(reply));
      return;
    }
  }
  // The new pair starts with an empty queue, and the reply goes into it through the returned
  // reference. The entry stays once its queue runs dry.
  marked_.emplace_back(std::move(marker), std::deque<GatewayReply>{}).second.push_back(std::move(reply));
}

bool FakeGateway::marked(const HttpRequest& req) const {
  if (req.path != "/v1/chat/completions") return false;
  std::lock_guard lock(mu_);
  // Only the marker counts, not what is left in its queue, so a request that got the 500 is still
  // a marked one.
  for (const auto& [marker, queue] : marked_)
    if (req.body.find(marker) != std::string::npos) return true;
  return false;
}

std::vector<HttpRequest> FakeGateway::requests_with(std::string_view marker) const {
  std::vector<HttpRequest> out;
  // `requests()` returns a copy, so moving entries out leaves the server's record whole.
  for (auto& r : server_.requests())
    if (r.path == "/v1/chat/completions" && r.body.find(marker) != std::string::npos && !memory_reply(r))
      out.push_back(std::move(r));
  return out;
}

std::optional<HttpResponse> FakeGateway::memory_reply(const HttpRequest& req) const {
  if (req.path != "/v1/chat/completions") return std::nullopt;
  std::lock_guard lock(mu_);
  for (std::string_view memory : {kMemoryExtractionMarker, kMemoryConsolidationMarker}) {
    if (req.body.find(memory) == std::string::npos) continue;
    // Compared for equality with the registered markers: until a reply is set for a memory marker,
    // such a call takes the ordinary route.
    for (const auto& [marker, reply] : aside_)
      if (marker == memory) return reply;
  }
  return std::nullopt;
}

std::optional<HttpResponse> FakeGateway::aside(const HttpRequest& req) const {
  if (req.path != "/v1/chat/completions") return std::nullopt;
  std::lock_guard lock(mu_);
  // Returns a copy, so the reply stays for the next match.
  for (const auto& [marker, reply] : aside_)
    if (req.body.find(marker) != std::string::npos) return reply;
  return std::nullopt;
}

// The program writes its request bodies compact, so the member reads exactly `"stream":false`
// (text inside a message has its quotes escaped and cannot match).
void FakeGateway::on_chat(std::function<void(const HttpRequest&)> observer) {
  // Replaces the previous observer; an empty function turns observing off.
  std::lock_guard lock(mu_);
  chat_observer_ = std::move(observer);
}

bool FakeGateway::warmup(const HttpRequest& req) {
  {
    std::lock_guard lock(mu_);
    if (!warmups_aside_) return false;
  }
  // Both tests are needed: a body without the member is no warm-up, and one holding both forms
  // counts as streamed.
  return req.body.find(R"("stream":false)") != std::string::npos &&
         req.body.find(R"("stream":true)") == std::string::npos;
}

void FakeGateway::push_models(GatewayReply reply) {
  std::lock_guard lock(mu_);
  models_.push_back(std::move(reply));
}

void FakeGateway::push_token(GatewayReply reply) {
  std::lock_guard lock(mu_);
  tokens_.push_back(std::move(reply));
}

void FakeGateway::set_models_body(std::string body) {
  std::lock_guard lock(mu_);
  models_body_ = std::move(body);
}

std::vector<HttpRequest> FakeGateway::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  // A marker registered after a request arrived hides it here too. Memory calls drop out through
  // `aside`, as their markers are kept in the same list; warm-ups match neither check and stay.
  for (auto& r : server_.requests())
    if (r.path == path && !aside(r) && !marked(r)) out.push_back(std::move(r));
  return out;
}

}  // namespace dovek_testing
