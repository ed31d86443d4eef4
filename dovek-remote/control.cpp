#include "dovek-remote/control.h"

#include <functional>
#include <stop_token>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/thread.h"
#include "dovek-remote/grpc_web_frames.h"
#include "dovek-remote/off_thread.h"
#include "formats/protobuf.h"
#include "formats/url.h"
#include "formats/uuid.h"
#include "http/client.h"
#include "http/grpc_call.h"
#include "text/ascii.h"

namespace dovek_remote::control {

namespace hv1 = dovek_hosts_protocol::v1;
namespace pv1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;
namespace code = relay::code;

namespace {

constexpr std::string_view kService = "/velmora.hosts.v1.HostService/";

std::unexpected<Status> fail(uint32_t c, std::string message) { return std::unexpected(Status{c, std::move(message)}); }

// An HTTP answer without a gRPC status of its own: the status its HTTP code stands for, with a
// message that says what came back, as the relay sent none.
Status http_status(uint16_t http) {
  return Status{dovek_http::grpc_call::status_of_http(http),
                "The relay answered with HTTP status " + std::to_string(http) + "."};
}

// A status from "grpc-status" and "grpc-message" fields, or none when they carry no status.
std::optional<Status> status_in(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::optional<uint32_t> c;
  std::string message;
  for (const auto& [k, v] : fields) {
    if (dovek_text::iequals_ascii(k, "grpc-status")) {
      c = (!v.empty() && v.size() <= 2 && std::all_of(v.begin(), v.end(), dovek_text::is_ascii_digit))
              ? static_cast<uint32_t>(std::stoul(v))
              : code::kUnknown;
    } else if (dovek_text::iequals_ascii(k, "grpc-message")) {
      message = dovek_formats::percent_decode(v);
    }
  }
  if (!c) return std::nullopt;
  return Status{*c, std::move(message)};
}

// The fields of a gRPC-Web trailer frame's body: "name: value" lines.
std::vector<std::pair<std::string, std::string>> trailer_fields(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(dovek_text::trim_space_and_tab(line.substr(0, colon))),
                     std::string(dovek_text::trim_space_and_tab(line.substr(colon + 1))));
  }
  return out;
}

// One gRPC-Web response read message by message; the end is a status (code 0: OK).
class WebBody {
 public:
  explicit WebBody(dovek_http::Response response) : response_(std::move(response)) {
    head_ = status_in(response_.headers());
  }
  // The next message, or the status the call ended with.
  std::expected<std::string, Status> next() {
    if (head_) return std::unexpected(*head_);
    for (;;) {
      auto frame = frames_.next();
      if (!frame) return fail(code::kInternal, std::string(frame.error()));
      if (*frame) {
        const std::string& f = **frame;
        if ((static_cast<uint8_t>(f[0]) & 0x80) != 0) {
          auto s = status_in(trailer_fields(std::string_view(f).substr(5)));
          ended_ = s.value_or(Status{code::kUnknown, "The relay ended the call without a status."});
          return std::unexpected(*ended_);
        }
        // Messages travel uncompressed, flag byte 0: any other flag is no message to decode.
        if (f[0] != '\0') {
          ended_ = Status{code::kInternal, (static_cast<uint8_t>(f[0]) & 0x01) != 0
                                               ? "The relay sent a compressed message."
                                               : "The relay sent a message frame with an unknown flag."};
          return std::unexpected(*ended_);
        }
        return f.substr(5);
      }
      if (ended_) return std::unexpected(*ended_);
      auto chunk = response_.next_chunk();
      if (!chunk) return fail(code::kUnavailable, chunk.error().to_string());
      if (!*chunk) {
        if (auto done = frames_.finish(); !done) return fail(code::kInternal, std::string(done.error()));
        auto s = status_in(response_.trailers());
        if (!s && response_.status() != 200) s = http_status(response_.status());
        ended_ = s.value_or(Status{code::kUnknown, "The relay ended the call without a status."});
        return std::unexpected(*ended_);
      }
      frames_.feed(**chunk);
    }
  }

 private:
  dovek_http::Response response_;
  relay::GrpcWebFrames frames_;
  std::optional<Status> head_;
  std::optional<Status> ended_;
};

dovek_http::Client web_client() {
  dovek_http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  return dovek_http::Client(std::move(o));
}

