// A turn's fan-out to its viewer: 10,000 small events of a fake turn sent through the session's
// subscribers (activity, turn log, frame encoding) into the viewer's transport channel, and taken
// off the queue as its writer would; then the same turn carried on over a Unix socket by the
// daemon's writer to a viewer that reads and decodes every frame, paced or at full speed.
// Reported as events per second. Last, the real daemon (`velmora app-server --listen unix`) with
// 1, 8 or 32 sessions streaming from the fake gateway at once, each to a compiled reader of its
// own: model events per second per viewer and the daemon's CPU time per 1,000 events.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "bench/exec_home.h"
#include "bench/model_pace.h"
#include "bench/smoke.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/json_write.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "rpc/frame.h"
#include "testing/frame_client.h"
#include "testing/http_server.h"
#include "testing/wait_until.h"

namespace dovek_bench {

namespace {

using dovek_app_server::server_testing::FakeSession;
namespace transport = dovek_app_server::transport;

constexpr int kEvents = 10'000;
// The writer takes frames well before the 64-frame queue fills: a live send never waits.
constexpr int kBurst = 32;

void attach(const FakeSession& session, const transport::Outbound& outbound) {
  auto started = session.thread_started();
  session.subscribers().add(1, outbound, {.name = "bench"}, started);
}

// The writer on the sending thread: what is queued is taken after every burst.
void BM_FanOutTurn(benchmark::State& state) {
  dovek_async::Runtime rt(1, 1);
  FakeSession session("thread-1", "saved-1", "acct");
  auto [outbound, receiver] = transport::channel(rt.executor());
  attach(session, outbound);
  while (receiver.try_next()) {
  }
  size_t bytes = 0;
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) state.SkipWithError("the viewer was detached");
      if (i % kBurst == kBurst - 1) {
        while (auto frame = receiver.try_next()) bytes += frame->size();
      }
    }
    session.complete_turn(turn_id);
    while (auto frame = receiver.try_next()) bytes += frame->size();
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FanOutTurn)->Unit(benchmark::kMillisecond);

// The events a frame carries: a text delta of the fake turn ("tokN ", five bytes) may carry the
// deltas that joined it while it waited.
int64_t events_in(std::string_view body) {
  auto frame = dovek_protocol::v1::decode_server_frame(body);
  if (!frame) return 0;
  if (const auto* n = frame->notification(); n && n->turn_event_notification()) {
    if (const auto* a = n->turn_event_notification()->event->assistant_text())
      return static_cast<int64_t>(a->text.size() / 5);
  }
  return 1;
}

