#include "testing/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fs/entry.h"

namespace dovek_testing {
namespace {

// The live temporary directories with the process that made each, for exit_child.
struct Made {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::filesystem::path>> dirs;
};

Made& made() {
  static Made m;
  return m;
}

}  // namespace

TempDir::TempDir() {
  auto dir = dovek_fs::file::make_temp_dir(std::filesystem::temp_directory_path() / "velmora-test-");
  if (!dir) throw std::runtime_error("could not make a temporary directory: " + dir.error().message());
  path_ = std::move(*dir);
  std::lock_guard lock(made().mutex);
  made().dirs.emplace_back(::getpid(), path_);
}

TempDir::~TempDir() {
  {
    std::lock_guard lock(made().mutex);
    std::erase_if(made().dirs, [this](const auto& d) { return d.second == path_; });
  }
  // Work the test started may still be removing folders of its own in here (a pool job cleaning
  // up after a launch): an entry that vanishes under remove_all ends it early, leaving the rest.
  for (int tries = 0; tries < 10; ++tries) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec != std::errc::no_such_file_or_directory) break;
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The stream throws when a read fails, as one of /proc/<pid>/ does once that process is reaped
  // between the open and the read: such a file reads as absent.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void exit_child(int code) {
  {
    std::lock_guard lock(made().mutex);
    for (const auto& [pid, path] : made().dirs) {
      std::error_code ec;
      if (pid == ::getpid()) std::filesystem::remove_all(path, ec);
    }
  }
  std::_Exit(code);
}

TempHome::TempHome() : env_({}, dir_.path()) {
  if (!dovek_fs::file::make_dir(state_root(), 0700))
    throw std::runtime_error("could not create the temporary state root");
}

}  // namespace dovek_testing
