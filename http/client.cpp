#include "http/client.h"

// Calls go through the function table below: the type-checking macros would name the functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"
#include "async/fd_wait.h"
#include "async/waiters.h"
#include "dynlib/crypto.h"
#include "dynlib/ssl.h"
#include "text/ascii.h"

namespace dovek_http {

namespace {

// libcurl and the thirty libraries it brings are loaded on the first request, not when the
// program starts: most runs of the command line never speak HTTP, and loading them costs more
// than everything else the start does.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_easy_send) easy_send;
  decltype(&::curl_easy_recv) easy_recv;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

struct LoadedCurl {
  const CurlApi* api = nullptr;
  std::string error;
};

const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl out;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      out.error = e ? e : "libcurl.so.4 could not be loaded";
      return out;
    }
    static CurlApi api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn) {
        ok = false;
        out.error = std::string("libcurl lacks ") + name;
      }
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_setopt, "curl_multi_setopt");
    bind(api.multi_socket_action, "curl_multi_socket_action");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.easy_send, "curl_easy_send");
    bind(api.easy_recv, "curl_easy_recv");
    bind(api.easy_pause, "curl_easy_pause");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (!ok) return out;
    api.global_init(CURL_GLOBAL_DEFAULT);
    out.api = &api;
    return out;
  }();
  return loaded;
}

// Only reached once loaded_curl() has succeeded (every handle comes from Client::send).
const CurlApi& curl() { return *loaded_curl().api; }

}  // namespace

#define curl_easy_init curl().easy_init
#define curl_easy_cleanup curl().easy_cleanup
// curl.h keeps plain forwarding macros for these two.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_easy_setopt curl().easy_setopt
#define curl_easy_getinfo curl().easy_getinfo
#define curl_easy_strerror curl().easy_strerror
#define curl_multi_init curl().multi_init
#define curl_multi_cleanup curl().multi_cleanup
#define curl_multi_add_handle curl().multi_add_handle
#define curl_multi_remove_handle curl().multi_remove_handle
#undef curl_multi_setopt
#define curl_multi_setopt curl().multi_setopt
#define curl_multi_socket_action curl().multi_socket_action
#define curl_multi_poll curl().multi_poll
#define curl_multi_wakeup curl().multi_wakeup
#define curl_multi_info_read curl().multi_info_read
#define curl_multi_strerror curl().multi_strerror
#define curl_easy_send curl().easy_send
#define curl_easy_recv curl().easy_recv
#define curl_easy_pause curl().easy_pause
#define curl_slist_append curl().slist_append
#define curl_slist_free_all curl().slist_free_all

namespace {

// `reached`: a connection to the peer was made, so the request itself was sound.
ErrorKind kind_of(CURLcode code, bool headers_done, bool reached) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorKind::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      // Also what a peer gives that answers without an HTTP status line, or whose trailer
      // field is not a field: once the peer was reached, the request was sound.
      if (reached) return headers_done ? ErrorKind::Body : ErrorKind::Request;
      return ErrorKind::Builder;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Decode;
    default:
      return headers_done ? ErrorKind::Body : ErrorKind::Request;
  }
}

}  // namespace

// How much of a response body is held for its reader before the transfer waits for a read.
constexpr size_t kHeldBody = 1024 * 1024;
// Pieces of a body up to this size are copied out of its buffer, whose room stays.
constexpr size_t kKeptRoom = 4096;

// One transfer on a multi handle of its own, driven through libcurl's socket interface: the
// sockets and the timer it asks for are kept here, and each wait for them either blocks the
// calling thread or is awaited on the caller's event loop, so a response may be read either way.
struct Response::Impl {
  using Clock = std::chrono::steady_clock;

  struct Wake {
    CURLM* multi;
    std::shared_ptr<dovek_async::Waiters> interrupts;
    void operator()() const {
      curl_multi_wakeup(multi);
      interrupts->notify_all();
    }
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::stop_token stop;
  // A stop request ends a wait at once instead of at its timeout.
  std::shared_ptr<dovek_async::Waiters> interrupts = std::make_shared<dovek_async::Waiters>();
  std::optional<std::stop_callback<Wake>> wake;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // What libcurl waits for: its sockets and its timer.
  std::vector<dovek_async::FdWait> sockets;
  // The sockets as awaited waits watch them, made at the first.
  std::unique_ptr<dovek_async::FdWatch> watch;
  // A wait has put the sockets in the watch since a pause last took them out: a paced reader's
  // pauses then take nothing out.
  bool in_watch = false;
  std::optional<Clock::time_point> timer;

