#pragma once

// The four attachment upload requests of a connection: the account the upload is for is settled
// first (the import precondition), then the connection's imports do the step.

#include <expected>
#include <memory>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/attachments/classify.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::api::attachment_requests {

using dovek_protocol::v1::Error;

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AttachmentImportProgress, Error>> begin(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::AttachmentImportBeginRequest request);
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AttachmentImportProgress, Error>> write(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::AttachmentImportWriteRequest request);
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AttachmentImportReady, Error>> finish(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::AttachmentImportFinishRequest request);
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, Error>> cancel(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::AttachmentImportCancelRequest request);

// The account the connection's uploads are held under now (the precondition of every step);
// a failure first drops what the connection has staged.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> owner(const std::shared_ptr<AppServer>& app);

// The files a turn's message carries, claimed from the connection's uploads for the session's
// conversation and model; none when it names none.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<attachments::Attachment>, Error>> claim_for_turn(
    const std::shared_ptr<AppServer>& app, const live::LiveSession& session,
    const dovek_protocol::v1::TurnStartRequest& request);

}  // namespace dovek_app_server::api::attachment_requests
