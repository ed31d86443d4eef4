/*
 * Runs toolchain programs from a temporary store and checks the result, the environment and the
 * error kind that come back. Most tests follow one path: a fake version is placed in the store,
 * leased by the fixture, and the lease is handed to the run or probe functions, whose work `block`
 * drives to a result. A test must see that the lease succeeded before using it. The capture and
 * signature tests need no lease and work on a Command directly.
 */
#include "dovek-toolchain/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "dovek-toolchain/fixture_testing.h"
#include "dovek-toolchain/store.h"
#include "env/environment.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_toolchain::run {
namespace {

namespace fsys = std::filesystem;
using namespace testing_fixture;

class RunTest : public ::testing::Test {
 protected:
  // Places the fake version and leases the revision it got, so a test starts with a tree that has
  // passed the store's full check. Errors are returned rather than asserted here, which leaves
  // each test to stop itself.
  [[nodiscard]] std::expected<store::Lease, Error> leased(const FakeToolchain& t) {
    return store.lease(place_version(store.root(), t));
  }
  dovek_testing::TempDir dir;
  // Members are initialised in declaration order, so `dir` must stay above `store`, whose
  // initialiser reads its path.
  store::Store store{dir.path() / "toolchains"};
  FakeToolchain tc;
};

// Whether `pid` is gone or a zombie, looking for up to two seconds.
bool dead(pid_t pid) {
  return dovek_testing::wait_until(
      [&] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself contain a `)`, so the last one is
        // the safe anchor. In `812 (a) b) Z 1` it is the one after `b`, and the state letter
        // follows two characters later.
        auto close = stat.rfind(')');
        // An empty read means the process entry is gone. A zombie counts as dead too, since a
        // killed process keeps its entry until its parent collects it.
        return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
      },
      std::chrono::seconds(2));
}

TEST_F(RunTest, ExitStatusIsAResultNotAnError) {
  auto lease = leased(tc);
  ASSERT_TRUE(lease);
  auto r = block(run_norv(*lease, {"exit", "3"}, /*own_process_group=*/true, CancelToken()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->code(), 3);
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(block(run_norv(*lease, {"exit", "0"}, /*own_process_group=*/false, CancelToken()))->success());
}

// The own-group flag also decides about the credentials: the two key variables reach the program
// with its own group and are withheld without it. The other expectations hold for both values.
TEST_F(RunTest, KeyVariablesLeaveOnlyWithoutOwnGroup) {
  auto lease = leased(tc);
  ASSERT_TRUE(lease);
  dovek_env::Environment base({{"NORV_API_KEY", "k"},
                               {"NORV_SESSION_TOKEN", "t"},
                               {"NODE_OPTIONS", "--x"},
                               {"PATH", "/very/long:/path"},
                               {"KEEP", "1"}},
                              std::nullopt);
  for (bool own : {true, false}) {
    // `std::to_string` of a bool gives 1 or 0, so the runs write `env-1` and `env-0` and the
    // second cannot pass by reading the first one's output.
    fsys::path out = dir.path() / ("env-" + std::to_string(own));
    ASSERT_TRUE(block(run_norv(*lease, {"env", out.native()}, own, CancelToken(), &base)));
    std::string env = read_file(out);
    EXPECT_EQ(env.find("NORV_API_KEY=k") != std::string::npos, own) << env;
    EXPECT_EQ(env.find("NORV_SESSION_TOKEN=t") != std::string::npos, own) << env;
    // The lease's environment unsets this name, so the value in `base` must not come through in
    // either mode.
    EXPECT_EQ(env.find("NODE_OPTIONS"), std::string::npos);
    EXPECT_NE(env.find("KEEP=1"), std::string::npos);
    EXPECT_NE(env.find("NORV_TOOLCHAIN_REVISION=" + lease->revision), std::string::npos);
    // The lease replaces PATH as a whole; the caller's entries are not appended to it.
    EXPECT_EQ(env.find("/very/long"), std::string::npos);
  }
}

TEST_F(RunTest, CancellingWithOwnGroupKillsTheGrandchild) {
  auto lease = leased(tc);
  ASSERT_TRUE(lease);
  fsys::path pidfile = dir.path() / "grandchild";
  dovek_async::Runtime rt{2, 2};
  CancelToken cancel;
  std::thread canceller([&] {
    // Cancelling only after the pid file has content makes sure a grandchild exists. An earlier
    // cancel could end the run with nothing to kill, and the test would prove nothing.
    EXPECT_TRUE(dovek_testing::wait_until([&] { return !read_file(pidfile).empty(); }));
    cancel.cancel();
  });
  auto r = block(rt, run_norv(*lease, {"spawn", pidfile.native()}, /*own_process_group=*/true, cancel));
  // The join comes before the first ASSERT, because a failed ASSERT returns from the test and
  // destroying a joinable thread ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Cancelled>());
  pid_t grandchild = std::stoi(read_file(pidfile));
  EXPECT_TRUE(dead(grandchild));
}

TEST_F(RunTest, CaptureBoundsOutputAndNeedsSuccess) {
  auto sh = [](std::string script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.own_process_group = true;
    return c;
  };
  // The limit is inclusive: 65536 bytes are returned whole, while one byte more fails the capture
  // instead of being cut short.
  auto exact = block(capture_stdout(sh("head -c 65536 /dev/zero"), CancelToken()));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_TRUE(block(capture_stdout(sh("head -c 65537 /dev/zero"), CancelToken())).error().is<Error::Probe>());
  // Output does not rescue a failed program: `hi` was printed, yet status 1 makes the capture a
  // Probe error, as does death by a signal in the next check.
  EXPECT_TRUE(block(capture_stdout(sh("echo hi; exit 1"), CancelToken())).error().is<Error::Probe>());
  EXPECT_TRUE(block(capture_stdout(sh("kill -9 $$"), CancelToken())).error().is<Error::Probe>());
  CancelToken cancelled;
  // The token is cancelled before the start, so the error must be Cancelled even though `echo`
  // alone would succeed.
  cancelled.cancel();
  EXPECT_TRUE(block(capture_stdout(sh("echo"), cancelled)).error().is<Error::Cancelled>());
  // A program that cannot be started is a file-system failure, not a failed probe.
  write_file(dir.path() / "plain", "#!/bin/sh\necho hi\n", 0600);
  for (auto [name, text] : {std::pair{"nothing", "No such file or directory (os error 2)"},
                            std::pair{"plain", "Permission denied (os error 13)"}}) {
    Command c;
    c.program = dir.path() / name;
    auto r = block(capture_stdout(c, CancelToken()));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is<Error::Io>()) << name;
    EXPECT_EQ(r.error().to_string(), std::string("Toolchain filesystem operation failed: ") + text) << name;
  }
}

