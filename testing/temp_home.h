#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

// Sets an environment variable for the lifetime of the object and puts back what was there
// (or unsets it) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME pointed at a temporary directory, with the state root `$HOME/.velmora` created owner-only.
class TempHome {
 public:
  TempHome();

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path state_root() const { return dir_.path() / ".velmora"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A test fixture that gives every test its own temporary home and state root.
class TempHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.home(); }
  std::filesystem::path state_root() const { return home_.state_root(); }

 private:
  TempHome home_;
};

}  // namespace dovek_testing
