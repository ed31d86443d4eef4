#pragma once

// The permission mode, model and effort of an external session: which modes each agent can
// enforce, putting a mode or a model into the running agent, saving the choice with the session,
// and the guard that disconnects and closes a session whose agent was left half-way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/backend/external/agent.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend::external {

class ExternalSession;
using Error = dovek_protocol::v1::Error;

// Armed before a native change; released while armed it marks the session disconnected and
// starts a close that nobody waits for.
class TransitionGuard {
 public:
  explicit TransitionGuard(std::shared_ptr<const ExternalSession> session) : session_(std::move(session)) {}
  TransitionGuard(const TransitionGuard&) = delete;
  TransitionGuard& operator=(const TransitionGuard&) = delete;
  ~TransitionGuard();
  void disarm() { session_.reset(); }

 private:
  std::shared_ptr<const ExternalSession> session_;
};

namespace permissions {

// The mode asked for as `agent` can enforce it; its default when none is asked for.
[[nodiscard]] std::expected<PermissionMode, Error> permission_mode(std::optional<int32_t> requested,
                                                                   ExternalAgent agent);
// Puts the running agent into `mode`; a failure leaves the session disconnected and closing.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> apply_permission_mode(
    std::shared_ptr<const ExternalSession> session, PermissionMode mode);
// A client's settings update: a model change when it names a model or an effort, else a
// permission change.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, Error>> update_native_settings(
    std::shared_ptr<const ExternalSession> session, dovek_protocol::v1::ThreadSettingsUpdateRequest request);

}  // namespace permissions

namespace model {

// The native effort name of a wire value (1 none to 7 max); "Unknown reasoning effort" else.
[[nodiscard]] std::expected<std::optional<std::string>, Error> native_effort(std::optional<int32_t> wire);
// Not blank, at most 512 bytes, no control characters.
bool valid_model(std::string_view model);
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> apply_native_settings(std::string model, Agent& agent,
                                                                                   std::optional<std::string> effort);
// Saves the choice in the session's overlay, on the blocking pool, then in its settings on the
// session's loop, and tells the subscribers.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, Error>> save_selection(
    const ExternalSession& session, std::filesystem::path transcript, std::string model, std::optional<int32_t> effort);
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, Error>> apply_model_change(
    std::shared_ptr<const ExternalSession> session, dovek_protocol::v1::ThreadSettingsUpdateRequest request);

}  // namespace model

}  // namespace dovek_app_server::backend::external
