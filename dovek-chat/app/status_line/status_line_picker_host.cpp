#include "dovek-chat/app/status_line/status_line_picker_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/saved_settings.h"

namespace dovek_chat::app::status_line::status_line_picker_host {

dovek_async::Async<IoResult> save(SessionStatus& status, hosting::TranscriptWriter& out, Terminal& terminal,
                                  dovek_config::paths::Paths paths, dovek_async::Executor blocking,
                                  dovek_config::status_line::Fields fields) {
  std::string line(kSaved);
  auto config = dovek_config::status_line::StatusLineConfig::from_fields(std::move(fields));
  if (!config) {
    line = "Status line unchanged: " + config.error();
  } else {
    auto op = hosting::saved_settings::save_status_line(std::move(paths), std::move(blocking), *config);
    auto saved = co_await std::move(op);
    if (saved) status.status_line_saved(std::move(*config));
    else line = "Status line unchanged: " + saved.error();
  }
  status.refresh_git(true);
  co_return out.commit(dovek_tui::commit::BlockKind::Notice, {Line::raw(std::move(line))}, terminal);
}

}  // namespace dovek_chat::app::status_line::status_line_picker_host
