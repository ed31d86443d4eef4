/*
 * Answers an agents service's HTTP routes from a script that a test sets before or while its
 * client runs. The constructor registers the handlers on the HttpServer, and they read the
 * scripted creation answer, listings, stream and run record at the moment a request comes. The
 * setters replace or extend that script, and the static builders make the event texts it is filled
 * with. mu_ guards the script and the kept uploads, while calls and body_of work from the request
 * log that the server itself keeps.
 */
#include "testing/fake_agents_service.h"

#include "formats/base64.h"
#include "formats/errors.h"
#include "formats/json_value.h"
#include "text/text.h"

namespace dovek_testing {

namespace {

std::string json_text(const std::string& s) { return "\"" + dovek_text::escape_json_string_contents(s) + "\""; }

// Gives an empty string when the body is not JSON, the key is missing or its value is not a
// string, so a malformed upload is kept as empty content instead of failing the handler.
std::string string_field(const std::string& body, const std::string& key) {
  auto v = dovek_formats::json::parse(body);
  if (!v) return {};
  const auto* field = v->find(key);
  return field && field->is_string() ? field->as_string() : std::string();
}

}  // namespace

FakeAgentsService::FakeAgentsService() {
  server.on_prefix("POST", "/v1/run-inputs/", [this](const HttpRequest& r) {
    std::string id = r.path.substr(std::string("/v1/run-inputs/").size());
    // A release shares the upload's prefix, so it is told apart by its ending and leaves uploads_
    // as it is.
    if (id.ends_with("/release")) return HttpResponse::text(200, "{}", "application/json");
    std::string sha = string_field(r.body, "sha256");
    std::string content = dovek_formats::base64::decode(string_field(r.body, "content_base64")).value_or("");
    // Taken before the content is moved into uploads_, since the receipt built below still needs
    // it.
    size_t size = content.size();
    {
      std::lock_guard lock(mu_);
      uploads_[id] = std::move(content);
    }
    return HttpResponse::text(200,
                              R"({"organization_id":"org-1","file_id":)" + json_text(id) + R"(,"sha256":)" +
                                  json_text(sha) + R"(,"size":)" + std::to_string(size) + R"(,"expires_at":0})",
                              "application/json");
  });
  // The account's managed connectors: none.
  server.on("GET", "/v1/mcp-services",
            [](const HttpRequest&) { return HttpResponse::text(200, R"({"data":[]})", "application/json"); });
  server.on("POST", "/v1/runs", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    // Returns a copy, so one scripted answer serves repeated creations.
    if (create_) return *create_;
    return HttpResponse::text(200, R"({"session_id":"sess-1","sandbox_id":"sbx-1"})", "application/json");
  });
  server.on("GET", "/v1/sessions/sess-1/events", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    std::vector<std::string> events;
    if (!listings_.empty()) {
      events = listings_.front();
      // The last list stays in place: after pushing A and then B, three listings answer A, B, B.
      if (listings_.size() > 1) listings_.pop_front();
    }
    std::string body = R"({"data":[)";
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
    return HttpResponse::text(200, body + R"(],"has_more":false})", "application/json");
  });
  server.on("GET", "/v1/sessions/sess-1/events/stream", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    if (!stream_) return HttpResponse::text(503, R"({"error":{"message":"stream unavailable"}})", "application/json");
    // The stream's script is not used up: a client that connects again gets the same events from
    // the first one on.
    std::vector<HttpChunk> chunks;
    for (const auto& e : stream_->first) chunks.push_back({"data: " + e + "\n\n"});
    // A line that starts with a colon is a comment in an event stream, so the client gets a first
    // chunk but no event.
    if (chunks.empty()) chunks.push_back({": open\n\n"});
    // Held open by a last comment that comes only after the test has ended the stream.
    if (stream_->second) chunks.push_back({": still here\n\n", std::chrono::minutes(10)});
    return HttpResponse::streamed(std::move(chunks));
  });
  for (std::string end : {"/archive", "/events"})
    server.on("POST", "/v1/sessions/sess-1" + end, [](const HttpRequest&) { return HttpResponse::text(200, "{}"); });
  server.on_prefix("GET", "/v1/runs/run_", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    if (!record_) return HttpResponse::text(404, R"({"error":{"message":"no such run"}})", "application/json");
    return HttpResponse::text(200, *record_, "application/json");
  });
}

void FakeAgentsService::answer_create(unsigned status, std::string body) {
  std::lock_guard lock(mu_);
  // Replaces the default session answer for later creations too, until it is called again.
  create_ = HttpResponse::text(status, std::move(body), "application/json");
}

void FakeAgentsService::push_listing(std::vector<std::string> events) {
  std::lock_guard lock(mu_);
  listings_.push_back(std::move(events));
}

void FakeAgentsService::set_stream(std::vector<std::string> events, bool hold) {
  std::lock_guard lock(mu_);
  stream_ = std::make_pair(std::move(events), hold);
}

void FakeAgentsService::set_run_record(std::string json) {
  std::lock_guard lock(mu_);
  record_ = std::move(json);
}

std::map<std::string, std::string> FakeAgentsService::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<std::string> FakeAgentsService::calls() const {
  std::vector<std::string> out;
  // Paths are compared and listed as the server recorded them, in its order.
  for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::optional<std::string> FakeAgentsService::body_of(const std::string& method, const std::string& path) const {
  for (const auto& r : server.requests()) {
    if (r.method == method && r.path == path) return r.body;
  }
  return std::nullopt;
}

std::string FakeAgentsService::message(const std::string& text) {
  return R"({"type":"agent.message","content":[{"type":"text","text":)" + json_text(text) + "}]}";
}
std::string FakeAgentsService::idle(const std::string& stop_reason) {
  // Without a stop reason the field is left out, not sent empty.
  if (stop_reason.empty()) return R"({"type":"session.status_idle"})";
  return R"({"type":"session.status_idle","stop_reason":{"type":)" + json_text(stop_reason) + "}}";
}
std::string FakeAgentsService::tool_use(const std::string& tool) {
  return R"({"type":"agent.tool_use","tool":)" + json_text(tool) + "}";
}
std::string FakeAgentsService::running() { return R"({"type":"session.status_running"})"; }
std::string FakeAgentsService::terminated(const std::string& message) {
  return R"({"type":"session.status_terminated","error":{"message":)" + json_text(message) + "}}";
}
std::string FakeAgentsService::session_error(const std::string& message) {
  return R"({"type":"session.error","error":{"message":)" + json_text(message) + "}}";
}

}  // namespace dovek_testing
