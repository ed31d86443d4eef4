/*
 * Matches replies to requests by id over one transport and spreads the end of the connection to
 * everyone concerned. A request takes a window permit, registers an Entry in the shared Pending,
 * queues its frame and waits; a detached reader task passes what arrives to deliver, which hands
 * each response to the entry with its id. Registration comes before sending, since a reply without
 * an entry is dropped. Once deliver gives an error, fail_waiting puts it in place of the map, so
 * waiting and later requests fail with it.
 */
#include "dovek-client/client.h"

#include <limits>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/protobuf.h"
#include "rpc/frame.h"

namespace dovek_client {

namespace v1 = dovek_protocol::v1;

namespace {

using Map = std::unordered_map<uint64_t, Entry>;

// Owned by a request from its registration to its end: a request given up removes its entry, or,
// once its frame was queued, keeps the entry (and its permit) until the server answers the id.
class Waiting {
 public:
  Waiting(std::shared_ptr<Pending> pending, uint64_t id) : pending_(std::move(pending)), id_(id) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // After a normal reply the entry has already been taken out, so nothing is found. The other two
  // branches serve a request given up midway.
  ~Waiting() {
    // Declared before the lock and so destroyed after it: the permit goes back to the window with
    // the mutex already released.
    std::optional<Entry> removed;
    std::lock_guard lock(pending_->mu);
    auto* map = std::get_if<Map>(&pending_->state);
    if (!map) return;
    auto it = map->find(id_);
    if (it == map->end()) return;
    // The server will not answer an id it was never sent, so an entry left here would keep its
    // permit until the connection ends.
    if (!sent) {
      removed.emplace(std::move(it->second));
      map->erase(it);
    } else {
      // Only the reply sender goes. With 16 requests sent and one given up, a 17th still waits
      // until the server answers the abandoned id.
      it->second.reply.reset();
    }
  }
  bool sent = false;

