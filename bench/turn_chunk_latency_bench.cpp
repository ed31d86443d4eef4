// A streamed answer's latency per chunk through a real `velmora app-server --listen stdio`: from
// the fake gateway's write of a chunk to the viewer's read of the event that carries its text,
// both taken on this process's monotonic clock. Each iteration is one turn of 200 chunks; the
// argument is the gap between chunks in milliseconds (0: the whole answer in one burst). Reported as the
// 50th and 99th percentile and the largest latency over every chunk of every turn, in
// microseconds. `BM_TurnChunkLatencyDirect` reads the same stamped stream straight from the gateway
// in this process, without the server: the floor the first is measured against. Both readers run
// with a loop's short slice, as a client's reads do. `BM_TurnChunkLatencyRelayFloorAtModelSpeed`
// puts one bare thread between the two, as any server between gateway and viewer stands: it reads
// the stream as the direct reader does and writes each piece to a local socket that the viewer
// reads, and does nothing else, so that its figure is what the extra hop alone costs.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "bench/exec_home.h"
#include "bench/smoke.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/json_value.h"
#include "fs/file.h"
#include "http/client.h"
#include "testing/frame_client.h"

namespace dovek_bench {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_bench::Clock;

constexpr size_t kChunks = 200;

std::string content_event(std::string_view text) {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  return "data: " + Value(Object{{"choices", Array{Object{{"delta", Object{{"content", text}}}}}}}).dump() + "\n\n";
}

constexpr std::string_view kFinish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

// Chunk i says "<i>|", so that the viewer can tell which chunks an event carries.
void note_chunks(std::string_view text, Clock::time_point at, std::vector<Clock::time_point>& read) {
  size_t start = 0;
  for (size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', start)) {
    size_t i = 0;
    bool digits = bar > start;
    for (size_t k = start; k < bar; ++k) {
      if (text[k] < '0' || text[k] > '9') digits = false;
      i = i * 10 + static_cast<size_t>(text[k] - '0');
    }
    if (digits && i < read.size() && read[i] == Clock::time_point{}) read[i] = at;
    start = bar + 1;
  }
}

class Viewer {
 public:
  explicit Viewer(const dovek_bench::ExecHome& home, const std::filesystem::path& err)
      : client_(dovek_testing::FrameClient::spawn(
            {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
            {"HOME=" + home.workspace().parent_path().string(), "PATH=/usr/bin:/bin"}, err)) {}
  ~Viewer() {
    client_.close_output();
    (void)client_.wait_exit(std::chrono::seconds(5));
  }

  std::optional<v1::Response> call(v1::Request request) {
    v1::ClientFrame frame;
    const uint64_t id = request.id;
    frame.set_request() = std::move(request);
    auto encoded = v1::encode_frame(frame);
    if (!encoded || !client_.write_raw(*encoded)) return std::nullopt;
    while (auto body = client_.read_frame()) {
      auto f = v1::decode_server_frame(*body);
      if (!f) return std::nullopt;
      if (f->response() && f->response()->id == id) return *f->response();
      early_.push_back(std::move(*f));
    }
    return std::nullopt;
  }

  // Reads the turn's frames to its end, noting when each chunk's text arrived. False when the
  // turn failed or the stream broke.
  bool follow(const std::string& turn_id, std::vector<Clock::time_point>& read) {
    auto take = [&](const v1::ServerFrame& f, Clock::time_point at) -> std::optional<bool> {
      const auto* n = f.notification();
      if (!n) return std::nullopt;
      if (const auto* e = n->turn_event_notification(); e && e->turn_id == turn_id) {
        if (const auto* t = e->event->assistant_text()) note_chunks(t->text, at, read);
      }
      if (n->turn_completed() && n->turn_completed()->turn_id == turn_id) return true;
      if (n->turn_failed() && n->turn_failed()->turn_id == turn_id) return false;
      return std::nullopt;
    };
    for (const auto& f : early_)
      if (auto done = take(f, Clock::now())) return *done;
    early_.clear();
    while (auto body = client_.read_frame()) {
      const auto at = Clock::now();
      auto f = v1::decode_server_frame(*body);
      if (!f) return false;
      if (auto done = take(*f, at)) return *done;
    }
    return false;
  }

 private:
  dovek_testing::FrameClient client_;
  std::vector<v1::ServerFrame> early_;
};

std::string log_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string turn_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5d4c3b2a-1f0e-4d9c-8b7a-%012d", n);
  return buf;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// One turn's scripted answer of `kChunks` chunks `gap` apart, each stamped as the gateway writes it.
class Stamped {
 public:
  Stamped(dovek_testing::FakeGateway& gateway, std::chrono::microseconds gap) {
    std::vector<dovek_testing::HttpChunk> chunks;
    for (size_t c = 0; c < kChunks; ++c)
      chunks.push_back({.data = content_event(std::to_string(c) + "|"), .delay = gap});
    chunks.push_back({.data = std::string(kFinish), .delay = {}});
    chunks.push_back({.data = "data: [DONE]\n\n", .delay = {}});
    written_->resize(chunks.size());
    auto reply = dovek_testing::HttpResponse::streamed(std::move(chunks));
    reply.on_chunk_write = [written = written_, mu = mu_](size_t c) {
      std::lock_guard lock(*mu);
      (*written)[c] = Clock::now();
    };
    gateway.push_chat({std::move(reply)});
  }

