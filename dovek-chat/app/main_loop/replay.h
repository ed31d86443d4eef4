#pragma once

// The past of a resumed session that the chat shows first, apart from the session loop that shows
// it: what opens a session reads it without the App's headers.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-chat/session/replay/image_link.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/line.h"

namespace dovek_chat::app::main_loop::session_loop {

// A saved session's records in file order, with their ids and the folder of spooled outputs.
struct SavedRecords {
  std::string session_id;
  std::vector<dovek_session_store::format::SessionItem> items;
  std::vector<std::optional<std::string>> ids;
  std::optional<std::filesystem::path> spool_root;
};
// The history the server keeps for the session.
struct ServerHistory {
  std::vector<dovek_protocol::v1::HistoryItem> items;
};
// The past of a resumed session, shown before anything else.
struct Replay {
  std::variant<SavedRecords, ServerHistory> source;
  dovek_chat::session::replay::ImageContext images;
  std::optional<std::string> cwd;
  // The label and session id of the session this one was forked from.
  std::optional<std::pair<std::string, std::string>> forked_from;
};

}  // namespace dovek_chat::app::main_loop::session_loop
