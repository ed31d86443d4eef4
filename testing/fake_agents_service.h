#pragma once

// A fake managed-agents service on 127.0.0.1 for cloud runs: it takes run inputs (answering a
// receipt that matches each upload), creates one session ("sess-1", sandbox "sbx-1"), answers its
// event listings and stream from a script, and keeps run records by run id. Every request is
// kept, so tests see what was sent and in what order.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace dovek_testing {

class FakeAgentsService {
 public:
  FakeAgentsService();

  std::string base_url() const { return server.base_url(); }

  // The answer to run creation; by default 200 with the one session.
  void answer_create(unsigned status, std::string body);
  // Each listing answers the next of these event lists (JSON objects), the last one again and
  // again; none: an empty list.
  void push_listing(std::vector<std::string> events);
  // The stream sends these events, then ends, or with `hold` stays open until the client goes.
  // A stream that is not set answers 503.
  void set_stream(std::vector<std::string> events, bool hold = false);
  // The run record of any run ("/v1/runs/run_{id}"); none answers 404.
  void set_run_record(std::string json);

  // What each upload carried, decoded, by file id.
  std::map<std::string, std::string> uploads() const;
  // "METHOD path" of every request in order.
  std::vector<std::string> calls() const;
  // The body of the first request to `path`.
  std::optional<std::string> body_of(const std::string& method, const std::string& path) const;

  // Event texts for scripts.
  static std::string message(const std::string& text);
  static std::string idle(const std::string& stop_reason = {});
  static std::string tool_use(const std::string& tool);
  static std::string running();
  static std::string terminated(const std::string& message);
  static std::string session_error(const std::string& message);

  HttpServer server;

 private:
  mutable std::mutex mu_;
  std::optional<HttpResponse> create_;
  std::deque<std::vector<std::string>> listings_;
  std::optional<std::pair<std::vector<std::string>, bool>> stream_;
  std::optional<std::string> record_;
  std::map<std::string, std::string> uploads_;
};

}  // namespace dovek_testing
