#pragma once

// The interface's mirror of the followed thread's settings: it takes settings only for the thread
// it follows and only when they are newer than what it holds, and tells the interface of each
// update it takes.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"

#include "dovek-chat/app/event.h"
#include "dovek-chat/session/owner.h"
#include "dovek-tui/display/settings.h"

namespace dovek_chat::session {
class ServerSession;
struct SettingsChangeStart;
}  // namespace dovek_chat::session

namespace dovek_chat::session::settings {

struct Latest {
  std::optional<dovek_tui::display::settings::SessionSettings> settings;
  std::string thread;
};

// Copies share one mirror, which belongs to the loop the session was made on (owner.h).
class SharedSettings {
 public:
  explicit SharedSettings(app::event::AppEventSender events);

  // Settings the daemon reported for `thread_id`.
  void heard(const std::string& thread_id, const dovek_protocol::v1::ThreadSettings& wire) const;
  // The mirrored settings, whatever thread they belong to.
  std::optional<dovek_tui::display::settings::SessionSettings> latest() const;
  // The mirrored settings only when they are `thread_id`'s.
  std::optional<dovek_tui::display::settings::SessionSettings> latest_of(const std::string& thread_id) const;
  // The route follows `thread_id` from now on: what was held goes.
  void follow(const std::string& thread_id) const;

 private:
  struct Shared {
    LoopOwner owner;
    Latest latest;
  };
  std::shared_ptr<Shared> s_;
  app::event::AppEventSender events_;
};

inline constexpr std::string_view kNotChanged = "The Dovek server did not change the settings";
inline constexpr std::string_view kCannotShow = "The Dovek server reported settings this terminal cannot show";

// The requests below wait until the session is ready and answer every failure as the text the
// user sees. The session must outlive the call.

// The session's settings: the newest heard for its thread, else those it opened with.
[[nodiscard]] dovek_async::Async<std::expected<dovek_tui::display::settings::SessionSettings, std::string>>
fetch_settings(ServerSession& session);
// Whether the session is in plan mode.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> plan_mode(ServerSession& session);
// Sends the change to the server; the settings it answers with are mirrored before they are
// returned, so that the next fetch gives the same.
[[nodiscard]] dovek_async::Async<std::expected<dovek_tui::display::settings::SessionSettings, std::string>>
change_settings_reply(SettingsChangeStart start);

}  // namespace dovek_chat::session::settings
