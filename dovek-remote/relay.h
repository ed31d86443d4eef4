#pragma once

// The relay service's endpoint as the host reaches it: the address, checked once when the host
// is made, and the calls made on it — enrolment, the other unary calls, and the serve stream, one
// long-lived call in both directions (`Connection`). Every call carries the host's bearer token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-remote/error.h"
#include "hosts-protocol/v1/hosts.pb.h"
#include "http/grpc_status.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_remote::relay {

namespace v1 = dovek_hosts_protocol::v1;

// A gRPC status of a relay call: its code and message.
struct Status {
  uint32_t code = 2;
  std::string message;
  friend bool operator==(const Status&, const Status&) = default;
};

namespace code = dovek_http::grpc_status::code;

// "Bearer {token}", or Unauthenticated "The sign-in is not usable." when that is no header value
// (a control byte other than tab): such a token never reaches the wire.
[[nodiscard]] std::expected<std::string, Status> bearer(std::string_view token);

// One open serve stream. Used by one task; dropping it ends the call.
class Connection {
 public:
  struct Link;
  explicit Connection(std::shared_ptr<Link> link);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Queues one message for the relay, waiting while 256 wait; Unavailable "The connection
  // closed." once the call has ended.
  [[nodiscard]] dovek_async::Async<std::expected<void, Status>> send(v1::ServeRequest message) const;
  // The same without waiting: false, nothing queued, while 256 wait.
  [[nodiscard]] std::expected<bool, Status> try_send(const v1::ServeRequest& message) const;
  // The relay's next message; none when it ended its stream; the status when the stream failed.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<v1::ServeResponse>, Status>> receive() const;
  // Ends the host's side of the call once what is queued has gone out, and waits a little (at
  // most `limit`) for the relay to end its side: messages sent just before are not cut off.
  [[nodiscard]] dovek_async::Async<void> finish(
      std::chrono::steady_clock::duration limit = std::chrono::seconds(2)) const;
  // For a loop that waits on several sources: a message (or the end) waits, `try_receive` takes
  // it without waiting, and `waiters` is notified after every change.
  bool ready() const;
  [[nodiscard]] std::optional<std::expected<std::optional<v1::ServeResponse>, Status>> try_receive() const;
  const std::shared_ptr<dovek_async::Waiters>& waiters() const;
  // When the last message was queued (at first: when the hello was answered).
  std::chrono::steady_clock::time_point last_sent() const;

 private:
  std::shared_ptr<Link> link_;
};

struct Served {
  Connection connection;
  v1::ServeReady ready;
};

class Relay {
 public:
  // An https address, or plain http to this machine only: the bearer credential travels on
  // every call. Anything else is "{address} is not a valid relay address".
  [[nodiscard]] static std::expected<Relay, Error> create(std::string_view address);

  // The address without its trailing slashes.
  const std::string& endpoint() const { return endpoint_; }

  [[nodiscard]] dovek_async::Async<std::expected<v1::EnrollHostResponse, Status>> enroll(
      std::string token, v1::EnrollHostRequest request) const;
  // One unary call of the host's service by method name, with an optional deadline; the encoded
  // reply.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Status>> call(
      std::string method, std::string token, std::string message,
      std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;
  // Opens the serve stream with the hello as its first message and waits for the relay's answer
  // to it: DeadlineExceeded "The relay did not answer." when none comes in time, Internal "The
  // relay did not answer hello." when the first message is another.
  [[nodiscard]] dovek_async::Async<std::expected<Served, Status>> serve(std::string token, v1::Hello hello) const;

  // How long the relay has to answer the hello once it accepted the call (tests shorten it).
  std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(30);

 private:
  explicit Relay(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string endpoint_;
};

}  // namespace dovek_remote::relay
