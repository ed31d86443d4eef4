#pragma once

// One file or directory of the workspace listing: the mention popup filters them, and the event
// that brings a finished walk carries them.

#include <string>

namespace dovek_chat::app {

struct WorkspaceEntry {
  std::string path;  // relative to the walked root
  bool is_dir = false;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

}  // namespace dovek_chat::app