// The writer as a task of the runtime, awaiting each frame; the turn waits for it after every
// burst, as a turn's events arrive in runs at model speed.
void BM_FanOutTurnToWriterTask(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  FakeSession session("thread-1", "saved-1", "acct");
  auto channel = transport::channel(rt.executor());
  attach(session, channel.outbound);
  std::atomic<int64_t> taken{0};
  auto writer = dovek_async::spawn(
      rt.executor(), [](transport::OutboundReceiver& rx, std::atomic<int64_t>& taken) -> dovek_async::Async<void> {
        for (;;) {
          auto op = rx.next();
          auto frame = co_await std::move(op);
          if (!frame) co_return;
          taken.fetch_add(events_in(std::string_view(*frame).substr(4)), std::memory_order_release);
        }
      }(channel.receiver, taken));
  int64_t sent = 1;  // the thread's start
  auto wait_for_writer = [&] {
    while (taken.load(std::memory_order_acquire) < sent) {
    }
  };
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    ++sent;
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) state.SkipWithError("the viewer was detached");
      ++sent;
      if (i % kBurst == kBurst - 1) wait_for_writer();
    }
    session.complete_turn(turn_id);
    ++sent;
    wait_for_writer();
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  channel.receiver.close();
  session.subscribers().remove(1);
  writer.wait();
}
BENCHMARK(BM_FanOutTurnToWriterTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// The viewer at the far end of a Unix socket: the daemon's writer puts the frames on the socket,
// and a client thread reads and decodes every one. The turn lets the viewer catch up after every
// burst, so that the 64-frame queue never fills.
void BM_FanOutTurnOverTheSocket(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<int64_t> decoded{0};
  std::thread viewer([fd = fds[1], &decoded] {
    dovek_fs::file::Fd in(fd);
    dovek_rpc::FdStream stream(in.get());
    while (auto body = dovek_rpc::read_frame(stream)) {
      if (!*body) break;
      decoded.fetch_add(events_in(**body), std::memory_order_release);
    }
  });
  FakeSession session("thread-1", "saved-1", "acct");
  std::optional<transport::Channel> channel = transport::channel(rt.executor());
  auto frames = std::make_shared<transport::OutboundReceiver>(std::move(channel->receiver));
  auto write = [](dovek_async::Executor ex, int fd,
                  std::shared_ptr<transport::OutboundReceiver> frames) -> dovek_async::Async<void> {
    dovek_async::FdStream out(ex, fd);
    auto op = dovek_app_server::daemon::write_frames(out, *frames, dovek_app_server::daemon::WRITE_DEADLINE);
    (void)co_await std::move(op);
  };
  auto writer = dovek_async::spawn(rt.executor(), write(rt.executor(), fds[0], frames));
  attach(session, channel->outbound);
  int64_t sent = 1;  // the thread's start
  auto catch_up = [&](int64_t slack) {
    while (decoded.load(std::memory_order_acquire) < sent - slack) std::this_thread::yield();
  };
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    ++sent;
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) {
        state.SkipWithError("the viewer was detached");
        break;
      }
      ++sent;
      if (i % kBurst == kBurst - 1) catch_up(kBurst);
    }
    session.complete_turn(turn_id);
    ++sent;
    catch_up(0);
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  // The last sender gone, the writer ends the stream and the viewer its reading.
  session.subscribers().remove(1);
  channel.reset();
  writer.wait();
  viewer.join();
}
BENCHMARK(BM_FanOutTurnOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model answer at full speed: a 10,000-line list in 7-byte deltas sent with no pause through
// the session's subscribers, the daemon's writer and a Unix socket to a viewer that reads and
// decodes every frame. Deltas that wait behind the full queue merge, so the viewer keeps its
// connection; reported as deltas per second and the frames the viewer read per turn.
void BM_FastStreamOverTheSocket(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<int64_t> bytes{0}, frames{0};
  std::thread viewer([fd = fds[1], &bytes, &frames] {
    dovek_fs::file::Fd in(fd);
    dovek_rpc::FdStream stream(in.get());
    while (auto body = dovek_rpc::read_frame(stream)) {
      if (!*body) break;
      auto frame = dovek_protocol::v1::decode_server_frame(**body);
      if (!frame) continue;
      frames.fetch_add(1, std::memory_order_relaxed);
      if (const auto* n = frame->notification(); n && n->turn_event_notification()) {
        if (const auto* a = n->turn_event_notification()->event->assistant_text())
          bytes.fetch_add(static_cast<int64_t>(a->text.size()), std::memory_order_release);
      }
    }
  });
  FakeSession session("thread-1", "saved-1", "acct");
  std::optional<transport::Channel> channel = transport::channel(rt.executor());
  auto frames_out = std::make_shared<transport::OutboundReceiver>(std::move(channel->receiver));
  auto write = [](dovek_async::Executor ex, int fd,
                  std::shared_ptr<transport::OutboundReceiver> frames) -> dovek_async::Async<void> {
    dovek_async::FdStream out(ex, fd);
    auto op = dovek_app_server::daemon::write_frames(out, *frames, dovek_app_server::daemon::WRITE_DEADLINE);
    (void)co_await std::move(op);
  };
  auto writer = dovek_async::spawn(rt.executor(), write(rt.executor(), fds[0], frames_out));
  attach(session, channel->outbound);
  std::string answer;
  for (int line = 1; line <= 10'000; ++line) answer += "- item " + std::to_string(line) + "\n";
  std::vector<std::string> deltas;
  for (size_t at = 0; at < answer.size(); at += 7) deltas.push_back(answer.substr(at, 7));
  int64_t expected = 0;
  int turn = 0;
  int64_t frames_before = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    frames_before = frames.load();
    session.start_turn(turn_id);
    for (const auto& d : deltas) {
      if (!session.text(turn_id, d)) {
        state.SkipWithError("the viewer was detached");
        break;
      }
    }
    session.complete_turn(turn_id);
    expected += static_cast<int64_t>(answer.size());
    while (bytes.load(std::memory_order_acquire) < expected && session.subscribers().contains(1))
      std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(deltas.size()));
  state.counters["frames_per_turn"] = static_cast<double>(frames.load() - frames_before);
  session.subscribers().remove(1);
  channel.reset();
  writer.wait();
  viewer.join();
}
BENCHMARK(BM_FastStreamOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace v1 = dovek_protocol::v1;

// The daemon's user and system CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The threads of a process now, from /proc/<pid>/task.
size_t thread_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// One session's viewer on the daemon's socket: a compiled reader of every frame.
class DaemonViewer {
 public:
  // Connected and initialized, with a thread of its own; none when the daemon would not serve it.
  static std::unique_ptr<DaemonViewer> open(const std::filesystem::path& socket, const std::filesystem::path& cwd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto client = dovek_testing::FrameClient::connect_unix(socket)) {
        std::unique_ptr<DaemonViewer> v(new DaemonViewer(std::move(*client)));
        v1::Request init;
        init.id = v->next_id++;
        auto& i = init.set_initialize_request();
        i.client = v1::ClientInfo{.name = "velmora-bench", .version = "1"};
        i.interactive = true;
        if (v->call(std::move(init))) {
          v1::Request start;
          start.id = v->next_id++;
          start.set_thread_start_request().cwd = cwd.string();
          auto started = v->call(std::move(start));
          if (!started || !started->thread_info()) return nullptr;
          v->thread = started->thread_info()->thread_id;
          return v;
        }
      }
      // One past the daemon's client limit is closed unanswered while earlier ones go away.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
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
      if (f->notification()) count(*f->notification());
    }
    return std::nullopt;
  }

  // Starts a turn and reads it to its end; false when it failed or the stream broke.
  bool run_turn(const std::string& turn_id) {
    v1::Request r;
    r.id = next_id++;
    auto& t = r.set_turn_start_request();
    t.thread_id = thread;
    t.input = v1::TurnInput{.id = turn_id, .text = "stream", .attachments = {}, .selected_visual_id = std::nullopt};
    ended = std::nullopt;
    turn_frames = frames;
    asked = std::chrono::steady_clock::now();
    auto started = call(std::move(r));
    if (!started || !started->turn_start_response()) return false;
    while (!ended) {
      auto body = client_.read_frame(std::chrono::seconds(120));
      if (!body) return false;
      auto f = v1::decode_server_frame(*body);
      if (!f) return false;
      if (f->notification()) count(*f->notification());
    }
    return *ended;
  }

  std::string thread;
  uint64_t next_id = 1;
  int64_t frames = 0;      // turn events read
  int64_t text_bytes = 0;  // of the answers' text
  // Seconds from each turn's first event to its end, added up.
  double streaming = 0;
  // Seconds from each turn's request to its first text, and from its last text to its end,
  // added up, and the longest of each.
  double starting = 0, ending = 0, longest_start = 0, longest_end = 0;
  // Seconds from each turn's first event to its first text, and from its first text to its last,
  // added up, and the longest of the latter.
  double before_text = 0, texting = 0, longest_text = 0;

 private:
  explicit DaemonViewer(dovek_testing::FrameClient client) : client_(std::move(client)) {}

  void count(const v1::Notification& n) {
    if (const auto* e = n.turn_event_notification()) {
      const auto now = std::chrono::steady_clock::now();
      if (frames == turn_frames) first_event = now;
      ++frames;
      if (e->event && e->event->assistant_text()) {
        text_bytes += static_cast<int64_t>(e->event->assistant_text()->text.size());
        if (last_text < asked) {
          first_text = now;
          before_text += seconds(now - first_event);
          starting += seconds(now - asked);
          longest_start = std::max(longest_start, seconds(now - asked));
        }
        last_text = now;
      }
    }
    if (n.turn_completed() || n.turn_failed()) {
      ended = n.turn_completed() != nullptr;
      const auto now = std::chrono::steady_clock::now();
      streaming += seconds(now - first_event);
      if (last_text >= asked) {
        texting += seconds(last_text - first_text);
        longest_text = std::max(longest_text, seconds(last_text - first_text));
      }
      const double took = seconds(now - std::max(last_text, first_event));
      ending += took;
      longest_end = std::max(longest_end, took);
    }
  }

  dovek_testing::FrameClient client_;
  std::optional<bool> ended;
  int64_t turn_frames = 0;  // `frames` when the turn began
  static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::chrono::steady_clock::time_point asked, first_event, first_text, last_text;
};

