/*
 * Receives a browser's sign-in redirect on a loopback port and hands back the authorisation code
 * it carries. Binding takes the first port in a list that can be listened on, and the resulting
 * object owns that socket until it is moved from or destroyed. Waiting consumes the object: one
 * thread polls the listener and the half-read connections together, turns each whole request head
 * into a URL, and checks its query against the expected state. Stray requests leave the wait
 * running, while a callback ends it with a code or an error after the browser has been sent a
 * page.
 */
#include "dovek-auth/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/url.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_auth::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(300);
constexpr int kTickMs = 250;
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr auto kRequestReadLimit = std::chrono::seconds(5);

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole process. A send may take only part of the bytes, so the loop goes on
    // with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to tell it
    bytes.remove_prefix(size_t(n));
  }
}

void answer(int fd, const HtmlPage& page) {
  // Any status other than 200 and 400 gets the reason "Not Found".
  std::string reason = page.status == 200 ? "OK" : page.status == 400 ? "Bad Request" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(page.status) + " " + reason +
                     "\r\nContent-Type: " + page.content_type +
                     "\r\nContent-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, head + page.body);
}

// A null flag means the wait cannot be cancelled.
bool cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) {
  return cancel && cancel->load(std::memory_order_acquire);
}

// Browser connections whose request head has not come whole yet: read side by side, so one that
// sends nothing holds up neither the others nor a cancellation. Each is given five seconds and
// 16 KiB; the oldest makes room when too many are open.
constexpr size_t kMaxOpenConnections = 16;

struct Incoming {
  dovek_fs::file::Fd fd;
  std::string head;
  // Set once when the connection is accepted and not extended by arriving bytes, so a slow trickle
  // cannot keep a slot.
  Clock::time_point limit;
};

// The request line's target, or none when the line has none.
std::optional<std::string> target_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  // For "GET /callback?code=a HTTP/1.1" the spaces are at 3 and 20, giving the 16 characters from
  // 4. Without a second space the rest of the line is the target.
  return std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
}

// Reads what has come on a ready connection. True when the head is whole; false when more is to
// come; none when the connection is to be dropped (closed, broken or too large).
std::optional<bool> read_more(Incoming& c) {
  char buf[2048];
  ssize_t n;
  do {
    // The socket is a blocking one, so this is called only after poll has reported the connection.
    n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // The blank line may be split between reads, so the search starts three bytes back. With 10
  // bytes held that end in "\r\n\r", it starts at 7 and finds the end once "\n" arrives.
  const size_t searched = c.head.size() < 3 ? 0 : c.head.size() - 3;
  c.head.append(buf, size_t(n));
  if (c.head.find("\r\n\r\n", searched) != std::string::npos) return true;
  // Tested after the search, so a head completed by this read is accepted even if it ends up to
  // one buffer over the limit.
  if (c.head.size() > kMaxRequestHead) return std::nullopt;
  return false;
}

}  // namespace

HtmlPage html_page(uint16_t status, std::string_view title, std::string_view message) {
  std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  body += title;
  body +=
      "</title><style>body{font:16px system-ui;display:grid;place-items:center;min-height:100vh;margin:0;color:#"
      "0a0a0a;background:#fafafa}main{max-width:32rem;text-align:center}h1{font-size:1.25rem;font-weight:600}p{"
      "color:#525252}</style></head><body><main><h1>";
  body += title;
  body += "</h1><p>";
  body += message;
  body += "</p></main></body></html>";
  return HtmlPage{status, "text/html; charset=utf-8", std::move(body)};
}

std::expected<CallbackServer, AuthError> CallbackServer::bind() {
  return bind_ports({std::begin(kCallbackPorts), std::end(kCallbackPorts)});
}

std::expected<CallbackServer, AuthError> CallbackServer::bind_ports(const std::vector<uint16_t>& ports) {
  for (uint16_t port : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is read back from the socket, so a requested port of 0 yields the one the kernel
    // chose. If any of the three calls fails, the socket is closed and the next port is tried.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      return CallbackServer(fd, ntohs(addr.sin_port));
    ::close(fd);
  }
  return std::unexpected(AuthError::no_free_port(ports));
}

