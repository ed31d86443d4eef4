#pragma once

// The client of the managed-agents service's REST interface. It is thin and stateless: each
// operation takes the caller's bearer token, sends one request and checks the answer the same
// way; it never retries and never follows a redirect.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-client/error.h"
#include "agents-client/wire.h"
#include "async/fwd.h"
#include "http/client.h"

namespace dovek_agents_client::client {

using error::AgentsError;

// The events of one session as they arrive. Blank messages are skipped silently, malformed ones
// with a warning; a broken stream yields one `Stream` error and then ends. Read from one thread.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event or the stream's error; nothing once the body has ended. Blocks.
  [[nodiscard]] std::optional<std::expected<wire::Event, AgentsError>> next();

  struct State;
  explicit EventStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class ManagedAgentsClient {
 public:
  // `root_pem`: extra root certificates to trust besides the system's.
  [[nodiscard]] static std::expected<ManagedAgentsClient, AgentsError> with_root_ca(
      std::string_view base_url, std::optional<std::string> root_pem);

  // The base URL without its trailing slashes.
  const std::string& base_url() const { return base_url_; }

  // GET "/v1/mcp-services": the account's managed connectors, malformed entries left out with a
  // warning. Blocks the calling thread for at most 15 seconds.
  [[nodiscard]] std::expected<std::vector<wire::ManagedConnection>, AgentsError> list_mcp_services_blocking(
      const std::string& token) const;
  // The same, run on `blocking`.
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<wire::ManagedConnection>, AgentsError>> list_mcp_services(
      std::string token, dovek_async::Executor blocking) const;

  // The operations of a run. Each blocks the calling thread; a stop request ends its wait with
  // an `Http` error of the cancelled kind. Ids stand in the path as they are, so an id that is
  // not one plain path segment is refused before anything is sent.

  // POST "/v1/runs". A session id in the answer that could not stand in a path is a malformed
  // answer.
  [[nodiscard]] std::expected<wire::CreateRunResponse, AgentsError> create_run(const std::string& token,
                                                                               const wire::CreateRunRequest& request,
                                                                               std::stop_token stop = {}) const;
  // GET "/v1/sessions/{id}/events".
  [[nodiscard]] std::expected<wire::EventList, AgentsError> list_events(const std::string& token,
                                                                        const std::string& session_id,
                                                                        std::stop_token stop = {}) const;
  // GET "/v1/sessions/{id}/events/stream"; fails only while opening.
  [[nodiscard]] std::expected<EventStream, AgentsError> stream_events(const std::string& token,
                                                                      const std::string& session_id,
                                                                      std::stop_token stop = {}) const;
  // POST "/v1/sessions/{id}/archive" within 15 seconds; the outcome is only logged.
  void archive_session(const std::string& token, const std::string& session_id) const;
  // One "user.interrupt" event within 15 seconds; the outcome is only logged.
  void interrupt_session(const std::string& token, const std::string& session_id) const;
  // GET "/v1/runs/run_{id}" within 30 seconds; an answer over 4 MiB is `ResultTooLarge`, one that
  // does not read as a run record `InvalidResult`.
  [[nodiscard]] std::expected<wire::RunRecord, AgentsError> get_run(const std::string& token, const std::string& run_id,
                                                                    std::stop_token stop = {}) const;
  // POST "/v1/run-inputs/{id}" within 90 seconds.
  [[nodiscard]] std::expected<wire::InputReceipt, AgentsError> upload_run_input(const std::string& token,
                                                                                const std::string& file_id,
                                                                                const wire::RunInputUpload& body,
                                                                                std::stop_token stop = {}) const;
  // POST "/v1/run-inputs/{id}/release" within 15 seconds.
  [[nodiscard]] std::expected<void, AgentsError> release_run_input(const std::string& token, const std::string& file_id,
                                                                   const wire::RunInputRelease& body,
                                                                   std::stop_token stop = {}) const;

 private:
  struct Call;
  [[nodiscard]] std::expected<dovek_http::Response, AgentsError> send(const std::string& token, const Call& call,
                                                                      std::stop_token stop) const;
  [[nodiscard]] std::expected<dovek_http::Response, AgentsError> checked(const std::string& token, const Call& call,
                                                                         std::stop_token stop) const;
  template <class T>
  [[nodiscard]] std::expected<T, AgentsError> answer(const std::string& token, const Call& call,
                                                     std::stop_token stop) const;
  void fire_and_forget(const std::string& token, const std::string& session_id, bool archive) const;

  ManagedAgentsClient(std::string base_url, dovek_http::Client client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string base_url_;
  dovek_http::Client client_;
};

// The answer when it is a success; otherwise the error it stands for: a redirect (with the
// target's origin when it lies elsewhere), an expired token (401) or an API error with the body.
[[nodiscard]] std::expected<dovek_http::Response, AgentsError> check_response(dovek_http::Response response);

// Whether an id may stand as one segment of a request path: not empty, no "/", "?", "#" or "%",
// no control byte or blank, and not a dot segment.
bool is_path_segment(std::string_view id);

// The log events of the fire-and-forget calls: `status` is the answer's, or absent when the call
// failed with `error` or timed out (`timed_out`).
void report_archive_outcome(std::string_view session, std::optional<uint16_t> status, std::string_view error,
                            bool timed_out);
void report_interrupt_outcome(std::string_view session, std::optional<uint16_t> status, std::string_view error,
                              bool timed_out);

}  // namespace dovek_agents_client::client
