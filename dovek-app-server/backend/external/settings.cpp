/*
 * Changes an external session's permission mode, model and effort, keeping the running agent, the
 * saved choice and the settings clients see in step. An update moves to the session's loop, waits
 * its turn among the session's inputs, is checked against the current state, goes to the agent, is
 * saved and is published last. A TransitionGuard spans the stretch from the first call to the
 * agent to the end, so a failure or abandoned operation disconnects the session and does not leave
 * agent and saved choice apart.
 */
#include "dovek-app-server/backend/external/settings.h"

#include <array>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/rules.h"
#include "dovek-app-server/backend/external/session.h"
#include "session-store/overlay.h"
#include "text/utf8.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;

// Indexed by the wire value less one, so the order matters: wire 3 reads entry 2, low, and wire 7
// reads entry 6, max.
constexpr std::array<const char*, 7> kEffortNames = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// Takes the pointer by value so that the coroutine keeps the session alive until close has
// finished, after the guard is gone.
dovek_async::Async<void> close_detached(std::shared_ptr<const ExternalSession> session) {
  auto closing = session->close();
  co_await std::move(closing);
}

}  // namespace

// An empty pointer means the guard was disarmed. Otherwise the session is marked before the close
// is spawned, so code that checks disconnected() refuses work while the close still runs. The
// executor is fetched first because the spawn moves the pointer away.
TransitionGuard::~TransitionGuard() {
  if (!session_) return;
  session_->mark_disconnected();
  // Nobody waits for the close: the guard may go while its operation is being abandoned.
  auto ex = session_->executor();
  (void)dovek_async::spawn(ex, close_detached(std::move(session_)));
}

namespace permissions {

// With nothing requested, Pi gets FullAccess and other agents get Ask. An explicit request is not
// quietly adjusted: Ask for Pi is an InvalidParams error, as is a number that from_value does not
// know.
std::expected<PermissionMode, Error> permission_mode(std::optional<int32_t> requested, ExternalAgent agent) {
  if (!requested) return agent == ExternalAgent::Pi ? PermissionMode::FullAccess : PermissionMode::Ask;
  auto mode = dovek_harness::permissions::from_value(*requested);
  if (!mode) return std::unexpected(error(v1::ErrorCode::InvalidParams, "Unknown permission mode"));
  if (agent == ExternalAgent::Pi && *mode != PermissionMode::FullAccess)
    return std::unexpected(error(v1::ErrorCode::InvalidParams, "This agent cannot enforce that permission mode"));
  return *mode;
}

dovek_async::Async<std::expected<void, Error>> apply_permission_mode(std::shared_ptr<const ExternalSession> session,
                                                                     PermissionMode mode) {
  if (session->driver()->permission() == mode) co_return std::expected<void, Error>{};
  TransitionGuard guard(session);
  auto agent = session->driver();
  auto switching = agent->set_permission_mode(mode);
  if (auto done = co_await std::move(switching); !done)
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not apply permissions: " + done.error().text() +
                                                                 ". Reconnect to restore the saved policy"));
  guard.disarm();
  co_return std::expected<void, Error>{};
}

