/*
 * Exercises the toolchain subcommand at two levels: some tests call the formatting functions and
 * run in process, and the others start the VELMORA_BINARY executable with HOME set to a temporary
 * folder. The longer program tests publish a fake toolchain, install it with setup and then watch
 * later commands through exit status, output and files. Order matters there, since each command
 * works on the store that the earlier ones left under the home. The last test signals a live run
 * and checks that the process started by its NORV goes away too.
 */
#include "dovek-cli/toolchain_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "dovek-toolchain/fixture_testing.h"
#include "dovek-toolchain/store.h"
#include "process/child.h"
#include "process/codesign.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::toolchain {
namespace {

using dovek_testing::read_file;

// An expected keeps a returned exit code apart from a CliError, so a test can tell a command that
// failed from one that finished with a code.
struct Captured {
  std::expected<int, velmora_program::CliError> result = 0;
  std::string out, err;
};

// Temporary files take any amount of output without a reader working alongside, which a pipe would
// need.
Captured run_command(const std::filesystem::path& root, const velmora_program::ToolchainCommand& c) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured r;
  r.result = run(root, c, out, err);
  // The streams are read only after run has returned. The rewind is needed because the position
  // still stands at the end of what was written, and the pointers make the text land in the r that
  // is returned.
  for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

// Pins the exact text of both forms: development comes second in each, and cli_version is printed
// under the name norv_version.
TEST(ToolchainCommand, StatusForms) {
  EXPECT_EQ(status_json(std::nullopt), R"({"state":"absent"})");
  EXPECT_EQ(status_line(std::nullopt), "Absent");
  dovek_toolchain::store::Status s{.revision = "ab12",
                                   .target = "aarch64-apple-darwin",
                                   .cli_version = "1.4.0",
                                   .node_version = "v22.1.0",
                                   .development = true};
  EXPECT_EQ(status_json(s), R"({"state":"ready","revision":"ab12","development":true,"target":"aarch64-apple-darwin",)"
                            R"("norv_version":"1.4.0","node_version":"v22.1.0"})");
  EXPECT_EQ(status_line(s),
            R"(Ready { revision: "ab12", development: true, target: "aarch64-apple-darwin", norv_version: "1.4.0", )"
            R"(node_version: "v22.1.0" })");
}

// On a root without any toolchain, status and prune succeed with an empty answer, while run and
// setup return errors.
TEST(ToolchainCommand, EmptyStore) {
  dovek_testing::TempDir dir;
  auto status = run_command(dir.path(), {velmora_program::ToolchainCommand::Status{true}});
  EXPECT_EQ(*status.result, 0);
  EXPECT_EQ(status.out, "{\"state\":\"absent\"}\n");
  auto prune = run_command(dir.path(), {velmora_program::ToolchainCommand::Prune{}});
  EXPECT_EQ(*prune.result, 0);
  EXPECT_EQ(prune.out, "Removed 0 unused toolchain versions.\n");
  // Checked after both status and prune: looking at an empty store must not create its folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "toolchains"));
  auto run_it = run_command(dir.path(), {velmora_program::ToolchainCommand::Run{{"dev"}}});
  ASSERT_FALSE(run_it.result);
  EXPECT_EQ(run_it.result.error().message,
            "No managed NORV toolchain is selected. Run velmora toolchain setup with a qualified manifest and its "
            "SHA-256.");
  // The error is returned, not printed, so err holds the progress line alone, written before the
  // verification failed.
  auto setup =
      run_command(dir.path(), {velmora_program::ToolchainCommand::Setup{"m.json", std::string(64, 'A'), false}});
  ASSERT_FALSE(setup.result);
  EXPECT_EQ(setup.err, "Preparing the pinned NORV toolchain\u2026\n");
  EXPECT_EQ(setup.result.error().message, "Toolchain verification failed: manifest digest.");
}

TEST(ToolchainCommand, HostRunThroughTheProgram) {
  dovek_testing::TempDir dir;
  // Clearing VELMORA_LOG keeps the caller's setting out of the program, and /dev/null as input
  // means that nothing can wait for a terminal.
  std::string cmd = "env -u VELMORA_LOG HOME='" + dir.path().string() + "' '" + VELMORA_BINARY +
                    "' toolchain host-run --store '" + (dir.path() / "s").string() + "' -- deploy >'" +
                    (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "' </dev/null";
  int raw = std::system(cmd.c_str());
  // std::system gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256, and
  // WEXITSTATUS turns it back into 1.
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(read_file(dir.path() / "err"),
            "error: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.\n");
}

// The real program in a temporary home: a development toolchain installs and runs, a release
// toolchain is refused by the platform's code-signature check, prune keeps the selected version.
TEST(ToolchainCommand, SetupStatusRunAndPruneThroughTheProgram) {
  namespace fx = dovek_toolchain::testing_fixture;
  dovek_testing::TempDir dir;
  struct Ran {
    int status;
    std::string out, err;
  };
  // Each call overwrites the same out and err files, so their text is copied into Ran before the
  // next call. VELMORA_HOME is cleared as well, so that the store lands in .velmora under the
  // temporary home. A status of -1 stands for a shell that did not exit normally.
  auto velmora = [&](const std::string& args) {
    std::string cmd = "env -u VELMORA_LOG -u VELMORA_HOME HOME='" + dir.path().string() + "' '" + VELMORA_BINARY +
                      "' toolchain " + args + " >'" + (dir.path() / "out").string() + "' 2>'" +
                      (dir.path() / "err").string() + "' </dev/null";
    int raw = std::system(cmd.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir.path() / "out"), read_file(dir.path() / "err")};
  };
  // The revision from publish serves twice: as the --sha256 given to setup and as the name of the
  // version folder looked up later.
  auto setup = [&](const fx::FakeToolchain& t, const std::string& name, const std::string& extra) {
    fx::Published p = fx::publish(t);
    auto manifest = fx::write_local(dir.path() / name, p);
    return std::pair{velmora("setup --manifest '" + manifest.string() + "' --sha256 " + p.revision + extra),
                     p.revision};
  };

  // The fixture is a development toolchain unless told otherwise, so setup needs
  // --allow-development here.
  fx::FakeToolchain dev;
  auto [installed, dev_revision] = setup(dev, "dev", " --allow-development");
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto status = velmora("status --json");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "{\"state\":\"ready\",\"revision\":\"" + dev_revision +
                            "\",\"development\":true,\"target\":\"aarch64-apple-darwin\",\"norv_version\":\"1.4.0\","
                            "\"node_version\":\"v22.1.0\"}\n");
  EXPECT_EQ(velmora("run -- exit 0").status, 0);
  auto failed = velmora("run -- exit 7");  // success only after a successful NORV
  // NORV's 7 is not passed on: the program ends with 1 and adds no message of its own.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
  auto echoed = velmora("run -- hello there");
  EXPECT_EQ(echoed.out, "norv hello there\n");

