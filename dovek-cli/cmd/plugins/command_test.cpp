/*
 * Tests the plugins command against a fake login issuer and a fake plugin service, both running
 * inside the test process. Most tests go through the fixture, whose run builds the inputs anew and
 * waits for the command's coroutine to finish, so each call stands for one use of the program. The
 * interruption tests replace the service's ReadResource handler with a slow one, which gives them
 * a moment when a download is known to be under way. The last test starts the real binary instead
 * and ends it with a signal.
 */
#include "dovek-cli/cmd/plugins/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/credentials.h"
#include "formats/protobuf.h"
#include "fs/entry.h"
#include "plugins-protocol/v1/plugins.h"
#include "testing/fake_plugin_service.h"
#include "testing/plugin_packages.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::plugins {
namespace {

// Holds one account's state for a test: a config pointing at the two fakes and a login stored in a
// temporary folder. Successive calls of run share it, so an install made by one call is seen by
// the next.
class PluginsCommandTest : public ::testing::Test {
 protected:
  PluginsCommandTest() {
    // The addresses of the fakes are known only once they are constructed, so the config is put
    // together here as text.
    auto config = dovek_config::Config::from_toml("[development]\nauth_issuer = \"" + issuer_.issuer() +
                                                  "\"\nauth_audience = \"velmora-api\"\nmanaged_agents_url = \"" +
                                                  service_.url() + "\"\n");
    EXPECT_TRUE(config) << config.error().to_string();
    config_ = std::move(*config);
    storage_ = std::make_shared<dovek_auth::storage::file::FileStorage>(state_.path() / "auth.json");
    EXPECT_TRUE(storage_->save(issuer_.fresh_login("access-0", "refresh-0")));
  }
  // Blocks until the command is done. The config and paths are handed over as plain pointers, one
  // of them to a local, and the wait is what keeps them valid for the whole coroutine.
  std::expected<std::string, velmora_program::CliError> run(velmora_program::PluginsCommand command,
                                                            std::optional<std::string> organization = {},
                                                            std::stop_token stop = {}) {
    // A new refresher is made for each call over the same storage, so a login that a test saves in
    // between takes effect on the next call.
    auto refresher = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config_), storage_,
                                                                rt_.blocking_executor());
    EXPECT_TRUE(refresher);
    auto paths = dovek_config::paths::Paths::from_root(state_.path()).value();
    PluginsInputs in{.config = &config_,
                     .paths = &paths,
                     .env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
                     .cwd = state_.path(),
                     .refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*refresher)),
                     .blocking = std::make_shared<const dovek_async::Executor>(rt_.blocking_executor()),
                     .channel = {},
                     .stop = std::move(stop)};
    return dovek_async::spawn(
               rt_.executor(),
               plugins::run(velmora_program::PluginArgs{std::move(organization), std::move(command)}, std::move(in)))
        .wait();
  }
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_;
  // The fakes are declared before the config and storage because members are constructed in this
  // order, and the constructor body reads the address of both.
  dovek_auth::testing_fakes::FakeIssuer issuer_;
  dovek_testing::FakePluginService service_;
  dovek_config::Config config_;
  std::shared_ptr<dovek_auth::storage::file::FileStorage> storage_;
};

