#pragma once

// The one error of the automation store. Only its input and output failures exist so far.

#include <string>

#include "fs/io_error.h"

namespace dovek_cron {

class CronError {
 public:
  explicit CronError(dovek_fs::io::IoError io) : io_(std::move(io)) {}
  const dovek_fs::io::IoError& io() const { return io_; }
  std::string message() const { return io_.message(); }

 private:
  dovek_fs::io::IoError io_;
};

}  // namespace dovek_cron
