#include "cron/store.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "fs/lock.h"

namespace dovek_cron::store {

using dovek_fs::io::IoError;

std::filesystem::path lock_path(const std::filesystem::path& store_path) {
  auto p = store_path;
  p.replace_extension("lock");
  return p;
}

std::expected<StoreLock, CronError> StoreLock::acquire(const std::filesystem::path& store_path) {
  auto path = lock_path(store_path);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(CronError(IoError::from_errno(ec.value())));
  }
  auto file = dovek_fs::file::open(path, O_RDWR | O_CREAT, 0666);
  if (!file) return std::unexpected(CronError(file.error()));
  auto locked = dovek_fs::lock::lock_fd(*file, dovek_fs::lock::Kind::Exclusive, /*wait=*/true);
  if (!locked) return std::unexpected(CronError(locked.error()));
  return StoreLock(std::move(*file));
}

StoreLock::~StoreLock() {
  if (!file_) return;
  (void)dovek_fs::lock::unlock_fd(file_);
  file_ = dovek_fs::file::Fd();
}

}  // namespace dovek_cron::store
