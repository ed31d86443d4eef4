/*
 * Runs check_parent_socket against real folders, files and Unix sockets in a temporary directory.
 * The fixture prepares a 0700 folder and holds a daemon lock, whose owner is the one the folder is
 * compared with. Each test then alters the folder or what is at the path and compares the returned
 * text, where "ok" stands for success.
 */
#include "dovek-cli/cmd/app_server/parent_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon-link/lock.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server::parent {
namespace {

namespace fs = std::filesystem;

// A Unix socket bound at `path`; listening or not.
dovek_fs::file::Fd bound_socket(const fs::path& path, bool listening) {
  dovek_fs::file::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  // Closing the handle does not unlink the file, which is how the caller gets a stale socket.
  return fd;
}

class ParentSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0700);
    folder = dir.path() / "sock";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    auto held = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(dir.path() / "state"));
    ASSERT_TRUE(held);
    lock = std::move(*held);
  }
  std::string check(const fs::path& socket) const {
    auto r = check_parent_socket(socket, lock);
    return r ? "ok" : r.error().message;
  }

  dovek_testing::TempDir dir;
  fs::path folder;
  dovek_fs::file::Fd lock;
};

TEST_F(ParentSocket, PathAndFolder) {
  EXPECT_EQ(check(""), "Parent socket must be absolute");
  EXPECT_EQ(check("relative/p.sock"), "Parent socket must be absolute");
  EXPECT_EQ(check("/"), "Parent socket has no directory");
  EXPECT_EQ(check(folder / "p.sock"), "ok");
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(check(folder / "p.sock"), "Parent socket directory must be private");
  ::chmod(folder.c_str(), 01700);
  EXPECT_EQ(check(folder / "p.sock"), "Parent socket directory must be private");
  ::chmod(folder.c_str(), 0700);
  fs::create_directory_symlink(folder, dir.path() / "link");
  EXPECT_EQ(check(dir.path() / "link" / "p.sock"), "Parent socket directory must be private");
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(check(dir.path() / "file" / "p.sock"), "Parent socket directory must be private");
  // The error text comes from the system here, so only the failure is checked.
  EXPECT_NE(check(dir.path() / "missing" / "p.sock"), "ok");
}

TEST_F(ParentSocket, FolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // The mode stays 0700 and the lock keeps its owner, so the differing user alone causes the
  // refusal.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(folder / "p.sock"), "Parent socket directory must be private");
}

TEST_F(ParentSocket, WhatIsAlreadyAtThePath) {
  const fs::path socket = folder / "p.sock";
  std::ofstream(socket) << "x";
  EXPECT_EQ(check(socket), "Parent endpoint is not an owned socket");
  fs::remove(socket);
  { auto stale = bound_socket(socket, /*listening=*/false); }
  EXPECT_EQ(check(socket), "ok");
  fs::remove(socket);
  // The handle must stay in scope during the check: once it closed, the connection would be
  // refused and the path would pass as stale.
  auto live = bound_socket(socket, /*listening=*/true);
  EXPECT_EQ(check(socket), "Another parent runtime is listening");
}

}  // namespace
}  // namespace velmora::cmd::app_server::parent