namespace {

// On the session's loop.
[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadSettings, Error>> update_here(
    std::shared_ptr<const ExternalSession> session, v1::ThreadSettingsUpdateRequest request) {
  // change_model refuses a request that also carries a permission mode, so one update cannot
  // change both kinds of setting.
  if (request.model || request.effort) {
    auto changing = model::apply_model_change(std::move(session), std::move(request));
    co_return co_await std::move(changing);
  }
  if (request.thread_id != session->thread_id() || request.speed || request.mode)
    co_return std::unexpected(
        error(v1::ErrorCode::InvalidParams, "Invalid thread, speed, or mode for a native settings update"));
  std::optional<int32_t> asked;
  if (request.permission_mode) asked = static_cast<int32_t>(*request.permission_mode);
  auto required = require_permission_mode(asked);
  if (!required) co_return std::unexpected(required.error());
  auto mode = permission_mode(*required, session->driver()->kind());
  if (!mode) co_return std::unexpected(mode.error());

  // Held in a local to the end of the coroutine, which keeps turn starts, steers and model changes
  // from interleaving with this one. The session may be disconnected during the wait, so that is
  // checked after it.
  auto waiting = session->inputs().turn();
  auto input_turn = co_await std::move(waiting);
  if (session->disconnected())
    co_return std::unexpected(error(v1::ErrorCode::Conflict, "Reconnect this session before changing permissions"));
  if (session->settings().permission_mode == static_cast<v1::PermissionMode>(static_cast<int>(*mode)))
    co_return session->settings();
  // With a turn running the agent is not touched: the choice is saved and published, and
  // start_here in turns.cpp puts the saved mode into the agent before it starts a turn.
  auto reading = session->with_state([](const ExternalState& s) { return s.turn.has_value(); });
  const bool running = co_await std::move(reading);
  std::optional<TransitionGuard> guard;
  if (!running && session->driver()->permission() != *mode) {
    // apply_permission_mode disarms its own guard on success. This outer one stays armed across
    // the save, since a failed save would leave the agent in a mode the transcript does not
    // record. Without a native change no guard is needed, and a failed save just returns its
    // error.
    guard.emplace(session);
    auto applying = apply_permission_mode(session, *mode);
    if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());
  }
  // The saved length moves only if the append succeeded, within the same state step, so it matches
  // what was written.
  auto saving = session->with_state([&](ExternalState& s) {
    auto len = s.writer.append_external_permission(dovek_harness::permissions::name(*mode));
    if (len) session->set_saved_len(*len);
    return len.has_value();
  });
  if (!co_await std::move(saving))
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not save the selected permissions"));
  auto settings = session->change_settings([&](v1::ThreadSettings& s) {
    s.permission_mode = static_cast<v1::PermissionMode>(static_cast<int>(*mode));
    s.execution_policy = execution_policy(*mode);
  });
  v1::Notification n;
  n.set_thread_settings_changed() = v1::ThreadSettingsChanged{.thread_id = session->thread_id(), .settings = settings};
  session->notify(std::move(n));
  if (guard) guard->disarm();
  co_return settings;
}

}  // namespace

dovek_async::Async<std::expected<v1::ThreadSettings, Error>> update_native_settings(
    std::shared_ptr<const ExternalSession> session, v1::ThreadSettingsUpdateRequest request) {
  // The lambda is not a coroutine: it moves its captures into update_here's parameters, which live
  // in that coroutine's own frame.
  auto updating = session->loop().call([session, request = std::move(request)]() mutable {
    return update_here(std::move(session), std::move(request));
  });
  co_return co_await std::move(updating);
}

}  // namespace permissions

