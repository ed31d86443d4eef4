/*
 * Turns tool-server entries into user notices: notice_for() decides for one entry, and next()
 * applies it along the list until one yields a notice.
 */
#include "dovek-tui/server_session/tools.h"

namespace dovek_tui::server_session::tools {

std::optional<Notice> notice_for(const ToolServerEntry& e) {
  switch (e.status) {
    case ServerState::Unavailable:
      if (e.plugin)
        return Notice{e.name, *e.plugin + " is unavailable. Open /plugins to retry or manage your account."};
      return Notice{e.name, "MCP server `" + e.name + "` is unavailable. Open /mcp for details."};
    case ServerState::RequiresAuthentication:
      // A plugin's own flow signs its servers in.
      if (e.plugin) return std::nullopt;
      return Notice{e.name,
                    "MCP server `" + e.name + "` requires authentication; run `velmora mcp login " + e.name + "`"};
    case ServerState::Other:
      break;
  }
  return std::nullopt;
}

std::optional<Notice> unavailable_notice::next() {
  // The position moves on before the entry is judged, so no entry is visited twice, and after the
  // end each call returns none. The span does not own the entries; they must outlive the walk.
  while (at_ < entries_.size())
    if (auto n = notice_for(entries_[at_++])) return n;
  return std::nullopt;
}

}  // namespace dovek_tui::server_session::tools