TEST_F(PluginsCommandTest, ListsOneEscapedRecordPerLine) {
  auto empty = run({velmora_program::PluginsCommand::List{}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "") << "an organization without plugins prints nothing";

  // The id contains a real tab, the very character that separates the columns.
  auto tabbed = dovek_testing::plugin_packages::package({.plugin_id = "acme/k\tit"});
  service_.admit(tabbed);
  service_.install(tabbed.plugin_id, tabbed.revision);
  auto listed = run({velmora_program::PluginsCommand::List{}});
  ASSERT_TRUE(listed) << listed.error().display();
  // The tab inside the id comes out as a backslash and a t, while the two real tabs still split
  // the line into id, revision and generation 1.
  EXPECT_EQ(*listed, "acme/k\\tit\t" + tabbed.revision + "\t1\n");
  auto catalog = run({velmora_program::PluginsCommand::Catalog{}});
  ASSERT_TRUE(catalog) << catalog.error().display();
  // The catalog shows the installation generation in the third column, so for an installed package
  // its line equals the one from the listing.
  EXPECT_EQ(*catalog, "acme/k\\tit\t" + tabbed.revision + "\t1\n");
}

TEST_F(PluginsCommandTest, InstallsInspectsAndUninstalls) {
  auto kit = dovek_testing::plugin_packages::package({});
  service_.admit(kit);
  // The install is sent with generation 0, and the record comes back with 1. The uninstall below
  // passes that 1 on.
  auto installed = run({velmora_program::PluginsCommand::Install{kit.plugin_id, kit.revision, 0}});
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, kit.plugin_id + "\t" + kit.revision + "\t1\n");
  auto inspected = run({velmora_program::PluginsCommand::Inspect{kit.plugin_id}});
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ(*inspected,
            kit.plugin_id + "\t" + kit.revision + "\t" + std::to_string(kit.files.size()) + " verified resources\n");
  // The line names the plugin as the command line gave it.
  auto removed = run({velmora_program::PluginsCommand::Uninstall{kit.plugin_id, 1}});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, "acme/kit uninstalled\n");
}

// Unauthenticated is answered once more with a fresh token; no other refusal is.
TEST_F(PluginsCommandTest, RetriesOnceAfterUnauthenticated) {
  // The refusal stays in place for both attempts, so the second one fails too and its error is
  // what the command returns.
  service_.fail("List", kUnauthenticated);
  auto refused = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(refused);
  // Two calls and one refresh: the first attempt, one renewal, the second attempt, and then no
  // more.
  EXPECT_EQ(service_.count("List"), 2u);
  EXPECT_EQ(issuer_.refresh_count(), 1);

  service_.fail("List", 7);
  auto forbidden = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(forbidden);
  // The counts run on from the first half: 2 calls before plus a single one now makes 3, and the
  // refresh count stays at 1 because status 7 is not Unauthenticated.
  EXPECT_EQ(service_.count("List"), 3u);
  EXPECT_EQ(issuer_.refresh_count(), 1);
  EXPECT_NE(forbidden.error().display(), refused.error().display());
}

TEST_F(PluginsCommandTest, ALoginWithoutAccountIdentityCallsNothing) {
  auto login = issuer_.fresh_login("access-0", "refresh-0");
  // Without a subject the login yields no account id, and the command stops before it connects to
  // the service.
  login.subject.reset();
  ASSERT_TRUE(storage_->save(login));
  auto r = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "login has no stable account identity");
  EXPECT_TRUE(service_.methods().empty());
}

