#pragma once

// Waiting, in the prompters' tests, for what a client has been sent.

#include <chrono>
#include <string>
#include <vector>

#include "dovek-app-server/client_testing.h"
#include "testing/wait_until.h"

namespace dovek_app_server::server_testing {

// Takes the client's frames until `n` have arrived (or ten seconds have passed).
inline std::vector<dovek_protocol::v1::ServerFrame> take_frames(TestClient& client, size_t n) {
  std::vector<dovek_protocol::v1::ServerFrame> got;
  (void)dovek_testing::wait_until(
      [&] {
        for (auto& f : client.take()) got.push_back(std::move(f));
        return got.size() >= n;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  return got;
}

// A loaded session reports its tools whenever its MCP state settles, at a moment of its own.
inline bool tool_report(const dovek_protocol::v1::ServerFrame& f) {
  return f.notification() && f.notification()->thread_tools_changed();
}

// The same, passing over the session's tool reports.
inline std::vector<dovek_protocol::v1::ServerFrame> take_frames_but_tool_reports(TestClient& client, size_t n) {
  std::vector<dovek_protocol::v1::ServerFrame> got;
  (void)dovek_testing::wait_until(
      [&] {
        for (auto& f : client.take())
          if (!tool_report(f)) got.push_back(std::move(f));
        return got.size() >= n;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  return got;
}

inline std::vector<std::string> kinds_of(const std::vector<dovek_protocol::v1::ServerFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(TestClient::kind_of(f));
  return out;
}

}  // namespace dovek_app_server::server_testing