  // codesign refuses the stand-in's unsigned NORV; a platform without codesign cannot start the
  // check at all.
  fx::FakeToolchain release;
  release.development = false;
  // The extra line makes this file differ from the one in the development toolchain that is
  // already installed.
  release.files["norv/bin/norv"].content += "# release\n";
  auto [refused, revision] = setup(release, "release", "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            std::string("Preparing the pinned NORV toolchain\u2026\nerror: ") +
                (dovek_process::codesign::kPlatformSignatureCheck == dovek_process::codesign::SignatureCheck::Codesign
                     ? "Toolchain process failed its capability or version probe."
                     : "Toolchain filesystem operation failed: code signatures cannot be checked on this "
                       "platform") +
                "\n");
  // A refused setup must leave no version folder; the revision is known all the same, because
  // publish computed it before setup ran.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".velmora/toolchains/versions" / revision));
  // The development version stays selected through the refusals, and prune keeps it.
  auto pruned = velmora("prune");
  EXPECT_EQ(pruned.out, "Removed 0 unused toolchain versions.\n");
  EXPECT_EQ(velmora("status --json").out, status.out);
}

// NORV runs in a process group of its own: a run told to end, interrupted, or whose terminal hangs
// up, stops it with its group and ends with status 1 instead of leaving it running.
TEST(ToolchainCommand, AnEndingSignalStopsTheRunningNorvWithItsGroup) {
  namespace fx = dovek_toolchain::testing_fixture;
  dovek_testing::TempDir dir;
  fx::FakeToolchain dev;
  fx::Published p = fx::publish(dev);
  auto manifest = fx::write_local(dir.path() / "dev", p);
  dovek_env::Environment env({{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
  // Started without a shell in between, so pid() is the program itself and the signal sent below
  // reaches it directly.
  auto velmora = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "toolchain");
    return dovek_process::spawn({.program = VELMORA_BINARY,
                                 .args = std::move(args),
                                 .env = env,
                                 .out = dovek_process::Stream::Null,
                                 .err = dovek_process::Stream::Null});
  };
  auto setup = velmora({"setup", "--manifest", manifest.string(), "--sha256", p.revision, "--allow-development"});
  ASSERT_TRUE(setup);
  ASSERT_TRUE(dovek_process::ExitStatus{(*setup)->wait()}.success());

  // Ctrl-C (SIGINT) cancels the run's token, which stops NORV the same way.
  for (auto [sig, caught_bit] : {std::pair{SIGTERM, 1ull << (SIGTERM - 1)}, std::pair{SIGHUP, 1ull << (SIGHUP - 1)},
                                 std::pair{SIGINT, 1ull << (SIGINT - 1)}}) {
    // One file for each signal, so that a round cannot read the pid left by the round before.
    const auto pid_file = dir.path() / ("grandchild-" + std::to_string(sig));
    auto run = velmora({"run", "--", "spawn", pid_file.string()});
    ASSERT_TRUE(run);
    const pid_t pid = (*run)->pid();
    // Once NORV has started its child and the program catches the signal.
    ASSERT_TRUE(dovek_testing::wait_until([&] {
      // SigCgt is the hexadecimal mask of caught signals, with signal n at bit n - 1: SIGTERM is
      // 15, so its bit is 0x4000. A signal sent before the handler is in place would kill the
      // program by default, and nothing would stop NORV.
      const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
      const size_t at = status.find("SigCgt:\t");
      // The file can exist before the pid is written, so it must also have content. The label with
      // its tab is 8 characters long, and the 16 digits of the mask follow.
      return std::filesystem::exists(pid_file) && !read_file(pid_file).empty() && at != std::string::npos &&
             (std::stoull(status.substr(at + 8, 16), nullptr, 16) & caught_bit) != 0;
    })) << sig;
    // Only the program gets the signal, not its group, so the grandchild can end only if the
    // program passes the stop on.
    ASSERT_EQ(::kill(pid, sig), 0);
    const dovek_process::ExitStatus ended{(*run)->wait()};
    EXPECT_EQ(ended.code(), 1) << sig;
    const pid_t grandchild = std::stoi(read_file(pid_file));
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that no
    // parent has collected yet still answers, so the zombie state Z counts as gone too.
    EXPECT_TRUE(dovek_testing::wait_until([&] {
      return ::kill(grandchild, 0) != 0 ||
             read_file("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") != std::string::npos;
    })) << sig;
  }
}

}  // namespace
}  // namespace velmora::cmd::toolchain
