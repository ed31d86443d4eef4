#pragma once

// The alternate screen of the full-screen views: while the guard exists the alternate screen is
// shown; its release leaves it and shows the cursor, errors dropped.

#include <atomic>
#include <expected>

#include "fs/io_error.h"

namespace dovek_tui::alt_screen {

class AltScreenGuard {
 public:
  // Enters the alternate screen on `out`.
  [[nodiscard]] static std::expected<AltScreenGuard, dovek_fs::io::IoError> enter(int out);
  AltScreenGuard(AltScreenGuard&& o) noexcept : out_(o.out_) { o.out_ = -1; }
  AltScreenGuard& operator=(AltScreenGuard&&) = delete;
  AltScreenGuard(const AltScreenGuard&) = delete;
  ~AltScreenGuard();

 private:
  explicit AltScreenGuard(int out) : out_(out) {}
  int out_;
};

// How many guards hold the alternate screen now: a process that goes down abruptly leaves it
// first (read in signal handlers, so lock-free).
std::atomic<int>& holders();

}  // namespace dovek_tui::alt_screen
