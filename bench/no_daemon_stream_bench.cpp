// The chat on a server of its own (`velmora --no-daemon`) in a real terminal (tmux), streaming an
// answer of 10,000 lines from the fake gateway at a model's pace: 7-byte deltas, each its own
// write 370 µs after the one before. Reported: the chat process's CPU time (all its threads, user
// and system) from the submit to the closing line, per streamed line; beside it the bare relay of
// the same stream from the same kind of server, and their ratio. Each rep streams once through
// the relay and once through a fresh chat, so that the ratio is taken in the same minutes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/exec_home.h"
#include "bench/model_pace.h"
#include "bench/smoke.h"
#include "dovek-tui/tmux_testing.h"
#include "testing/wait_until.h"

namespace dovek_bench {

namespace {

// user + system CPU seconds of process `pid` so far, from /proc/<pid>/stat; none once it is gone.
std::optional<double> process_cpu(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  long long user = 0, system = 0;
  if (!(rest >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string answer_line(int i) {
  char line[64];
  std::snprintf(line, sizeof line, "Line %05d of the long answer.\n", i);
  return line;
}

// One turn of a fresh `velmora --no-daemon` in its own tmux server: the chat's CPU seconds from
// the submit to the closing line, or the reason it could not be measured.
[[nodiscard]] std::expected<double, std::string> chat_turn(ExecHome& home, const std::filesystem::path& tmux_path,
                                                           const std::vector<dovek_testing::HttpChunk>& chunks,
                                                           int lines, int rep) {
  home.gateway().push_chat({dovek_testing::HttpResponse::streamed(chunks)});
  const auto dir = home.workspace().parent_path();
  const auto pid_file = dir / ("pid-" + std::to_string(rep));
  dovek_tui::testing_tmux::Tmux tmux(
      tmux_path, "bench-no-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(rep), home.workspace());
  const std::string velmora = VELMORA_BINARY;
  tmux.start("env HOME=" + dir.string() + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " + velmora +
                 " trust add . >/dev/null && echo $$ > " + pid_file.string() + " && exec " + velmora + " --no-daemon'",
             100, 30);
  if (!tmux.wait_for("Dovek anything")) return std::unexpected("the chat did not start: " + tmux.screen());
  std::string pid;
  std::ifstream(pid_file) >> pid;
  const auto before = process_cpu(pid);
  tmux.keys("stream");
  tmux.key("Enter");
  std::string screen;
  const bool ended = dovek_testing::wait_until(
      [&] {
        screen = tmux.screen();
        return screen.find("─ Worked for ") != std::string::npos;
      },
      std::chrono::seconds(300), std::chrono::milliseconds(100));
  const auto after = process_cpu(pid);
  if (!ended) return std::unexpected("the turn did not end: " + screen);
  if (screen.find(answer_line(lines).substr(0, 28)) == std::string::npos)
    return std::unexpected("the answer's last line is not on the screen: " + screen);
  if (!before || !after) return std::unexpected("the chat's /proc/<pid>/stat could not be read");
  tmux.key("C-d");
  return *after - *before;
}

void BM_NoDaemonChatOverRelayAtModelSpeed(benchmark::State& state) {
  auto tmux_path = dovek_tui::testing_tmux::find_tmux();
  if (!tmux_path) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const int lines = dovek_bench::sized(10'000, 100);
  std::string answer;
  for (int i = 1; i <= lines; ++i) answer += answer_line(i);
  size_t deltas = 0;
  const auto chunks = paced_answer_chunks(answer, deltas);
  dovek_testing::HttpServer relay_server;
  relay_server.on("POST", "/stream",
                  [&](const dovek_testing::HttpRequest&) { return dovek_testing::HttpResponse::streamed(chunks); });
  ExecHome home;
  {
    // The background update check stays out of the figures; the switch goes before the tables.
    const auto config = home.workspace().parent_path() / ".velmora" / "config.toml";
    std::ifstream in(config);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(config) << "auto_update_enabled = false\n" << text;
  }
  home.gateway().answer_aside(
      "Generate a session title",
      dovek_testing::GatewayReply::sse({R"({"choices":[{"delta":{"content":"{\"title\":\"A title\"}"}}]})",
                                        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  std::vector<double> chat_us, relay_us, ratios;
  size_t reads = 0;
  int rep = 0;
  const auto per_line = [&](double cpu) { return cpu / static_cast<double>(lines) * 1e6; };
  for (auto _ : state) {
    for (int r = 0; r < dovek_bench::sized(3, 1); ++r) {
      auto relay = relay_cpu_once(relay_server.port(), reads);
      if (!relay) {
        state.SkipWithError("the relay's stream broke off");
        return;
      }
      auto chat = chat_turn(home, *tmux_path, chunks, lines, ++rep);
      if (!chat) {
        state.SkipWithError(chat.error().substr(0, 2000).c_str());
        return;
      }
      chat_us.push_back(per_line(*chat));
      relay_us.push_back(per_line(*relay));
      ratios.push_back(relay_us.back() > 0 ? chat_us.back() / relay_us.back() : 0);
    }
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["lines"] = lines;
  state.counters["deltas_per_stream"] = static_cast<double>(deltas);
  state.counters["chat_cpu_us_per_line"] = median(chat_us);
  state.counters["relay_cpu_us_per_line"] = median(relay_us);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0 : *lo;
  state.counters["ratio_max"] = ratios.empty() ? 0 : *hi;
}
BENCHMARK(BM_NoDaemonChatOverRelayAtModelSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
