/*
 * Sends the client's requests over HTTP and turns what comes back into typed results or one error
 * type. A call is described by a small record and passes through send, which reports transport
 * failures, then check_response, which sorts statuses, and then a bounded read and JSON decoding.
 * get_run reads its body itself to give its own errors, and the event stream is handed out
 * undecoded and read one event at a time. Archive and interrupt stop after send, because their
 * outcome is only logged. Ids are checked before they enter a path.
 */
#include "agents-client/rest_client.h"

#include "async/task.h"
#include "formats/errors.h"
#include "formats/record.h"
#include "formats/url.h"
#include "http/sse.h"
#include "log/log.h"
#include "text/charset.h"
#include "text/utf8.h"

namespace dovek_agents_client::client {

namespace {

constexpr std::string_view kTarget = "dovek_agents_client::client";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kListTimeout = std::chrono::seconds(15);

// The origin a redirect points to, when it is a readable http(s) URL on another origin.
std::optional<std::string> suggested_api_url(std::string_view request_url, const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  // A tab is let through along with printable ASCII; a Location with any other control character
  // or a byte above 0x7e gives no suggestion.
  for (unsigned char c : *location)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  auto base = dovek_formats::Url::parse(request_url);
  if (!base) return std::nullopt;
  // Resolved against the request's URL, so a relative Location such as "/elsewhere" becomes a full
  // URL on the same origin.
  auto target = dovek_formats::Url::parse(dovek_text::trim_white_space(*location), &*base);
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) return std::nullopt;
  if (!target->host() || target->host()->empty()) return std::nullopt;
  std::string origin = target->origin();
  // A redirect within the same origin says nothing about another API URL. The caller still reports
  // the redirect, only without a suggestion.
  if (origin == base->origin()) return std::nullopt;
  return origin;
}

// A listing is a few connectors: a body beyond this is refused rather than held in memory.
constexpr size_t kMaxListingBytes = 8 * 1024 * 1024;

// The whole body, or past `cap` an error.
[[nodiscard]] std::expected<std::string, dovek_http::Error> read_capped(dovek_http::Response& response,
                                                                        std::optional<size_t> cap) {
  return cap ? response.text_within(*cap) : response.text();
}

// Operations that set none of these timeouts keep the options of the client they are called on.
constexpr auto kShortTimeout = std::chrono::seconds(15);
constexpr auto kRunTimeout = std::chrono::seconds(30);
constexpr auto kUploadTimeout = std::chrono::seconds(90);
constexpr size_t kMaxRunRecordBytes = 4 * 1024 * 1024;
// An answer of a few fields (a created run, an upload's receipt): a body past this is refused
// rather than held in memory, as one that never ends would be.
constexpr size_t kMaxShortAnswerBytes = 4 * 1024 * 1024;
// An event listing holds every event of its session from the first, so it is allowed far more than
// an answer of a few fields; past this it is refused rather than held in memory.
constexpr size_t kMaxEventListingBytes = 64 * 1024 * 1024;

AgentsError http_error(dovek_http::Error e) { return AgentsError::Http{std::move(e)}; }

// A body that does not parse is reported as an Http error of kind Decode, so callers find it under
// the same variant as a failed transfer.
AgentsError decode_error(const std::string& url, std::string text) {
  return http_error({dovek_http::ErrorKind::Decode, url, std::move(text)});
}

template <class T>
[[nodiscard]] std::expected<T, AgentsError> decode(const std::string& url, std::string_view body) {
  auto r = dovek_formats::from_json<T>(body);
  if (!r) return std::unexpected(decode_error(url, r.error().to_string()));
  return std::move(*r);
}

// The error names the base URL, because no request URL can be formed from such an id. The id is
// made valid UTF-8 before it goes into the text.
[[nodiscard]] std::expected<void, AgentsError> check_segment(const std::string& base, std::string_view id) {
  if (is_path_segment(id)) return {};
  return std::unexpected(
      http_error({dovek_http::ErrorKind::Builder, base,
                  "managed-agents id \"" + dovek_text::lossy_utf8(id) + "\" cannot stand in a request path"}));
}

}  // namespace

