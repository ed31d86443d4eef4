#pragma once

// What one pass of the terminal interface's session loop hands back to the chat that runs it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tui/error.h"

namespace dovek_protocol::v1 {
struct ThreadSettings;
struct HistoryItem;
}  // namespace dovek_protocol::v1

namespace dovek_chat::session {

// The session the daemon or the terminal's own server opened for a switch.
struct OpenedSession {
  std::string session_id;
  std::string thread_id;
  std::string cwd;
  // The settings the server reported for it; none when it reported none.
  std::shared_ptr<const dovek_protocol::v1::ThreadSettings> settings;
  // Ids of the entries the opened session already holds; remembered entries from these on are
  // dropped on a switch.
  std::vector<std::string> ids;
  // The history read from the server, when the session's history lives there and not in the
  // local store (the desktop application's server).
  std::shared_ptr<const std::vector<dovek_protocol::v1::HistoryItem>> history{};
};

// The loop ended on its own, with its result.
struct Finished {
  std::expected<void, dovek_tui::Error> result;
};
// The user quit.
struct Quit {};
// The user switched to another session.
struct Swap {
  std::optional<OpenedSession> opened;
  std::string note;
};

using LoopOutcome = std::variant<Finished, Quit, Swap>;

}  // namespace dovek_chat::session
