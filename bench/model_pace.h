#pragma once

// A model's pace for the benchmarks that stream at it: an answer in 7-byte deltas, each its own
// write about 370 µs after the one before (some 2,700 deltas a second), and the bare relay of
// such a stream whose CPU time is the machine's floor for reading it, to measure a program's
// figure against in the same minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "formats/json_write.h"
#include "fs/file.h"
#include "testing/http_server.h"

namespace dovek_bench {

inline constexpr size_t kModelDeltaBytes = 7;
inline constexpr std::chrono::microseconds kModelGap{370};

// `answer` as a chat completion's events in deltas of kModelDeltaBytes, each kModelGap after the
// one before, then the finish and the end marker; the count of deltas goes to `deltas`.
inline std::vector<dovek_testing::HttpChunk> paced_answer_chunks(const std::string& answer, size_t& deltas) {
  std::vector<dovek_testing::HttpChunk> chunks;
  for (size_t at = 0; at < answer.size(); at += kModelDeltaBytes) {
    std::string e = R"(data: {"choices":[{"delta":{"content":)";
    dovek_formats::append_escaped(e, answer.substr(at, kModelDeltaBytes));
    chunks.push_back({.data = e + "}}]}\n\n", .delay = kModelGap});
  }
  deltas = chunks.size();
  chunks.push_back({.data = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", .delay = {}});
  chunks.push_back({.data = "data: [DONE]\n\n", .delay = {}});
  return chunks;
}

// What any relay pays at that pace: the stream read from `port`'s POST /stream by a thread that
// waits on the socket, reads what came and writes one frame to a local socket per read, and does
// nothing else. Its CPU time in seconds; none when the stream could not be read to its end.
// `reads` counts the reads.
inline std::optional<double> relay_cpu_once(uint16_t port, size_t& reads) {
  const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int pair[2];
  if (gateway < 0 || ::connect(gateway, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    if (gateway >= 0) ::close(gateway);
    return std::nullopt;
  }
  std::thread viewer([out = pair[1]] {
    char buf[4096];
    for (;;) {
      auto n = dovek_fs::file::read_some(out, buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  });
  const std::string request = "POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  bool sent = dovek_fs::file::write_all(gateway, request).has_value();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = gateway;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, gateway, &watch);
  timespec start{}, end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  // The chunked body ends with an empty chunk: the last bytes read say when it is over.
  std::string tail;
  char buf[65536];
  const char frame[32] = {};
  bool ended = false;
  while (sent && !ended) {
    epoll_event ready;
    if (::epoll_wait(poller, &ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::recv(gateway, buf, sizeof buf, 0);
    if (n <= 0) break;
    ++reads;
    sent = dovek_fs::file::write_all(pair[0], std::string_view(frame, sizeof frame)).has_value();
    tail.append(buf, static_cast<size_t>(n));
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    ended = tail == "0\r\n\r\n";
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  ::close(poller);
  ::close(gateway);
  ::close(pair[0]);
  viewer.join();
  ::close(pair[1]);
  if (!ended) return std::nullopt;
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace dovek_bench