  uint16_t status = 0;
  std::string url;
  std::string extra_roots;  // PEM roots the TLS context adds to the system's
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  bool in_head = true;  // between a status line and the blank line after it
  // The bytes of the trailer section so far, and why the transfer was ended when it grew too long
  // (libcurl bounds a head, not the fields after a body).
  size_t trailer_bytes = 0;
  std::optional<std::string> trailers_refused;
  bool headers_done = false;
  std::string buffer;  // body bytes received and not yet taken
  std::string spare;   // the room of a piece handed back, which the next small piece is copied into
  // The body stopped coming into `buffer` because it holds enough: a reader that keeps up sees
  // no pause, and a body that decodes to far more than came (a small gzip of many zeros) is held
  // a little at a time instead of whole.
  bool paused = false;
  bool finished = false;
  std::optional<Error> error;

  ~Impl() {
    wake.reset();
    // Out of the loop's watch before libcurl closes the sockets.
    watch.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  // The two handles, the multi one reporting its sockets and timer here.
  [[nodiscard]] bool make_handles() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  void start() {
    curl_multi_add_handle(multi, easy);
    if (stop.stop_possible()) wake.emplace(stop, Wake{multi, interrupts});
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto& list = self->sockets;
    auto it = std::find_if(list.begin(), list.end(), [&](const dovek_async::FdWait& w) { return w.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != list.end()) list.erase(it);
      // libcurl closes the socket next, and its number may come back for another.
      if (self->watch) self->watch->forget(fd);
      return 0;
    }
    if (it == list.end()) it = list.insert(list.end(), dovek_async::FdWait{.fd = fd});
    it->read = (what & CURL_POLL_IN) != 0;
    it->write = (what & CURL_POLL_OUT) != 0;
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (ms < 0) self->timer.reset();
    else self->timer = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
      self->in_head = true;
      return size * n;
    }
    if (!self->in_head && self->headers_done) {
      self->trailer_bytes += line.size();
      if (self->trailer_bytes > kHeaderListLimit) {
        self->trailers_refused = "the response's trailer fields exceed " + std::to_string(kHeaderListLimit) + " bytes";
        return 0;  // libcurl ends the transfer
      }
    }
    line = dovek_text::trim_end_line_breaks(line);
    if (line.empty()) {
      if (!self->in_head) return size * n;
      self->in_head = false;
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) self->mark_headers(code);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = dovek_text::trim_space_and_tab(line.substr(colon + 1));
    (self->in_head ? self->headers : self->trailers)
        .emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (!self->headers_done) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      self->mark_headers(code);
    }
    if (self->buffer.size() >= kHeldBody) {
      // libcurl keeps this piece and hands it over again once the transfer goes on.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer.append(data, size * n);
    return size * n;
  }

  void mark_headers(long code) {
    headers_done = true;
    status = static_cast<uint16_t>(code);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) url = effective;
  }

  // Before each wait: true when the caller's wait is over (`ready()` holds, the transfer ended,
  // or it was cancelled).
  template <class Ready>
  bool settled(const Ready& ready) {
    if (ready() || finished) return true;
    if (stop.stop_requested()) {
      error = Error{ErrorKind::Cancelled, url, "cancelled"};
      finished = true;
      return true;
    }
    return false;
  }

