/*
 * Validates the picker's fields, saves them and answers with the configuration and a line to show.
 * A rejected field list or a failed save gives no configuration and the reason, and rejected
 * fields never reach the save.
 */
#include "dovek-chat/app/status_line/status_line_picker_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/saved_settings.h"

namespace dovek_chat::app::status_line::status_line_picker_host {

dovek_async::Async<Saved> save(dovek_config::paths::Paths paths, dovek_async::Executor blocking,
                               dovek_config::status_line::Fields fields) {
  auto config = dovek_config::status_line::StatusLineConfig::from_fields(std::move(fields));
  if (!config) co_return Saved{.config = std::nullopt, .line = "Status line unchanged: " + config.error()};
  // Passed without a move, because the same configuration is returned once the save has succeeded.
  auto op = hosting::saved_settings::save_status_line(std::move(paths), std::move(blocking), *config);
  auto saved = co_await std::move(op);
  if (!saved) co_return Saved{.config = std::nullopt, .line = "Status line unchanged: " + saved.error()};
  co_return Saved{.config = std::move(*config), .line = std::string(kSaved)};
}

}  // namespace dovek_chat::app::status_line::status_line_picker_host