// What sets one operation's request apart from another's. The members are filled by designated
// initializers, which must follow the order of declaration, so moving one breaks the callers.
struct ManagedAgentsClient::Call {
  std::string method;
  std::string path;
  std::optional<std::string> json_body;
  // None leaves the timeout of the client's options in place.
  std::optional<std::chrono::milliseconds> timeout;
  bool event_stream = false;
  // The most of the answer's body that is read; none: all of it.
  std::optional<size_t> body_limit;
};

struct EventStream::State {
  dovek_http::Response response;
  // An event is one message of the agent, as long as the agent wrote it.
  dovek_http::sse::Reader reader{{.require_utf8 = true, .max_event_bytes = std::nullopt}};
  // Set on the regular end, on a transport failure and on a reader's failure; after that the
  // response is not read again.
  bool ended = false;
  // A fault of the stream, handed out after the events completed before it.
  std::optional<AgentsError> fault;
};

// The moves and the destructor are defined here because unique_ptr needs the complete State to
// destroy it.
EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

// Gives the next event, an error, or nothing at the end. Each round tries the events already
// parsed, then a stored fault, then the end, and only then reads more bytes. A fault is returned
// once; the call after it finds `ended` set and returns nothing.
std::optional<std::expected<wire::Event, AgentsError>> EventStream::next() {
  using Stream = AgentsError::Stream;
  for (;;) {
    // Emptied before the fault is looked at, so events completed in the same chunk as bad bytes
    // are not lost.
    while (state_->reader.has_event()) {
      auto message = state_->reader.pop_event();
      // A message with blank data, such as a ping, is skipped without a warning.
      if (dovek_text::trim_white_space(message.data).empty()) continue;
      auto event = dovek_formats::from_json<wire::Event>(message.data);
      if (event) return std::move(*event);
      // One malformed message does not end the stream; it is logged and the loop goes on to the
      // next.
      dovek_log::warn(kTarget, "skipping malformed managed-agents event",
                      {{"error", event.error().to_string()}, {"data", message.data}});
    }
    if (state_->fault) {
      auto fault = std::move(*state_->fault);
      // Moving the value out leaves the optional engaged, so without the reset each later call
      // would return an emptied fault again.
      state_->fault.reset();
      return std::unexpected(std::move(fault));
    }
    if (state_->ended) return std::nullopt;
    // Three outcomes: an error, an empty optional at the end of the body, or bytes for the reader.
    auto chunk = state_->response.next_chunk();
    if (!chunk) {
      state_->ended = true;
      state_->fault = Stream{Stream::Kind::Transport, chunk.error().to_string()};
    } else if (!*chunk) {
      state_->ended = true;
    } else if (auto fed = state_->reader.feed(**chunk); !fed) {
      state_->ended = true;
      // The reader reports its failure as text only, so the kind depends on its wording: "invalid
      // UTF-8 in event stream" gives Utf8, a text without "UTF-8" gives Parse. The search has to
      // come before the text is moved out.
      auto kind = fed.error().find("UTF-8") != std::string::npos ? Stream::Kind::Utf8 : Stream::Kind::Parse;
      state_->fault = Stream{kind, std::move(fed.error())};
    }
  }
}

std::expected<ManagedAgentsClient, AgentsError> ManagedAgentsClient::with_root_ca(std::string_view base_url,
                                                                                  std::optional<std::string> root_pem) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  dovek_http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  // A 3xx must reach check_response as it is, or it could not be reported with the API URL it
  // points to.
  options.follow_redirects = false;
  if (root_pem) {
    // Checked now, so that a bad bundle fails the construction of the client and not its first
    // request.
    if (auto bundle = dovek_http::check_root_bundle(*root_pem); !bundle)
      return std::unexpected(
          AgentsError::Http{{dovek_http::ErrorKind::Builder, base, "invalid root certificates: " + bundle.error()}});
    options.extra_root_pem = std::move(root_pem);
  }
  return ManagedAgentsClient(std::move(base), dovek_http::Client(options));
}

// Passes a 2xx response on with its body unread, so the caller decides how much to read and
// whether to stream it. Redirects and 401 have their own variants and must be tested before the
// general case, which would turn them into Api errors.
std::expected<dovek_http::Response, AgentsError> check_response(dovek_http::Response response) {
  uint16_t status = response.status();
  if (status >= 300 && status <= 399)
    return std::unexpected(AgentsError::ApiUrlRedirect{suggested_api_url(response.url(), response.header("Location"))});
  if (status == 401) return std::unexpected(AgentsError::TokenExpired{});
  if (status < 200 || status > 299) {
    // Only a prefix of an error body is read. If even that fails, the status is still reported
    // with an empty message, as in "api error (409): " for an empty body.
    auto body = response.text_prefix(dovek_http::kErrorBodyLimit);
    return std::unexpected(
        AgentsError::Api{status, body ? dovek_text::body_text(*body, response.header("content-type")) : std::string()});
  }
  return response;
}