  // Appends each chunk's latency from its write to its read; false when one was never read.
  bool add_latencies(const std::vector<Clock::time_point>& read, std::vector<double>& out) const {
    std::lock_guard lock(*mu_);
    for (size_t c = 0; c < kChunks; ++c) {
      if ((*written_)[c] == Clock::time_point{} || read[c] == Clock::time_point{}) return false;
      out.push_back(std::chrono::duration<double, std::micro>(read[c] - (*written_)[c]).count());
    }
    return true;
  }

 private:
  std::shared_ptr<std::vector<Clock::time_point>> written_ = std::make_shared<std::vector<Clock::time_point>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

void report(benchmark::State& state, std::vector<double>& latencies_us) {
  state.counters["chunks"] = static_cast<double>(latencies_us.size());
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["max_us"] = latencies_us.empty() ? 0 : *std::max_element(latencies_us.begin(), latencies_us.end());
}

// Both read each gap of 0, 1 and 2 ms, ten turns each.
void gaps(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Iterations(dovek_bench::sized(10, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
}

void turn_chunk_latency(benchmark::State& state, std::chrono::microseconds gap) {
  // The viewer stands for a client's loop, which reads with the shortest slice.
  dovek_async::ask_for_short_slices();
  dovek_bench::ExecHome home;
  home.gateway().answer_aside(
      "Generate a session title",
      dovek_testing::GatewayReply::sse({R"({"choices":[{"delta":{"content":"{\"title\":\"A title\"}"}}]})",
                                        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  // Bodies stay recorded: the title request is told apart by its body. The turns are short, so
  // the history each request resends stays small.
  const auto err = home.workspace().parent_path() / "server.err";
  Viewer viewer(home, err);
  v1::Request init;
  init.id = 1;
  auto& i = init.set_initialize_request();
  i.client = v1::ClientInfo{.name = "velmora-bench", .version = "1"};
  i.interactive = true;
  v1::Request start;
  start.id = 2;
  start.set_thread_start_request().cwd = home.workspace().string();
  auto started = viewer.call(std::move(init)) ? viewer.call(std::move(start)) : std::nullopt;
  if (!started || !started->thread_info()) {
    state.SkipWithError(("the server gave no thread: " + log_of(err)).c_str());
    return;
  }
  const std::string thread = started->thread_info()->thread_id;

  std::vector<double> latencies_us;
  uint64_t id = 2;
  int turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Stamped stamped(home.gateway(), gap);
    const std::string turn = turn_id(++turns);
    v1::Request r;
    r.id = ++id;
    auto& t = r.set_turn_start_request();
    t.thread_id = thread;
    t.input = v1::TurnInput{.id = turn, .text = "count"};
    state.ResumeTiming();

    auto answer = viewer.call(std::move(r));
    std::vector<Clock::time_point> read(kChunks);
    if (!answer || !answer->turn_start_response() || !viewer.follow(turn, read)) {
      state.SkipWithError(("the turn failed: " + log_of(err)).c_str());
      return;
    }
    state.PauseTiming();
    if (!stamped.add_latencies(read, latencies_us)) {
      state.SkipWithError("a chunk never reached the viewer");
      return;
    }
    state.ResumeTiming();
  }
  report(state, latencies_us);
}

void BM_TurnChunkLatency(benchmark::State& state) {
  turn_chunk_latency(state, std::chrono::milliseconds(state.range(0)));
}
BENCHMARK(BM_TurnChunkLatency)->Apply(gaps);

// The events of whole server-sent messages in `buffer`, noting the chunks their content carries;
// what follows the last whole message stays for the next read.
void note_events(std::string& buffer, Clock::time_point at, std::vector<Clock::time_point>& read) {
  constexpr std::string_view kContent = R"("content":")";
  const size_t whole = buffer.rfind("\n\n");
  if (whole == std::string::npos) return;
  std::string_view text(buffer.data(), whole);
  for (size_t k = text.find(kContent); k != std::string_view::npos; k = text.find(kContent, k + 1)) {
    const size_t start = k + kContent.size();
    const size_t quote = text.find('"', start);
    if (quote != std::string_view::npos) note_chunks(text.substr(start, quote - start), at, read);
  }
  buffer.erase(0, whole + 2);
}

// The request that the gateway answers with the stamped stream.
dovek_http::Request stream_request(dovek_bench::ExecHome& home) {
  return {.method = "POST",
          .url = home.gateway().base_url() + "/v1/chat/completions",
          .headers = {{.name = "Content-Type", .value = "application/json"}},
          .body = R"({"model":"m","stream":true,"messages":[]})"};
}

void turn_chunk_latency_direct(benchmark::State& state, std::chrono::microseconds gap) {
  // As the viewer above: the same slice for the same reading.
  dovek_async::ask_for_short_slices();
  dovek_bench::ExecHome home;
  const dovek_http::Client client;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    Stamped stamped(home.gateway(), gap);
    dovek_http::Request request = stream_request(home);
    state.ResumeTiming();

    auto response = client.send(std::move(request));
    std::vector<Clock::time_point> read(kChunks);
    std::string buffer;
    bool ended = false;
    while (response && !ended) {
      auto piece = response->next_chunk();
      const auto at = Clock::now();
      if (!piece || !*piece) {
        ended = true;
        continue;
      }
      buffer += **piece;
      note_events(buffer, at, read);
    }
    state.PauseTiming();
    if (!response || !stamped.add_latencies(read, latencies_us)) {
      state.SkipWithError("a chunk never reached the reader");
      return;
    }
    state.ResumeTiming();
  }
  report(state, latencies_us);
}

// The same stream read by a relay thread that hands each piece over a local socket to this one.
void turn_chunk_latency_relay_floor(benchmark::State& state, std::chrono::microseconds gap) {
  dovek_async::ask_for_short_slices();
  dovek_bench::ExecHome home;
  const dovek_http::Client client;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    Stamped stamped(home.gateway(), gap);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
    }
    dovek_http::Request request = stream_request(home);
    state.ResumeTiming();

