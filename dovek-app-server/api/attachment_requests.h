#pragma once

// The four attachment upload requests of a connection: the account the upload is for is settled
// first (the import precondition), then the connection's imports do the step.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}
namespace dovek_app_server::live {
class ImportClaims;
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
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> owner(std::shared_ptr<const AppServer> app);

// The connection's uploads as its turns claim them: each claim first settles the owner; the
// connection is not kept alive by them.
std::shared_ptr<const live::ImportClaims> turn_claims(const AppServer& app);

}  // namespace dovek_app_server::api::attachment_requests
