/*
 * Turns a workspace failure into the text shown for it: Outside and Missing have fixed wording,
 * Unreadable prefixes `detail`, and the rest return `detail` unchanged.
 */
#include "dovek-app-server/workspace/error.h"

namespace dovek_app_server::workspace {

std::string WorkspaceError::to_string() const {
  switch (kind) {
    case Kind::Outside:
      return "That folder is outside the folders this machine allows";
    case Kind::Missing:
      return "That path does not exist";
    case Kind::Unreadable:
      return "Could not read that path: " + detail;
    case Kind::File:
    case Kind::Invalid:
      break;
  }
  return detail;
}

}  // namespace dovek_app_server::workspace
