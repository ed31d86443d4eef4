// The memory worker's catch-up listings over a store of N and 4N recent sessions of one project
// folder (a git repository), every one read to its end: the search for unread sessions walks
// them all, and so does the search for the two most recent projects. The figure is the time per
// stored session; equal figures at N and 4N mean a linear cost.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "async/runtime.h"
#include "bench/per_unit.h"
#include "config/config.h"
#include "dovek-runtime/memory_worker/task.h"
#include "env/environment.h"
#include "formats/digest.h"
#include "formats/time.h"
#include "memory/runtime.h"
#include "memory/state.h"
#include "process/git.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace mw = dovek_runtime::memory_worker;

class CatchUpStore {
 public:
  explicit CatchUpStore(int n) {
    std::filesystem::create_directories(cwd_);
    auto init = dovek_process::git::run_blocking({.args = {"init", "-q", cwd_.native()},
                                                  .env = dovek_env::Environment::capture(),
                                                  .search = dovek_process::Search::ProcessPath});
    ok_ = init && init->status.success();
    const auto sessions = home_.state_root() / "sessions";
    std::filesystem::create_directories(sessions);
    const int64_t now = dovek_formats::Timestamp::now().seconds;
    dovek_memory::state::MemoryState read_to_end;
    for (int i = 0; i < n; ++i) {
      const std::string id = "s" + std::to_string(i);
      const auto at = dovek_formats::Timestamp::from_unix(now - 3600 + i);
      const auto path = sessions / dovek_session_store::writer::transcript_file_name(at, id);
      {
        std::ofstream out(path, std::ios::binary);
        out << R"({"ts":")" << dovek_formats::format_rfc3339(at).value() << R"(","kind":"meta","data":{)"
            << R"("profile":"dovek","id":")" << id << R"(","model_provider":"local","model":"kimi-k3",)"
            << R"("cli_version":"0.1.0","created_at":)" << at.seconds << R"(,"cwd":")" << cwd_.native() << "\"}}\n"
            << R"({"ts":"2026-03-01T10:00:00Z","kind":"user","data":{"text":"fix the parser","agent_messages":[]}})"
            << "\n"
            << R"({"ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"Done.","tool_calls":[]}})"
            << "\n";
      }
      const uint64_t len = std::filesystem::file_size(path);
      // Read to its end: the cursor holds over an empty last range.
      read_to_end.sessions[id] = {
          .processed_byte = len, .last_byte_start = len, .last_content_hash = dovek_formats::sha256_hex("")};
    }
    ok_ = ok_ && dovek_memory::state::write_state(mw::store_for_job(context_, cwd_), read_to_end).has_value();
  }
  bool ok() const { return ok_; }
  const mw::MemoryWorkerContext& context() const { return context_; }

 private:
  dovek_testing::TempHome home_;
  std::filesystem::path cwd_ = home_.home() / "project";
  dovek_async::Runtime rt_{1, 1};
  dovek_config::paths::Paths paths_ = dovek_config::paths::Paths::from_root(home_.state_root()).value();
  mw::MemoryWorkerContext context_{
      .config = dovek_config::Config{},
      .paths = paths_,
      .credentials = nullptr,
      .runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(
          {.use_memories = true, .generate_memories = true, .explicit_writes = true}, paths_, std::nullopt),
      .worker = std::make_shared<mw::MemoryWorker>("kimi-k3"),
      .blocking = rt_.blocking_executor(),
  };
  bool ok_ = false;
};

// Times `listing` over a store of state.range(0) sessions; it names what went wrong, if anything.
template <class Listing>
void per_session(benchmark::State& state, Listing listing) {
  const int n = static_cast<int>(state.range(0));
  CatchUpStore store(n);
  if (!store.ok()) {
    state.SkipWithError("the store could not be made (git missing?)");
    return;
  }
  for (auto _ : state) {
    if (const char* wrong = listing(store)) {
      state.SkipWithError(wrong);
      break;
    }
  }
  state.counters["per_session"] = time_per(n);
}

void BM_MemoryCatchUpJobsAllRead(benchmark::State& state) {
  per_session(state, [](CatchUpStore& store) -> const char* {
    return mw::catch_up_jobs(store.context(), std::nullopt).empty() ? nullptr : "a session read to its end was taken";
  });
}

void BM_MemoryRecentProjectsOneFolder(benchmark::State& state) {
  per_session(state, [](CatchUpStore& store) -> const char* {
    return mw::recent_project_cwds(store.context()).size() == 1 ? nullptr : "the one project was not found";
  });
}

BENCHMARK(BM_MemoryCatchUpJobsAllRead)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryRecentProjectsOneFolder)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
