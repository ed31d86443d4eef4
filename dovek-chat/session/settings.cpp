/*
 * Mirrors one thread's settings as the daemon reports them and serves the interface's reads and
 * changes. follow picks the thread and empties the mirror, then heard fills it and sends each
 * accepted update on as an event. fetch_settings prefers the mirror to the record the session
 * opened with, and plan_mode reads its answer; change_settings_reply passes the server's reply
 * through heard too. Both methods that write the mirror first check that they run on its loop.
 */
#include "dovek-chat/session/settings.h"

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"
#include "log/log.h"

namespace dovek_chat::session::settings {

namespace {
constexpr const char* kLogTarget = "dovek_tui::server_session::settings";
constexpr const char* kMirror = "a session's settings mirror was changed off the session's loop";
}  // namespace

SharedSettings::SharedSettings(app::event::AppEventSender events)
    : s_(std::make_shared<Shared>()), events_(std::move(events)) {}

void SharedSettings::heard(const std::string& thread_id, const dovek_protocol::v1::ThreadSettings& wire) const {
  auto read = dovek_tui::display::settings::SessionSettings::from_wire(wire);
  if (!read) {
    dovek_log::warn(kLogTarget, "the Dovek server reported settings this client cannot read");
    return;
  }
  s_->owner.check(kMirror);
  auto& latest = s_->latest;
  if (thread_id != latest.thread) return;
  // An equal revision is dropped as well: with 5 held, 4 and 5 are ignored and 6 is taken. An
  // empty mirror takes any revision.
  if (latest.settings && latest.settings->revision >= read->revision) return;
  // Copied, because the same value is moved into the event below; the mirror is already up to date
  // when the event is sent.
  latest.settings = *read;
  // Sent before anything else runs on the loop, so that the interface sees the updates in the
  // order they were taken.
  events_.send(app::event::SessionSettingsHeard{
      std::make_shared<const dovek_tui::display::settings::SessionSettings>(std::move(*read))});
}

std::optional<dovek_tui::display::settings::SessionSettings> SharedSettings::latest() const {
  return s_->latest.settings;
}

std::optional<dovek_tui::display::settings::SessionSettings> SharedSettings::latest_of(
    const std::string& thread_id) const {
  if (s_->latest.thread != thread_id) return std::nullopt;
  return s_->latest.settings;
}

void SharedSettings::follow(const std::string& thread_id) const {
  s_->owner.check(kMirror);
  s_->latest.thread = thread_id;
  // Revisions are compared only within one thread. If revision 9 of the old thread stayed, heard
  // would drop revision 1 of the new one.
  s_->latest.settings.reset();
}

using dovek_tui::display::settings::SessionSettings;

dovek_async::Async<std::expected<SessionSettings, std::string>> fetch_settings(ServerSession& session) {
  using Result = std::expected<SessionSettings, std::string>;
  auto op = session.wait_ready();
  auto ready = co_await std::move(op);
  if (!ready) co_return Result(std::unexpected(ready.error().message));
  // What the daemon announced since the session opened is newer than its opening record.
  if (auto heard = session.settings().latest_of(ready->thread_id)) co_return Result(std::move(*heard));
  // An opening record that is absent and one that cannot be read end the same way, in kNoSettings.
  if (ready->settings)
    if (auto read = SessionSettings::from_wire(*ready->settings)) co_return Result(std::move(*read));
  co_return Result(std::unexpected(std::string(kNoSettings)));
}

dovek_async::Async<std::expected<bool, std::string>> plan_mode(ServerSession& session) {
  using Result = std::expected<bool, std::string>;
  auto op = fetch_settings(session);
  auto settings = co_await std::move(op);
  if (!settings) co_return Result(std::unexpected(std::move(settings.error())));
  co_return Result(settings->mode == dovek_protocol::v1::SessionMode::Plan);
}

dovek_async::Async<std::expected<SessionSettings, std::string>> change_settings_reply(SettingsChangeStart start) {
  using Result = std::expected<SessionSettings, std::string>;
  auto ready_op = dovek_chat::session::wait_ready(start.ready);
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(ready.error().message));
  dovek_protocol::v1::Request request;
  auto& update = request.set_thread_settings_update_request();
  update = std::move(start.change.request);
  // Set after the assignment above, which replaces the whole update and would overwrite it.
  update.thread_id = ready->thread_id;
  if (start.change.model) update.model = std::move(start.change.model);
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error()).message));
  const auto* wire = reply->thread_settings();
  if (!wire) co_return Result(std::unexpected(std::string(kNotChanged)));
  // heard may drop the reply, for instance when a newer revision is already mirrored; the caller
  // still gets what the server answered.
  start.settings.heard(ready->thread_id, *wire);
  auto read = SessionSettings::from_wire(*wire);
  if (!read) co_return Result(std::unexpected(std::string(kCannotShow)));
  co_return Result(std::move(*read));
}

}  // namespace dovek_chat::session::settings
