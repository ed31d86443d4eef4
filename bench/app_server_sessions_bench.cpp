// Resident memory of idle loaded sessions: 100 saved sessions of 20 lines each, resumed by 100
// connections of one server and left idle. Reported as the resident growth per session.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-runtime/credentials.h"
#include "testing/temp_home.h"

namespace dovek_bench::app_server_sessions_bench {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;

constexpr int kSessions = 100;

// Resident size in bytes, from the second field of statm, which counts pages: 2,500 resident pages
// of 4,096 bytes give 10,240,000. Both fields start at zero, so a failed read yields 0.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Answers at once with one fixed credential, so a resume needs no real sign-in. The account in the
// credential and the one from `signed_in_account` are the same and must stay so if either is
// changed.
class SignedIn final : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = "acct", .expires_at = {}};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "acct"; }
};

// Runs one request to its end on the runtime and blocks the calling thread meanwhile. It belongs
// on the benchmark's own thread: a wait on a thread that the request needs would hold up the
// request itself.
v1::Response call(dovek_async::Runtime& rt, const std::shared_ptr<AppServer>& app, v1::Request request) {
  return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
}

// The timer covers the resumes and the draining of their frames, while the memory figures go out
// as counters. Fixtures and connections are built with the timer paused.
void BM_IdleLoadedSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    dovek_testing::TempHome home;
    const auto root = home.state_root();
    dovek_app_server::server_testing::write_local_config(root);
    std::vector<std::string> ids;
    // 36 characters of a UUID and the terminating null. The index fills the first group in hex, so
    // session 10 is 0000000a-0000-4000-8000-000000000000 and no two ids are alike.
    for (int i = 0; i < kSessions; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
      ids.emplace_back(id);
      dovek_app_server::server_testing::write_transcript(root, id, home.home(), 20);
    }
    // Declared ahead of the hub, the channels and the servers, so it is destroyed after them.
    dovek_async::Runtime rt(2, 2);
    // An hour is far longer than the run, so the sessions stay loaded while idle until the memory
    // is read.
    auto hub = dovek_app_server::hub::SessionHub::with_idle_timeout(std::chrono::hours(1));
    auto credentials = std::make_shared<SignedIn>();
    auto local = dovek_app_server::server_testing::local_config();
    // The sessions work in the temporary home, which is not this process's home.
    local.app_server = dovek_config::AppServerConfig{.allowed_roots = {home.home()}};
    auto config = std::make_shared<const dovek_config::Config>(std::move(local));
    std::vector<dovek_app_server::transport::Channel> channels;
    std::vector<std::shared_ptr<AppServer>> apps;
    for (int i = 0; i < kSessions; ++i) {
      channels.push_back(dovek_app_server::transport::channel(rt.executor()));
      // Each connection has its own outbound channel, but all share this one hub, which is why its
      // snapshot can count every session below.
      apps.push_back(AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(root).value(),
                                             .config = config,
                                             .credentials = credentials,
                                             .outbound = channels.back().outbound,
                                             .origin = {.name = dovek_app_server::server::ServerName::from("bench"),
                                                        .hub = hub,
                                                        .memory = nullptr,
                                                        .remote = false,
                                                        .host_kind = 0},
                                             .installation = {.installation_id = "i", .created_at = {}},
                                             .blocking = rt.blocking_executor()}));
      v1::Request init;
      init.id = 1;
      init.set_initialize_request().interactive = true;
      (void)call(rt, apps.back(), std::move(init));
    }
    // Taken once every connection is initialized, so that the growth leaves out the connections,
    // the runtime and the transcripts' setup.
    const uint64_t before = resident_bytes();
    state.ResumeTiming();
    for (int i = 0; i < kSessions; ++i) {
      v1::Request r;
      r.id = 2;
      // Connection i resumes session i, so each resume loads a session of its own instead of
      // joining one already in the hub.
      r.set_thread_resume_request().session_id = ids[i];
      auto reply = call(rt, apps[i], std::move(r));
      if (!reply.thread_info()) {
        // The timer is left alone once the run has failed.
        state.SkipWithError(("a resume failed: " + (reply.error() ? reply.error()->message : "no thread")).c_str());
        return;
      }
      // Frames queued by the resume are taken out and dropped, as unread ones would otherwise
      // count as session memory.
      while (channels[i].receiver.try_next()) {
      }
    }
    state.PauseTiming();
    const uint64_t growth = resident_bytes() - before;
    // Tells whether the divisor below holds: it should read 100, since the growth is divided by
    // `kSessions` and not by this count.
    state.counters["sessions"] = static_cast<double>(hub->snapshot_sessions().size());
    state.counters["resident_bytes_per_session"] = static_cast<double>(growth) / kSessions;
    state.ResumeTiming();
  }
}
// A single iteration, because a second could reuse memory the first had freed and show too little
// growth.
BENCHMARK(BM_IdleLoadedSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace dovek_bench::app_server_sessions_bench
