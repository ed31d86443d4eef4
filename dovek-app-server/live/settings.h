#pragma once

// A client's change of a loaded session's settings: the model, the reasoning effort, the serving
// mode and Plan mode together, or the permission mode alone, which a saved session keeps in its
// overlay (`ask_before_changes`).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/model_options.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::settings {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;

// One update request, parsed; every refusal has code 3.
struct Change {
  std::optional<std::string> model;  // as sent, untrimmed
  std::optional<bool> plan_mode;
  std::optional<Speed> speed;
  // Absent: unchanged; a present none clears the effort.
  std::optional<std::optional<ReasoningEffort>> effort;

  [[nodiscard]] static std::expected<Change, dovek_protocol::v1::Error> from_wire(
      const dovek_protocol::v1::ThreadSettingsUpdateRequest& request);
};

// The settings after the change, or the refusal.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
change_settings(std::shared_ptr<const LiveSession> session, dovek_protocol::v1::ThreadSettingsUpdateRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
change_permissions(std::shared_ptr<const LiveSession> session, dovek_protocol::v1::PermissionMode mode);

}  // namespace dovek_app_server::live::settings
