#pragma once

// One notice for each tool server of a new tool list that cannot be used.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace dovek_tui::server_session::tools {

enum class ServerState { Other, RequiresAuthentication, Unavailable };

// What a notice reads of one tool-server entry of the tool list.
struct ToolServerEntry {
  std::string name;
  std::optional<std::string> plugin;  // the providing plugin's display name
  ServerState status = ServerState::Other;
};

struct Notice {
  std::string server;  // the key under which the announcement is remembered
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The notice of one entry, or none.
std::optional<Notice> notice_for(const ToolServerEntry& entry);

// Walks the entries, yielding the next notice each step and skipping the entries without one.
class unavailable_notice {
 public:
  explicit unavailable_notice(std::span<const ToolServerEntry> entries) : entries_(entries) {}
  std::optional<Notice> next();

 private:
  std::span<const ToolServerEntry> entries_;
  size_t at_ = 0;
};

}  // namespace dovek_tui::server_session::tools
