#include "dovek-toolchain/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dovek_toolchain {
namespace {

TEST(ToolchainErrorTest, Texts) {
  struct Case {
    Error error;
    std::string text;
  };
  Case cases[] = {
      {Error::BundleMissing{},
       "The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle."},
      {Error::CredentialsUnavailable{},
       "This NORV command is unavailable in a Dovek session. Run norv visualize --help for Canvas usage. Local "
       "commands include dev, capabilities, and visualize init, inspect, content, typecheck, or dev."},
      {Error::Absent{},
       "No managed NORV toolchain is selected. Run velmora toolchain setup with a qualified manifest and its SHA-256."},
      {Error::Unsupported{}, "This toolchain is not qualified for this host target."},
      {Error::invalid("file size"), "Toolchain verification failed: file size."},
      {Error::Cancelled{}, "Toolchain preparation was cancelled."},
      {Error::Busy{}, "The selected toolchain is in use or another setup is running; retry when it finishes."},
      {Error::Probe{}, "Toolchain process failed its capability or version probe."},
      {Error::io(dovek_fs::io::IoError::from_errno(ENOENT)),
       "Toolchain filesystem operation failed: No such file or directory (os error 2)"},
      {Error::Json{"missing field `norv` at line 1 column 9"},
       "Invalid toolchain manifest: missing field `norv` at line 1 column 9"},
      {Error::Download{"error sending request"}, "Toolchain download failed."},
      {Error::Recovery{"/s/preparing-x\xff"},
       "Toolchain replacement could not be restored; recovery files remain at /s/preparing-x\xef\xbf\xbd."},
      {Error::Worker{"panic"}, "Toolchain preparation worker failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug();
  EXPECT_EQ(Error::invalid("file size").debug(), "Invalid(file size)");
}

}  // namespace
}  // namespace dovek_toolchain
