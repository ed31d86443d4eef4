#pragma once

// The failure of a workspace path check, in the order of its kinds.

#include <cstdint>
#include <string>

namespace dovek_app_server::workspace {

struct WorkspaceError {
  enum class Kind : uint8_t {
    File,        // the file viewer could not read the file; `detail` is its error's text
    Invalid,     // an invalid path ("path is required" and the like); `detail` is the text
    Outside,     // outside the folders this machine allows
    Missing,     // the path does not exist
    Unreadable,  // any other file-system failure; `detail` is the system error's text
  };
  Kind kind = Kind::Invalid;
  std::string detail;

  std::string to_string() const;
};

}  // namespace dovek_app_server::workspace
