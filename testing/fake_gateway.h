#pragma once

// A fake model gateway on 127.0.0.1: /v1/chat/completions answers from a script (server-sent
// events, raw byte chunks, or JSON errors with chosen statuses) and /v1/models from a settable
// listing. Every request is recorded with its path, headers and body.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace dovek_testing {

struct GatewayReply {
  HttpResponse response;

  // One "data: <event>\n\n" per event, then "data: [DONE]\n\n", each flushed as its own chunk.
  static GatewayReply sse(const std::vector<std::string>& events, bool done = true);
  // The body exactly as given, one chunk per entry.
  static GatewayReply chunks(std::vector<std::string> pieces, std::string content_type = "text/event-stream");
  // A status with a JSON (or any) body.
  static GatewayReply error(unsigned status, std::string body, std::string content_type = "application/json");
  // A redirect to `location`.
  static GatewayReply redirect(unsigned status, std::string location);
};

class FakeGateway {
 public:
  FakeGateway();

  // Answers of /v1/chat/completions, taken in order; when the script is empty the answer is a
  // 500 with {"error":{"message":"no scripted reply"}}.
  void push_chat(GatewayReply reply);
  // Answers of /v1/models, taken in order; when empty, `models_body` with status 200.
  void push_models(GatewayReply reply);
  void set_models_body(std::string body);

  std::string base_url() const { return server_.base_url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // The requests of one path, in arrival order.
  std::vector<HttpRequest> requests_to(std::string_view path) const;

 private:
  HttpResponse take(std::deque<GatewayReply>& queue, const HttpResponse& fallback);

  mutable std::mutex mu_;
  std::deque<GatewayReply> chat_;
  std::deque<GatewayReply> models_;
  std::string models_body_ = R"({"object":"list","data":[]})";
  HttpServer server_;
};

}  // namespace dovek_testing