// A streamed answer of `chunks` deltas of 7 bytes each, at full speed: each delta its own event,
// and `per_write` events to each of the gateway's writes.
dovek_testing::GatewayReply fast_answer(size_t chunks, size_t per_write = 1) {
  std::vector<std::string> events;
  for (size_t c = 0; c < chunks; ++c) {
    std::string e = R"({"choices":[{"delta":{"content":)";
    dovek_formats::append_escaped(e, "tok" + std::to_string(c % 1000 + 1000).substr(1) + " ");
    events.push_back(e + "}}]}");
  }
  events.emplace_back(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  if (per_write <= 1) return dovek_testing::GatewayReply::sse(events);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i % per_write == 0) pieces.emplace_back();
    pieces.back() += "data: " + events[i] + "\n\n";
  }
  pieces.back() += "data: [DONE]\n\n";
  return dovek_testing::GatewayReply::chunks(std::move(pieces));
}

// A real daemon on its Unix socket against the fake gateway, which answers title requests; the
// first turn of each session (with its title) is for the caller to run before any timing.
class RealDaemon {
 public:
  RealDaemon()
      : daemon_(dovek_testing::FrameClient::spawn(
            {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "unix"},
            {"HOME=" + home_.workspace().parent_path().string(), "PATH=/usr/bin:/bin"},
            home_.workspace().parent_path() / "daemon.err")) {
    // Each session's stream is written on its own thread, so that the gateway's writes do not
    // pace the sessions together.
    home_.gateway().thread_per_connection(true);
    home_.gateway().answer_aside(
        "Generate a session title",
        dovek_testing::GatewayReply::sse({R"({"choices":[{"delta":{"content":"{\"title\":\"A title\"}"}}]})",
                                          R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
    (void)dovek_testing::wait_until([&] { return dovek_fs::unix_socket::connect(socket()).has_value(); },
                                    std::chrono::seconds(30), std::chrono::milliseconds(20));
  }
  ~RealDaemon() {
    ::kill(daemon_.pid(), SIGTERM);
    (void)daemon_.wait_exit(std::chrono::seconds(30));
  }

  dovek_testing::FakeGateway& gateway() { return home_.gateway(); }
  pid_t pid() { return daemon_.pid(); }
  // A session's viewer; none when the daemon would not serve it.
  std::unique_ptr<DaemonViewer> open_viewer() { return DaemonViewer::open(socket(), home_.workspace()); }

 private:
  std::filesystem::path socket() const {
    return home_.workspace().parent_path() / ".velmora" / "app-server" / "control.sock";
  }
  dovek_bench::ExecHome home_;
  dovek_testing::FrameClient daemon_;
};