 private:
  std::shared_ptr<Pending> pending_;
  uint64_t id_;
};

// `socket`: the socket this task reads itself, while `incoming` brings only the writer's failure
// or the client's end; none: everything comes through `incoming`.
dovek_async::Async<void> reader_loop(std::shared_ptr<Pending> pending, transport::IncomingReceiver incoming,
                                     NotificationSender notifications,
                                     std::optional<transport::SocketReader> socket = std::nullopt) {
  std::optional<ClientError> reason;
  while (!reason) {
    // Items already queued go before another socket read, so a writer's failure or the client's
    // end is not held up by it.
    if (socket && !incoming.ready()) {
      auto next = socket->next(&incoming);
      reason = deliver(co_await std::move(next), *pending, notifications);
    } else {
      auto next = incoming.next();
      auto item = co_await std::move(next);
      reason = deliver(std::move(item), *pending, notifications);
    }
    // What came meanwhile is taken without another trip through the event loop.
    transport::Incoming more;
    while (!reason && incoming.try_next(more)) reason = deliver(std::move(more), *pending, notifications);
  }
  // The reason is recorded before the notifications end, so a front end woken by that end finds
  // its requests failing with it.
  fail_waiting(*pending, *reason);
  socket.reset();
  // Released in this order: the notifications end for the front end first, then the transport
  // sees its receiver gone.
  reason.reset();
  notifications.reset();
  pending.reset();
  incoming.close();
}

}  // namespace

Inner::Inner(dovek_async::Executor ex, transport::OutgoingSender outgoing, std::function<void()> end_signal)
    : attachment_slot(Semaphore::create(1)),
      outgoing(std::move(outgoing)),
      pending(std::make_shared<Pending>()),
      window(Semaphore::create(WINDOW)),
      end_signal(std::move(end_signal)),
      ex(std::move(ex)) {}

// The reader task has its own share of `pending`, so the state outlives this reset until the
// reader has recorded the end.
Inner::~Inner() {
  attachment_slot.reset();
  // With no sender left, the writer writes what is queued and shuts the socket's sending side.
  outgoing.reset();
  pending.reset();
  window.reset();
  if (end_signal) end_signal();
}

SessionClient::Started SessionClient::create(dovek_async::Executor ex, transport::Frames frames) {
  auto [note_tx, note_rx] = queue::channel<v1::Notification>(ex, std::numeric_limits<size_t>::max());
  // The closer has to be taken before `incoming` is moved into the reader.
  auto inner = std::make_shared<Inner>(ex, std::move(frames.outgoing), frames.incoming.closer());
  // The reader gets `pending` and not Inner: a share of Inner would keep the destructor, and with
  // it the end signal, from running while the reader waits.
  dovek_async::detach(ex, reader_loop(inner->pending, std::move(frames.incoming), std::move(note_tx)));
  return Started{.client = SessionClient(std::move(inner)), .notifications = std::move(note_rx)};
}

SessionClient::Started SessionClient::create(dovek_async::Executor ex, transport::Socket socket) {
  auto [note_tx, note_rx] = queue::channel<v1::Notification>(ex, std::numeric_limits<size_t>::max());
  auto& frames = socket.frames;
  auto inner = std::make_shared<Inner>(ex, std::move(frames.outgoing), frames.incoming.closer());
  dovek_async::detach(
      ex, reader_loop(inner->pending, std::move(frames.incoming), std::move(note_tx), std::move(socket.reader)));
  return Started{.client = SessionClient(std::move(inner)), .notifications = std::move(note_rx)};
}

// If requests holding all 16 permits were waiting for an approval, an approval that needed a
// permit itself could never be sent.
bool bypasses_window(uint32_t method) {
  return method == v1::Request::kTurnInterruptRequest || method == v1::Request::kApprovalRespondRequest ||
         method == v1::Request::kUserInputRespondRequest || method == v1::Request::kPromptSuggestionCancelRequest;
}

dovek_async::Async<std::expected<v1::Response, ClientError>> SessionClient::request(v1::Request method) const {
  // The coroutine keeps its own share, so the SessionClient it was called on may go while it is
  // suspended.
  std::shared_ptr<Inner> inner = inner_;
  Semaphore::Permit permit;
  if (!bypasses_window(method.method.number())) {
    auto acquire = inner->window->acquire();
    auto got = co_await std::move(acquire);
    // Only a caller that gave up gets none; it registered nothing.
    if (!got) co_return std::unexpected(ended(*inner->pending));
    permit = std::move(*got);
  }
  // fetch_add gives the value before the addition, so the first id is 1, and concurrent requests
  // get different ones.
  const uint64_t id = inner->next_id.fetch_add(1) + 1;
  v1::ClientFrame frame;
  v1::Request& request = frame.set_request();
  request = std::move(method);
  // Set after the move, which overwrites the whole request with any id the caller left in it, and
  // before the size check, which counts the id.
  request.id = id;
  if (dovek_formats::protobuf::encoded_size(frame) > dovek_rpc::MAX_FRAME_LEN)
    co_return std::unexpected(ClientError::too_large());

  auto [reply_tx, reply_rx] = dovek_async::reply_channel<Reply>();
  {
    // The look at the state and the registration share one lock. Were it released between them,
    // fail_waiting could run in the gap and leave this request without an answer.
    std::lock_guard lock(inner->pending->mu);
    if (auto* end = std::get_if<ClientError>(&inner->pending->state)) co_return std::unexpected(*end);
    std::get<Map>(inner->pending->state).emplace(id, Entry{.reply = std::move(reply_tx), .permit = std::move(permit)});
  }
  Waiting waiting(inner->pending, id);
  auto send = inner->outgoing.send(std::move(frame));
  // A failed send does not return early: the entry stays registered and gets its error from
  // fail_waiting.
  if (co_await std::move(send)) waiting.sent = true;

  auto receive = reply_rx.receive();
  auto reply = co_await std::move(receive);
  if (!reply) co_return std::unexpected(ended(*inner->pending));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  if (const v1::Error* e = (*reply)->error())
    co_return std::unexpected(ClientError::server(e->message, static_cast<int32_t>(e->code)));
  co_return std::move(**reply);
}

ClientError ended(Pending& pending) {
  if (auto end = pending.end.load()) return *end;
  return ClientError::closed();
}

// The entries are moved out under the lock but answered after it, because a woken request's
// Waiting takes the same mutex. The state is replaced before any permit returns, so a request that
// then gets through the window finds the error.
void fail_waiting(Pending& pending, const ClientError& reason) {
  Map taken;
  {
    std::lock_guard lock(pending.mu);
    if (auto* map = std::get_if<Map>(&pending.state)) taken = std::move(*map);
    pending.state = reason;
    pending.end.store(std::make_shared<const ClientError>(reason));
  }
  for (auto& [id, entry] : taken) {
    if (entry.reply) (void)entry.reply->send(std::unexpected(reason));
  }
}

namespace {

std::optional<ClientError> deliver_body(std::string_view body, Pending& pending,
                                        const NotificationSender& notifications) {
  auto decoded = v1::decode_server_frame(body);
  if (!decoded) return ClientError::unreadable();
  v1::ServerFrame& frame = *decoded;
  if (v1::Notification* n = frame.notification()) {
    // Nobody reading is no reason to stop.
    (void)notifications.try_send(*n);
    return std::nullopt;
  }
  v1::Response* response = frame.response();
  if (!response) return ClientError::unreadable();  // a parent host's frame, or none
  // Kept outside the lock's scope, so the reply is sent and the permit returned with the mutex
  // released.
  std::optional<Entry> entry;
  {
    std::lock_guard lock(pending.mu);
    if (auto* map = std::get_if<Map>(&pending.state)) {
      auto it = map->find(response->id);
      if (it != map->end()) {
        entry.emplace(std::move(it->second));
        map->erase(it);
      }
    }
  }
  // An id nobody registered, or one answered already, is ignored and reading goes on.
  if (!entry) return std::nullopt;
  if (!response->result) return ClientError::unreadable();
  // A request given up after sending has no reply sender left; taking its entry out still returns
  // its permit here.
  if (entry->reply) (void)entry->reply->send(std::move(*response));
  return std::nullopt;
}

}  // namespace

std::optional<ClientError> deliver(std::optional<transport::Incoming> item, Pending& pending,
                                   const NotificationSender& notifications) {
  if (!item) return ClientError::closed();
  if (!*item) return std::move(item->error());
  // Bodies are handled in order up to the first that ends the connection; those behind it in the
  // same item are dropped.
  for (std::string_view body : **item)
    if (auto end = deliver_body(body, pending, notifications)) return end;
  return std::nullopt;
}

}  // namespace dovek_client