namespace model {

// No value is a valid answer and means no effort was chosen, unlike wire 1, the explicit none.
// Refusing 0 and 8 keeps the table index within 0 to 6.
std::expected<std::optional<std::string>, Error> native_effort(std::optional<int32_t> wire) {
  if (!wire) return std::optional<std::string>();
  if (*wire < 1 || *wire > 7) return std::unexpected(error(v1::ErrorCode::InvalidParams, "Unknown reasoning effort"));
  return std::optional<std::string>(kEffortNames[static_cast<size_t>(*wire - 1)]);
}

bool valid_model(std::string_view model) {
  if (model.size() > 512 || dovek_text::trim_white_space(model).empty()) return false;
  // Control characters of both ranges, C1 ones as their UTF-8 form.
  for (size_t i = 0; i < model.size(); ++i) {
    const auto c = static_cast<unsigned char>(model[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F. So C2 85 is refused, while C2 A0
    // and a letter such as C3 A9 pass.
    if (c == 0xc2 && i + 1 < model.size()) {
      const auto next = static_cast<unsigned char>(model[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Arms no guard itself, so the caller has to hold one: a failure may leave the agent partly
// changed.
dovek_async::Async<std::expected<void, Error>> apply_native_settings(std::string model, Agent& agent,
                                                                     std::optional<std::string> effort) {
  auto applying = agent.apply_model_settings(std::move(model), std::move(effort));
  if (auto done = co_await std::move(applying); !done)
    co_return std::unexpected(
        error(v1::ErrorCode::Internal, "Could not apply native model settings: " + done.error().text()));
  co_return std::expected<void, Error>{};
}

dovek_async::Async<std::expected<v1::ThreadSettings, Error>> save_selection(const ExternalSession& session,
                                                                            std::filesystem::path transcript,
                                                                            std::string model,
                                                                            std::optional<int32_t> effort) {
  namespace overlay = dovek_session_store::overlay;
  // The overlay is changed under its lock, which another process may hold a while: file work,
  // done on the blocking pool.
  auto saving = dovek_async::run_blocking(session.blocking(), [&transcript, &model, effort] {
    // Taken before the read and held until the lambda returns, so read, change and write are one
    // step for others using the same lock. Only native_selection is replaced; the rest of the
    // overlay is written back as read.
    auto lock = overlay::metadata_lock(transcript);
    if (!lock) return false;
    if (!overlay::check_session_file(transcript)) return false;
    auto stored = overlay::read_overlay(transcript);
    if (!stored) return false;
    stored->native_selection = overlay::NativeSelection{.model = model, .effort = effort};
    return overlay::write_overlay(transcript, *stored).has_value();
  });
  if (!co_await std::move(saving))
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not save native model settings"));
  auto settings = session.change_settings([&](v1::ThreadSettings& s) {
    s.model = std::move(model);
    if (effort) s.effort = static_cast<v1::Effort>(*effort);
    else s.effort.reset();
  });
  v1::Notification n;
  n.set_thread_settings_changed() = v1::ThreadSettingsChanged{.thread_id = session.thread_id(), .settings = settings};
  session.notify(std::move(n));
  co_return settings;
}

namespace {

// The model and effort a change asks for, with the effort's native name and where the choice is
// saved.
struct Selection {
  std::string model;
  std::optional<int32_t> effort;
  std::optional<std::string> effort_name;
  std::filesystem::path transcript;
};

// Runs inside with_state, so the idle check and the transcript path come from one view of the
// state. It changes nothing in the session or the agent.
[[nodiscard]] std::expected<Selection, Error> selection(const ExternalSession& session, const ExternalState& s,
                                                        const v1::ThreadSettingsUpdateRequest& request) {
  if (session.disconnected() || s.turn)
    return std::unexpected(error(v1::ErrorCode::Conflict, "Change model settings when this session is idle"));
  const auto current = session.settings();
  Selection out;
  auto& model = out.model;
  auto& effort = out.effort;
  model = request.model ? *request.model : current.model;
  if (!valid_model(model)) return std::unexpected(error(v1::ErrorCode::InvalidParams, "Invalid native model"));
  // A present effort field with a value sets that effort, a present but empty one clears it, and a
  // missing field falls to the branch below.
  if (request.effort) {
    if (request.effort->effort) effort = static_cast<int32_t>(*request.effort->effort);
  } else {
    // Without an effort asked for, the current one stays with the same model and goes with another.
    Settings now{.model = current.model,
                 .effort = current.effort
                               ? std::optional<std::string>(std::to_string(static_cast<int>(*current.effort)))
                               : std::nullopt};
    // Settings carries the effort as decimal text, so a current effort of 5 becomes the text 5,
    // comes back through stoi as 5 and is named high by native_effort.
    if (auto kept = effort_for_model_change(std::nullopt, model, now)) effort = std::stoi(*kept);
  }
  auto named = native_effort(effort);
  if (!named) return std::unexpected(named.error());
  out.effort_name = std::move(*named);
  out.transcript = s.writer.path();
  return out;
}

// On the session's loop.
[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadSettings, Error>> change_model(
    std::shared_ptr<const ExternalSession> session, v1::ThreadSettingsUpdateRequest request) {
  if (request.thread_id != session->thread_id() || request.speed || request.mode || request.permission_mode)
    co_return std::unexpected(error(v1::ErrorCode::InvalidParams, "Change native model settings separately"));
  auto waiting = session->inputs().turn();
  auto input_turn = co_await std::move(waiting);
  auto choosing = session->with_state([&](const ExternalState& s) { return selection(*session, s, request); });
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(chosen.error());
  // Armed after the checks, so a refused request leaves the session connected. It also covers the
  // save: if the overlay cannot be written, the agent already has the new model and the session
  // must go.
  TransitionGuard guard(session);
  {
    auto agent = session->driver();
    auto applying = apply_native_settings(chosen->model, *agent, chosen->effort_name);
    if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());
  }
  auto saving = save_selection(*session, chosen->transcript, std::move(chosen->model), chosen->effort);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  guard.disarm();
  co_return std::move(*saved);
}

}  // namespace

dovek_async::Async<std::expected<v1::ThreadSettings, Error>> apply_model_change(
    std::shared_ptr<const ExternalSession> session, v1::ThreadSettingsUpdateRequest request) {
  auto changing = session->loop().call([session, request = std::move(request)]() mutable {
    return change_model(std::move(session), std::move(request));
  });
  co_return co_await std::move(changing);
}

}  // namespace model

}  // namespace dovek_app_server::backend::external

namespace dovek_app_server::backend::external {

dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
ExternalSession::update_settings(const Requester& from, dovek_protocol::v1::ThreadSettingsUpdateRequest request) const {
  auto checking = from.check_account(account_id());
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto op = permissions::update_native_settings(shared_from_this(), std::move(request));
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::backend::external
