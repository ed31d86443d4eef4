#pragma once

// A folder whose git never answers: its repository's HEAD is a FIFO that nobody writes, so a git
// run in it waits in its open for ever. `release` lets a git waiting there go on (it reads an
// empty HEAD), for a test that must not hang when the code under test waits without a bound.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/entry.h"
#include "fs/file.h"

namespace dovek_testing {

class HungRepository {
 public:
  explicit HungRepository(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / ".git" / "objects");
    std::filesystem::create_directories(dir_ / ".git" / "refs");
    EXPECT_TRUE(dovek_fs::file::make_fifo(head()).has_value());
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Opens the FIFO for writing and closes it at once, when a reader waits on it.
  void release() const { (void)dovek_fs::file::open(head(), O_WRONLY | O_NONBLOCK); }

 private:
  std::filesystem::path head() const { return dir_ / ".git" / "HEAD"; }
  std::filesystem::path dir_;
};

}  // namespace dovek_testing