std::expected<std::vector<wire::ManagedConnection>, AgentsError> ManagedAgentsClient::list_mcp_services_blocking(
    const std::string& token) const {
  // The timeout belongs to the client's options, so the call works with a changed copy and leaves
  // the shared client as it was.
  dovek_http::ClientOptions options = client_.options();
  options.timeout = kListTimeout;
  dovek_http::Client client(options);
  dovek_http::Request request{"GET", base_url_ + "/v1/mcp-services", {{"Authorization", "Bearer " + token, true}}, {}};
  auto sent = client.send(request);
  if (!sent) return std::unexpected(AgentsError::Http{std::move(sent.error())});
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto body = read_capped(*checked, kMaxListingBytes);
  if (!body) return std::unexpected(AgentsError::Http{std::move(body.error())});
  // The callback logs a malformed entry, and the rest of the listing is still returned. Only a
  // listing that cannot be read as a whole is an error.
  auto listed = wire::read_managed_connections(*body, [](const dovek_formats::ReadError& e) {
    dovek_log::warn(kTarget, "Skipping malformed managed connector", {{"error", e.to_string()}});
  });
  if (!listed)
    return std::unexpected(
        AgentsError::Http{{dovek_http::ErrorKind::Decode, checked->url(), listed.error().to_string()}});
  return std::move(*listed);
}

dovek_async::Async<std::expected<std::vector<wire::ManagedConnection>, AgentsError>>
ManagedAgentsClient::list_mcp_services(std::string token, dovek_async::Executor blocking) const {
  // The lambda holds copies of the client and the token, so the blocking work does not depend on
  // the caller's objects while it runs on the executor.
  auto op = dovek_async::run_blocking(
      std::move(blocking), [self = *this, token = std::move(token)] { return self.list_mcp_services_blocking(token); });
  co_return co_await std::move(op);
}

// True if the id can be pasted into a path and stay one segment. "." and ".." are refused because
// URL resolution removes them, and '%' because "%2F" is an escaped slash. Bytes above 0x7f are
// accepted.
bool is_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // As plain char, bytes above 0x7f could be negative and would fail the comparison with 0x20.
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') return false;
  return true;
}

// Returns a response of any status as a value; the only errors are Http ones from a request that
// got no response. fire_and_forget depends on this to see the raw status. A client is built for
// each call from a copy of the options, for the sake of the timeout.
std::expected<dovek_http::Response, AgentsError> ManagedAgentsClient::send(const std::string& token, const Call& call,
                                                                           std::stop_token stop) const {
  dovek_http::ClientOptions options = client_.options();
  if (call.timeout) options.timeout = *call.timeout;
  dovek_http::Client client(options);
  dovek_http::Request request{call.method, base_url_ + call.path, {{"Authorization", "Bearer " + token, true}}, {}};
  // The content type goes with the body: a call without one, such as an archive, sends neither.
  if (call.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *call.json_body;
  }
  if (call.event_stream) request.headers.push_back({"Accept", "text/event-stream"});
  auto sent = client.send(std::move(request), std::move(stop));
  if (!sent) return std::unexpected(http_error(std::move(sent.error())));
  return std::move(*sent);
}

std::expected<dovek_http::Response, AgentsError> ManagedAgentsClient::checked(const std::string& token,
                                                                              const Call& call,
                                                                              std::stop_token stop) const {
  auto sent = send(token, call, std::move(stop));
  if (!sent) return sent;
  return check_response(std::move(*sent));
}

// The whole path of an operation with a JSON answer: send, check the status, read up to the call's
// limit, decode. A body over the limit is an Http error. Only this function looks at body_limit,
// so setting it on a call given straight to checked has no effect.
template <class T>
std::expected<T, AgentsError> ManagedAgentsClient::answer(const std::string& token, const Call& call,
                                                          std::stop_token stop) const {
  auto response = checked(token, call, std::move(stop));
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_capped(*response, call.body_limit);
  if (!body) return std::unexpected(http_error(std::move(body.error())));
  return decode<T>(response->url(), *body);
}

