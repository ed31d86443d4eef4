#pragma once

// Running the programs of a leased toolchain: NORV for a person or a tool, and the probe that
// proves a freshly installed version is what its manifest says.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-toolchain/command.h"
#include "dovek-toolchain/error.h"
#include "execution-contracts/cancel.h"
#include "process/child.h"
#include "process/codesign.h"

namespace dovek_env {
class Environment;
}

namespace dovek_toolchain::store {
struct Lease;
class Store;
}  // namespace dovek_toolchain::store

namespace dovek_toolchain::run {

using dovek_execution_contracts::cancel::CancelToken;

// A reaped child's wait status.
using ExitStatus = dovek_process::ExitStatus;

// Starts `norv/bin/norv` of the lease with `args`, the standard streams inherited, and waits.
// Without `own_process_group` the child stays in the caller's group and the NORV key variables
// are removed. `base` is the starting environment (the process's own when none).
[[nodiscard]] dovek_async::Async<std::expected<ExitStatus, Error>> run_norv(
    const store::Lease& lease, std::vector<std::string> args, bool own_process_group, CancelToken cancel,
    const dovek_env::Environment* base = nullptr);

// The code-signature check of `dir/norv/bin/norv`, by `codesign`'s program.
Command signature_command(const std::filesystem::path& dir, const dovek_process::codesign::Checker& codesign = {});

// The bytes the child writes to standard output: at most 65,536 within 15 seconds, a successful
// exit required; the process group is killed on any failure.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> capture_stdout(Command command, CancelToken cancel);

// Signature (unless development), capabilities, Node and npm versions against the manifest.
// The signature is checked the platform's way unless `codesign` names another; where the
// platform cannot check, a release toolchain fails as its check could not start.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> probe_toolchain(
    const store::Lease& lease, CancelToken cancel, dovek_process::codesign::Checker codesign = {});

// `toolchain run`: NORV of the selected version, in a process group of its own.
[[nodiscard]] dovek_async::Async<std::expected<ExitStatus, Error>> run_selected(const store::Store& store,
                                                                                std::vector<std::string> args,
                                                                                CancelToken cancel);

// Whether `toolchain host-run` admits these NORV arguments.
bool host_run_admits(const std::vector<std::string>& args);

// `toolchain host-run`: the toolchain pinned next to `exe`, never the store's selection.
[[nodiscard]] dovek_async::Async<std::expected<ExitStatus, Error>> host_run(std::filesystem::path exe,
                                                                            std::filesystem::path store,
                                                                            std::vector<std::string> args,
                                                                            CancelToken cancel);

}  // namespace dovek_toolchain::run
