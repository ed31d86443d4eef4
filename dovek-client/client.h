#pragma once

// A front end's handle to one connection with a Dovek server: requests get ids and wait for the
// reply with the same id, at most WINDOW of them in flight; the server's notifications go, in
// arrival order, into a queue the front end reads. When the connection ends, for any reason, the
// reason is recorded and every waiting and later request fails with it. A client never reconnects.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "async/fwd.h"
#include "async/lock.h"
#include "async/reply.h"
#include "dovek-client/error.h"
#include "dovek-client/queue.h"
#include "dovek-client/transport.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_client {

// The request window and, with one permit, the attachment slot.
using Semaphore = dovek_async::Semaphore;

// Windowed requests in flight at a time.
inline constexpr size_t WINDOW = 16;

// What a request's reply slot carries: the server's result, or the error that ended the wait.
using Reply = std::expected<dovek_protocol::v1::Response, ClientError>;

using NotificationSender = queue::Sender<dovek_protocol::v1::Notification>;
// Ends (next gives none) once the connection is over.
using Notifications = queue::Receiver<dovek_protocol::v1::Notification>;

// One registered request.
struct Entry {
  // Absent once the waiter gave up after its frame was queued.
  std::optional<dovek_async::ReplySender<Reply>> reply;
  // Absent for the methods that bypass the window; going with the entry, it returns to it.
  Semaphore::Permit permit;
};

// The requests that wait, or the error that ended the connection.
struct Pending {
  std::mutex mu;  // held for a look or a change of `state` only
  std::variant<std::unordered_map<uint64_t, Entry>, ClientError> state;
  // The error of `state` once it has one, published as it is recorded: read without the lock.
  std::atomic<std::shared_ptr<const ClientError>> end;
};

// The state the copies of one client share; its fields go in this order.
struct Inner {
  std::shared_ptr<Semaphore> attachment_slot;
  transport::OutgoingSender outgoing;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<Semaphore> window;
  // Ends the reader task: called by the attachment cancel, and when the last copy goes.
  std::function<void()> end_signal;
  std::atomic<uint64_t> next_id{0};
  dovek_async::Executor ex;

  Inner(dovek_async::Executor ex, transport::OutgoingSender outgoing, std::function<void()> end_signal);
  ~Inner();
};

class SessionClient {
 public:
  struct Started;
  // Starts the reader task on `ex` over the client end of a transport. No I/O; cannot fail.
  static Started create(dovek_async::Executor ex, transport::Frames frames);
  // The same over a socket whose reading the reader task does itself: each read's frames go
  // to their waiters and into the notifications without a queue between.
  static Started create(dovek_async::Executor ex, transport::Socket socket);

  // Sends `method` (a Request whose `method` is set; its id is this client's to choose) and
  // waits for the reply: any result but Error, or the error. The four answer methods (turn
  // interrupt, approval and user-input answers, suggestion cancel) never wait for the window.
  // No time limit; giving up by cancelling the awaiting coroutine is allowed at any point.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Response, ClientError>> request(
      dovek_protocol::v1::Request method) const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit SessionClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

struct SessionClient::Started {
  SessionClient client;
  Notifications notifications;
};

// Whether a method of the given field number skips the window.
bool bypasses_window(uint32_t method);
// The recorded end error, or Closed while the state is still open.
ClientError ended(Pending& pending);
// Ends the pending state with `reason` and fails every registered request with a copy of it.
void fail_waiting(Pending& pending, const ClientError& reason);
// Routes one item of `incoming` (none: the queue ended): replies to their waiters, notifications
// into `notifications` as they came. None while reading goes on, else the error that ends the
// connection.
std::optional<ClientError> deliver(std::optional<transport::Incoming> item, Pending& pending,
                                   const NotificationSender& notifications);

}  // namespace dovek_client