std::expected<wire::CreateRunResponse, AgentsError> ManagedAgentsClient::create_run(
    const std::string& token, const wire::CreateRunRequest& request, std::stop_token stop) const {
  auto created = answer<wire::CreateRunResponse>(token,
                                                 {.method = "POST",
                                                  .path = "/v1/runs",
                                                  .json_body = dovek_formats::to_json(request),
                                                  .body_limit = kMaxShortAnswerBytes},
                                                 std::move(stop));
  // The session id will be put into the paths of later calls, so an answer such as "../x" is
  // refused here as a decode error and not handed on.
  if (created && !is_path_segment(created->session_id))
    return std::unexpected(decode_error(base_url_ + "/v1/runs", "the answer's session id \"" +
                                                                    dovek_text::lossy_utf8(created->session_id) +
                                                                    "\" cannot stand in a request path"));
  return created;
}

std::expected<wire::EventList, AgentsError> ManagedAgentsClient::list_events(const std::string& token,
                                                                             const std::string& session_id,
                                                                             std::stop_token stop) const {
  // Comes before the path is built, so a refused id causes no request.
  if (auto ok = check_segment(base_url_, session_id); !ok) return std::unexpected(std::move(ok.error()));
  return answer<wire::EventList>(
      token, {.method = "GET", .path = "/v1/sessions/" + session_id + "/events", .body_limit = kMaxEventListingBytes},
      std::move(stop));
}

std::expected<EventStream, AgentsError> ManagedAgentsClient::stream_events(const std::string& token,
                                                                           const std::string& session_id,
                                                                           std::stop_token stop) const {
  if (auto ok = check_segment(base_url_, session_id); !ok) return std::unexpected(std::move(ok.error()));
  // No timeout of its own is set here, as an event stream has no fixed length; the client's
  // options apply.
  auto response =
      checked(token, {.method = "GET", .path = "/v1/sessions/" + session_id + "/events/stream", .event_stream = true},
              std::move(stop));
  if (!response) return std::unexpected(std::move(response.error()));
  // State lives on the heap, so moving the EventStream moves only a pointer and leaves the
  // response and the reader where they are.
  auto state = std::make_unique<EventStream::State>(EventStream::State{.response = std::move(*response)});
  return EventStream(std::move(state));
}

namespace {

// Logs one debug line for an outcome worth noting and nothing for a good one. A timeout is tested
// first, because it too comes without a status and would otherwise be logged as a plain failure.
void report(std::string_view session, std::optional<uint16_t> status, std::string_view error, bool timed_out,
            bool archive) {
  if (timed_out) {
    dovek_log::debug(
        kTarget,
        archive ? "managed-agents archive timed out (ignored)" : "managed-agents interrupt timed out (ignored)",
        {{"session", session}});
    return;
  }
  if (!status) {
    dovek_log::debug(kTarget,
                     archive ? "managed-agents archive failed (ignored)" : "managed-agents interrupt failed (ignored)",
                     {{"session", session}, {"error", error}});
    return;
  }
  // For an archive, 404 and 409 count as done. The same 409 on an interrupt is logged.
  bool fine = (*status >= 200 && *status <= 299) || (archive && (*status == 404 || *status == 409));
  if (fine) return;
  std::string code = std::to_string(*status);
  dovek_log::debug(kTarget,
                   archive ? "managed-agents archive returned unexpected status (ignored)"
                           : "managed-agents interrupt returned non-2xx (ignored)",
                   {{"session", session}, {"status", code}});
}

}  // namespace

// Gives the same logging to a caller that has made the request itself; a missing status means that
// no response came.
void report_archive_outcome(std::string_view session, std::optional<uint16_t> status, std::string_view error,
                            bool timed_out) {
  report(session, status, error, timed_out, /*archive=*/true);
}

void report_interrupt_outcome(std::string_view session, std::optional<uint16_t> status, std::string_view error,
                              bool timed_out) {
  report(session, status, error, timed_out, /*archive=*/false);
}