// Opens one gRPC-Web call: the response as it starts, or the status of a call that failed first.
[[nodiscard]] std::expected<WebBody, Status> web_call(const std::string& origin, std::string_view method,
                                                      std::string_view token, const std::string& message,
                                                      std::stop_token stop) {
  auto auth = relay::bearer(token);
  if (!auth) return std::unexpected(auth.error());
  dovek_http::Request request;
  request.method = "POST";
  request.url = origin + std::string(kService) + std::string(method);
  request.headers = {{"content-type", "application/grpc-web"},
                     {"x-grpc-web", "1"},
                     {.name = "authorization", .value = std::move(*auth), .sensitive = true}};
  request.body = dovek_http::grpc_call::framed(message);
  auto response = web_client().send(std::move(request), std::move(stop));
  if (!response) return fail(code::kUnavailable, response.error().to_string());
  if (response->status() != 200 && !status_in(response->headers()))
    return std::unexpected(http_status(response->status()));
  return WebBody(std::move(*response));
}

// One unary call: its reply message.
[[nodiscard]] std::expected<std::string, Status> web_unary(const std::string& origin, std::string_view method,
                                                           std::string_view token, const std::string& message,
                                                           std::stop_token stop) {
  auto body = web_call(origin, method, token, message, std::move(stop));
  if (!body) return std::unexpected(body.error());
  auto first = body->next();
  if (!first) {
    if (first.error().code == 0) return fail(code::kInternal, "Missing response message.");
    return std::unexpected(first.error());
  }
  for (;;) {
    auto more = body->next();
    if (more) continue;
    if (more.error().code != 0) return std::unexpected(more.error());
    return std::move(*first);
  }
}

// A call of the control service on a thread of its own.
template <class T>
dovek_async::Async<T> control_call(std::function<T(std::stop_token)> work) {
  return off_thread<T>("relay-control", std::move(work), T(fail(code::kCancelled, "The call was cancelled.")));
}

}  // namespace

namespace {

// A reason this program does not know is read as the relay's end of the stream.
hv1::CloseReason read_reason(hv1::CloseReason reason) { return known(reason) ? reason : hv1::CloseReason::RelayEnded; }

}  // namespace

Status closed_status(hv1::CloseReason reason) {
  using R = hv1::CloseReason;
  switch (reason) {
    case R::RelayEnded:
      return {code::kUnavailable, "The relay ended the stream."};
    case R::HostOffline:
      return {code::kUnavailable, "The machine went offline."};
    case R::HostClosed:
      return {code::kUnavailable, "The machine closed the session."};
    case R::HostRemoved:
      return {code::kPermissionDenied, "The machine was removed."};
    case R::TooFarBehind:
      return {code::kResourceExhausted, "The session fell too far behind; open it again."};
    case R::SignInExpired:
      break;
  }
  if (number(reason) < 0) return closed_status(R::HostClosed);
  return {code::kUnauthenticated, "Your sign-in expired."};
}

// The events of one Attach call, read by a thread of their own.
struct Events {
  std::shared_ptr<dovek_async::Queue<std::expected<hv1::AttachResponse, Status>>> queue =
      std::make_shared<dovek_async::Queue<std::expected<hv1::AttachResponse, Status>>>(64);
  dovek_async::OwnedThread reader;
  ~Events() {
    queue->close();
    reader.request_stop();
  }
};

struct RemoteStream::State {
  std::string origin;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::string host_id;
  std::string stream_id;
  uint64_t send_count = 0;     // the sender's
  uint64_t last_received = 0;  // the receiver's
  std::unique_ptr<Events> events;
};

const std::string& RemoteStream::host_id() const { return state_->host_id; }
const std::string& RemoteStream::stream_id() const { return state_->stream_id; }

