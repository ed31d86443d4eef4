#include "dovek-app-server/api/attachment_requests.h"

#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/imports.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/live/session.h"

namespace dovek_app_server::api::attachment_requests {

namespace v1 = dovek_protocol::v1;

namespace {

imports::InstalledThread installed_thread(const AppServer& app) {
  auto session = app.installed_session();
  if (!session) return {};
  if (auto provider = session->own_provider()) {
    return {.kind = imports::InstalledThread::Kind::Own,
            .provider = std::move(*provider),
            .account = session->account_id()};
  }
  return {.kind = imports::InstalledThread::Kind::External, .provider = {}, .account = session->account_id()};
}

}  // namespace

dovek_async::Async<std::expected<std::string, Error>> owner(std::shared_ptr<const AppServer> app) {
  auto op =
      imports::begin_import(*app, installed_thread(*app), [app] { return app->imports().abandon_session_imports(); });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::AttachmentImportProgress, Error>> begin(std::shared_ptr<AppServer> app,
                                                                             v1::AttachmentImportBeginRequest request) {
  auto finding = owner(app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  auto op = app->imports().begin_import(std::move(*account), std::move(request.import_id), std::move(request.input_id),
                                        std::move(request.metadata));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return v1::AttachmentImportProgress{.received_bytes = static_cast<int64_t>(*r)};
}

dovek_async::Async<std::expected<v1::AttachmentImportProgress, Error>> write(std::shared_ptr<AppServer> app,
                                                                             v1::AttachmentImportWriteRequest request) {
  auto finding = owner(app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  auto op = app->imports().append_chunk(std::move(*account), std::move(request.import_id), std::move(request.input_id),
                                        request.offset, std::move(request.content));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return v1::AttachmentImportProgress{.received_bytes = static_cast<int64_t>(*r)};
}

dovek_async::Async<std::expected<v1::AttachmentImportReady, Error>> finish(std::shared_ptr<AppServer> app,
                                                                           v1::AttachmentImportFinishRequest request) {
  auto finding = owner(app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  auto op =
      app->imports().finish_import(std::move(*account), std::move(request.import_id), std::move(request.input_id));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return v1::AttachmentImportReady{.metadata = std::move(*r)};
}

dovek_async::Async<std::expected<v1::Accepted, Error>> cancel(std::shared_ptr<AppServer> app,
                                                              v1::AttachmentImportCancelRequest request) {
  auto finding = owner(app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  auto op =
      app->imports().cancel_import(std::move(*account), std::move(request.input_id), std::move(request.import_id));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return v1::Accepted{.accepted = true};
}

namespace {

class ConnectionClaims final : public live::ImportClaims {
 public:
  explicit ConnectionClaims(std::weak_ptr<const AppServer> app) : app_(std::move(app)) {}

  dovek_async::Async<std::expected<std::vector<attachments::Attachment>, Error>> claim(
      std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
      std::string model) const override {
    auto app = app_.lock();
    if (!app) co_return std::unexpected(Error{v1::ErrorCode::Internal, attachment_imports::kUnavailable});
    auto finding = owner(app);
    auto account = co_await std::move(finding);
    if (!account) co_return std::unexpected(account.error());
    auto op = app->imports().claim(std::move(*account), std::move(conversation_id), std::move(input_id),
                                   std::move(import_ids), std::move(model));
    co_return co_await std::move(op);
  }

  dovek_async::Async<void> release(std::string input_id) const override {
    auto app = app_.lock();
    if (!app) co_return;
    auto op = app->imports().release_message_imports(std::move(input_id));
    co_await std::move(op);
  }

 private:
  std::weak_ptr<const AppServer> app_;
};

}  // namespace

std::shared_ptr<const live::ImportClaims> turn_claims(const AppServer& app) {
  return std::make_shared<const ConnectionClaims>(app.weak_from_this());
}

}  // namespace dovek_app_server::api::attachment_requests