  // The sockets that the wait found ready and the timer if it is due, handed to libcurl, and
  // what the transfer did with them.
  void act() {
    // Taken before any action, which may change the list; a transfer has one or two sockets, so
    // a stream's reads make no list of their own.
    constexpr size_t kHeld = 4;
    std::pair<curl_socket_t, int> held[kHeld];
    std::vector<std::pair<curl_socket_t, int>> more;
    size_t count = 0;
    for (auto& w : sockets) {
      int flags = (w.readable ? CURL_CSELECT_IN : 0) | (w.writable ? CURL_CSELECT_OUT : 0);
      w.readable = w.writable = false;
      if (!flags) continue;
      if (count < kHeld) held[count] = {w.fd, flags};
      else more.emplace_back(w.fd, flags);
      ++count;
    }
    for (size_t i = 0; i < std::min(count, kHeld); ++i)
      if (!socket_action(held[i].first, held[i].second)) return;
    for (auto [fd, flags] : more)
      if (!socket_action(fd, flags)) return;
    if (timer && Clock::now() >= *timer) {
      timer.reset();
      if (!socket_action(CURL_SOCKET_TIMEOUT, 0)) return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode code = msg->data.result;
      if (code != CURLE_OK && trailers_refused) {
        error = Error{ErrorKind::Body, url, *trailers_refused};
      } else if (code != CURLE_OK) {
        std::string text = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        char* peer = nullptr;
        const bool reached = curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer;
        error = Error{kind_of(code, headers_done, reached), url, std::move(text)};
      } else if (!headers_done) {
        long status_code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_code);
        mark_headers(status_code);
      }
      finished = true;
    }
  }

  [[nodiscard]] bool socket_action(curl_socket_t fd, int flags) {
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(multi, fd, flags, &running);
    if (mc == CURLM_OK) return true;
    error = Error{headers_done ? ErrorKind::Body : ErrorKind::Request, url, curl_multi_strerror(mc)};
    finished = true;
    return false;
  }

  // The longest a wait lasts: the timer, and a second when libcurl set none.
  Clock::time_point wait_deadline() const {
    auto cap = Clock::now() + std::chrono::seconds(1);
    return timer ? std::min(*timer, cap) : cap;
  }

  void wait_blocking() {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_deadline() - Clock::now()).count();
    if (left <= 0) return;
    std::vector<curl_waitfd> fds;
    for (const auto& w : sockets)
      fds.push_back({w.fd, static_cast<short>((w.read ? CURL_WAIT_POLLIN : 0) | (w.write ? CURL_WAIT_POLLOUT : 0)), 0});
    curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), static_cast<int>(left), nullptr);
    for (size_t i = 0; i < fds.size(); ++i) {
      sockets[i].readable = (fds[i].revents & CURL_WAIT_POLLIN) != 0;
      sockets[i].writable = (fds[i].revents & CURL_WAIT_POLLOUT) != 0;
    }
  }

  // Drives the transfer on the calling thread until `ready()` holds or it ends.
  template <class Ready>
  void pump(Ready ready) {
    while (!settled(ready)) {
      wait_blocking();
      act();
    }
  }

  // The same, awaited: the waits hold no thread.
  dovek_async::Async<void> pump_async(std::function<bool()> ready) {
    if (!watch) watch = std::make_unique<dovek_async::FdWatch>();
    while (!settled(ready)) {
      // A stream waited for is no longer read by the clock: its pauses' timer would wake the loop.
      watch->stop_pauses();
      in_watch = true;
      auto waiting = watch->wait(sockets, wait_deadline(), interrupts.get());
      co_await std::move(waiting);
      act();
    }
  }

  // The next piece of the body, first pausing until `not_before` with the sockets out of the
  // loop's watch: a body that arrives in many small writes wakes the loop once a pause, not once
  // a write. Only a body's reading pauses so; a transfer that also wants to write waits as it
  // asks. libcurl is not driven during the pause, its timer included: the pause is short, and what
  // it would read waits for the pause's end all the same. Pauses asked a fixed spacing apart share
  // one timer that keeps ticking, so that a stream read by the clock sets no timer per read. A
  // read that finds bytes after its pause makes one frame, this one.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, Error>> read_paced_async(
      Clock::time_point not_before) {
    const auto ready = [this] { return !buffer.empty(); };
    if (!watch) watch = std::make_unique<dovek_async::FdWatch>();
    const bool reads_only = std::all_of(sockets.begin(), sockets.end(), [](const auto& w) { return !w.write; });
    if (headers_done && reads_only && !settled(ready) && Clock::now() < not_before) {
      if (std::exchange(in_watch, false))
        for (const auto& w : sockets) watch->forget(w.fd);
      auto pausing = watch->pause_until(not_before, interrupts.get());
      co_await std::move(pausing);
      if (!settled(ready)) {
        for (auto& w : sockets) w.readable = w.read;
        act();
      }
    }
    if (!settled(ready)) {
      auto pumping = pump_async(ready);
      co_await std::move(pumping);
    }
    co_return take();
  }

  // What the body brought since the last take; none at its end; the transfer's error after
  // what came before it.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> take() {
    if (!buffer.empty()) {
      // A small piece is copied, so that the buffer keeps its room: the reads of a stream that
      // brings many small pieces of a chunked body (a delta each) then append without growing it.
      std::string out;
      if (buffer.size() <= kKeptRoom) {
        out.swap(spare);
        out.assign(buffer);
        buffer.clear();
      } else {
        out.swap(buffer);
      }
      // A transfer that was stopped is not taken up again.
      if (paused && !finished) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      return out;
    }
    if (error) return std::unexpected(*error);
    return std::nullopt;
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return impl_->status; }
const std::string& Response::url() const { return impl_->url; }
const std::vector<std::pair<std::string, std::string>>& Response::headers() const { return impl_->headers; }
const std::vector<std::pair<std::string, std::string>>& Response::trailers() const { return impl_->trailers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers)
    if (dovek_text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> Response::next_chunk() {
  Impl& s = *impl_;
  s.pump([&] { return !s.buffer.empty(); });
  return s.take();
}

dovek_async::Async<std::expected<std::optional<std::string>, Error>> Response::next_chunk_async() {
  Impl& s = *impl_;
  auto pumping = s.pump_async([&s] { return !s.buffer.empty(); });
  co_await std::move(pumping);
  co_return s.take();
}

dovek_async::Async<std::expected<std::optional<std::string>, Error>> Response::next_chunk_async(
    std::chrono::steady_clock::time_point not_before) {
  return impl_->read_paced_async(not_before);
}

void Response::reuse(std::string piece) {
  // A piece that was the buffer itself is let go: its room may be large.
  if (piece.capacity() > impl_->spare.capacity() && piece.capacity() <= kKeptRoom) {
    piece.clear();
    impl_->spare = std::move(piece);
  }
}

std::expected<std::string, Error> Response::text() {
  std::string all;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return all;
    all += **chunk;
  }
}

