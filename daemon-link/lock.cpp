#include "daemon-link/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "process/child.h"
#include "text/utf8.h"

namespace dovek_daemon_link {

std::expected<void, velmora_program::CliError> make_private_dir(const std::filesystem::path& dir) {
  const std::string where = "Cannot make " + dovek_fs::path::path_to_text(dir) + " an owner-only folder";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(velmora_program::CliError(where, {dovek_fs::io::IoError::from_errno(ec.value()).message()}));
  if (auto set = dovek_fs::file::set_mode(dir, 0700); !set)
    return std::unexpected(velmora_program::CliError(where, {set.error().message()}));
  return {};
}

namespace {

constexpr int kLockTries = 20;
constexpr std::chrono::milliseconds kLockRetry{5};

// An unsigned 32-bit decimal number, one leading "+" allowed; the text of the failure otherwise.
[[nodiscard]] std::expected<uint32_t, std::string> parse_pid(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // A sign with no digit after it is a bad digit, not an empty number.
  if (text == "+") return std::unexpected("invalid digit found in string");
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

// A daemon writes its pid as soon as it holds the lock, so a holder whose file names a live
// process is a daemon: a later try would only take over once that daemon has gone, and serve
// where nobody asked for it (after the other daemon's stop, say). A stale pid, or none yet, is a
// looker's moment or a daemon about to write.
bool held_by_a_daemon(const std::filesystem::path& lock) {
  auto text = dovek_fs::file::read_regular_file(lock);
  if (!text) return false;
  auto pid = parse_pid(dovek_text::trim_white_space(*text));
  if (!pid || *pid < 2 || *pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  auto alive = dovek_process::signal_pid(static_cast<pid_t>(*pid), 0);
  return alive || alive.error().raw_os_error() != ESRCH;
}

}  // namespace

std::expected<dovek_fs::file::Fd, velmora_program::CliError> acquire_lock(const DaemonPaths& paths) {
  if (auto dir = make_private_dir(paths.dir); !dir) return std::unexpected(dir.error());
  // Non-blocking, as every open of the lock: a FIFO in its place must not hold the command.
  auto fd = dovek_fs::file::open(paths.lock, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) return std::unexpected(velmora_program::CliError(fd.error().message()));
  // A reader that asks whether a daemon runs holds the lock for a moment (read_lock_pid): tried a
  // few times before another daemon is taken to hold it, at once when the file names a live one.
  auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  for (int tries = 1; locked && !*locked && tries < kLockTries && !held_by_a_daemon(paths.lock); ++tries) {
    std::this_thread::sleep_for(kLockRetry);
    locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  }
  if (!locked || !*locked) return std::unexpected(velmora_program::CliError(std::string(kAlreadyRunning)));
  if (auto cut = dovek_fs::file::truncate(fd->get(), 0); !cut)
    return std::unexpected(velmora_program::CliError(cut.error().message()));
  if (auto put = dovek_fs::file::write_all(fd->get(), std::to_string(::getpid())); !put)
    return std::unexpected(velmora_program::CliError(put.error().message()));
  return std::move(*fd);
}

std::expected<std::optional<uint32_t>, velmora_program::CliError> read_lock_pid(const std::filesystem::path& lock) {
  const std::string where = "Cannot read the Dovek daemon's lock " + dovek_fs::path::path_to_text(lock);
  auto fd = dovek_fs::file::open(lock, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(velmora_program::CliError(where, {fd.error().message()}));
  }
  // Tried shared: other lookers at the same moment take it shared too, so only the daemon's
  // exclusive hold refuses it. Any failure to take it means a holder.
  auto taken = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Shared, /*wait=*/false);
  if (taken && *taken) {
    if (auto released = dovek_fs::lock::unlock_fd(*fd); !released)
      return std::unexpected(velmora_program::CliError(released.error().message()));
    return std::nullopt;
  }
  auto text = dovek_fs::file::read_regular_file(lock);
  if (!text) return std::unexpected(velmora_program::CliError(where, {text.error().message()}));
  auto pid = parse_pid(dovek_text::trim_white_space(*text));
  if (!pid) return std::unexpected(velmora_program::CliError(std::string(kStillStarting), {pid.error()}));
  if (*pid < 2) return std::unexpected(velmora_program::CliError(std::string(kInvalidPid)));
  return *pid;
}

}  // namespace dovek_daemon_link
