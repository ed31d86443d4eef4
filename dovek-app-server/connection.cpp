#include "dovek-app-server/connection.h"

#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-protocol/v1/codec.h"
#include "log/log.h"

namespace dovek_app_server::connection {

namespace {

using dovek_protocol::v1::ServerFrame;

ServerFrame not_served(uint64_t id) {
  ServerFrame reply;
  auto& response = reply.set_response();
  response.id = id;
  auto& error = response.set_error();
  error.code = dovek_protocol::v1::ErrorCode::Internal;
  error.message = NOT_SERVED_YET;
  return reply;
}

dovek_async::Async<void> next_item(transport::InboundReceiver& inbound,
                                   std::optional<std::optional<transport::InboundItem>>& out) {
  auto op = inbound.next();
  out.emplace(co_await std::move(op));
}

dovek_async::Async<void> failed(const transport::FailureSignal& watcher) {
  auto op = watcher.wait();
  co_await std::move(op);
}

}  // namespace

dovek_async::Async<server::ConnectionResult> serve(Client client, transport::Outbound outbound,
                                                   transport::InboundReceiver inbound) {
  (void)client;
  // Waits without holding the signal, so that its holders' going away alone does not end this.
  const transport::FailureSignal watcher = outbound.failure().watcher();
  for (;;) {
    std::optional<std::optional<transport::InboundItem>> item;
    auto race = dovek_async::first_of(next_item(inbound, item), failed(watcher));
    size_t first = co_await std::move(race);
    if (first == 1 || !item) {
      auto e = watcher.error();
      co_return std::unexpected(e.value_or(transport::TransportError::Kind::Closed));
    }
    if (!*item) co_return server::ConnectionResult{};  // the input ended
    auto& body = **item;
    if (!body) co_return std::unexpected(body.error());
    auto frame = dovek_protocol::v1::accept_client_frame(*body);
    std::expected<void, transport::TransportError> sent;
    if (!frame) {
      sent = outbound.send(frame.error());
    } else if (const auto* request = frame->request()) {
      sent = outbound.send(not_served(request->id));
    } else if (frame->credential_reply()) {
      // No parent supplies this connection's credentials.
      co_return std::unexpected(transport::TransportError::Kind::UnexpectedCredentialReply);
    } else {
      dovek_log::debug("dovek_app_server::connection", "parent workspace update ignored", {});
    }
    if (!sent) co_return std::unexpected(sent.error());
  }
}

}  // namespace dovek_app_server::connection
