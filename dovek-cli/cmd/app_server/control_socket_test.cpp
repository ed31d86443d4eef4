/*
 * Binds real sockets in a temporary folder to check what replacing an entry leaves behind: its
 * mode, whether a client can connect, and what remains at the path when the bind is refused.
 */
#include "dovek-cli/cmd/app_server/control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server::daemon {
namespace {

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// fails a comparison with 0600.
unsigned mode_of(const std::filesystem::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  return st ? (st->st_mode & 07777) : 0;
}

// A socket file left by a crashed daemon is replaced; the new one admits only its owner.
TEST(BindControlSocketTest, ReplacesAStaleSocketOwnerOnly) {
  dovek_async::Runtime rt(1, 1);
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "control.sock";
  {
    auto stale = bind_control_socket(rt.executor(), path);
    ASSERT_TRUE(stale.has_value()) << stale.error().message();
  }
  // Destroying the first listener left its socket file in place, so the second bind really has
  // something to replace.
  ASSERT_TRUE(dovek_fs::file::symlink_status(path).has_value());
  auto listener = bind_control_socket(rt.executor(), path);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(dovek_fs::unix_socket::connect(path).has_value());
}

// The address holds 103 bytes of path; a longer one is refused after the old file is gone.
TEST(BindControlSocketTest, PathOfOneHundredThreeBytesBindsAndLongerIsRefused) {
  dovek_async::Runtime rt(1, 1);
  dovek_testing::TempDir dir;
  // Pads the file name so that the whole path has `n` bytes; `n` must not be below the folder's
  // own length.
  auto with_length = [&](size_t n) {
    std::string base = dir.path().string() + "/";
    return std::filesystem::path(base + std::string(n - base.size(), 's'));
  };
  auto fits = with_length(103);
  auto bound = bind_control_socket(rt.executor(), fits);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();

  auto too_long = with_length(104);
  // A plain file can have this path, as the limit applies to socket addresses only.
  auto placeholder = dovek_fs::file::open(too_long, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(placeholder.has_value());
  auto refused = bind_control_socket(rt.executor(), too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), dovek_fs::io::ErrorKind::InvalidInput);
  EXPECT_FALSE(dovek_fs::file::symlink_status(too_long).has_value());
}

}  // namespace
}  // namespace velmora::cmd::app_server::daemon
