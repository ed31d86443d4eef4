#include "dovek-tui/remote.h"

namespace dovek_tui::remote {

std::array<std::string, 2> status_lines(const std::optional<server_session::Reach>& reach, std::string_view extra) {
  using server_session::Reach;
  std::string first;
  if (!reach) first = "This session is not open yet.";
  else if (std::holds_alternative<Reach::Daemon>(reach->where)) first = "This session runs on the Dovek daemon.";
  else if (std::holds_alternative<Reach::Desktop>(reach->where))
    first = "This session runs on Desktop\u2019s background server.";
  else
    first = "This session runs in this terminal only (" + std::get<Reach::Local>(reach->where).reason +
            "), so other devices cannot reach it.";
  return {std::move(first), std::string(extra)};
}

}  // namespace dovek_tui::remote
