#pragma once

// The sign-in callback listens on fixed ports, so the tests that open it, in whichever test
// process, take turns: each holds this lock for as long as it may listen.

#include <filesystem>
#include <optional>

#include "fs/lock.h"

namespace dovek_testing {

class CallbackPortsLock {
 public:
  CallbackPortsLock() {
    auto held = dovek_fs::lock::lock_exclusive_private(std::filesystem::temp_directory_path() /
                                                       "velmora-test-callback-ports.lock");
    if (held) fd_.emplace(std::move(*held));
  }

 private:
  std::optional<dovek_fs::file::Fd> fd_;
};

}  // namespace dovek_testing
