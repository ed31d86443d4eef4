#include "dovek-cli/cmd/app_server/norv_bundle_testing.h"

#include <stdexcept>
#include <string>

#include "dovek-toolchain/fixture_testing.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"

namespace velmora::cmd::app_server::daemon_testing {

namespace fs = std::filesystem;

fs::path program_with_fake_norv(const fs::path& dir) {
  namespace fixture = dovek_toolchain::testing_fixture;
  fs::create_directories(dir);
  // The program finds its bundle beside its own file: a link of the built one will do, and a
  // copy where no link can be made.
  const fs::path program = dir / "velmora";
  std::error_code linked;
  fs::create_hard_link(VELMORA_BINARY, program, linked);
  if (linked) fs::copy_file(VELMORA_BINARY, program, fs::copy_options::overwrite_existing);

  fixture::FakeToolchain toolchain;
  const fs::path fake = dovek_tools::canvas::preview_testing::write_fake_norv(dir / "fake-norv");
  toolchain.files["norv/bin/fake-norv.py"] = {fixture::read_file(fake), false};
  // The stand-in norv answers the toolchain's own probe and hands everything else to the fake.
  auto& norv = toolchain.files["norv/bin/norv"].content;
  const std::string rest = "echo \"norv $*\"\n";
  const auto at = norv.find(rest);
  if (at == std::string::npos) throw std::runtime_error("the fake toolchain's norv changed");
  norv.replace(at, rest.size(), "exec /usr/bin/python3 \"$(dirname \"$0\")/fake-norv.py\" \"$@\"\n");

  const auto published = fixture::publish(toolchain);
  const fs::path bundle = dir / "norv-toolchain";
  fs::create_directories(bundle);
  fixture::write_file(bundle / "toolchain.json", published.manifest);
  fixture::write_file(bundle / toolchain.archive_name, published.archive);
  fixture::write_file(bundle / "pin.json", R"({"target":"aarch64-apple-darwin","manifestSha256":")" +
                                               published.revision + R"(","development":true})");
  return program;
}

}  // namespace velmora::cmd::app_server::daemon_testing
