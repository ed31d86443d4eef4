#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "env/environment.h"

namespace dovek_testing {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `p`; empty where it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes `bytes` as the whole file at `p`, making its missing parent folders first.
void write_file(const std::filesystem::path& p, std::string_view bytes);

// Ends the child of a death test at once, as std::_Exit does, after removing the temporary
// directories that this process itself made: a child that runs its fixture again (the threadsafe
// style) would otherwise leave them behind, while those its parent made stay for the parent.
[[noreturn]] void exit_child(int code);

// A temporary home directory with the state root `<home>/.velmora` created owner-only, and an
// environment whose home it is. The process environment is left alone.
class TempHome {
 public:
  TempHome();

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path state_root() const { return dir_.path() / ".velmora"; }
  const dovek_env::Environment& env() const { return env_; }

 private:
  TempDir dir_;
  dovek_env::Environment env_;
};

// A test fixture that gives every test its own temporary home and state root.
class TempHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.home(); }
  std::filesystem::path state_root() const { return home_.state_root(); }
  const dovek_env::Environment& env() const { return home_.env(); }

 private:
  TempHome home_;
};

}  // namespace dovek_testing
