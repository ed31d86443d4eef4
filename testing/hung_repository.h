#pragma once

// A folder whose git never answers: its repository's HEAD is a FIFO that nobody writes, so a git
// run in it waits in its open for ever. `release` lets a git waiting there go on (it reads an
// empty HEAD), for a test that must not hang when the code under test waits without a bound.

#include <fcntl.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "fs/entry.h"
#include "fs/file.h"
#include "testing/temp_home.h"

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
  // A git that `parent` started and that still runs (one waiting here, in a test that made it
  // so); 0 when there is none.
  static pid_t git_of(pid_t parent) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(it->path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(git)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent && state != 'Z') return std::stoi(name);
    }
    return 0;
  }

 private:
  std::filesystem::path head() const { return dir_ / ".git" / "HEAD"; }
  std::filesystem::path dir_;
};

}  // namespace dovek_testing
