#pragma once

// The interface's mirror of the followed thread's settings: it takes settings only for the thread
// it follows and only when they are newer than what it holds, and tells the interface of each
// update it takes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dovek-client/settings.h"
#include "dovek-tui/event.h"

namespace dovek_tui::server_session::settings {

struct Latest {
  std::optional<dovek_client::settings::SessionSettings> settings;
  std::string thread;
};

class SharedSettings {
 public:
  explicit SharedSettings(event::AppEventSender events);

  // Settings the daemon reported for `thread_id`.
  void heard(const std::string& thread_id, const dovek_protocol::v1::ThreadSettings& wire) const;
  // The mirrored settings, whatever thread they belong to.
  std::optional<dovek_client::settings::SessionSettings> latest() const;
  // The mirrored settings only when they are `thread_id`'s.
  std::optional<dovek_client::settings::SessionSettings> latest_of(const std::string& thread_id) const;
  // The route follows `thread_id` from now on: what was held goes.
  void follow(const std::string& thread_id) const;

 private:
  struct Shared {
    std::mutex mu;
    Latest latest;
  };
  std::shared_ptr<Shared> s_;
  event::AppEventSender events_;
};

}  // namespace dovek_tui::server_session::settings