// An inspection interrupted while its package is coming in ends the call under way and leaves
// none of the files it had fetched: the staging folder goes with it.
TEST_F(PluginsCommandTest, AnInterruptedInspectionLeavesNoDownloadBehind) {
  namespace pv1 = dovek_plugins_protocol::v1;
  // The last file of the package, named for this process alone, is the one that stalls: the folder
  // that holds it is this download's, whatever other downloads share the temporary folder.
  const std::string last = "zz-interrupted-" + std::to_string(::getpid()) + ".txt";
  auto kit = dovek_testing::plugin_packages::package({.files = {{last, {.contents = "late", .executable = false}}}});
  service_.admit(kit);
  service_.install(kit.plugin_id, kit.revision);
  auto root = dovek_fs::file::temp_root();
  ASSERT_TRUE(root);
  // Collects the download folders that already contain the stalling file. The prefix alone would
  // also match downloads of other processes, since the temporary folder is shared.
  auto staged = [&] {
    std::set<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(*root))
      if (e.path().filename().string().starts_with("velmora-plugin-download-") &&
          std::filesystem::exists(e.path() / last))
        found.insert(e.path());
    return found;
  };
  // Every chunk of the last file comes only after a long stall; the read is counted last, so the
  // handler touches nothing of the test body's once the test has seen it.
  auto stalled = std::make_shared<std::atomic<int>>(0);
  service_.server().on("/velmora.plugins.v1.Plugins/ReadResource",
                       [stalled, last, files = kit.files](const dovek_testing::GrpcCall& call) {
                         auto req = dovek_formats::protobuf::decode<pv1::ReadResourceRequest>(call.message());
                         const std::string& contents = files.at(req->path).contents;
                         // A stalled reply carries one byte of the four in "late" and gives the
                         // full size, so the file is far from complete after the first chunk. The
                         // other files arrive whole and at once.
                         const bool stall = req->path == last;
                         pv1::Resource r{.revision = req->revision,
                                         .path = req->path,
                                         .data = contents.substr(req->offset, stall ? 1 : contents.size()),
                                         .offset = req->offset,
                                         .total_size = contents.size()};
                         auto reply = dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
                         if (stall) {
                           // The delay is long enough for the stop to land while the reply is
                           // still outstanding.
                           reply.delay = std::chrono::seconds(12);
                           ++*stalled;
                         }
                         return reply;
                       });
  // Declared before the future, so it outlives it: if an assertion below returns early, the
  // future's destructor waits for the running command, which still refers to this object.
  std::stop_source interrupt;
  // run blocks, so it needs a thread of its own while this one watches the counter and requests
  // the stop.
  auto running = std::async(std::launch::async, [&] {
    return run({velmora_program::PluginsCommand::Inspect{kit.plugin_id}}, std::nullopt, interrupt.get_token());
  });
  ASSERT_TRUE(dovek_testing::wait_until([&] { return stalled->load() > 0; }));
  // The folders must be looked up before the stop is requested, because the cancelled inspection
  // removes them.
  const auto during = staged();
  interrupt.request_stop();
  auto got = running.get();
  EXPECT_EQ(during.size(), 1u) << "the download stages its files while it runs";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "plugin service request failed (The operation was cancelled)");
  // Still one: after the stop no further chunk of the file was asked for.
  EXPECT_EQ(stalled->load(), 1);
  EXPECT_TRUE(staged().empty());
}

// Once interrupted, a reading call ends as cancelled, but a write runs to its end and reports it.
TEST_F(PluginsCommandTest, AnInterruptedWriteStillRunsToItsEnd) {
  auto kit = dovek_testing::plugin_packages::package({});
  service_.admit(kit);
  std::stop_source interrupt;
  // The stop is requested before any command starts, so all three runs below receive a token that
  // is already stopped.
  interrupt.request_stop();
  auto listed = run({velmora_program::PluginsCommand::List{}}, std::nullopt, interrupt.get_token());
  // The listing fails although the service is willing to answer: its client carries the stop
  // token, which the client of an install or uninstall does not.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "plugin service request failed (The operation was cancelled)");
  auto installed = run({velmora_program::PluginsCommand::Install{kit.plugin_id, kit.revision, 0}}, std::nullopt,
                       interrupt.get_token());
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, kit.plugin_id + "\t" + kit.revision + "\t1\n");
  auto removed =
      run({velmora_program::PluginsCommand::Uninstall{kit.plugin_id, 1}}, std::nullopt, interrupt.get_token());
  ASSERT_TRUE(removed) << removed.error().display();
  // Each write reached the service exactly once, so the interruption neither held it back nor
  // caused a repeat.
  EXPECT_EQ(service_.count("Install"), 1u);
  EXPECT_EQ(service_.count("Uninstall"), 1u);
}

