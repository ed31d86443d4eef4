/*
 * Keeps the newest settings of one followed thread behind a mutex and passes each accepted update
 * on as an event. follow() picks the thread and empties the mirror, and heard() then fills it.
 * Copies of the object share one state through the shared pointer, which is also why const methods
 * can change it.
 */
#include "dovek-tui/server_session/settings.h"

#include "log/log.h"

namespace dovek_tui::server_session::settings {

namespace {
constexpr const char* kLogTarget = "dovek_tui::server_session::settings";
}

SharedSettings::SharedSettings(event::AppEventSender events)
    : s_(std::make_shared<Shared>()), events_(std::move(events)) {}

void SharedSettings::heard(const std::string& thread_id, const dovek_protocol::v1::ThreadSettings& wire) const {
  auto read = dovek_client::settings::SessionSettings::from_wire(wire);
  if (!read) {
    dovek_log::warn(kLogTarget, "the Dovek server reported settings this client cannot read");
    return;
  }
  // The wire form is read before locking. Since the event is sent with the lock held, nothing that
  // runs inside send() may call back into this class: the mutex is not recursive.
  std::lock_guard lock(s_->mu);
  auto& latest = s_->latest;
  if (thread_id != latest.thread) return;
  // Repeats and late arrivals are dropped: holding revision 7, a 6 or another 7 is ignored and an
  // 8 is taken.
  if (latest.settings && latest.settings->revision >= read->revision) return;
  latest.settings = *read;
  // Sent under the lock, so that the interface sees the updates in the order they were taken.
  events_.send(
      event::SessionSettingsHeard{std::make_shared<const dovek_client::settings::SessionSettings>(std::move(*read))});
}

std::optional<dovek_client::settings::SessionSettings> SharedSettings::latest() const {
  std::lock_guard lock(s_->mu);
  return s_->latest.settings;
}

std::optional<dovek_client::settings::SessionSettings> SharedSettings::latest_of(const std::string& thread_id) const {
  std::lock_guard lock(s_->mu);
  if (s_->latest.thread != thread_id) return std::nullopt;
  return s_->latest.settings;
}

void SharedSettings::follow(const std::string& thread_id) const {
  std::lock_guard lock(s_->mu);
  s_->latest.thread = thread_id;
  // With no settings held there is no revision to beat, so the new thread's first report is taken
  // whatever its number.
  s_->latest.settings.reset();
}

}  // namespace dovek_tui::server_session::settings