// A descriptor of -1 marks an object that owns nothing, so the moved-from one closes nothing.
CallbackServer::CallbackServer(CallbackServer&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
CallbackServer& CallbackServer::operator=(CallbackServer&& o) noexcept {
  if (this != &o) {
    close_socket();
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
CallbackServer::~CallbackServer() { close_socket(); }
void CallbackServer::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::string, AuthError> CallbackServer::wait(const std::string& expected_state,
                                                           const std::shared_ptr<std::atomic<bool>>& cancel) && {
  CallbackServer self(std::move(*this));  // the port is freed when this returns
  auto deadline = Clock::now() + kWaitLimit;
  if (cancelled(cancel)) return std::unexpected(AuthError::cancelled());
  std::vector<Incoming> open;
  std::vector<pollfd> watched;
  for (;;) {
    const auto now = Clock::now();
    // Running out of time is reported with the same error as a cancellation.
    if (now >= deadline) return std::unexpected(AuthError::cancelled());
    std::erase_if(open, [&](const Incoming& c) { return now > c.limit; });
    // Slot 0 is the listener and slot i + 1 belongs to open[i], so open must not change between
    // here and the loop that reads the results.
    watched.assign(1, pollfd{self.fd_, POLLIN, 0});
    for (const auto& c : open) watched.push_back(pollfd{c.fd.get(), POLLIN, 0});
    // The tick bounds how long a cancellation or an expired connection goes unnoticed when nothing
    // arrives.
    int r = ::poll(watched.data(), watched.size(), kTickMs);
    if (r < 0 && errno != EINTR) return std::unexpected(AuthError::io(dovek_fs::io::IoError::last_os_error()));
    if (r > 0) {
      // Requests that came whole, in the order their connections were taken.
      std::vector<std::pair<dovek_fs::file::Fd, std::string>> requests;
      std::vector<Incoming> still;
      for (size_t i = 0; i < open.size(); ++i) {
        // Hang-ups and errors also go to read_more, whose recv then reports the end and gets the
        // connection dropped.
        if (!(watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
          still.push_back(std::move(open[i]));
          continue;
        }
        auto whole = read_more(open[i]);
        if (!whole) continue;
        if (*whole) requests.emplace_back(std::move(open[i].fd), std::move(open[i].head));
        else still.push_back(std::move(open[i]));
      }
      open = std::move(still);
      // Accepting comes after the reads, because adding or evicting a connection earlier would
      // shift the slots. The new one is first polled in the next round.
      if (watched[0].revents & POLLIN) {
        dovek_fs::file::Fd conn(::accept4(self.fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
          // These errors concern a single attempt, so the wait goes on; others end it.
          if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
            return std::unexpected(AuthError::io(dovek_fs::io::IoError::last_os_error()));
        } else {
          // Survivors keep their order and new connections go to the back, so the front is the
          // oldest.
          if (open.size() >= kMaxOpenConnections) open.erase(open.begin());
          open.push_back(Incoming{std::move(conn), {}, Clock::now() + kRequestReadLimit});
        }
      }
      for (auto& [conn, head] : requests) {
        auto target = target_of(head);
        if (!target) continue;
        auto url = dovek_formats::Url::parse("http://127.0.0.1:" + std::to_string(self.port_) + *target);
        if (!url) return std::unexpected(AuthError::callback_error("invalid callback URL: " + url.error().message));
        // A browser may ask for other paths, such as an icon, before or after the redirect; they
        // must not end the wait.
        if (url->path() != "/callback") {
          answer(conn.get(), html_page(404, "Not found", "Not found."));
          continue;
        }
        std::optional<std::string> code, state, error;
        // The last value of a repeated key wins. "error" and "error_description" share one
        // variable, so "error=denied&error_description=No+access" reports "No access".
        for (auto& [k, v] : dovek_formats::parse_form(url->query().value_or(""))) {
          if (k == "code") code = v;
          else if (k == "state") state = v;
          else if (k == "error" || k == "error_description") error = v;
        }
        auto failed = html_page(400, "Login failed", "Return to your terminal for details.");
        // The issuer's error wins over everything; a code and a state must both be there
        // before the state is compared.
        if (error) {
          answer(conn.get(), failed);
          return std::unexpected(AuthError::callback_error(*error));
        }
        if (!code) {
          answer(conn.get(), failed);
          return std::unexpected(AuthError::callback_error("missing `code` parameter"));
        }
        if (!state) {
          answer(conn.get(), failed);
          return std::unexpected(AuthError::callback_error("missing `state` parameter"));
        }
        if (*state != expected_state) {
          answer(conn.get(), failed);
          return std::unexpected(AuthError::state_mismatch());
        }
        answer(conn.get(), html_page(200, "Logged in", "You can close this window and return to your terminal."));
        return std::move(*code);
      }
    }
    // Checked after the requests, so a callback read in the same round wins over a cancellation.
    if (cancelled(cancel)) return std::unexpected(AuthError::cancelled());
  }
}

}  // namespace dovek_auth::server
