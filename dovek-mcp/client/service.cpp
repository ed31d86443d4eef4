/*
 * Matches the answers that arrive on a Link with the callers waiting for them. begin files a reply
 * under a new id and sends the request; on_message decodes what comes back and settles the call of
 * that id. Answers, failures, forget and close all take the call out of one table under mu_, so
 * the first to take it decides its outcome and the others find nothing. Calls are answered and the
 * link is used only after the lock is released.
 */
#include "dovek-mcp/client/service.h"

#include "async/task.h"
#include "dovek-mcp/client/messages.h"
#include "formats/record.h"
#include "log/log.h"

namespace dovek_mcp::client {

namespace json = dovek_formats::json;
using error::ServiceError;

namespace {
constexpr std::string_view kServiceTarget = "dovek_mcp::client";
constexpr int64_t kMethodNotFound = -32601;
constexpr std::string_view kClosedText = "connection closed";

// Cause::Closed tells the end of the connection from an error the server answered, which
// on_message marks as Cause::ErrorAnswer.
ServiceError closed_error(std::string text) { return {std::move(text), false, ServiceError::Cause::Closed}; }
}  // namespace

// Code -32601 with the message "Method not found" reads "-32601: Method not found".
std::string rpc_error_value(const RpcErrorObject& e) { return std::to_string(e.code) + ": " + e.message; }

Service::Service(std::unique_ptr<Link> link) : link_(std::move(link)) {}
Service::~Service() { close("connection closed"); }

// The link gets a weak pointer because the service owns the link, and a shared one would keep both
// alive. The service must already be held by a shared_ptr, or the pointer is empty.
void Service::start() { link_->start(weak_from_this()); }

std::pair<uint64_t, Service::Pending> Service::begin(std::string method, std::optional<json::Value> params) {
  auto [promise, reply] = dovek_async::reply_channel<Answer>();
  std::optional<uint64_t> id;
  {
    std::lock_guard lock(mu_);
    // The check and the add share one lock with close, so a call is either refused here or among
    // those close answers. The promise is moved only when open; the refusal below still needs it.
    if (!closed_.load(std::memory_order_relaxed)) id = pending_.add({}, std::move(promise));
    // Recorded before the request is sent, so its answer finds the id in place. Ids start at 0,
    // hence a separate value for none.
    if (id && first_id_.load(std::memory_order_relaxed) == kNoRequest) first_id_.store(*id, std::memory_order_relaxed);
  }
  if (!id) {
    // Whatever ended the connection belonged to the requests waiting then, not to this one.
    (void)promise.send(std::unexpected(closed_error(std::string(kClosedText))));
    // The 0 names no request: close has emptied the table for good, so forget(0) finds nothing.
    return {0, std::move(reply)};
  }
  RpcMessage m;
  m.id = json::Value(*id);
  m.method = std::move(method);
  m.params = std::move(params);
  // Sent without the lock, since a link that cannot deliver may call fail, which locks mu_ itself.
  link_->send(encode_message(m), *id);
  return {*id, std::move(reply)};
}

dovek_async::Async<Service::Answer> Service::await(Pending p) {
  // A request forgotten has no answer.
  auto receiving = p.receive();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return std::unexpected(closed_error(std::string(kClosedText)));
  co_return std::move(*answer);
}

dovek_async::Async<Service::Answer> Service::request(std::string method, std::optional<json::Value> params) {
  auto [id, p] = begin(std::move(method), std::move(params));
  auto op = await(std::move(p));
  co_return co_await std::move(op);
}

// Dropping the taken call ends its reply without an answer, which await reports as a closed
// connection. The link is told only if the call was still waiting.
void Service::forget(uint64_t id) {
  std::optional<Calls::Call> call;
  {
    std::lock_guard lock(mu_);
    call = pending_.take(id);
  }
  if (call) link_->forget(id);
}

dovek_async::Async<std::optional<error::ServiceError>> Link::send_confirmed(std::string message) {
  send(std::move(message), /*request_id=*/std::nullopt);
  co_return std::nullopt;
}

// None is also the result on a closed connection, where nothing is sent.
dovek_async::Async<std::optional<error::ServiceError>> Service::notify_confirmed(std::string method,
                                                                                 std::optional<json::Value> params) {
  if (is_closed()) co_return std::nullopt;
  RpcMessage m;
  m.method = std::move(method);
  m.params = std::move(params);
  auto sending = link_->send_confirmed(encode_message(m));
  co_return co_await std::move(sending);
}

void Service::notify(std::string method, std::optional<json::Value> params) {
  send(std::move(method), /*id=*/std::nullopt, std::move(params), /*result=*/std::nullopt, /*method_not_found=*/false);
}

// An empty method makes the message an answer: the reply to a ping has the server's id and an
// empty object as its result, while notify passes a method and no id.
void Service::send(std::string method, std::optional<json::Value> id, std::optional<json::Value> params,
                   std::optional<json::Value> result, bool method_not_found) {
  if (is_closed()) return;
  RpcMessage m;
  m.id = std::move(id);
  if (!method.empty()) m.method = std::move(method);
  m.params = std::move(params);
  m.result = std::move(result);
  if (method_not_found) m.error = RpcErrorObject{kMethodNotFound, "Method not found", std::nullopt};
  link_->send(encode_message(m), /*request_id=*/std::nullopt);
}

void Service::close(std::string reason) {
  std::map<uint64_t, Calls::Call> pending;
  {
    std::lock_guard lock(mu_);
    // A second close stops here, so the first reason stands.
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    pending = pending_.take_all();
  }
  for (auto& [id, call] : pending) {
    Calls::answer(call, [&](std::monostate) -> Answer { return std::unexpected(closed_error(reason)); });
  }
  link_->close();
}

bool Service::is_closed() const { return closed_.load(std::memory_order_acquire); }

void Service::settle(uint64_t id, Answer answer) {
  std::optional<Calls::Call> call;
  {
    std::lock_guard lock(mu_);
    call = pending_.take(id);
  }
  if (call) Calls::answer(*call, [&](std::monostate) { return answer; });
}

void Service::fail(uint64_t id, ServiceError e) { settle(id, std::unexpected(std::move(e))); }

void Service::unreadable(std::string_view text, std::string why) {
  // Read as the bytes of a message too long to keep are: neither the encoding nor the depth of
  // the values matters to its top-level id.
  OversizedMessage top;
  // A line with a bad byte but a top-level "id":7 and a result fails request 7; with the id "7" as
  // a string it fails none.
  top.feed(text);
  if (auto id = top.answered_request()) fail(*id, ServiceError{std::move(why)});
}

void Service::on_message(std::string_view text) {
  auto msg = decode_message(text);
  if (!msg) {
    dovek_log::debug(kServiceTarget, "ignoring a message that is not JSON-RPC", {{"error", msg.error()}});
    // The error text is moved here, so the log line has to come first.
    unreadable(text, std::move(msg.error()));
    return;
  }
  if (msg->method) {
    if (!msg->id) return;  // a notification: nothing the client acts on
    // While the initialize result is awaited, a request of the server (a ping too) is passed over.
    if (!answered_.load(std::memory_order_relaxed)) return;
    // Requests of the server (sampling, roots, elicitation) are refused, so nothing of this
    // machine is revealed; ping is answered.
    if (*msg->method == "ping")
      send("", msg->id, /*params=*/std::nullopt, json::Value(json::Object{}), /*method_not_found=*/false);
    else send("", msg->id, /*params=*/std::nullopt, /*result=*/std::nullopt, /*method_not_found=*/true);
    return;
  }
  if (!answered_.load(std::memory_order_relaxed)) {
    // The answer awaited first is the initialize result: an answer under another id ends that wait.
    const uint64_t first = first_id_.load(std::memory_order_relaxed);
    const bool awaited = msg->id && msg->id->type() == json::Type::U64 && msg->id->as_u64() == first;
    // If the first request has id 0 and the answer says 3, request 0 fails with "expected 0, got
    // 3" and the answer itself is dropped.
    if (first != kNoRequest && msg->id && !awaited) {
      answered_.store(true, std::memory_order_relaxed);
      fail(first, ServiceError{"conflict initialized response id: expected " + std::to_string(first) + ", got " +
                               dovek_formats::to_json(*msg->id)});
      return;
    }
  }
  // Requests go out with unsigned integer ids, so an answer under any other type can match no
  // call.
  if (!msg->id || msg->id->type() != json::Type::U64) return;
  // Set before the caller is woken, so that whatever it does next, the server's requests are
  // already being answered.
  answered_.store(true, std::memory_order_relaxed);
  // An error wins over a result: fail takes the call, and the settle after it finds nothing under
  // that id.
  if (msg->error)
    fail(msg->id->as_u64(), ServiceError{std::string(kRpcErrorText) + rpc_error_value(*msg->error), false,
                                         ServiceError::Cause::ErrorAnswer});
  settle(msg->id->as_u64(), msg->result ? std::move(*msg->result) : json::Value());
}

}  // namespace dovek_mcp::client