// Makes the request and passes its outcome to the log; the caller learns nothing. It uses send and
// not checked, which would turn a 404 into an error and hide the code that report has to judge.
void ManagedAgentsClient::fire_and_forget(const std::string& token, const std::string& session_id, bool archive) const {
  auto outcome = [&](std::optional<uint16_t> status, std::string_view error, bool timed_out) {
    report(session_id, status, error, timed_out, archive);
  };
  if (!is_path_segment(session_id)) {
    // Taking error() is valid because check_segment fails on exactly the ids that is_path_segment
    // refuses.
    outcome(std::nullopt, check_segment(base_url_, session_id).error().to_string(), false);
    return;
  }
  Call call{.method = "POST",
            .path = "/v1/sessions/" + session_id + (archive ? "/archive" : "/events"),
            .timeout = kShortTimeout};
  // An interrupt is posted as an event and needs a body; an archive is told by its path alone.
  if (!archive) call.json_body = dovek_formats::to_json(wire::InterruptRequest{});
  // The empty stop token can never be triggered, so it is the 15 second timeout that bounds the
  // wait.
  auto sent = send(token, call, {});
  if (!sent) {
    const auto* http = sent.error().get<AgentsError::Http>();
    outcome(std::nullopt, sent.error().to_string(), http && http->error.is_timeout());
    return;
  }
  // Redirects and 401 arrive here as plain statuses and are logged like other unexpected ones.
  outcome(sent->status(), {}, false);
}

void ManagedAgentsClient::archive_session(const std::string& token, const std::string& session_id) const {
  fire_and_forget(token, session_id, /*archive=*/true);
}

void ManagedAgentsClient::interrupt_session(const std::string& token, const std::string& session_id) const {
  fire_and_forget(token, session_id, /*archive=*/false);
}

// Reads the body itself instead of using answer, so that an oversized record becomes
// ResultTooLarge and a malformed one InvalidResult, each told apart from a failed transfer.
std::expected<wire::RunRecord, AgentsError> ManagedAgentsClient::get_run(const std::string& token,
                                                                         const std::string& run_id,
                                                                         std::stop_token stop) const {
  if (auto ok = check_segment(base_url_, run_id); !ok) return std::unexpected(std::move(ok.error()));
  auto response =
      checked(token, {.method = "GET", .path = "/v1/runs/run_" + run_id, .timeout = kRunTimeout}, std::move(stop));
  if (!response) return std::unexpected(std::move(response.error()));
  std::string body;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(http_error(std::move(chunk.error())));
    if (!*chunk) break;
    // Tested before appending, so the buffer never grows past the limit. A record of exactly
    // 4194304 bytes is accepted; one byte more is refused.
    if (body.size() + (*chunk)->size() > kMaxRunRecordBytes) return std::unexpected(AgentsError::ResultTooLarge{});
    body += **chunk;
  }
  auto record = dovek_formats::from_json<wire::RunRecord>(body);
  if (!record) return std::unexpected(AgentsError::InvalidResult{record.error().to_string()});
  return std::move(*record);
}

// The content travels as base64 inside the JSON body, hence the longest timeout of all the calls.
// The receipt is returned as decoded, without being compared with `body`.
std::expected<wire::InputReceipt, AgentsError> ManagedAgentsClient::upload_run_input(const std::string& token,
                                                                                     const std::string& file_id,
                                                                                     const wire::RunInputUpload& body,
                                                                                     std::stop_token stop) const {
  if (auto ok = check_segment(base_url_, file_id); !ok) return std::unexpected(std::move(ok.error()));
  return answer<wire::InputReceipt>(token,
                                    {.method = "POST",
                                     .path = "/v1/run-inputs/" + file_id,
                                     .json_body = dovek_formats::to_json(body),
                                     .timeout = kUploadTimeout,
                                     .body_limit = kMaxShortAnswerBytes},
                                    std::move(stop));
}

std::expected<void, AgentsError> ManagedAgentsClient::release_run_input(const std::string& token,
                                                                        const std::string& file_id,
                                                                        const wire::RunInputRelease& body,
                                                                        std::stop_token stop) const {
  if (auto ok = check_segment(base_url_, file_id); !ok) return std::unexpected(std::move(ok.error()));
  auto response = checked(token,
                          {.method = "POST",
                           .path = "/v1/run-inputs/" + file_id + "/release",
                           .json_body = dovek_formats::to_json(body),
                           .timeout = kShortTimeout},
                          std::move(stop));
  if (!response) return std::unexpected(std::move(response.error()));
  // The body of a success is not read or decoded; any 2xx status is enough.
  return {};
}

}  // namespace dovek_agents_client::client