namespace {

[[nodiscard]] dovek_async::Async<std::expected<std::string, Status>> access_token(
    const std::shared_ptr<const dovek_runtime::credentials::CredentialProvider>& credentials) {
  auto op = credentials->credential(std::nullopt);
  auto got = co_await std::move(op);
  if (!got) co_return fail(code::kUnauthenticated, got.error().to_string());
  co_return std::move(got->token);
}

struct Attached {
  std::unique_ptr<Events> events;
  uint64_t last_send_seq = 0;
};

// One Attach call up to its first event.
[[nodiscard]] dovek_async::Async<std::expected<Attached, Status>> attach(
    const std::string& origin, const std::shared_ptr<const dovek_runtime::credentials::CredentialProvider>& credentials,
    const std::string& host_id, const std::string& stream_id, std::optional<uint64_t> last_received) {
  auto token_op = access_token(credentials);
  auto token = co_await std::move(token_op);
  if (!token) co_return std::unexpected(token.error());
  hv1::AttachRequest request;
  request.host_id = host_id;
  request.stream_id = stream_id;
  request.last_received_seq = last_received;
  auto events = std::make_unique<Events>();
  events->reader = dovek_async::spawn_thread("relay-attach", [queue = events->queue, origin, token = std::move(*token),
                                                              message = pb::encode(request)](std::stop_token stop) {
    auto body = web_call(origin, "Attach", token, message, stop);
    if (!body) {
      queue->send_blocking(std::unexpected(body.error()), stop);
      queue->finish();
      return;
    }
    for (;;) {
      auto m = body->next();
      if (!m) {
        queue->send_blocking(std::unexpected(m.error()), stop);
        break;
      }
      auto decoded = pb::decode<hv1::AttachResponse>(*m);
      if (!decoded) {
        queue->send_blocking(fail(code::kInternal, decoded.error().to_string()), stop);
        break;
      }
      if (!queue->send_blocking(std::move(*decoded), stop)) break;
    }
    queue->finish();
  });
  auto first_op = events->queue->receive();
  auto first = co_await std::move(first_op);
  const Status not_opened{code::kInternal, "The relay did not open the stream."};
  if (!first) co_return std::unexpected(not_opened);
  if (!*first) {
    if (first->error().code == 0) co_return std::unexpected(not_opened);
    co_return std::unexpected(first->error());
  }
  if (const auto* opened = (*first)->opened()) co_return Attached{std::move(events), opened->last_send_seq};
  if (const auto* closed = (*first)->closed()) {
    co_return std::unexpected(closed_status(read_reason(closed->reason)));
  }
  co_return std::unexpected(not_opened);
}

}  // namespace

Control::Control(std::string origin, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials)
    : origin_(std::move(origin)), credentials_(std::move(credentials)) {}

std::expected<Control, Error> Control::create(
    std::string_view address, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials) {
  auto checked = relay::Relay::create(address);
  if (!checked) return std::unexpected(checked.error());
  return Control(checked->endpoint(), std::move(credentials));
}

dovek_async::Async<std::expected<std::vector<hv1::Host>, Status>> Control::list_hosts() const {
  auto token_op = access_token(credentials_);
  auto token = co_await std::move(token_op);
  if (!token) co_return std::unexpected(token.error());
  using R = std::expected<std::string, Status>;
  auto op = control_call<R>([origin = origin_, token = std::move(*token)](std::stop_token stop) {
    return web_unary(origin, "ListHosts", token, pb::encode(hv1::ListHostsRequest{}), stop);
  });
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  auto decoded = pb::decode<hv1::ListHostsResponse>(*reply);
  if (!decoded) co_return fail(code::kInternal, decoded.error().to_string());
  co_return std::move(decoded->hosts);
}

dovek_async::Async<std::expected<RemoteStream, Status>> Control::open(std::string host_id,
                                                                      std::string stream_id) const {
  auto op = attach(origin_, credentials_, host_id, stream_id, std::nullopt);
  auto attached = co_await std::move(op);
  if (!attached) co_return std::unexpected(attached.error());
  auto state = std::make_shared<RemoteStream::State>();
  state->origin = origin_;
  state->credentials = credentials_;
  state->host_id = std::move(host_id);
  state->stream_id = std::move(stream_id);
  state->send_count = attached->last_send_seq;
  state->events = std::move(attached->events);
  co_return RemoteStream(std::move(state));
}

dovek_async::Async<std::expected<void, Status>> send(const RemoteStream& stream, std::string frame) {
  auto& s = stream.state();
  auto token_op = access_token(s.credentials);
  auto token = co_await std::move(token_op);
  if (!token) co_return std::unexpected(token.error());
  hv1::SendRequest request;
  request.host_id = s.host_id;
  request.stream_id = s.stream_id;
  request.seq = s.send_count + 1;
  request.frame = std::move(frame);
  using R = std::expected<std::string, Status>;
  auto op = control_call<R>([origin = s.origin, token = std::move(*token), message = pb::encode(request)](
                                std::stop_token stop) { return web_unary(origin, "Send", token, message, stop); });
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  ++s.send_count;
  co_return std::expected<void, Status>{};
}

