// The memory worker's own cost for one extraction job over a 1 MB transcript chunk: one finished
// exchange whose shell calls returned a megabyte of output (every line decoded and hashed), the
// model answered at once by the fake gateway, the note and the cursor committed, and the scopes'
// turn at consolidation. Run with TMPDIR on a tmpfs (/dev/shm) for the worker's figure, which
// should stay under 20 ms; on a disk the fsyncs of the note, the state file and their folders
// come on top. Measured on the 15-core build machine under load: 16 ms on tmpfs, 34 ms on disk.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/memory_worker/task.h"
#include "formats/json_value.h"
#include "memory/runtime.h"
#include "session-store/writer.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace mw = dovek_runtime::memory_worker;
namespace json = dovek_formats::json;

constexpr size_t kChunkBytes = 1 << 20;

// The one signed-in account, its token at once.
class Credentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = "acct"};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>();
  }
  std::optional<std::string> signed_in_account() const override { return "acct"; }
};

std::string answer_reply() {
  const std::string answer = R"({"tasks":[{"outcome":"not_applicable","candidates":[{"scope":"global",)"
                             R"("category":"preference","evidence_ref":"episode_1_user","text":"I prefer tabs"}]}]})";
  auto event = [](json::Object choice) { return json::Value(json::Object{{"choices", json::Array{choice}}}).dump(); };
  return event(json::Object{{"delta", json::Object{{"content", answer}}}}) + "\n" +
         event(json::Object{{"delta", json::Object{}}, {"finish_reason", "stop"}});
}

void BM_MemoryExtractionJob(benchmark::State& state) {
  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  gateway.record_bodies(false);
  dovek_async::Runtime rt(1, 2);
  auto paths = dovek_config::paths::Paths::from_root(home.state_root()).value();
  const auto cwd = home.home() / "project";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(home.state_root() / "sessions");
  const auto transcript = home.state_root() / "sessions" /
                          dovek_session_store::writer::transcript_file_name(dovek_formats::Timestamp::now(), "s1");
  {
    std::ofstream out(transcript, std::ios::binary);
    out << R"({"ts":"2026-03-01T10:00:00Z","kind":"meta","data":{"profile":"dovek","id":"s1",)"
        << R"("model_provider":"local","model":"kimi-k3","cli_version":"0.1.0","created_at":1772359200,"cwd":")"
        << cwd.string() << "\"}}\n";
    out << R"({"ts":"2026-03-01T10:00:00Z","kind":"user","data":{"text":"I prefer tabs over spaces.",)"
        << R"("agent_messages":[]}})"
        << "\n";
    // The megabyte is the exchange's tool output, each result a line just short of the kept
    // 64 KiB so that every one is decoded in full.
    const std::string output(65'000, 'x');
    uint64_t written = 0;
    for (int i = 0; written < kChunkBytes; ++i) {
      const std::string id = "call-" + std::to_string(i);
      const std::string call = R"({"ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"",)"
                               R"("tool_calls":[{"call_id":")" +
                               id + R"(","name":"shell","arguments":{"command":"cat part"}}]}})" + "\n";
      const std::string result = R"({"ts":"2026-03-01T10:00:01Z","kind":"tool_result","data":{"call_id":")" + id +
                                 R"(","content":")" + output + R"(","is_error":false}})" + "\n";
      out << call << result;
      written += call.size() + result.size();
    }
    out << R"({"ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"Noted.","tool_calls":[]}})"
        << "\n"
        << R"({"ts":"2026-03-01T10:00:02Z","kind":"turn_complete"})"
        << "\n";
  }
  const uint64_t len = std::filesystem::file_size(transcript);
  dovek_config::Config config;
  config.development.api_url = gateway.base_url();
  auto runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(
      {.use_memories = true, .generate_memories = true, .explicit_writes = true}, paths, std::nullopt);
  auto worker = std::make_shared<mw::MemoryWorker>("kimi-k3");
  const mw::MemoryWorkerContext context{
      .config = config,
      .paths = paths,
      .credentials = std::make_shared<Credentials>(),
      .runtime = runtime,
      .worker = worker,
      .blocking = rt.blocking_executor(),
  };
  const mw::MemoryJob job{.session_id = "s1",
                          .transcript_path = transcript,
                          .cwd = cwd,
                          .model = "kimi-k3",
                          .owner_account_id = std::nullopt,
                          .observed_len = len};
  const std::string reply = answer_reply();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(home.state_root() / "memories");
    gateway.push_chat(dovek_testing::GatewayReply::chunks({"data: " + reply.substr(0, reply.find('\n')) +
                                                           "\n\ndata: " + reply.substr(reply.find('\n') + 1) +
                                                           "\n\ndata: [DONE]\n\n"}));
    worker->add_in_flight(1);
    state.ResumeTiming();
    dovek_async::block_on(rt.executor(), mw::process_job(context, job));
  }
  if (!std::filesystem::exists(home.state_root() / "memories" / "raw")) state.SkipWithError("no note was written");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
// The job runs on the runtime's threads: the figure is the wall time the caller waits.
BENCHMARK(BM_MemoryExtractionJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
