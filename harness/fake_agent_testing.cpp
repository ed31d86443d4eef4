/*
 * Builds a temporary bin, home and work folder, puts the fake agent into bin under each agent's
 * program name, and lets tests launch the real drivers against it. A scenario is written into the
 * home before a launch, and the fake's notes are read back from files beside it. The launch
 * helpers all pass the same environment and work folder and block until the launch has its result.
 */
#include "harness/fake_agent_testing.h"

#include <signal.h>

#include <string>

#include "async/awaitable.h"
#include "testing/temp_home.h"

namespace dovek_harness::agent_testing {

namespace {

// With SIGPIPE ignored, a write to an agent that has already exited fails with EPIPE instead of
// killing the test process.
const bool broken_pipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

// The three paths are derived from `dir_`, which works because `dir_` is declared, and so
// initialized, before them.
FakeAgents::FakeAgents() : bin_(dir_.path() / "bin"), home_(dir_.path() / "home"), work_(dir_.path() / "work") {
  (void)broken_pipe_ignored;
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  // Linked, not symbolically: a driver that resolves the program's canonical path still starts
  // it under the agent's name, which tells the fake its scenario.
  for (const char* name : {"codex", "pi", "claude"}) {
    std::error_code ec;
    std::filesystem::create_hard_link(FAKE_AGENT_BINARY, bin_ / name, ec);
    // A hard link can't cross file systems, so a copy stands in when linking fails; a failed copy
    // throws.
    if (ec) std::filesystem::copy_file(FAKE_AGENT_BINARY, bin_ / name);
  }
}

void FakeAgents::scenario(std::string_view program, std::string_view text) const {
  dovek_testing::write_file(home_ / (std::string(program) + ".scenario"), text);
}

// The name is built from both parts: "codex" and "pid" read codex.scenario.pid in the home.
std::string FakeAgents::noted(std::string_view program, std::string_view what) const {
  return dovek_testing::read_file(home_ / (std::string(program) + ".scenario." + std::string(what)));
}

// PATH and HOME are set last and win over the same names in `extra`. PATH holds bin alone, so an
// agent installed on the machine isn't found through it.
dovek_env::Environment FakeAgents::env(const std::map<std::string, std::string, std::less<>>& extra) const {
  std::map<std::string, std::string, std::less<>> vars = extra;
  vars.insert_or_assign("PATH", bin_.string());
  vars.insert_or_assign("HOME", home_.string());
  return dovek_env::Environment(std::move(vars), home_);
}

bool process_gone(int pid) {
  std::string stat = dovek_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself hold a ')', so the last one is sought;
  // the state letter follows after one space. In "12 (a) b) Z 1" that finds Z, a zombie.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string paced_writes(std::string_view json, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out.append("write ").append(json).append("\n");
    // The pause comes after writes 20, 40 and so on: a count of 45 gives two pauses.
    if (i % 20 == 19) out += "sleep 20\n";
  }
  return out;
}

std::expected<std::shared_ptr<codex::Codex>, Error> AgentsFixture::launch_codex() {
  return run(codex::Codex::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt,
                                  permissions::PermissionMode::Ask, "1"));
}

std::expected<std::shared_ptr<pi::Pi>, Error> AgentsFixture::launch_pi() {
  return run(pi::Pi::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt));
}

std::expected<std::shared_ptr<claude::Claude>, Error> AgentsFixture::launch_claude() {
  return run(claude::Claude::launch(rt.executor(), agents.env(), agents.work(), std::nullopt, std::nullopt,
                                    permissions::PermissionMode::Ask));
}

}  // namespace dovek_harness::agent_testing