TEST_F(RunTest, ProbeChecksCapabilitiesAndVersions) {
  auto lease = leased(tc);
  ASSERT_TRUE(lease);
  auto ok = block(probe_toolchain(*lease, CancelToken()));
  EXPECT_TRUE(ok) << ok.error().to_string();

  // Any white space around the reported version is not part of it, Unicode spaces too.
  FakeToolchain spaced;
  // The doubled backslashes keep the octal escapes intact for the script's own `printf`, which
  // turns them into bytes when it runs.
  spaced.files["node/bin/node"].content = "#!/bin/sh\nprintf '\\342\\200\\203v22.1.0\\302\\240\\n'\n";
  auto l1 = leased(spaced);
  ASSERT_TRUE(l1);
  auto spaced_ok = block(probe_toolchain(*l1, CancelToken()));
  EXPECT_TRUE(spaced_ok) << spaced_ok.error().to_string();

  FakeToolchain npm;
  npm.npm_version = "10.7.0 ";  // the manifest's value with a trailing space never matches
  auto l2 = leased(npm);
  ASSERT_TRUE(l2);
  EXPECT_TRUE(block(probe_toolchain(*l2, CancelToken())).error().is<Error::Probe>());

  FakeToolchain caps;
  // `{}` parses as JSON but has none of the capability fields, so the error is Json and not Probe.
  caps.files["norv/bin/norv"].content = "#!/bin/sh\necho '{}'\n";
  auto l3 = leased(caps);
  ASSERT_TRUE(l3);
  EXPECT_TRUE(block(probe_toolchain(*l3, CancelToken())).error().is<Error::Json>());

  FakeToolchain other;
  other.caps.cli_version = "9.9.9";  // the manifest says so, NORV reports 1.4.0
  auto l4 = leased(other);
  ASSERT_TRUE(l4);
  EXPECT_TRUE(block(probe_toolchain(*l4, CancelToken())).error().is<Error::Probe>());
}

