#pragma once

// The scripted fake agent on a test's own PATH: a temporary folder whose bin/ holds
// velmora-fake-agent under the agents' program names, a home where each scenario goes, and a
// work folder to run in.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "env/environment.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/error.h"
#include "harness/pi.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_harness::agent_testing {

class FakeAgents {
 public:
  FakeAgents();

  // The scenario `program` plays when it starts (testing/README.md).
  void scenario(std::string_view program, std::string_view text) const;
  // What the fake noted of its start: "env", "args", "cwd", "pid", "orphan" or "failures".
  std::string noted(std::string_view program, std::string_view what) const;
  // An environment with PATH at bin/ and HOME at the home, plus `extra`.
  dovek_env::Environment env(const std::map<std::string, std::string, std::less<>>& extra = {}) const;

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& work() const { return work_; }

 private:
  dovek_testing::TempDir dir_;
  std::filesystem::path bin_, home_, work_;
};

// A scenario's answers to what an agent's launch asks: Codex opens thread T on model m, Pi
// reports session N on model p/m.
inline const std::string kCodexOpening =
    "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
    "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":"
    "{\"type\":\"readOnly\"},\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\n";
inline const std::string kPiOpening =
    "read\nwrite {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"1\",\"success\":true,\"data\":"
    "{\"sessionId\":\"N\",\"sessionFile\":\"/tmp/n.jsonl\",\"model\":{\"provider\":\"p\",\"id\":\"m\"}}}\n";

// A scenario that writes `json` `count` times, pausing 20 ms after every twentieth, so that the
// 128 events an agent may get ahead by are never all taken.
std::string paced_writes(std::string_view json, int count);

// Whether the process is gone (or only a zombie left for its reaper).
bool process_gone(int pid);

// A test's runtime and fake agents, with each agent launched as most tests launch it: no thread,
// session or model of its own, asking before it acts.
struct AgentsFixture {
  dovek_async::Runtime rt{2};
  FakeAgents agents;

  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  std::string failures(const char* agent) const { return agents.noted(agent, "failures"); }
  bool stopped(const char* agent) const { return process_gone(std::stoi(agents.noted(agent, "pid"))); }

  [[nodiscard]] std::expected<std::shared_ptr<codex::Codex>, Error> launch_codex();
  [[nodiscard]] std::expected<std::shared_ptr<pi::Pi>, Error> launch_pi();
  [[nodiscard]] std::expected<std::shared_ptr<claude::Claude>, Error> launch_claude();
};

}  // namespace dovek_harness::agent_testing
