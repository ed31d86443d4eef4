#pragma once

// The JSON-RPC side of one MCP connection: request ids and their waiting callers, answers to the
// server's own requests, and the end of the connection. The bytes travel over a Link: the pipes
// of a child process or HTTP posts to a remote endpoint.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "async/fwd.h"
#include "async/reply.h"
#include "child-rpc/calls.h"
#include "dovek-mcp/client/error.h"
#include "formats/json_value.h"

namespace dovek_mcp::client {

class Service;
struct RpcErrorObject;

// A JSON-RPC error answer as a request's failure reads: kRpcErrorText, then the value: its code,
// ": " and its message.
inline constexpr std::string_view kRpcErrorText = "JSON-RPC error ";
std::string rpc_error_value(const RpcErrorObject& e);

class Link {
 public:
  virtual ~Link() = default;
  // Starts reading; incoming messages go to `service` until it or the link closes.
  virtual void start(std::weak_ptr<Service> service) = 0;
  // Sends one JSON-RPC message (without a line end). `request_id` is set for a request whose
  // answer a caller awaits: a link that fails to deliver it fails that request.
  virtual void send(std::string message, std::optional<uint64_t> request_id) = 0;
  // Sends one notification and tells, once the link knows, why it did not get through: none
  // when it did, or when the link cannot tell (it then sends as `send` does).
  [[nodiscard]] virtual dovek_async::Async<std::optional<error::ServiceError>> send_confirmed(std::string message);
  // The caller no longer awaits the answer to `request_id`: a link may stop its delivery.
  virtual void forget(uint64_t /*request_id*/) {}
  // Stops reading and writing and releases the peer; called once, by Service::close.
  virtual void close() = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Answer = std::expected<dovek_formats::json::Value, error::ServiceError>;
  using Pending = dovek_async::ReplyReceiver<Answer>;
  using Calls = dovek_child_rpc::Calls<Answer, std::monostate>;

  explicit Service(std::unique_ptr<Link> link);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void start();

  // Sends a request; await the answer with await().
  std::pair<uint64_t, Pending> begin(std::string method, std::optional<dovek_formats::json::Value> params);
  [[nodiscard]] static dovek_async::Async<Answer> await(Pending pending);
  [[nodiscard]] dovek_async::Async<Answer> request(std::string method,
                                                   std::optional<dovek_formats::json::Value> params);
  // Stops waiting for an answer; a late answer is dropped.
  void forget(uint64_t id);
  void notify(std::string method, std::optional<dovek_formats::json::Value> params);
  // A notification whose delivery is awaited: why it did not get through, or none.
  [[nodiscard]] dovek_async::Async<std::optional<error::ServiceError>> notify_confirmed(
      std::string method, std::optional<dovek_formats::json::Value> params);

  // Ends the connection: every waiting request fails with `reason`; a request begun later fails
  // with "connection closed". Later calls do nothing.
  void close(std::string reason);
  bool is_closed() const;

  // From the link: one incoming message, and the failure of one request it could not deliver.
  void on_message(std::string_view text);
  void fail(uint64_t id, error::ServiceError e);
  // A line that is no message: the request it answers, when its top level names one, fails with
  // `why` now rather than at its deadline. Anything else in it is passed over.
  void unreadable(std::string_view text, std::string why);

 private:
  void send(std::string method, std::optional<dovek_formats::json::Value> id,
            std::optional<dovek_formats::json::Value> params, std::optional<dovek_formats::json::Value> result,
            bool method_not_found);
  // Settles the request of `id`, when it is still in flight.
  void settle(uint64_t id, Answer answer);

  std::unique_ptr<Link> link_;
  std::mutex mu_;                    // for a look or a change of the calls in flight, never across a send
  std::atomic<bool> closed_{false};  // set under the lock, so no call is added after close took them
  // Set by the first answer of the server (the initialize result): the requests of the server read
  // before it go unanswered.
  std::atomic<bool> answered_{false};
  // The id of the first request (the initialize request) once it is sent, else kNoRequest.
  static constexpr uint64_t kNoRequest = UINT64_MAX;
  std::atomic<uint64_t> first_id_{kNoRequest};
  Calls pending_{/*first_id=*/0};
};

}  // namespace dovek_mcp::client
