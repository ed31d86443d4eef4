/*
 * Holds the state of one client connection: its terms, the session it views, and the credentials,
 * uploads and suggestions that go with them. The terms are null until set_terms stores them, and
 * the queries about what the client may do read them afresh on each call, falling back to defaults
 * while there are none. The viewed session sits in an atomic handle that is swapped as a whole.
 * detach_session takes it out, unsubscribes this client and lets the hub unload a session that
 * nobody watches any more.
 */
#include "dovek-app-server/api/app_server.h"

#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/suggestion_slot.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/hub.h"
#include "dovek-runtime/credentials.h"
#include "env/environment.h"
#include "text/text.h"

namespace dovek_app_server::api {

namespace {

using dovek_protocol::v1::Error;
using dovek_protocol::v1::ErrorCode;

// Shared by all connections of the process, so no two of them get the same id. Relaxed order is
// enough because the counter guards no other data.
std::atomic<subscribers::ClientId> next_subscriber_id{1};

constexpr const char* kDefaultLabel = "another viewer";

// Unloads a session nobody watches any more, work or not; one that gained a viewer meanwhile stays.
dovek_async::Async<void> unload_unwatched(std::shared_ptr<hub::SessionHub> hub, AppServer::SessionHandle session) {
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  // Checked after the lifecycle lock has been obtained, since a viewer may have joined during the
  // wait for it.
  if (!session->subscribers().is_empty()) co_return;
  auto unloading = hub->unload(std::move(session));
  co_await std::move(unloading);
}

}  // namespace

ClientTerms ClientTerms::from_request(const dovek_protocol::v1::InitializeRequest& request) {
  ClientTerms terms;
  // A blank organization counts as none, so it neither changes the sessions' configuration nor
  // gets a remote client refused in set_terms.
  if (request.plugin_organization && !dovek_text::is_blank(*request.plugin_organization))
    terms.plugin_organization = *request.plugin_organization;
  // A request without client details ends up with an empty name, which gets the default label and
  // no presentation.
  const std::string name = request.client ? request.client->name : std::string();
  if (name == "velmora-tui") {
    terms.label = "CLI";
  } else if (name == "velmora-desktop") {
    terms.label = "Desktop";
  } else {
    terms.label = kDefaultLabel;
  }
  terms.answers_user_input = request.answers_user_input;
  terms.interactive = request.interactive;
  // Wider than the labels above: web and mobile clients count here although they are shown under
  // the default label.
  terms.presentation = name == "velmora-web" || name == "velmora-desktop" || name == "velmora-mobile";
  // Level 2 needs both native_approvals and answers_user_input; with external_sessions and just
  // one of these, or neither, it is 1. Without external_sessions the level is not set here, and
  // the other two flags do not matter.
  if (request.external_sessions)
    terms.external_level = !request.native_approvals ? 1 : (request.answers_user_input ? 2 : 1);
  return terms;
}

// The hub is used here to build imports_, so it must not be null; from_origin sees to that before
// it calls this. imports_ reads origin_ and blocking_, the members, because the matching parts
// have been moved from by then.
AppServer::AppServer(Parts parts)
    : paths_(std::move(parts.paths)),
      config_(std::move(parts.config)),
      credentials_(std::move(parts.credentials)),
      outbound_(std::move(parts.outbound)),
      origin_(std::move(parts.origin)),
      installation_(std::move(parts.installation)),
      blocking_(std::move(parts.blocking)),
      subscriber_id_(next_subscriber_id.fetch_add(1, std::memory_order_relaxed)),
      imports_(std::make_shared<const attachment_imports::Imports>(
          origin_.hub->host_imports(), blocking_,
          dovek_session_store::attachment_import::temp_dir(dovek_env::Environment::capture()))),
      suggestions_(std::make_shared<suggestions::Pending>()),
      kept_history_item_(std::make_shared<history::KeptItem>()) {}

std::shared_ptr<AppServer> AppServer::from_origin(Parts parts) {
  // A server without a hub of its own serves this one client alone.
  if (!parts.origin.hub) parts.origin.hub = hub::SessionHub::exclusive();
  return std::shared_ptr<AppServer>(new AppServer(std::move(parts)));
}

const dovek_runtime::credentials::CredentialProvider& AppServer::credentials() const {
  // A server given no credential provider behaves as signed out, so callers need no null check.
  return credentials_ ? *credentials_ : dovek_runtime::credentials::signed_out();
}

bool AppServer::is_initialized() const { return terms_.load() != nullptr; }

std::shared_ptr<const dovek_config::Config> AppServer::sessions_config() const {
  auto terms = terms_.load();
  std::optional<std::string> organization = terms ? terms->plugin_organization : std::nullopt;
  // Without an organization the shared configuration itself is returned. With one, a copy is
  // changed, so that this client's organization does not show up in the configuration others hold.
  if (!organization) return config_;
  auto config = std::make_shared<dovek_config::Config>(*config_);
  if (!config->integrations) config->integrations.emplace();
  config->integrations->organization = std::move(organization);
  return config;
}

bool AppServer::interactive() const {
  // Being remote overrides everything else. For a local client, host_kind 2 is enough even before
  // it has initialized; otherwise its own terms decide.
  if (origin_.remote) return false;
  if (origin_.host_kind == 2) return true;
  auto terms = terms_.load();
  return terms && terms->interactive;
}

bool AppServer::presentation() const {
  auto terms = terms_.load();
  return terms && terms->presentation;
}

bool AppServer::external_interactive() const {
  auto terms = terms_.load();
  return terms && terms->external_level == 2;
}

std::expected<void, dovek_protocol::v1::Error> AppServer::external_client() const {
  auto terms = terms_.load();
  // Missing terms count as level 0, so a client that has not initialized is refused. A local
  // client passes with level 1, a remote one needs 2: remote with level 1 gets kNoNativeApprovals.
  const uint8_t level = terms ? terms->external_level : 0;
  using dovek_protocol::v1::ErrorCode;
  if (level == 0) return std::unexpected(dovek_protocol::v1::Error{ErrorCode::InvalidParams, external::kOldClient});
  if (origin_.remote && level != 2)
    return std::unexpected(dovek_protocol::v1::Error{ErrorCode::InvalidParams, external::kNoNativeApprovals});
  return {};
}

subscribers::Watcher AppServer::watcher() const {
  // Loaded once, so all fields describe the same terms even if they are set or forgotten
  // meanwhile.
  auto terms = terms_.load();
  subscribers::Watcher w;
  w.name = terms ? terms->label : kDefaultLabel;
  w.answers_user_input = terms && terms->answers_user_input;
  // The same rule as interactive(); the two have to be changed together.
  w.local_interactive = !origin_.remote && (origin_.host_kind == 2 || (terms && terms->interactive));
  w.native = terms && terms->external_level == 2;
  return w;
}

// Puts the connection back to uninitialized, after which set_terms can succeed again.
void AppServer::forget_terms() { terms_.store(nullptr); }

std::expected<void, Error> AppServer::set_terms(const dovek_protocol::v1::InitializeRequest& request) {
  ClientTerms terms = ClientTerms::from_request(request);
  // Refused before anything is stored, so the client stays uninitialized and may try again with
  // other terms.
  if (origin_.remote && (request.interactive || terms.plugin_organization))
    return std::unexpected(Error{ErrorCode::Forbidden, kRemoteInteractive});
  // Only the first of two initializes sets the terms, however close together they come.
  std::shared_ptr<const ClientTerms> none;
  // Swaps the terms in only while the stored pointer is null. If another initialize got there
  // first, its terms stay and this one gets a conflict.
  if (!terms_.compare_exchange_strong(none, std::make_shared<const ClientTerms>(std::move(terms))))
    return std::unexpected(Error{ErrorCode::Conflict, kAlreadyInitialized});
  return {};
}

AppServer::SessionHandle AppServer::installed_session() const { return installed_.load(); }

void AppServer::install_session(SessionHandle session) { installed_.store(std::move(session)); }

bool AppServer::uninstall(const SessionHandle& session) {
  if (!session) return false;
  // The same session, however the handle was shared.
  SessionHandle current = installed_.load();
  // The weak exchange may fail for no reason and then reloads `current`. The loop tries again
  // while that is still the same session and gives up once another one, or none, is installed.
  while (current.get() == session.get()) {
    if (installed_.compare_exchange_weak(current, nullptr)) return true;
  }
  return false;
}

std::expected<std::shared_ptr<const live::LiveSession>, Error> AppServer::native_session() const {
  auto installed = installed_session();
  if (!installed) return std::unexpected(Error{ErrorCode::InvalidParams, "thread is not installed"});
  return installed->own_engine();
}

dovek_async::Async<void> AppServer::detach_session(dovek_async::Executor ex) {
  // A suggestion for the thread being left would answer nobody.
  suggestions_->cancel_current();
  // Taking the handle and clearing it is one step, so of two detaches at the same time just one
  // goes on with the session.
  SessionHandle session = installed_.exchange(nullptr);
  if (!session) co_return;
  // Uploads staged for a message in that thread go with it; the clean-up only logs a failure.
  auto abandoning = imports_->abandon_session_imports();
  co_await std::move(abandoning);
  // Unsubscribing runs on the session's loop. The lambda captures by reference, which holds
  // because the call is awaited before this coroutine can end.
  auto leaving = session->loop().call([&] { session->unsubscribe(subscriber_id_); });
  co_await std::move(leaving);
  // Another client that took the session over keeps it, and its side conversation.
  if (!origin_.hub || !session->subscribers().is_empty()) co_return;
  // A side conversation lives only while its main session is viewed.
  dovek_async::detach(ex, hub::SessionHub::close_side(origin_.hub, session));
  // Such a session is unloaded now even if it is working. An exclusive hub serves this client
  // alone, so nobody else could come back to it.
  if (session->unload_on_detach() || origin_.hub->is_exclusive()) {
    // Detached, so the client does not wait for the unloading. A viewer may join before that task
    // runs, which is why it looks at the subscribers again.
    dovek_async::detach(ex, unload_unwatched(origin_.hub, std::move(session)));
    co_return;
  }
  hub::SessionHub::unload_when_idle(origin_.hub, session, ex);
}

}  // namespace dovek_app_server::api
