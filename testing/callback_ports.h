#pragma once

// The sign-in callback listens on fixed ports, so the tests that open it, in whichever test
// process, take turns: each holds this lock for as long as it may listen. A test whose own child
// process (a chat in a terminal) listens holds it until that child has gone.

#include <filesystem>
#include <stdexcept>

#include "fs/lock.h"

namespace dovek_testing {

class CallbackPortsLock {
 public:
  // Throws when the lock cannot be taken: going on without it would bring back the races it is
  // there to prevent, as failures of whichever test lost one.
  CallbackPortsLock() {
    const auto path = std::filesystem::temp_directory_path() / "velmora-test-callback-ports.lock";
    auto held = dovek_fs::lock::lock_exclusive_private(path);
    if (!held) throw std::runtime_error("could not lock " + path.string() + ": " + held.error().message());
    fd_ = std::move(*held);
  }

 private:
  dovek_fs::file::Fd fd_;
};

}  // namespace dovek_testing
