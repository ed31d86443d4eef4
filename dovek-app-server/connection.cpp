#include "dovek-app-server/connection.h"

#include <optional>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/staging_cleanup.h"
#include "dovek-app-server/api/suggestions.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-protocol/v1/codec.h"
#include "log/log.h"

namespace dovek_app_server::connection {

namespace {

using dovek_protocol::v1::ClientFrame;
using dovek_protocol::v1::Request;
using dovek_protocol::v1::ServerFrame;
using transport::TransportError;

using SendResult = std::expected<void, TransportError>;
using RequestQueue = dovek_async::Queue<Request>;

// Asks for the reply and queues it; the result is that of the send.
dovek_async::Async<SendResult> answer_request(std::shared_ptr<api::AppServer> app, transport::Outbound outbound,
                                              Request request) {
  auto op = api::handle_request(std::move(app), std::move(request));
  ServerFrame frame;
  frame.set_response() = co_await std::move(op);
  co_return outbound.send(frame);
}

// Suggestion requests, each in a task of its own once the queue reaches them; never aborted (they
// may wait on blocking work), they end once the connection's suggestion token is cancelled.
using Predictions = std::vector<dovek_async::TaskHandle<SendResult>>;

// A suggestion request beside the queue, or its refusal when 16 are pending.
SendResult spawn_prediction(Predictions& predictions, const std::shared_ptr<api::AppServer>& app,
                            const transport::Outbound& outbound, const dovek_async::Executor& ex, Request request) {
  std::erase_if(predictions, [](const auto& task) { return task.is_finished(); });
  if (predictions.size() >= api::suggestions::kPendingLimit) {
    ServerFrame frame;
    auto& response = frame.set_response();
    response.id = request.id;
    response.set_error() =
        dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::Conflict, api::suggestions::kTooMany};
    return outbound.send(frame);
  }
  predictions.push_back(dovek_async::spawn(ex, answer_request(app, outbound, std::move(request))));
  return {};
}

// Answers the queued requests one at a time until the queue is finished and empty; false once a
// reply could not be queued. A suggestion request leaves the queue for a task of its own when
// its turn comes, so it sees what the requests before it did and a cancel sent after it
// overtakes it.
dovek_async::Async<bool> run_request_queue(std::shared_ptr<api::AppServer> app, transport::Outbound outbound,
                                           std::shared_ptr<RequestQueue> queue) {
  auto ex = co_await dovek_async::current_executor();
  Predictions predictions;
  for (;;) {
    auto next = queue->receive();
    auto request = co_await std::move(next);
    if (!request) co_return true;
    if (request->method.number() == Request::kPromptSuggestionRequest) {
      if (!spawn_prediction(predictions, app, outbound, ex, std::move(*request))) co_return false;
      continue;
    }
    auto answer = answer_request(app, outbound, std::move(*request));
    if (!co_await std::move(answer)) co_return false;
  }
}

struct Lanes {
  std::shared_ptr<api::AppServer> app;
  transport::Outbound outbound;
  std::shared_ptr<RequestQueue> queue;
  std::vector<dovek_async::TaskHandle<SendResult>> side;
  dovek_async::Executor ex;
};

// Collects the side tasks that have ended; the first that failed ends the connection.
SendResult reap(Lanes& lanes) {
  SendResult result;
  std::erase_if(lanes.side, [&](const dovek_async::TaskHandle<SendResult>& task) {
    if (!task.is_finished()) return false;
    SendResult ended = std::unexpected(TransportError(TransportError::Kind::Closed));
    try {
      ended = task.wait();
    } catch (...) {
      // A task that failed or was cancelled leaves its request unanswered.
    }
    if (!ended && result) result = ended;
    return true;
  });
  return result;
}

// Sorts one frame into its lane; never waits.
SendResult route_frame(Lanes& lanes, ClientFrame frame) {
  if (frame.parent_workspace_update()) return std::unexpected(TransportError(dovek_rpc::FrameError::Invalid));
  // No parent supplies this connection's credentials, so no credential request waits for one.
  if (frame.credential_reply()) return std::unexpected(TransportError::Kind::UnexpectedCredentialReply);
  Request* request = frame.request();
  if (!request) return {};
  if (runs_beside_queue(request->method.number())) {
    if (auto reaped = reap(lanes); !reaped) return reaped;
    if (lanes.side.size() >= kSideTaskLimit) return std::unexpected(TransportError::Kind::RequestQueueFull);
    lanes.side.push_back(dovek_async::spawn(lanes.ex, answer_request(lanes.app, lanes.outbound, std::move(*request))));
    return {};
  }
  switch (lanes.queue->try_send(*request)) {
    case dovek_async::TrySend::Sent:
      return {};
    case dovek_async::TrySend::Full:
      return std::unexpected(TransportError::Kind::RequestQueueFull);
    case dovek_async::TrySend::Closed:
      break;
  }
  return std::unexpected(TransportError::Kind::Closed);
}

dovek_async::Async<void> joined(const dovek_async::TaskHandle<bool>& task, std::optional<bool>& out) {
  try {
    auto op = task.join();
    out = co_await std::move(op);
  } catch (...) {
    out = false;
  }
}

// Drops the requests still queued, stops the one in hand unanswered and waits for the worker's
// end, so that nothing a request does (installing a session for this connection) comes after the
// clean-up. A blocking step the request waits on runs to its end first.
dovek_async::Async<void> stop_worker(const dovek_async::TaskHandle<bool>& worker, RequestQueue& queue) {
  queue.close();
  worker.abort();
  std::optional<bool> ended;
  auto joining = joined(worker, ended);
  co_await std::move(joining);
}

// Reads and routes until the input ends (success), a frame or a route fails, or the outbound
// side fails.
dovek_async::Async<server::ConnectionResult> read_client_frames(Lanes& lanes, transport::InboundReceiver& inbound,
                                                                const transport::FailureSignal& watcher) {
  for (;;) {
    if (auto e = watcher.error()) co_return std::unexpected(*e);
    if (auto reaped = reap(lanes); !reaped) co_return std::unexpected(reaped.error());
    // One wait for both, taking nothing: a failure that wins leaves an arriving frame unread
    // rather than lost.
    auto waiting = dovek_async::first_ready({inbound.readiness(), watcher.readiness()});
    if (co_await std::move(waiting) == 1)
      co_return std::unexpected(watcher.error().value_or(TransportError::Kind::Closed));
    auto next = inbound.next();
    auto item = co_await std::move(next);
    // Input that ended because the connection failed (a stray credential reply ends it that way)
    // ends with that failure, not as a client that left.
    if (!item) {
      if (auto e = watcher.error()) co_return std::unexpected(*e);
      co_return server::ConnectionResult{};
    }
    auto& body = *item;
    if (!body) co_return std::unexpected(body.error());
    auto frame = dovek_protocol::v1::accept_client_frame(*body);
    SendResult routed = frame ? route_frame(lanes, std::move(*frame)) : lanes.outbound.send(frame.error());
    if (!routed) co_return std::unexpected(routed.error());
  }
}

}  // namespace

