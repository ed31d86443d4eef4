#pragma once

// The loopback listener of the browser sign-in: plain HTTP on 127.0.0.1, request by request,
// until the redirect to "/callback" arrives.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "dovek-auth/error.h"

namespace dovek_auth::server {

inline constexpr uint16_t kCallbackPorts[] = {48576, 48577};

struct HtmlPage {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
};
HtmlPage html_page(uint16_t status, std::string_view title, std::string_view message);

class CallbackServer {
 public:
  // Listens on the first free port of 48576 and 48577.
  [[nodiscard]] static std::expected<CallbackServer, AuthError> bind();
  // The same over other ports (tests).
  [[nodiscard]] static std::expected<CallbackServer, AuthError> bind_ports(const std::vector<uint16_t>& ports);

  CallbackServer(CallbackServer&& o) noexcept;
  CallbackServer& operator=(CallbackServer&& o) noexcept;
  ~CallbackServer();

  uint16_t port() const { return port_; }
  // Waits up to 300 seconds for the callback and returns its code once `state` matches. Blocks;
  // `cancel` is looked at every 250 milliseconds. The socket closes when this returns.
  [[nodiscard]] std::expected<std::string, AuthError> wait(const std::string& expected_state,
                                                           const std::shared_ptr<std::atomic<bool>>& cancel) &&;

 private:
  CallbackServer(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void close_socket();
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace dovek_auth::server