dovek_async::Async<std::expected<std::string, Error>> Response::text_async() {
  std::string all;
  for (;;) {
    auto reading = next_chunk_async();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

std::expected<std::string, Error> Response::text_within(size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return all;
    if ((*chunk)->size() > limit - all.size())
      return std::unexpected(
          Error{ErrorKind::Body, impl_->url, "response body exceeds " + std::to_string(limit) + " bytes"});
    all += **chunk;
  }
}

std::expected<std::string, Error> Response::text_prefix(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    out.append(**chunk, 0, limit - out.size());
  }
  return out;
}

dovek_async::Async<std::expected<std::string, Error>> Response::text_prefix_async(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto reading = next_chunk_async();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    out.append(**chunk, 0, limit - out.size());
  }
  co_return out;
}

namespace {

// Adds every certificate of the PEM bundle `pem` to `store`, in bundle order, or only reads them
// where `store` is null. The reason where the bundle holds no certificate or one does not parse.
std::optional<std::string> add_pem_roots(std::string_view pem, X509_STORE* store) {
  auto lib = dovek_dynlib::crypto_library();
  if (!lib) return lib.error().message;
  const dovek_dynlib::Crypto& c = **lib;
  BIO* bio = c.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "out of memory";
  c.ERR_clear_error();
  size_t count = 0;
  std::optional<std::string> failed;
  while (X509* cert = c.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    const bool added = !store || c.X509_STORE_add_cert(store, cert) == 1;
    c.X509_free(cert);
    if (!added) {
      failed = "the certificate could not be trusted";
      break;
    }
  }
  c.BIO_free(bio);
  // The read after the last certificate ends on the missing start line; anything else is a
  // certificate that does not parse.
  const unsigned long last = c.ERR_get_error();
  c.ERR_clear_error();
  if (failed) return failed;
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    char text[256];
    c.ERR_error_string_n(last, text, sizeof text);
    return std::string(text);
  }
  if (count == 0) return "no certificate in the bundle";
  return std::nullopt;
}