bool runs_beside_queue(uint32_t method) {
  return method == Request::kTurnInterruptRequest || method == Request::kApprovalRespondRequest ||
         method == Request::kUserInputRespondRequest || method == Request::kPromptSuggestionCancelRequest;
}

dovek_async::Async<server::ConnectionResult> serve(Client client, transport::Outbound outbound,
                                                   transport::InboundReceiver inbound) {
  auto ex = co_await dovek_async::current_executor();
  auto app = api::AppServer::from_origin({.paths = std::move(client.paths),
                                          .config = std::move(client.config),
                                          .credentials = std::move(client.credentials),
                                          .outbound = outbound,
                                          .origin = std::move(client.origin),
                                          .installation = std::move(client.installation),
                                          .blocking = std::move(client.blocking)});
  // Waits without holding the signal, so that its holders' going away alone does not end this.
  const transport::FailureSignal watcher = outbound.failure().watcher();
  Lanes lanes{.app = app,
              .outbound = outbound,
              .queue = std::make_shared<RequestQueue>(ex, kRequestQueueCapacity),
              .side = {},
              .ex = ex};
  auto worker = dovek_async::spawn(ex, run_request_queue(app, outbound, lanes.queue));
  const dovek_execution_contracts::cancel::CancelToken cleanup_stop;
  dovek_async::detach(ex, api::imports::cleanup_loop(app, cleanup_stop));

  auto read = read_client_frames(lanes, inbound, watcher);
  server::ConnectionResult result = co_await std::move(read);
  // Requests still running beside the queue are stopped unanswered.
  for (const auto& task : lanes.side) task.abort();
  lanes.side.clear();
  if (result) {
    lanes.queue->finish();
    std::optional<bool> drained;
    auto race = dovek_async::first_of(joined(worker, drained), dovek_async::sleep_for(kRequestDrainTimeout));
    if (co_await std::move(race) == 1) {
      result = std::unexpected(TransportError::Kind::RequestDrainTimeout);
      auto stopping = stop_worker(worker, *lanes.queue);
      co_await std::move(stopping);
    } else if (!drained.value_or(false)) {
      result = std::unexpected(watcher.error().value_or(TransportError::Kind::Closed));
    }
  } else {
    auto stopping = stop_worker(worker, *lanes.queue);
    co_await std::move(stopping);
  }
  cleanup_stop.cancel();
  app->suggestions().cancel(UINT64_MAX);
  auto abandoning = app->imports().abandon_session_imports();
  co_await std::move(abandoning);
  auto detaching = app->detach_session(ex);
  co_await std::move(detaching);
  app->forget_terms();
  co_return result;
}

}  // namespace dovek_app_server::connection
