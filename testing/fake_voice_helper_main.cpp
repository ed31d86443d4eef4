// A stand-in for the audio helper: it writes the frames its script names and logs every frame it
// is sent, one line each, until its input ends.
//
//   VELMORA_FAKE_VOICE_HELPER_SCRIPT  a file of directives, one a line:
//     ready | levels IN OUT SPEAKING | audio HEX | error TEXT | raw HEX
//     silence N BYTES  N audio frames of BYTES zero bytes each
//     wait N        until N frames have been received in all
//     sleep MS
//     exit CODE     at once
//   VELMORA_FAKE_VOICE_HELPER_LOG     where the received frames go: "start RATE", "play HEX",
//                                     "stop", "mute 0|1", "bad TYPE"
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "env/environment.h"

namespace dovek_testing {

namespace {

std::mutex mu;
std::condition_variable seen;
size_t received = 0;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

void write_all(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) std::_Exit(3);
}

void frame(uint8_t type, std::string_view payload) {
  std::string f(1, static_cast<char>(type));
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  f.append(payload);
  write_all(f);
}

bool read_exact(char* into, size_t n) { return std::fread(into, 1, n, stdin) == n; }

void log_frames(std::optional<std::string_view> path) {
  std::ofstream log;
  if (path) log.open(std::string(*path), std::ios::app);
  char head[5];
  while (read_exact(head, 5)) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(head[1 + i])} << (8 * i);
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n)) break;
    std::string line;
    switch (static_cast<uint8_t>(head[0])) {
      case 0x10: {
        uint32_t rate = 0;
        for (int i = 0; i < 4 && i < static_cast<int>(n); ++i)
          rate |= uint32_t{static_cast<uint8_t>(payload[i])} << (8 * i);
        line = "start " + std::to_string(rate);
        break;
      }
      case 0x11:
        line = "play " + hex(payload);
        break;
      case 0x12:
        line = "stop";
        break;
      case 0x13:
        line = std::string("mute ") + (n == 1 && payload[0] ? "1" : "0");
        break;
      default:
        line = "bad " + std::to_string(static_cast<uint8_t>(head[0]));
    }
    if (log.is_open()) log << line << std::endl;
    std::lock_guard lock(mu);
    ++received;
    seen.notify_all();
  }
  // The call has let go of its helper.
  std::_Exit(0);
}

}  // namespace

}  // namespace dovek_testing

int main() {
  using namespace dovek_testing;
  const auto env = dovek_env::Environment::capture();
  // It ends the process when the input ends; nothing joins it.
  std::jthread reader(log_frames, env.get("VELMORA_FAKE_VOICE_HELPER_LOG"));
  if (auto script = env.get("VELMORA_FAKE_VOICE_HELPER_SCRIPT")) {
    std::ifstream in{std::string(*script)};
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string op;
      words >> op;
      std::string rest;
      std::getline(words >> std::ws, rest);
      if (op == "ready") {
        frame(1, {});
      } else if (op == "levels") {
        std::istringstream v(rest);
        unsigned a = 0, b = 0, s = 0;
        v >> a >> b >> s;
        std::string p{static_cast<char>(a & 0xFF), static_cast<char>(a >> 8), static_cast<char>(b & 0xFF),
                      static_cast<char>(b >> 8), static_cast<char>(s)};
        frame(3, p);
      } else if (op == "audio") {
        frame(2, unhex(rest));
      } else if (op == "silence") {
        std::istringstream v(rest);
        size_t n = 0, bytes = 0;
        v >> n >> bytes;
        const std::string quiet(bytes, '\0');
        for (size_t i = 0; i < n; ++i) frame(2, quiet);
      } else if (op == "error") {
        frame(4, rest);
      } else if (op == "raw") {
        write_all(unhex(rest));
      } else if (op == "wait") {
        std::unique_lock lock(mu);
        const size_t n = std::stoul(rest);
        seen.wait_for(lock, std::chrono::seconds(20), [&] { return received >= n; });
      } else if (op == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
      } else if (op == "exit") {
        std::_Exit(std::stoi(rest));
      }
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