CURLcode add_roots(CURL*, void* tls_context, void* pem) {
  auto ssl = dovek_dynlib::ssl();
  X509_STORE* store = ssl ? (*ssl)->SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(tls_context)) : nullptr;
  if (!store || add_pem_roots(*static_cast<const std::string*>(pem), store)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

std::expected<void, std::string> check_root_bundle(std::string_view pem) {
  if (auto failed = add_pem_roots(pem, nullptr)) return std::unexpected(std::move(*failed));
  return {};
}

bool preload() { return loaded_curl().api != nullptr; }

Client::Client(ClientOptions options) : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

std::expected<Response, Error> Client::send(const Request& request, std::stop_token stop) const {
  return send(Request(request), std::move(stop));
}

std::expected<Response, Error> Client::send(Request&& request, std::stop_token stop) const {
  return exchange(std::move(request), std::move(stop));
}

std::expected<std::unique_ptr<Response::Impl>, Error> Client::prepare(Request&& request, std::stop_token stop) const {
  if (!loaded_curl().api)
    return std::unexpected(Error{ErrorKind::Builder, request.url, "could not load libcurl: " + loaded_curl().error});
  auto impl = std::make_unique<Response::Impl>();
  Response::Impl& s = *impl;
  const ClientOptions& o = *options_;
  s.stop = stop;
  s.url = request.url;
  s.request_body = std::move(request.body);
  if (!s.make_handles()) return std::unexpected(Error{ErrorKind::Builder, request.url, "could not create a handle"});
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return std::unexpected(Error{ErrorKind::Builder, request.url, "invalid URL"});
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   o.http2_prior_knowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  if (o.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket->c_str());
  if (o.test_ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.test_ca_file->c_str());
  if (o.extra_root_pem) {
    s.extra_roots = *o.extra_root_pem;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_roots);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &s.extra_roots);
  }
  if (o.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  if (o.follow_redirects) curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  if (o.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout->count()));
  if (o.read_timeout) {
    // Less than a byte a second over the whole span is a stall.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.read_timeout->count()));
  }
  if (o.keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive->count()));
  }
  if (request.offer_compression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.request_body.size()));
  }
  // curl would add "Expect: 100-continue" to large bodies; the gateway answers at once.
  s.header_list = curl_slist_append(s.header_list, "Expect:");
  // An empty body has no type: curl would call it a form.
  if (request.method != "GET" && s.request_body.empty() &&
      std::none_of(request.headers.begin(), request.headers.end(),
                   [](const Header& h) { return dovek_text::iequals_ascii(h.name, "content-type"); }))
    s.header_list = curl_slist_append(s.header_list, "Content-Type:");
  // A NUL would end the line early: what went out would not be what was asked for.
  constexpr std::string_view kNotInName(":\r\n\0", 4), kNotInValue("\r\n\0", 3);
  for (const auto& h : request.headers) {
    if (h.name.empty() || h.name.find_first_of(kNotInName) != std::string::npos ||
        h.value.find_first_of(kNotInValue) != std::string::npos)
      return std::unexpected(Error{ErrorKind::Builder, request.url, "invalid header"});
    std::string line = h.name + ": " + h.value;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  s.start();
  return impl;
}

namespace {

// The exchange once its head has come, or why it has not.
[[nodiscard]] std::expected<Response, Error> headed(std::unique_ptr<Response::Impl> impl, const std::string& url) {
  if (!impl->headers_done) {
    if (impl->error) return std::unexpected(*impl->error);
    return std::unexpected(Error{ErrorKind::Request, url, "no response"});
  }
  return Response(std::move(impl));
}

}  // namespace

std::expected<Response, Error> Client::exchange(Request&& request, std::stop_token stop) const {
  std::string url = request.url;
  auto prepared = prepare(std::move(request), std::move(stop));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Response::Impl& s = **prepared;
  s.pump([&] { return s.headers_done; });
  return headed(std::move(*prepared), url);
}

dovek_async::Async<std::expected<Response, Error>> Client::send_async(Request request, std::stop_token stop) const {
  return send_on(*this, std::move(request), std::move(stop));
}

dovek_async::Async<std::expected<Response, Error>> Client::send_on(Client client, Request request,
                                                                   std::stop_token stop) {
  std::string url = request.url;
  auto prepared = client.prepare(std::move(request), std::move(stop));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  Response::Impl& s = **prepared;
  auto pumping = s.pump_async([&s] { return s.headers_done; });
  co_await std::move(pumping);
  co_return headed(std::move(*prepared), url);
}

