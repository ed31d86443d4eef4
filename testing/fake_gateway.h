#pragma once

// A fake model gateway on 127.0.0.1: /v1/chat/completions answers from a script (server-sent
// events, raw byte chunks, or JSON errors with chosen statuses), /v1/models from a settable
// listing, and the account issuer's /oauth2/token from its own script, so that one base URL
// serves both the gateway and the issuer. Every request is recorded with its path, headers and
// body (bodies can be left out of the record for long runs).

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // On a free port of 127.0.0.1, or on `port` when it is not 0.
  explicit FakeGateway(uint16_t port = 0);

  // Answers of /v1/chat/completions, taken in order; when the script is empty the answer is a
  // 500 with {"error":{"message":"no scripted reply"}}.
  void push_chat(GatewayReply reply);
  // Answers of /v1/models, taken in order; when empty, `models_body` with status 200.
  void push_models(GatewayReply reply);
  void set_models_body(std::string body);
  // Answers of the issuer's /oauth2/token, taken in order; when empty, 400 with
  // {"error":"invalid_grant","error_description":"no scripted token reply"}.
  void push_token(GatewayReply reply);
  // On: a chat request that is not streamed (the program's prompt-cache warm-up) gets a small
  // completion of its own and leaves the scripted replies to the streamed requests. Off by default.
  void answer_warmups_aside(bool on);
  // A chat request whose body contains `marker` gets `reply`, every time, and takes no scripted
  // reply; `requests_to` leaves it out. For a request the program sends beside a turn on its own
  // schedule, such as the title of a new session, so that the turn's replies and requests stay
  // in order. Needs recorded bodies. A later reply for the same marker replaces the earlier one.
  void answer_aside(std::string marker, GatewayReply reply);
  // Answers of the chat requests whose body contains `marker`, taken in their own order and in
  // no place of the main one (a child agent's requests, which interleave with its parent's);
  // checked before the asides. `requests_to` leaves such requests out; `requests_with` has them.
  void push_chat_for(std::string marker, GatewayReply reply);
  std::vector<HttpRequest> requests_with(std::string_view marker) const;
  // The memory worker's model calls, which follow a program's turns on the worker's own schedule,
  // answered aside: extraction with an abstention, consolidation with an empty answer. A later
  // answer_aside for `kMemoryExtractionMarker` replaces the abstention. Answered before the marked
  // queues, and left out of `requests_with`: their transcripts may hold those markers.
  void answer_memory_aside();
  static constexpr std::string_view kMemoryExtractionMarker = "Write memory for a future session";
  static constexpr std::string_view kMemoryConsolidationMarker = "Consolidate durable local memory";
  // Off: request bodies are dropped as they arrive (and warm-ups are no longer told apart); a
  // long conversation sends its whole history with every request, which would otherwise stay
  // in memory.
  void record_bodies(bool on) { server_.record_bodies(on); }
  // On: each connection is served on a thread of its own (see HttpServer::thread_per_connection),
  // for many streams at full speed at once.
  void thread_per_connection(bool on) { server_.thread_per_connection(on); }
  // Called on the server's thread with every chat request that takes a scripted reply, before the
  // reply is taken: for a test that must look at something while the request is under way.
  void on_chat(std::function<void(const HttpRequest&)> observer);
  size_t request_count() const { return server_.request_count(); }

  uint16_t port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // The requests of one path, in arrival order, those answered aside left out.
  std::vector<HttpRequest> requests_to(std::string_view path) const;

 private:
  HttpResponse take(std::deque<GatewayReply>& queue, const HttpResponse& fallback);
  bool warmup(const HttpRequest& req);
  // The reply kept for a request answered aside, if this is one.
  std::optional<HttpResponse> aside(const HttpRequest& req) const;
  // The same for a memory call answered aside, which goes before the marked queues.
  std::optional<HttpResponse> memory_reply(const HttpRequest& req) const;
  // Whether a marked queue's marker is in the request.
  bool marked(const HttpRequest& req) const;

  mutable std::mutex mu_;
  std::deque<GatewayReply> chat_;
  std::deque<GatewayReply> models_;
  std::deque<GatewayReply> tokens_;
  std::vector<std::pair<std::string, HttpResponse>> aside_;
  std::vector<std::pair<std::string, std::deque<GatewayReply>>> marked_;
  std::function<void(const HttpRequest&)> chat_observer_;
  std::string models_body_ = R"({"object":"list","data":[]})";
  bool warmups_aside_ = false;
  HttpServer server_;
};

}  // namespace dovek_testing
