/*
 * Logs at debug level the whole milliseconds from a given start time to the call, with the
 * caller's flag keeping it to one attempt.
 */
#include "dovek-chat/app/drawing/startup_frame.h"

#include <string>

#include "log/log.h"

namespace dovek_chat::app::drawing::startup_frame {

void log_once(bool& logged, std::optional<std::chrono::steady_clock::time_point> started) {
  if (logged) return;
  logged = true;
  if (!started) return;
  constexpr std::string_view target = "dovek_tui::app::startup_frame";
  if (!dovek_log::enabled(dovek_log::Level::Debug, target)) return;
  auto now = std::chrono::steady_clock::now();
  // A start later than now gives 0 instead of a negative total; duration_cast truncates, so 1.9 ms
  // is logged as 1.
  long long ms = now < *started ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count();
  std::string total = std::to_string(ms);
  dovek_log::debug(target, "interactive startup phase", {{"phase", "first_tui_frame"}, {"total_ms", total}});
}

}  // namespace dovek_chat::app::drawing::startup_frame