dovek_async::Async<std::expected<std::string, Status>> receive(const RemoteStream& stream) {
  auto& s = stream.state();
  for (;;) {
    auto op = s.events->queue->receive();
    auto item = co_await std::move(op);
    if (!item || (!*item && (*item).error().code == 0))
      co_return fail(code::kUnavailable, "The relay ended the stream.");
    if (!*item) co_return std::unexpected((*item).error());
    const hv1::AttachResponse& event = **item;
    if (const auto* frame = event.frame()) {
      if (frame->seq <= s.last_received) continue;
      s.last_received = frame->seq;
      co_return frame->frame;
    }
    if (const auto* closed = event.closed()) {
      if (closed->reason == hv1::CloseReason::SignInExpired) {
        auto again_op = attach(s.origin, s.credentials, s.host_id, s.stream_id, s.last_received);
        auto again = co_await std::move(again_op);
        if (!again) co_return std::unexpected(again.error());
        s.events = std::move(again->events);
        continue;
      }
      co_return std::unexpected(closed_status(read_reason(closed->reason)));
    }
    if (!event.opened() && !event.empty()) co_return fail(code::kUnavailable, "The relay ended the stream.");
  }
}

dovek_async::Async<std::expected<pv1::DaemonUpdateResponse, Status>> Control::update_host(std::string host_id,
                                                                                          bool start) const {
  auto id = dovek_formats::Uuid::v4();
  if (!id) co_return fail(code::kInternal, "Could not make a stream id.");
  const std::string stream_id = id->to_string();
  using R = std::expected<pv1::DaemonUpdateResponse, Status>;
  auto exchange = [](Control control, std::string host_id, std::string stream_id, bool start) -> dovek_async::Async<R> {
    auto open_op = control.open(host_id, stream_id);
    auto stream = co_await std::move(open_op);
    if (!stream) co_return std::unexpected(stream.error());
    pv1::ClientFrame frame;
    frame.set_request().id = 1;
    frame.request()->set_daemon_update_request().start = start;
    auto send_op = send(*stream, pb::encode(frame));
    if (auto sent = co_await std::move(send_op); !sent) co_return std::unexpected(sent.error());
    auto receive_op = receive(*stream);
    auto got = co_await std::move(receive_op);
    if (!got) co_return std::unexpected(got.error());
    auto decoded = pb::decode<pv1::ServerFrame>(*got);
    if (!decoded) co_return fail(code::kInternal, "The device sent an invalid update response");
    const auto* response = decoded->response();
    if (!response || response->id != 1) co_return fail(code::kInternal, "The device sent no update result");
    if (const auto* answer = response->daemon_update_response()) co_return *answer;
    if (const auto* e = response->error()) {
      const auto c = static_cast<int32_t>(e->code);
      if (c == 1 || c == 2)
        co_return fail(code::kFailedPrecondition, "Update Velmora once on this device to enable remote updates.");
      if (c == 7) co_return fail(code::kPermissionDenied, e->message);
      co_return fail(code::kInternal, e->message);
    }
    co_return fail(code::kInternal, "The device sent no update result");
  };
  std::optional<R> outcome;
  auto race = dovek_async::first_of(dovek_async::into(exchange(*this, host_id, stream_id, start), outcome),
                                    dovek_async::sleep_for(deadlines_.answer));
  co_await std::move(race);
  // The stream is closed at the relay whatever happened, within its own 5 s (the token too).
  using C = std::expected<std::string, Status>;
  auto closing = [](std::string origin, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> creds,
                    std::string host_id, std::string stream_id) -> dovek_async::Async<C> {
    auto token_op = access_token(creds);
    auto token = co_await std::move(token_op);
    if (!token) co_return std::unexpected(token.error());
    hv1::CloseRequest close;
    close.host_id = std::move(host_id);
    close.stream_id = std::move(stream_id);
    auto op = control_call<C>([origin = std::move(origin), token = std::move(*token), message = pb::encode(close)](
                                  std::stop_token stop) { return web_unary(origin, "Close", token, message, stop); });
    co_return co_await std::move(op);
  };
  std::optional<C> closed;
  auto close_race = dovek_async::first_of(dovek_async::into(closing(origin_, credentials_, host_id, stream_id), closed),
                                          dovek_async::sleep_for(deadlines_.close));
  co_await std::move(close_race);
  if (!outcome)
    co_return fail(code::kDeadlineExceeded,
                   "The device did not acknowledge the update. Check its update status before retrying.");
  co_return std::move(*outcome);
}

}  // namespace dovek_remote::control
