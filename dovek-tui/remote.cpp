/*
 * Pairs a sentence about where the session runs with a second line that the caller supplies
 * unchanged.
 */
#include "dovek-tui/remote.h"

namespace dovek_tui::remote {

std::array<std::string, 2> status_lines(const std::optional<server_session::Reach>& reach, std::string_view extra) {
  namespace r = server_session::reach;
  std::string first;
  // Must come first, as the later branches dereference the optional. The final else takes both
  // desktop kinds.
  if (!reach) first = "This session is not open yet.";
  else if (std::holds_alternative<r::Daemon>(*reach)) first = "This session runs on the Dovek daemon.";
  else if (const auto* local = std::get_if<r::TerminalOnly>(&*reach))
    first = "This session runs in this terminal only (" + local->reason + "), so other devices cannot reach it.";
  else first = "This session runs on Desktop\u2019s background server.";
  return {std::move(first), std::string(extra)};
}

}  // namespace dovek_tui::remote