namespace {

CURLcode offer_h2(CURL*, void* tls_context, void*) {
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  auto ssl = dovek_dynlib::ssl();
  if (!ssl || (*ssl)->SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(tls_context), kH2, sizeof kH2) != 0)
    return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

// A transfer that only connects: TCP, and TLS for https. Done once the connection stands.
[[nodiscard]] std::expected<std::unique_ptr<Response::Impl>, Error> connect_only(const ClientOptions& o,
                                                                                 const std::string& url,
                                                                                 std::stop_token stop,
                                                                                 bool http2 = false) {
  if (!loaded_curl().api)
    return std::unexpected(Error{ErrorKind::Builder, url, "could not load libcurl: " + loaded_curl().error});
  auto impl = std::make_unique<Response::Impl>();
  Response::Impl& s = *impl;
  s.stop = stop;
  s.url = url;
  if (!s.make_handles()) return std::unexpected(Error{ErrorKind::Builder, url, "could not create a handle"});
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return std::unexpected(Error{ErrorKind::Builder, url, "invalid URL"});
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  if (o.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket->c_str());
  if (o.test_ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.test_ca_file->c_str());
  if (o.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  if (http2) {
    // libcurl would take a connection that chose h2 for frames of its own and refuse our bytes:
    // it offers nothing by ALPN itself, and the TLS context offers h2 alone.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &offer_h2);
    if (o.keepalive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive->count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive->count()));
    }
  }
  s.start();
  s.pump([] { return false; });
  if (s.error) return std::unexpected(*s.error);
  return impl;
}

}  // namespace

std::expected<void, Error> Client::open(const std::string& url, std::stop_token stop) const {
  auto made = connect_only(*options_, url, std::move(stop));
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

struct Connection::Impl {
  std::unique_ptr<Response::Impl> transfer;
  curl_socket_t fd = CURL_SOCKET_BAD;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

int Connection::socket() const { return impl_->fd; }

std::expected<size_t, Error> Connection::send_some(std::string_view bytes) {
  size_t sent = 0;
  CURLcode code = curl_easy_send(impl_->transfer->easy, bytes.data(), bytes.size(), &sent);
  if (code == CURLE_AGAIN) return 0;
  if (code != CURLE_OK)
    return std::unexpected(Error{ErrorKind::Request, impl_->transfer->url, curl_easy_strerror(code)});
  return sent;
}

std::expected<std::optional<size_t>, Error> Connection::recv_some(char* data, size_t size) {
  size_t got = 0;
  CURLcode code = curl_easy_recv(impl_->transfer->easy, data, size, &got);
  if (code == CURLE_AGAIN) return std::optional<size_t>();
  if (code != CURLE_OK) return std::unexpected(Error{ErrorKind::Body, impl_->transfer->url, curl_easy_strerror(code)});
  return std::optional<size_t>(got);
}

void Connection::wait(bool write, std::chrono::milliseconds limit) const {
  curl_waitfd fd{impl_->fd, static_cast<short>(CURL_WAIT_POLLIN | (write ? CURL_WAIT_POLLOUT : 0)), 0};
  curl_multi_poll(impl_->transfer->multi, &fd, 1, static_cast<int>(limit.count()), nullptr);
}

void Connection::wake() const { curl_multi_wakeup(impl_->transfer->multi); }

bool Connection::stopped() const { return impl_->transfer->stop.stop_requested(); }

std::expected<Connection, Error> Client::connect(const std::string& url, std::stop_token stop) const {
  return connection(url, std::move(stop), /*http2=*/false);
}

std::expected<Connection, Error> Client::connect_http2(const std::string& url, std::stop_token stop) const {
  return connection(url, std::move(stop), /*http2=*/true);
}

std::expected<Connection, Error> Client::connection(const std::string& url, std::stop_token stop, bool http2) const {
  auto made = connect_only(*options_, url, std::move(stop), http2);
  if (!made) return std::unexpected(std::move(made.error()));
  auto impl = std::make_unique<Connection::Impl>();
  impl->transfer = std::move(*made);
  if (curl_easy_getinfo(impl->transfer->easy, CURLINFO_ACTIVESOCKET, &impl->fd) != CURLE_OK ||
      impl->fd == CURL_SOCKET_BAD)
    return std::unexpected(Error{ErrorKind::Connect, url, "the connection was not kept"});
  return Connection(std::move(impl));
}

}  // namespace dovek_http
