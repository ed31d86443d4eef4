#include "dovek-remote/relay.h"

#include <stop_token>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/readiness.h"
#include "async/reply.h"
#include "async/thread.h"
#include "dovek-remote/off_thread.h"
#include "formats/protobuf.h"
#include "formats/url.h"
#include "http/client.h"
#include "http/grpc_call.h"

namespace dovek_remote::relay {

namespace gc = dovek_http::grpc_call;
namespace pb = dovek_formats::protobuf;

namespace {

constexpr std::string_view kService = "/velmora.hosts.v1.HostRelayService/";
constexpr size_t kOutgoingCapacity = 256;
// Replies are frames of the local protocol; the relay's own limit is well below this.
constexpr size_t kMaxReply = 16 * 1024 * 1024;

Status closed() { return Status{code::kUnavailable, "The connection closed."}; }

// The channel's settings: HTTP/2 (TLS for https), a 10 s connect limit, and keep-alive probes
// every 30 s so that a peer that vanished fails the stream.
dovek_http::Client channel(const std::string& endpoint) {
  dovek_http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.keepalive = std::chrono::seconds(30);
  o.http2_prior_knowledge = endpoint.starts_with("http://");
  return dovek_http::Client(std::move(o));
}

Status status_of(const gc::Failure& f) {
  switch (f.kind) {
    case gc::Failure::Kind::Connect:
      return Status{code::kUnknown, "Service was not ready: " + f.message};
    case gc::Failure::Kind::Cancelled:
      return Status{code::kCancelled, "The call was cancelled."};
    case gc::Failure::Kind::MissingStatus:
      return Status{code::kUnknown, "The relay ended the call without a status."};
    case gc::Failure::Kind::Status:
      break;
  }
  return Status{f.code, f.message};
}

[[nodiscard]] std::expected<gc::Call, Status> method_call(const std::string& endpoint, std::string_view method,
                                                          std::string_view token, std::string message) {
  auto auth = bearer(token);
  if (!auth) return std::unexpected(auth.error());
  gc::Call call;
  call.url = endpoint + std::string(kService) + std::string(method);
  call.metadata.push_back({.name = "authorization", .value = std::move(*auth), .sensitive = true});
  call.message = std::move(message);
  call.max_reply = kMaxReply;
  return call;
}

}  // namespace

std::expected<std::string, Status> bearer(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return std::unexpected(Status{code::kUnauthenticated, "The sign-in is not usable."});
  return value;
}

std::expected<Relay, Error> Relay::create(std::string_view address) {
  auto invalid = [&] { return std::unexpected(Error::failed(std::string(address) + " is not a valid relay address")); };
  auto url = dovek_formats::Url::parse(address);
  if (!url || !url->host() || url->host()->empty()) return invalid();
  // Plain http only to this machine, named in one of its three plain forms.
  if (url->scheme() == "http" && *url->host() != "localhost" && *url->host() != "127.0.0.1" && *url->host() != "[::1]")
    return invalid();
  if (url->scheme() != "https" && url->scheme() != "http") return invalid();
  std::string endpoint = url->serialize();
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return Relay(std::move(endpoint));
}

dovek_async::Async<std::expected<std::string, Status>> Relay::call(
    std::string method, std::string token, std::string message,
    std::optional<std::chrono::milliseconds> deadline) const {
  auto made = method_call(endpoint_, method, token, std::move(message));
  if (!made) co_return std::unexpected(made.error());
  if (deadline) {
    made->metadata.push_back({.name = "grpc-timeout", .value = std::to_string(deadline->count()) + "m"});
  }
  using R = std::expected<std::string, Status>;
  auto op = off_thread<R>(
      "relay-call",
      [endpoint = endpoint_, call = std::move(*made), deadline](std::stop_token stop) -> R {
        dovek_http::Client client = channel(endpoint);
        if (deadline) {
          dovek_http::ClientOptions o = client.options();
          o.timeout = *deadline;
          client = dovek_http::Client(std::move(o));
        }
        auto reply = gc::unary(client, call, stop);
        if (!reply) {
          if (reply.error().timed_out) return std::unexpected(Status{code::kDeadlineExceeded, "Deadline exceeded"});
          return std::unexpected(status_of(reply.error()));
        }
        return std::move(*reply);
      },
      R(std::unexpected(closed())));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::EnrollHostResponse, Status>> Relay::enroll(std::string token,
                                                                                v1::EnrollHostRequest request) const {
  auto op = call("EnrollHost", std::move(token), pb::encode(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  auto decoded = pb::decode<v1::EnrollHostResponse>(*reply);
  if (!decoded) co_return std::unexpected(Status{code::kInternal, decoded.error().to_string()});
  co_return std::move(*decoded);
}

// The serve call between its two threads and the session's task: the writer takes the queued
// messages onto the request stream; the reader decodes the replies into `incoming`, and says how
// the stream ended on `end` before it finishes `incoming`, so that the end still reads right when
// its last item could not be queued. The threads hold the queues and the end's sender, never the
// link: the connection's owner alone decides how long the call lives, and alone touches the rest.
struct Item {
  enum class Kind : uint8_t { Message, End, Failed };
  Kind kind = Kind::Message;
  v1::ServeResponse message;
  Status status;
};

struct Connection::Link {
  std::shared_ptr<dovek_async::Queue<std::string>> outgoing =
      std::make_shared<dovek_async::Queue<std::string>>(kOutgoingCapacity);
  std::shared_ptr<dovek_async::Queue<Item>> incoming = std::make_shared<dovek_async::Queue<Item>>(64);
  dovek_async::ReplyReceiver<Status> end;  // code 0: the relay ended its stream
  std::optional<Status> ended;             // the end once taken
  std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
  std::stop_source stop;
  dovek_async::OwnedThread reader;
  dovek_async::OwnedThread writer;

  ~Link() {
    stop.request_stop();
    outgoing->close();
    incoming->close();
  }
};

Connection::Connection(std::shared_ptr<Link> link) : link_(std::move(link)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

dovek_async::Async<std::expected<void, Status>> Connection::send(v1::ServeRequest message) const {
  auto link = link_;
  auto op = link->outgoing->send(pb::encode(message));
  if (!co_await std::move(op)) co_return std::unexpected(closed());
  link->last_sent = std::chrono::steady_clock::now();
  co_return std::expected<void, Status>{};
}

std::expected<bool, Status> Connection::try_send(const v1::ServeRequest& message) const {
  std::string bytes = pb::encode(message);
  switch (link_->outgoing->try_send(bytes)) {
    case dovek_async::TrySend::Sent:
      link_->last_sent = std::chrono::steady_clock::now();
      return true;
    case dovek_async::TrySend::Full:
      return false;
    case dovek_async::TrySend::Closed:
      break;
  }
  return std::unexpected(closed());
}

namespace {

// Called once `incoming` has ended when `item` is none: the reader has said then how the stream
// ended, unless it went without a word.
[[nodiscard]] std::expected<std::optional<v1::ServeResponse>, Status> outcome(std::optional<Item> item,
                                                                              Connection::Link& link) {
  if (!item) {
    if (!link.ended) link.ended = link.end.try_receive();
    if (link.ended && link.ended->code == 0) return std::nullopt;
    return std::unexpected(link.ended ? *link.ended : closed());
  }
  switch (item->kind) {
    case Item::Kind::Message:
      return std::move(item->message);
    case Item::Kind::End:
      return std::nullopt;
    case Item::Kind::Failed:
      break;
  }
  return std::unexpected(item->status);
}

}  // namespace

dovek_async::Async<std::expected<std::optional<v1::ServeResponse>, Status>> Connection::receive() const {
  auto link = link_;
  auto op = link->incoming->receive();
  auto item = co_await std::move(op);
  co_return outcome(std::move(item), *link);
}

dovek_async::Async<void> Connection::finish(std::chrono::steady_clock::duration limit) const {
  auto link = link_;
  link->outgoing->finish();
  // Reads what the relay still says until its end or the limit, in one wait for both.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto waiting = dovek_async::first_ready({link->incoming->readiness()}, deadline);
    if (co_await std::move(waiting) != 0) co_return;
    Item item;
    if (!link->incoming->try_receive(item) || item.kind != Item::Kind::Message) co_return;
  }
}

bool Connection::ready() const { return link_->incoming->ready(); }

std::optional<std::expected<std::optional<v1::ServeResponse>, Status>> Connection::try_receive() const {
  Item item;
  if (link_->incoming->try_receive(item)) return outcome(std::move(item), *link_);
  if (!link_->incoming->ready()) return std::nullopt;
  return outcome(std::nullopt, *link_);
}

const std::shared_ptr<dovek_async::Waiters>& Connection::waiters() const { return link_->incoming->waiters(); }

std::chrono::steady_clock::time_point Connection::last_sent() const { return link_->last_sent; }

dovek_async::Async<std::expected<Served, Status>> Relay::serve(std::string token, v1::Hello hello) const {
  v1::ServeRequest first;
  first.set_hello() = std::move(hello);
  auto made = method_call(endpoint_, "Serve", token, pb::encode(first));
  if (!made) co_return std::unexpected(made.error());

  auto link = std::make_shared<Connection::Link>();
  auto [end_sender, end_receiver] = dovek_async::reply_channel<Status>();
  link->end = std::move(end_receiver);
  auto said_end = std::make_shared<dovek_async::ReplySender<Status>>(std::move(end_sender));
  auto stream = std::make_shared<std::optional<gc::Stream>>();
  auto opened = std::make_shared<dovek_async::Queue<bool>>(1);
  // The reader opens the call (which waits until the relay accepts it), then reads it to its end.
  link->reader = dovek_async::spawn_thread(
      "relay-serve", [incoming = link->incoming, outgoing = link->outgoing, said_end, stream, opened,
                      call = std::move(*made), endpoint = endpoint_, source = link->stop](std::stop_token own) {
        std::stop_callback also(own, [source] {
          auto s = source;
          s.request_stop();
        });
        const std::stop_token stop = source.get_token();
        auto end = [&](Item item) {
          (void)said_end->send(item.kind == Item::Kind::End ? Status{0, {}} : item.status);
          outgoing->close();
          incoming->send_blocking(std::move(item), stop);
          incoming->finish();
        };
        auto client = channel(endpoint);
        auto s = gc::open_stream(client, call, stop);
        if (!s) {
          opened->send_blocking(false);
          end(Item{.kind = Item::Kind::Failed, .message = {}, .status = status_of(s.error())});
          return;
        }
        stream->emplace(std::move(*s));
        opened->send_blocking(true);
        for (;;) {
          auto m = (*stream)->read();
          if (!m) return end(Item{.kind = Item::Kind::Failed, .message = {}, .status = status_of(m.error())});
          if (!*m) return end(Item{.kind = Item::Kind::End, .message = {}, .status = {}});
          auto decoded = pb::decode<v1::ServeResponse>(**m);
          if (!decoded)
            return end(Item{.kind = Item::Kind::Failed,
                            .message = {},
                            .status = Status{code::kInternal, decoded.error().to_string()}});
          if (!incoming->send_blocking(Item{.kind = Item::Kind::Message, .message = std::move(*decoded), .status = {}},
                                       stop))
            return;
        }
      });

  // Until the relay accepts the call, then until its first message: each within the limit, one
  // wait that takes nothing, the item then taken at once.
  auto accepting = dovek_async::first_ready({opened->readiness()}, std::chrono::steady_clock::now() + answer_limit);
  if (co_await std::move(accepting) != 0)
    co_return std::unexpected(Status{code::kDeadlineExceeded, "The relay did not answer."});
  auto taking = opened->receive();
  auto accepted = co_await std::move(taking);
  if (accepted && *accepted) {
    link->writer = dovek_async::spawn_thread(
        "relay-send", [outgoing = link->outgoing, stream, stop = link->stop.get_token()](std::stop_token own) {
          for (;;) {
            auto next = outgoing->receive_blocking(stop);
            if (!next || own.stop_requested() || !(*stream)->write(*next)) break;
          }
          (*stream)->finish();
        });
  }

  auto answering =
      dovek_async::first_ready({link->incoming->readiness()}, std::chrono::steady_clock::now() + answer_limit);
  if (co_await std::move(answering) != 0)
    co_return std::unexpected(Status{code::kDeadlineExceeded, "The relay did not answer."});
  auto receiving = link->incoming->receive();
  auto first_item = co_await std::move(receiving);
  auto first_message = outcome(std::move(first_item), *link);
  if (!first_message) co_return std::unexpected(first_message.error());
  if (!*first_message || !(*first_message)->ready())
    co_return std::unexpected(Status{code::kInternal, "The relay did not answer hello."});
  v1::ServeReady answer = std::move(*(*first_message)->ready());
  link->last_sent = std::chrono::steady_clock::now();
  co_return Served{Connection(std::move(link)), std::move(answer)};
}

}  // namespace dovek_remote::relay