// Sessions streaming at once on one real daemon, each to a viewer of its own. Each iteration runs
// one turn of the given number of model deltas in every session at once; the first turn of each session (with
// its title) runs before the timing.
void daemon_fan_out(benchmark::State& state, size_t per_write) {
  const auto sessions = static_cast<size_t>(state.range(0));
  const auto chunks = static_cast<size_t>(state.range(1));
  RealDaemon daemon;
  std::vector<std::unique_ptr<DaemonViewer>> viewers;
  for (size_t s = 0; s < sessions; ++s) {
    auto v = daemon.open_viewer();
    if (!v) {
      state.SkipWithError("the daemon gave no thread");
      return;
    }
    viewers.push_back(std::move(v));
  }
  int turns = 0;
  // The gateway's replies are made before a round's timing: building 64,000 events took a fifth
  // of the round, which measured the fixture rather than the daemon.
  auto script = [&] {
    for (size_t s = 0; s < sessions; ++s) daemon.gateway().push_chat(fast_answer(chunks, per_write));
  };
  // Every viewer runs its turn on a thread of its own, all begun together.
  auto round = [&](bool& ok) {
    std::vector<std::thread> runs;
    std::vector<char> done(sessions, 0);
    const int n = ++turns;
    for (size_t s = 0; s < sessions; ++s) {
      runs.emplace_back([&, s] {
        char id[40];
        std::snprintf(id, sizeof id, "6e5d4c3b-2a1f-4e0d-9c8b-%06zu%06d", s, n);
        done[s] = viewers[s]->run_turn(id) ? 1 : 0;
      });
    }
    for (auto& t : runs) t.join();
    ok = std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
  };
  bool ok = true;
  script();
  round(ok);
  if (!ok) {
    state.SkipWithError("a first turn did not complete");
    return;
  }
  int64_t frames_before = 0;
  double streaming_before = 0, starting_before = 0, ending_before = 0, before_text_before = 0, texting_before = 0;
  for (auto& v : viewers) {
    frames_before += v->frames;
    before_text_before += v->before_text;
    texting_before += v->texting;
    v->longest_text = 0;
    streaming_before += v->streaming;
    starting_before += v->starting;
    ending_before += v->ending;
    v->longest_start = v->longest_end = 0;
  }
  const double cpu_before = cpu_seconds(daemon.pid());
  const size_t threads_idle = thread_count(daemon.pid());
  // The most threads the daemon had while its turns ran.
  std::atomic<size_t> threads_running{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      size_t n = thread_count(daemon.pid());
      if (n > threads_running.load()) threads_running.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Per round: the slowest viewer's deltas over its own streaming time, and all the deltas over
  // the round's time.
  double slowest_sum = 0, rounds_time = 0;
  std::vector<double> streamed(sessions);
  for (auto _ : state) {
    for (size_t s = 0; s < sessions; ++s) streamed[s] = viewers[s]->streaming;
    script();
    const auto start = std::chrono::steady_clock::now();
    round(ok);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    if (!ok) {
      state.SkipWithError("a turn did not complete");
      break;
    }
    double slowest = 0;
    for (size_t s = 0; s < sessions; ++s) slowest = std::max(slowest, viewers[s]->streaming - streamed[s]);
    if (slowest > 0) slowest_sum += static_cast<double>(chunks) / slowest;
    rounds_time += took;
  }
  sampling.store(false);
  sampler.join();
  const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  int64_t frames = -frames_before;
  double streaming = -streaming_before, starting = -starting_before, ending = -ending_before;
  double longest_start = 0, longest_end = 0, before_text = -before_text_before, texting = -texting_before,
         longest_text = 0;
  for (const auto& v : viewers) {
    frames += v->frames;
    before_text += v->before_text;
    texting += v->texting;
    longest_text = std::max(longest_text, v->longest_text);
    streaming += v->streaming;
    starting += v->starting;
    ending += v->ending;
    longest_start = std::max(longest_start, v->longest_start);
    longest_end = std::max(longest_end, v->longest_end);
  }
  const double turns_timed = static_cast<double>(state.iterations()) * static_cast<double>(sessions);
  const double events = static_cast<double>(state.iterations()) * static_cast<double>(chunks * sessions);
  // Over each viewer's streaming time, from the turn's first event to its end.
  state.counters["events_per_s_per_viewer"] = streaming > 0 ? events / streaming : 0;
  state.counters["slowest_viewer_events_per_s"] =
      state.iterations() > 0 ? slowest_sum / static_cast<double>(state.iterations()) : 0;
  state.counters["all_events_per_s"] = rounds_time > 0 ? events / rounds_time : 0;
  state.counters["daemon_cpu_s_per_1000_events"] = events > 0 ? cpu / events * 1000 : 0;
  state.counters["daemon_threads_idle"] = static_cast<double>(threads_idle);
  state.counters["daemon_threads_running"] = static_cast<double>(threads_running.load());
  state.counters["frames_per_turn"] =
      static_cast<double>(frames) / static_cast<double>(state.iterations() * static_cast<int64_t>(sessions));
  // A turn's start, from its request to its first text, and its end, from its last text to the
  // end's notice: the mean and the longest.
  state.counters["turn_start_ms"] = turns_timed > 0 ? starting / turns_timed * 1000 : 0;
  state.counters["turn_start_max_ms"] = longest_start * 1000;
  state.counters["turn_end_ms"] = turns_timed > 0 ? ending / turns_timed * 1000 : 0;
  state.counters["turn_end_max_ms"] = longest_end * 1000;
  // Within the streaming time: from the first event to the first text, and from the first text
  // to the last.
  state.counters["before_text_ms"] = turns_timed > 0 ? before_text / turns_timed * 1000 : 0;
  state.counters["text_span_ms"] = turns_timed > 0 ? texting / turns_timed * 1000 : 0;
  state.counters["text_span_max_ms"] = longest_text * 1000;
}
void BM_DaemonFanOut(benchmark::State& state) { daemon_fan_out(state, 1); }
// 300 deltas fit what a client could be sent before deltas merged (a queue of 64 and 256 held).
BENCHMARK(BM_DaemonFanOut)
    ->ArgNames({"sessions", "deltas"})
    ->Args({1, 300})
    ->Args({8, 300})
    ->Args({32, 300})
    ->Args({1, 2'000})
    ->Args({8, 2'000})
    ->Args({32, 2'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(dovek_bench::sized(10, 1));

// The same with the gateway writing 50 events at a time, as a fast model's server sends what it
// has in one segment: the fake gateway's one thread, which writes each event on its own above,
// no longer sets the pace, and the daemon's loops do.
void BM_DaemonFanOutInBursts(benchmark::State& state) { daemon_fan_out(state, 50); }
BENCHMARK(BM_DaemonFanOutInBursts)
    ->ArgNames({"sessions", "deltas"})
    ->Args({1, 2'000})
    ->Args({8, 2'000})
    ->Args({32, 2'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(dovek_bench::sized(10, 1));

// `lines` lines of an answer at a model's pace; the count of deltas goes to `deltas`.
std::vector<dovek_testing::HttpChunk> paced_chunks(int lines, size_t& deltas) {
  std::string answer;
  for (int line = 1; line <= lines; ++line) answer += "line " + std::to_string(line) + " of the list\n";
  return paced_answer_chunks(answer, deltas);
}

dovek_testing::GatewayReply paced_answer(int lines, size_t& deltas) {
  return {dovek_testing::HttpResponse::streamed(paced_chunks(lines, deltas))};
}

// One session's answer of 10,000 lines streamed at a model's pace, each delta arriving on its
// own: the daemon's CPU time per delta, where every delta pays the whole way from the gateway's
// socket to the viewer's.
void BM_DaemonAtModelSpeed(benchmark::State& state) {
  RealDaemon daemon;
  auto viewer = daemon.open_viewer();
  if (!viewer) {
    state.SkipWithError("the daemon gave no thread");
    return;
  }
  daemon.gateway().push_chat(fast_answer(10));
  if (!viewer->run_turn("7f6e5d4c-3b2a-4f1e-8d9c-000000000000")) {
    state.SkipWithError("a first turn did not complete");
    return;
  }
  size_t deltas = 0;
  double cpu = 0;
  int turns = 0;
  for (auto _ : state) {
    daemon.gateway().push_chat(paced_answer(dovek_bench::sized(10'000, 100), deltas));
    char id[40];
    std::snprintf(id, sizeof id, "7f6e5d4c-3b2a-4f1e-8d9c-%012d", ++turns);
    const double before = cpu_seconds(daemon.pid());
    if (!viewer->run_turn(id)) {
      state.SkipWithError("a turn did not complete");
      return;
    }
    cpu += cpu_seconds(daemon.pid()) - before;
  }
  const double all = static_cast<double>(deltas) * static_cast<double>(state.iterations());
  state.counters["deltas"] = all;
  state.counters["daemon_cpu_us_per_delta"] = all > 0 ? cpu / all * 1e6 : 0;
}
BENCHMARK(BM_DaemonAtModelSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RelayFloorAtModelSpeed(benchmark::State& state) {
  size_t deltas = 0;
  dovek_testing::HttpServer server;
  const auto chunks = paced_chunks(dovek_bench::sized(10'000, 100), deltas);
  server.on("POST", "/stream",
            [&](const dovek_testing::HttpRequest&) { return dovek_testing::HttpResponse::streamed(chunks); });
  double cpu = 0;
  size_t reads = 0;
  for (auto _ : state) {
    auto took = relay_cpu_once(server.port(), reads);
    if (!took) {
      state.SkipWithError("the stream broke off");
      return;
    }
    cpu += *took;
  }
  const double all = static_cast<double>(deltas) * static_cast<double>(state.iterations());
  state.counters["deltas"] = all;
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["relay_cpu_us_per_delta"] = all > 0 ? cpu / all * 1e6 : 0;
}
BENCHMARK(BM_RelayFloorAtModelSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The daemon against the relay floor in the same minutes: each rep streams the same answer once
// through the bare relay and once through the daemon to a viewer, and the ratio of their CPU per
// delta is taken pair by pair, so that the machine's drift between runs cancels out. The median
// ratio is the figure; both sides' medians stand beside it.
void BM_DaemonOverRelayAtModelSpeed(benchmark::State& state) {
  const int lines = dovek_bench::sized(10'000, 100);
  size_t deltas = 0;
  const auto chunks = paced_chunks(lines, deltas);
  dovek_testing::HttpServer relay_server;
  relay_server.on("POST", "/stream",
                  [&](const dovek_testing::HttpRequest&) { return dovek_testing::HttpResponse::streamed(chunks); });
  RealDaemon daemon;
  std::vector<double> ratios, daemon_us, relay_us;
  size_t reads = 0;
  int turns = 0;
  const auto per_delta = [&](double cpu) { return cpu / static_cast<double>(deltas) * 1e6; };
  for (auto _ : state) {
    for (int rep = 0; rep < dovek_bench::sized(5, 1); ++rep) {
      // A thread of its own per rep, its title made by a first short turn: with the full-size
      // answers of earlier reps in its history, one thread led the daemon to a request the
      // gateway had no reply for, and the turn failed.
      auto viewer = daemon.open_viewer();
      if (!viewer) {
        state.SkipWithError("the daemon gave no thread");
        return;
      }
      daemon.gateway().push_chat(fast_answer(10));
      char first[40];
      std::snprintf(first, sizeof first, "7f6e5d4c-3b2a-4f1e-8d9c-2%011d", turns);
      if (!viewer->run_turn(first)) {
        state.SkipWithError("a first turn did not complete");
        return;
      }
      auto relay = relay_cpu_once(relay_server.port(), reads);
      if (!relay) {
        state.SkipWithError("the relay's stream broke off");
        return;
      }
      size_t daemon_deltas = 0;
      daemon.gateway().push_chat(paced_answer(lines, daemon_deltas));
      char id[40];
      std::snprintf(id, sizeof id, "7f6e5d4c-3b2a-4f1e-8d9c-1%011d", ++turns);
      const double before = cpu_seconds(daemon.pid());
      if (!viewer->run_turn(id)) {
        state.SkipWithError("a turn did not complete");
        return;
      }
      daemon_us.push_back(per_delta(cpu_seconds(daemon.pid()) - before));
      relay_us.push_back(per_delta(*relay));
      ratios.push_back(relay_us.back() > 0 ? daemon_us.back() / relay_us.back() : 0);
    }
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["deltas_per_stream"] = static_cast<double>(deltas);
  state.counters["daemon_cpu_us_per_delta"] = median(daemon_us);
  state.counters["relay_cpu_us_per_delta"] = median(relay_us);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0 : *lo;
  state.counters["ratio_max"] = ratios.empty() ? 0 : *hi;
}
BENCHMARK(BM_DaemonOverRelayAtModelSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
