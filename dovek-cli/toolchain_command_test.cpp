#include "dovek-cli/toolchain_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "dovek-toolchain/store.h"
#include "testing/temp_home.h"

namespace velmora::cmd::toolchain {
namespace {

using dovek_testing::read_file;

struct Captured {
  std::expected<int, CliError> result = 0;
  std::string out, err;
};

Captured run_command(const std::filesystem::path& root, const ToolchainCommand& c) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured r;
  r.result = run(root, c, out, err);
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

TEST(ToolchainCommand, EmptyStore) {
  dovek_testing::TempDir dir;
  auto status = run_command(dir.path(), {ToolchainCommand::Status{true}});
  EXPECT_EQ(*status.result, 0);
  EXPECT_EQ(status.out, "{\"state\":\"absent\"}\n");
  auto prune = run_command(dir.path(), {ToolchainCommand::Prune{}});
  EXPECT_EQ(*prune.result, 0);
  EXPECT_EQ(prune.out, "Removed 0 unused toolchain versions.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "toolchains"));
  auto run_it = run_command(dir.path(), {ToolchainCommand::Run{{"dev"}}});
  ASSERT_FALSE(run_it.result);
  EXPECT_EQ(run_it.result.error().message,
            "No managed NORV toolchain is selected. Run velmora toolchain setup with a qualified manifest and its "
            "SHA-256.");
  auto setup = run_command(dir.path(), {ToolchainCommand::Setup{"m.json", std::string(64, 'A'), false}});
  ASSERT_FALSE(setup.result);
  EXPECT_EQ(setup.err, "Preparing the pinned NORV toolchain\u2026\n");
  EXPECT_EQ(setup.result.error().message, "Toolchain verification failed: manifest digest.");
}

TEST(ToolchainCommand, HostRunThroughTheProgram) {
  dovek_testing::TempDir dir;
  std::string cmd = "env -u VELMORA_LOG HOME='" + dir.path().string() + "' '" + VELMORA_BINARY +
                    "' toolchain host-run --store '" + (dir.path() / "s").string() + "' -- deploy >'" +
                    (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "' </dev/null";
  int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(read_file(dir.path() / "err"),
            "error: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.\n");
}

}  // namespace
}  // namespace velmora::cmd::toolchain
