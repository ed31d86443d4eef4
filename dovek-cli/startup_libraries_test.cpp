// The program's start opens only the libraries every command needs: the heavy ones that a few
// operations use are opened on first use.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "testing/temp_home.h"

namespace velmora {

namespace {

// The dynamic loader's account (LD_DEBUG=libs) of one run of the program.
std::string loader_trace(const std::string& args) {
  dovek_testing::TempDir dir;
  const std::string err = (dir.path() / "err").string();
  std::string cmd = "env -u VELMORA_LOG HOME='" + dir.path().string() + "' LD_DEBUG=libs '" + VELMORA_BINARY + "' " +
                    args + " >/dev/null 2>'" + err + "' </dev/null";
  int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << args;
  return dovek_testing::read_file(err);
}

TEST(StartupLibraries, CommonCommandsOpenNoneOfTheLazyLibraries) {
  const char* lazy[] = {"libcurl",   "libpoppler", "libarchive",  "libcmark",       "libgumbo", "libstb.",
                        "libwebp",   "libnss3",    "libfreetype", "libicuuc",       "libonig",  "libicudata",
                        "libcrypto", "libspdlog",  "libfmt",      "libtomlplusplus"};
  for (const char* args : {"--version", "config get default_model"}) {
    std::string trace = loader_trace(args);
    // The trace is real: the C library itself is always found.
    ASSERT_NE(trace.find("find library=libc.so.6"), std::string::npos) << args << "\n" << trace;
    for (const char* name : lazy)
      EXPECT_EQ(trace.find(std::string("find library=") + name), std::string::npos) << args << " opens " << name;
  }
}

}  // namespace

}  // namespace velmora