TEST_F(RunTest, AReleaseToolchainPassesOnlyItsCodeSignatureCheck) {
  using dovek_process::codesign::SignatureCheck;
  const auto accepting = fake_codesign(dir.path() / "bin/accepting", 0);
  const auto refusing = fake_codesign(dir.path() / "bin/refusing", 1);
  // The fake program leaves its arguments in a file beside itself, named after it with `.args`
  // added. That file existing is the proof that it ran.
  auto args_of = [](const dovek_process::codesign::Checker& c) { return fsys::path(c.program.native() + ".args"); };
  struct Case {
    const char* name;
    bool development;
    std::optional<dovek_process::codesign::Checker> checker;  // none: the platform's own
    std::string outcome;
    bool checked;  // whether codesign ran
  };
  const std::string probe = "Toolchain process failed its capability or version probe.";
  // The Unavailable case names a program that exists, so a missing `.args` file shows that it was
  // not started. The last case passes no checker, and its outcome follows from the platform
  // constant.
  const Case cases[] = {
      {"accepted", false, accepting, "ok", true},
      {"refused", false, refusing, probe, true},
      {"no codesign program", false,
       dovek_process::codesign::Checker{.check = SignatureCheck::Codesign, .program = dir.path() / "missing"},
       "Toolchain filesystem operation failed: No such file or directory (os error 2)", false},
      {"a platform that cannot check", false,
       dovek_process::codesign::Checker{.check = SignatureCheck::Unavailable, .program = refusing.program},
       "Toolchain filesystem operation failed: code signatures cannot be checked on this platform", false},
      {"a development build is not checked", true, refusing, "ok", false},
      {"this platform's own check", false, std::nullopt,
       dovek_process::codesign::kPlatformSignatureCheck == SignatureCheck::Codesign
           ? probe
           : "Toolchain filesystem operation failed: code signatures cannot be checked on this platform",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of an earlier case must go first, or `checked` would be judged by an old run.
    // Removing a file that does not exist is no error.
    fsys::remove(args_of(accepting));
    fsys::remove(args_of(refusing));
    FakeToolchain t;
    t.development = c.development;
    // The extra shell comment makes the file contents differ from case to case, as all cases share
    // one store.
    t.files["norv/bin/norv"].content += "# " + std::string(c.name) + "\n";
    auto lease = leased(t);
    ASSERT_TRUE(lease);
    auto r =
        block(c.checker ? probe_toolchain(*lease, CancelToken(), *c.checker) : probe_toolchain(*lease, CancelToken()));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.outcome);
    const fsys::path args = c.checker ? args_of(*c.checker) : fsys::path();
    EXPECT_EQ(!args.empty() && fsys::exists(args), c.checked);
    if (c.checked) {
      EXPECT_EQ(read_file(args),
                "--verify\n--strict\n-R\n=anchor apple generic and certificate "
                "leaf[field.1.2.840.113635.100.6.1.13] exists\n" +
                    (lease->dir / "norv/bin/norv").native() + "\n");
    }
  }
}

TEST_F(RunTest, SignatureCommand) {
  Command c = signature_command("/t/v");
  EXPECT_EQ(c.program, "/usr/bin/codesign");
  EXPECT_EQ(signature_command("/t/v", {.program = "/stand/in"}).program, "/stand/in");
  std::vector<std::string> want = {"--verify", "--strict", "-R",
                                   "=anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
                                   "/t/v/norv/bin/norv"};
  EXPECT_EQ(c.args, want);
  // The whole requirement must stay a single argument. Its leading `=` tells codesign that the
  // text itself follows, not the name of a file.
  EXPECT_EQ(c.args[3].size(), 82u);
  EXPECT_TRUE(c.own_process_group);
  EXPECT_TRUE(c.kill_on_drop);
  EXPECT_TRUE(c.env.empty());
}

TEST_F(RunTest, RunSelectedNeedsASelection) {
  // The store's root does not exist yet, which is reported as Absent, the same as a store with no
  // selection.
  auto r = block(run_selected(store, {"exit", "0"}, CancelToken()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Absent>());
  std::string rev = place_version(store.root(), tc);
  ASSERT_TRUE(store.select(rev));
  EXPECT_EQ(block(run_selected(store, {"exit", "4"}, CancelToken()))->code(), 4);
}

TEST(HostRunTest, AllowList) {
  struct Case {
    std::vector<std::string> args;
    bool admitted;
  };
  // Help is admitted only with nothing after it, and `visualize` needs a known subcommand,
  // although `init` may carry further arguments. Matching is case-sensitive, so `Dev` is refused,
  // and so is an empty list.
  Case cases[] = {
      {{"dev"}, true},
      {{"capabilities", "--json"}, true},
      {{"visualize", "init", "x"}, true},
      {{"visualize", "typecheck"}, true},
      {{"visualize", "--help"}, true},
      {{"visualize", "-h"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"visualize"}, false},
      {{"visualize", "--help", "x"}, false},
      {{"visualize", "deploy"}, false},
      {{"deploy"}, false},
      {{}, false},
      {{"--help", "x"}, false},
      {{"Dev"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_run_admits(c.args), c.admitted) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace dovek_toolchain::run
