#pragma once

// A file that must not outlive an interrupted process, such as a lock that would otherwise hold
// off every later run until it goes stale. While the guard lives, a SIGINT, SIGTERM or SIGHUP
// whose action is the default (ending the process) first removes the file and then ends the
// process as the signal does. A signal that has a handler or is ignored is left as it is. One
// guard at a time per process: a second one while the first lives does nothing.

#include <filesystem>

namespace dovek_fs::file {

class RemoveOnEndingSignal {
 public:
  explicit RemoveOnEndingSignal(const std::filesystem::path& path);
  ~RemoveOnEndingSignal();
  RemoveOnEndingSignal(const RemoveOnEndingSignal&) = delete;
  RemoveOnEndingSignal& operator=(const RemoveOnEndingSignal&) = delete;

 private:
  bool armed_ = false;
  unsigned installed_ = 0;  // bit i: the i-th ending signal carries the guard's handler
};

}  // namespace dovek_fs::file
