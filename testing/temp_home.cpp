#include "testing/temp_home.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace dovek_testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : env_({}, dir_.path()) {
  if (::mkdir(state_root().c_str(), 0700) != 0) throw std::runtime_error("could not create the temporary state root");
}

}  // namespace dovek_testing
