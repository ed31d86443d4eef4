#pragma once

// The program as it is installed with its NORV bundle, for the canvas tests of the real binary:
// a copy of `velmora` beside a `norv-toolchain` bundle whose `norv` is the fake visualize command
// of the canvas tests (a launcher that inspects, serves and initialises visuals on 127.0.0.1).

#include <filesystem>

namespace velmora::cmd::app_server::daemon_testing {

// Places the program and its bundle in `dir`; the program's path.
std::filesystem::path program_with_fake_norv(const std::filesystem::path& dir);

}  // namespace velmora::cmd::app_server::daemon_testing
