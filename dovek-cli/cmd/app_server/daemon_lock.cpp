/*
 * Takes the lock that keeps a state root to one daemon and records this process's pid in the lock
 * file. The returned descriptor carries the lock, so the caller must keep it open for its whole
 * run.
 */
#include "dovek-cli/cmd/app_server/daemon_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "fs/entry.h"
#include "fs/lock.h"

namespace velmora::cmd::app_server::daemon {

std::expected<dovek_fs::file::Fd, CliError> acquire_lock(const DaemonPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) return std::unexpected(CliError(dovek_fs::io::IoError::from_errno(ec.value()).message()));
  // Creating the folder leaves an existing one's mode alone, so the mode is set on every call.
  if (auto set = dovek_fs::file::set_mode(paths.dir, 0700); !set)
    return std::unexpected(CliError(set.error().message()));
  auto fd = dovek_fs::file::open(paths.lock, O_WRONLY | O_CREAT, 0666);
  if (!fd) return std::unexpected(CliError(fd.error().message()));
  auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  if (!locked || !*locked) return std::unexpected(CliError(std::string(kAlreadyRunning)));
  // Cutting only after locking keeps a refused caller from wiping the holder's pid. Without the
  // cut, 42 written over 1234 would read 4234.
  if (auto cut = dovek_fs::file::truncate(fd->get(), 0); !cut) return std::unexpected(CliError(cut.error().message()));
  if (auto put = dovek_fs::file::write_all(fd->get(), std::to_string(::getpid())); !put)
    return std::unexpected(CliError(put.error().message()));
  return std::move(*fd);
}

}  // namespace velmora::cmd::app_server::daemon
