/*
 * Tests the endpoint rule by itself, then the refusals of the parent mode, within this process and
 * against the built program. Each call of run() here is meant to fail, because one that passed its
 * checks would go on to serve. To play a server that is already running, the tests take the lock
 * of the state root themselves.
 */
#include "dovek-cli/app_server_parent.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "daemon-link/lock.h"

#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

TEST(ParentEndpoint, Validation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Loopback addresses pass over plain HTTP but `localhost` does not, since a name can resolve to
  // any address. The `ftp` row shows that the exception for loopback covers HTTP alone.
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/"},
      {"https://api.example.com/", "https://api.example.com/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://localhost:8080", nullptr},
      {"http://api.example.com", nullptr},
      {"https://api.example.com/v1", nullptr},
      {"https://api.example.com/?q", nullptr},
      {"https://api.example.com/#f", nullptr},
      {"https://user@api.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_parent_endpoint(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      // Each kind of refusal gives this same message, which does not say which part of the rule
      // was broken.
      EXPECT_EQ(r.error().message, "parent endpoint must be an HTTPS host root (HTTP only for loopback IPs)");
    }
  }
}

// Each row spoils one thing in a complete set of arguments and expects the error that belongs to
// it.
TEST(ParentMode, ChecksInOrder) {
  dovek_testing::TempDir home;
  // run() looks up the user's paths in this environment, whose HOME is the temporary folder, so
  // the settings of whoever runs the tests stay out of it.
  dovek_env::Environment env({{"HOME", home.path().string()}}, home.path());
  // With trust given, this set would get through the argument checks, so the error of a row comes
  // from its own change.
  velmora_program::AppServerArgs full;
  full.listen = velmora_program::ListenTransport::Stdio;
  full.parent_auth_epoch = 7;
  full.api_url = "https://api.example.com";
  full.search_api_url = "https://search.example.com";
  full.managed_agents_url = "https://agents.example.com";
  full.state_dir = home.path() / "parent-state";

  struct Case {
    std::function<void(velmora_program::AppServerArgs&)> change;
    bool trust;
    std::string error;
  };
  const Case cases[] = {
      {[](velmora_program::AppServerArgs& a) { a.parent_auth_epoch.reset(); }, true, "parent auth epoch is required"},
      {[](velmora_program::AppServerArgs& a) { a.api_url.reset(); }, true, "parent model endpoint is required"},
      {[](velmora_program::AppServerArgs& a) { a.search_api_url.reset(); }, true, "parent search endpoint is required"},
      {[](velmora_program::AppServerArgs& a) { a.managed_agents_url.reset(); }, true,
       "parent Agents endpoint is required"},
      {[](velmora_program::AppServerArgs& a) { a.image_api_url = "http://images.example.com"; }, true,
       "parent endpoint must be an HTTPS host root (HTTP only for loopback IPs)"},
      {[](velmora_program::AppServerArgs& a) { a.state_dir.reset(); }, true, "parent state directory is required"},
      {[](velmora_program::AppServerArgs& a) { a.parent_socket = "/tmp/p.sock"; }, true,
       "A parent socket requires --listen unix"},
      {[](velmora_program::AppServerArgs& a) { a.listen = velmora_program::ListenTransport::Unix; }, true,
       "persistent parent socket is required"},
      {[](velmora_program::AppServerArgs&) {}, false, "workspace is not trusted: "},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps the changes from adding up.
    velmora_program::AppServerArgs a = full;
    c.change(a);
    auto r = parent::run(a, c.trust, /*memory_allowed=*/true, env);
    ASSERT_FALSE(r);
    // Compared as a prefix, because the message about trust goes on after its colon.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

// The parent socket's mode: one server per state root, and a private folder for the socket.
TEST(ParentMode, UnixTakesTheDaemonLockThenChecksTheSocket) {
  dovek_testing::TempDir home;
  dovek_env::Environment env({{"HOME", home.path().string()}}, home.path());
  const auto sockets = home.path() / "sockets";
  // The folder starts out private, so the first error below must come from the lock.
  std::filesystem::create_directory(sockets);
  ::chmod(sockets.c_str(), 0700);
  velmora_program::AppServerArgs a;
  a.listen = velmora_program::ListenTransport::Unix;
  a.parent_auth_epoch = 7;
  a.api_url = "https://api.example.com";
  a.search_api_url = "https://search.example.com";
  a.managed_agents_url = "https://agents.example.com";
  a.state_dir = home.path() / "parent-state";
  a.parent_socket = sockets / "p.sock";
  // Folds an outcome into one text to compare; "ok" would mean that a server had run and ended.
  auto message = [&](const velmora_program::AppServerArgs& args) {
    auto r = parent::run(args, /*trust_workspace=*/true, /*memory_allowed=*/true, env);
    return r ? std::string("ok") : r.error().message;
  };
  {
    // Plays the running server. The lock is refused a second time even within one process, and the
    // end of this scope frees it, so that the later calls get as far as the socket.
    auto held = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(*a.state_dir));
    ASSERT_TRUE(held);
    EXPECT_EQ(message(a), "A Dovek daemon is already running");
  }
  ::chmod(sockets.c_str(), 0755);
  // Mode 0755 lets group and others list and enter the folder, which is enough for a refusal.
  EXPECT_EQ(message(a), "Parent socket directory must be private");
  // This path no longer points into the open folder, so the error is about its form.
  a.parent_socket = "relative.sock";
  EXPECT_EQ(message(a), "Parent socket must be absolute");
}

// A second server for one state root is refused before it touches the socket, across processes.
TEST(ParentMode, SecondProcessForOneStateRootIsRefused) {
  dovek_testing::TempDir home;
  const auto state = home.path() / "parent-state";
  // Held by the test process while the shell starts the program, so two processes compete for one
  // state root.
  auto held = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state));
  ASSERT_TRUE(held);
  const auto err = home.path() / "err.txt";
  // The socket's folder is not created here. If it exists after the run, the program got past the
  // lock.
  const auto socket = home.path() / "missing-folder" / "p.sock";
  // VELMORA_BINARY is joined to its neighbours by the preprocessor, so it has to be defined as a
  // string literal. The single quotes keep each path one word for the shell, as long as no path
  // contains such a quote.
  const std::string command = "HOME='" + home.path().string() +
                              "' VELMORA_LOG=warn '" VELMORA_BINARY
                              "' --trust-workspace app-server --listen unix --parent-auth-epoch 3 --state-dir '" +
                              state.string() +
                              "' --api-url https://api.example.com --search-api-url https://search.example.com "
                              "--managed-agents-url https://agents.example.com --parent-socket '" +
                              socket.string() + "' 2>'" + err.string() + "' </dev/null >/dev/null";
  int status = std::system(command.c_str());
  // system() returns a wait status, which holds an exit code only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Standard error is compared whole, so one extra line there fails the test too.
  EXPECT_EQ(dovek_testing::read_file(err), "error: A Dovek daemon is already running\n");
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

}  // namespace
}  // namespace velmora::cmd::app_server