    bool whole = true;
    std::thread relay([&, in = pair[0]] {
      // As a server's loop asks.
      dovek_async::ask_for_short_slices();
      auto response = client.send(std::move(request));
      whole = response.has_value();
      while (response) {
        auto piece = response->next_chunk();
        if (!piece || !*piece) {
          whole = whole && piece.has_value();
          break;
        }
        if (!dovek_fs::file::write_all(in, **piece)) break;
      }
      ::shutdown(in, SHUT_WR);
    });
    std::vector<Clock::time_point> read(kChunks);
    std::string buffer;
    char bytes[65536];
    for (;;) {
      auto n = dovek_fs::file::read_some(pair[1], bytes, sizeof bytes);
      const auto at = Clock::now();
      if (!n || *n == 0) break;
      buffer.append(bytes, *n);
      note_events(buffer, at, read);
    }
    relay.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.PauseTiming();
    if (!whole || !stamped.add_latencies(read, latencies_us)) {
      state.SkipWithError("a chunk never reached the viewer");
      return;
    }
    state.ResumeTiming();
  }
  report(state, latencies_us);
}

void BM_TurnChunkLatencyDirect(benchmark::State& state) {
  turn_chunk_latency_direct(state, std::chrono::milliseconds(state.range(0)));
}
BENCHMARK(BM_TurnChunkLatencyDirect)->Apply(gaps);

// Both again at a model's pace, the argument in microseconds: chunks closer together than the
// server reads a stream by the clock, so that what that costs in latency shows.
void model_pace(benchmark::internal::Benchmark* b) {
  b->Arg(370)->Iterations(dovek_bench::sized(10, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_TurnChunkLatencyAtModelSpeed(benchmark::State& state) {
  turn_chunk_latency(state, std::chrono::microseconds(state.range(0)));
}
BENCHMARK(BM_TurnChunkLatencyAtModelSpeed)->Apply(model_pace);

void BM_TurnChunkLatencyDirectAtModelSpeed(benchmark::State& state) {
  turn_chunk_latency_direct(state, std::chrono::microseconds(state.range(0)));
}
BENCHMARK(BM_TurnChunkLatencyDirectAtModelSpeed)->Apply(model_pace);

void BM_TurnChunkLatencyRelayFloorAtModelSpeed(benchmark::State& state) {
  turn_chunk_latency_relay_floor(state, std::chrono::microseconds(state.range(0)));
}
BENCHMARK(BM_TurnChunkLatencyRelayFloorAtModelSpeed)->Apply(model_pace);

}  // namespace

}  // namespace dovek_bench