// The real program, ended by SIGTERM while an inspection's package is coming in, still ends by
// that signal, and the staging folder of its download is gone.
TEST(PluginsCommandProcess, ATerminatedInspectionLeavesNoDownloadBehind) {
  namespace pv1 = dovek_plugins_protocol::v1;
  // The fakes live in this process and the child reaches them through the addresses in its config
  // file, so they have to stay up until the child has ended.
  dovek_auth::testing_fakes::FakeIssuer issuer;
  dovek_testing::FakePluginService service;
  dovek_testing::TempHome home;
  dovek_testing::TempDir tmp;
  dovek_testing::write_file(home.state_root() / "config.toml",
                            "[development]\nauth_issuer = \"" + issuer.issuer() +
                                "\"\nauth_audience = \"velmora-api\"\nmanaged_agents_url = \"" + service.url() +
                                "\"\n");
  dovek_auth::storage::file::FileStorage storage(home.state_root() / "auth.json");
  // The login is stored where the child looks for its state, under its home, so it starts out
  // signed in.
  ASSERT_TRUE(storage.save(issuer.fresh_login("access-0", "refresh-0")));
  auto kit = dovek_testing::plugin_packages::package({});
  service.admit(kit);
  service.install(kit.plugin_id, kit.revision);
  auto reads = std::make_shared<std::atomic<int>>(0);
  service.server().on("/velmora.plugins.v1.Plugins/ReadResource",
                      [reads, files = kit.files](const dovek_testing::GrpcCall& call) {
                        auto req = dovek_formats::protobuf::decode<pv1::ReadResourceRequest>(call.message());
                        const std::string& contents = files.at(req->path).contents;
                        // Each reply carries a single byte and is delayed, so any file longer than
                        // that takes several slow reads and the inspection is still busy when the
                        // signal arrives.
                        pv1::Resource r{.revision = req->revision,
                                        .path = req->path,
                                        .data = contents.substr(req->offset, 1),
                                        .offset = req->offset,
                                        .total_size = contents.size()};
                        auto reply = dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
                        reply.delay = std::chrono::seconds(12);
                        // Counted before the delayed reply goes out, so a count above zero means
                        // that the child has asked for a chunk and is still waiting for it.
                        ++*reads;
                        return reply;
                      });
  // Here the prefix is enough to find the download, since the child has a temporary folder of its
  // own through TMPDIR.
  auto downloads = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      n += e.path().filename().string().starts_with("velmora-plugin-download-");
    return n;
  };
  // Everything the child needs is made before the fork: it only execs.
  const std::string home_env = "HOME=" + home.home().string(), tmp_env = "TMPDIR=" + tmp.path().string();
  const std::string binary = VELMORA_BINARY;
  // Both arrays only borrow their strings, which must live until the exec, and both need the
  // closing nullptr. The child sees just the three variables of envp and nothing of the test's own
  // environment.
  std::vector<const char*> argv{"velmora", "--trust-workspace", "plugins", "inspect", kit.plugin_id.c_str(), nullptr};
  std::vector<const char*> envp{home_env.c_str(), tmp_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard input and output go to the null device; standard error goes to a file that a
    // failing assertion can quote.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(::open((tmp.path() / "err.txt").c_str(), O_WRONLY | O_CREAT, 0600), 2);
    ::execve(binary.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  // The result is only noted here. An assertion at this point would return from the test and leave
  // the child running, so the checks wait until it has been reaped.
  const bool fetching = dovek_testing::wait_until([&] { return reads->load() > 0; });
  // Counted before the signal is sent, while the staging folder should still exist.
  const size_t staged = downloads();
  ::kill(pid, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
  // poll that succeeds also reaps it and fills in status.
  const bool ended = dovek_testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  // SIGKILL cannot be caught, so the blocking wait that follows it comes to an end and no child is
  // left behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the program outlived its SIGTERM";
  ASSERT_TRUE(fetching) << "the inspection never asked for a chunk" << dovek_testing::read_file(tmp.path() / "err.txt");
  EXPECT_EQ(staged, 1u) << "the download stages its files while it runs";
  // A plain exit fails here, whether the program ended normally or the exec failed and the child
  // left with 127. The cleanup must therefore still let the process die of SIGTERM itself.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(downloads(), 0u);
}

}  // namespace
}  // namespace velmora::cmd::plugins
