#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/temp_home.h"

namespace dovek_http {
namespace {

using dovek_testing::HttpChunk;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
using dovek_testing::HttpServer;
using namespace std::chrono_literals;

TEST(Client, PostsBodyAndHeadersAndReadsTheAnswer) {
  HttpServer server;
  server.on("POST", "/echo", [](const HttpRequest& r) {
    HttpResponse res = HttpResponse::text(201, "got " + r.body, "text/plain");
    res.headers.emplace_back("X-Seen", r.header("X-Token").value_or("none"));
    return res;
  });
  Client client;
  auto response = client.send({"POST", server.base_url() + "/echo", {{"X-Token", "abc", true}}, "payload"});
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status(), 201);
  EXPECT_EQ(response->header("x-seen"), "abc");
  EXPECT_EQ(response->url(), server.base_url() + "/echo");
  EXPECT_EQ(response->text(), "got payload");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Expect"));
}

TEST(Client, StreamsChunksAsTheyArrive) {
  HttpServer server;
  server.on("GET", "/s", [](const HttpRequest&) { return HttpResponse::streamed({{"one"}, {"two", 100ms}}); });
  auto response = Client().send({"GET", server.base_url() + "/s", {}, {}});
  ASSERT_TRUE(response);
  auto first = response->next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one");
  auto second = response->next_chunk();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "two");
  auto end = response->next_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A body read whole within a bound: all of it up to the bound, exactly the bound included, and a
// body error past it, whether the body came in one piece or many.
TEST(Client, ABodyReadWithinABoundIsRefusedPastIt) {
  HttpServer server;
  server.on("GET", "/whole", [](const HttpRequest&) { return HttpResponse::text(200, "0123456789"); });
  server.on("GET", "/pieces", [](const HttpRequest&) {
    return HttpResponse::streamed({{"01234"}, {"56789", 20ms}}, "text/plain");
  });
  struct Case {
    std::string path;
    size_t limit;
    bool whole;
  };
  const std::vector<Case> cases = {{"/whole", 10, true},  {"/whole", 9, false},  {"/pieces", 10, true},
                                   {"/pieces", 9, false}, {"/pieces", 5, false}, {"/whole", 0, false}};
  for (const auto& c : cases) {
    auto response = Client().send({"GET", server.base_url() + c.path, {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    auto body = response->text_within(c.limit);
    if (c.whole) {
      EXPECT_EQ(body, "0123456789") << c.path << " " << c.limit;
      continue;
    }
    ASSERT_FALSE(body) << c.path << " " << c.limit;
    EXPECT_EQ(body.error().kind, ErrorKind::Body);
    EXPECT_EQ(body.error().message, "response body exceeds " + std::to_string(c.limit) + " bytes");
  }
}

TEST(Client, RedirectsAreReturnedNotFollowed) {
  HttpServer server;
  server.on("GET", "/a", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(302, "", "text/plain");
    r.headers.emplace_back("Location", "/b");
    return r;
  });
  auto response = Client().send({"GET", server.base_url() + "/a", {}, {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("Location"), "/b");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, ErrorKinds) {
  std::string dead;
  {
    HttpServer gone;
    dead = gone.base_url();
  }
  auto refused = Client().send({"GET", dead + "/", {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_EQ(refused.error().to_string().rfind("error sending request for url (" + dead + "/)", 0), 0u);

  HttpServer server;
  server.on("GET", "/slow", [](const HttpRequest&) { return HttpResponse::streamed({{"x", 2000ms}}); });
  ClientOptions quick;
  quick.timeout = 100ms;
  auto slow = Client(quick).send({"GET", server.base_url() + "/slow", {}, {}});
  if (slow) {
    auto body = slow->text();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_timeout());
  } else {
    EXPECT_TRUE(slow.error().is_timeout());
  }

  // A header that would not go out as it was asked for is refused before anything is sent.
  const size_t sent_before = server.requests().size();
  const std::vector<Header> bad_headers = {
      {"X", "a\r\nInjected: 1"},     {"X", "a\nb"}, {"X", std::string("Bearer tok\0en", 14)},
      {std::string("X\0Y", 3), "v"}, {"X: Y", "v"}, {"", "v"}};
  for (const auto& h : bad_headers) {
    auto bad_header = Client().send({"GET", server.base_url() + "/", {h}, {}});
    ASSERT_FALSE(bad_header) << h.name;
    EXPECT_EQ(bad_header.error().kind, ErrorKind::Builder) << h.name;
    EXPECT_EQ(bad_header.error().message, "invalid header") << h.name;
  }
  EXPECT_EQ(server.requests().size(), sent_before);

  auto bad_scheme = Client().send({"GET", "file:///etc/passwd", {}, {}});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().kind, ErrorKind::Builder);
}

// A TLS peer whose certificate no system root vouches for: `openssl s_server` answering every
// request with a page. Empty when the openssl program is missing.
struct TlsPeer {
  dovek_testing::TempDir dir;
  std::string cert;  // the peer's self-signed certificate, PEM
  std::string url;
  pid_t pid = -1;

  TlsPeer() {
    const std::string cert_file = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert_file + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    cert = dovek_testing::read_file(cert_file);
    const uint16_t port = dovek_testing::LoopbackListener().port();
    pid = fork();
    if (pid == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert_file.c_str(),
             "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    url = "https://127.0.0.1:" + std::to_string(port) + "/";
    // Ready once it takes a connection.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{
          .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(10ms);
    }
    url.clear();
  }
  ~TlsPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Extra root certificates are trusted beside the system's: the peer's own certificate lets a
// request through that the system's roots refuse.
TEST(Client, ExtraRootCertificatesAreTrustedBesideTheSystems) {
  TlsPeer peer;
  if (peer.url.empty()) GTEST_SKIP() << "the openssl program is needed for a TLS peer";
  auto refused = Client().send({"GET", peer.url, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().to_string();

  // Another certificate first in the bundle: every one of them is added.
  TlsPeer other;
  ClientOptions trusting;
  trusting.extra_root_pem = other.cert + peer.cert;
  auto answered = Client(trusting).send({"GET", peer.url, {}, {}});
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->status(), 200);
}

TEST(Client, ARootBundleIsOneOrMoreCertificates) {
  TlsPeer peer;
  if (peer.cert.empty()) GTEST_SKIP() << "the openssl program is needed for a certificate";
  EXPECT_TRUE(check_root_bundle(peer.cert));
  EXPECT_TRUE(check_root_bundle("a note before it\n" + peer.cert + peer.cert));
  for (const std::string& bad :
       {std::string(), std::string("no certificate here\n"), std::string("-----BEGIN CERTIFICATE-----\n"),
        peer.cert.substr(0, peer.cert.size() / 2)})
    EXPECT_FALSE(check_root_bundle(bad)) << bad;
}

// A peer that answers without an HTTP status line failed the request, not the building of it.
TEST(Client, AnAnswerThatIsNotHttpFailsTheRequest) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::thread peer([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char request[4096];
    (void)!::read(c, request, sizeof request);
    const std::string_view garbage = "garbage without a status line\n";
    (void)!::send(c, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto answer = Client().send({"GET", url, {}, {}});
  peer.join();
  ::close(listener);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Request) << answer.error().to_string();
  EXPECT_EQ(answer.error().to_string().rfind("error sending request for url (" + url + ")", 0), 0u);
}

// A raw peer on 127.0.0.1 that reads the request and writes `answer` as it is, then closes the
// connection, with a reset when asked.
class RawAnswer {
 public:
  RawAnswer(std::string answer, bool reset) {
    thread_ = std::jthread([this, answer = std::move(answer), reset](std::stop_token stop) {
      int c = -1;
      while (!stop.stop_requested() && c < 0) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (c < 0) return;
      char request[4096];
      (void)!::read(c, request, sizeof request);
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      if (reset) {
        linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(c);
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  dovek_testing::LoopbackListener listener_;
  std::jthread thread_;
};

// An answer that breaks off or breaks the framing after its head fails the reading of its body,
// after what came whole, never as an end of the body nor as a fault of the request's building.
TEST(Client, ABrokenBodyFailsItsRead) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    std::string whole;  // the body read before the failure
    bool reset = false;
  };
  const Case cases[] = {
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x'),
       std::string(50, 'x')},
      {"a chunk size that is not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", ""},
      {"a chunk size past any length", chunked + "ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", ""},
      {"chunks without the last one", chunked + "5\r\nabcde\r\n", "abcde"},
      {"a trailer that is not a field", chunked + "2\r\nok\r\n0\r\nno colon here\r\n\r\n", "ok"},
      {"a reset after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawAnswer peer(c.answer, c.reset);
    auto response = Client().send({"GET", peer.url(), {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status(), 200);
    std::string body;
    std::optional<Error> failed;
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) {
        failed = chunk.error();
        break;
      }
      if (!*chunk) break;
      body += **chunk;
    }
    EXPECT_EQ(body, c.whole);
    ASSERT_TRUE(failed) << "the body ended as if whole";
    EXPECT_EQ(failed->kind, ErrorKind::Body) << failed->to_string();
    EXPECT_EQ(failed->to_string().rfind("error reading a body from connection: ", 0), 0u) << failed->to_string();
  }
}

// The trailer fields after a body are held to the bound of a head: past it the read fails instead
// of keeping every field; within it they are all kept.
TEST(Client, TrailerFieldsBeyondTheirBoundFailTheRead) {
  const std::string field = "X-T: " + std::string(995, 't') + "\r\n";  // 1,002 bytes
  struct Case {
    size_t fields;
    bool kept;
  };
  for (const Case c : {Case{300, true}, Case{400, false}}) {
    std::string trailers;
    for (size_t i = 0; i < c.fields; ++i) trailers += field;
    RawAnswer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n",
                   /*reset=*/false);
    auto response = Client().send({"GET", peer.url(), {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    auto body = response->text();
    if (c.kept) {
      ASSERT_TRUE(body) << body.error().to_string();
      EXPECT_EQ(*body, "abc");
      EXPECT_EQ(response->trailers().size(), c.fields);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Body);
    EXPECT_EQ(body.error().message, "the response's trailer fields exceed 307200 bytes");
  }
}

// `decoded` zero bytes, gzip-compressed: a body of a few kilobytes that decodes to many megabytes.
std::string gzip_of_zeros(size_t decoded) {
  std::string gz;
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return gz;
  const std::string zeros(1024 * 1024, '\0');
  char out[65536];
  for (size_t fed = 0; fed < decoded; fed += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const bool last = fed + zeros.size() == decoded;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      gz.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return gz;
}

// A small gzip body that decodes to far more than came is handed out a little at a time as it is
// read, all of it: it was decoded whole into memory before the first piece came out.
TEST(Client, AGzipBodyIsHeldALittleAtATime) {
  constexpr size_t kDecoded = 64u * 1024 * 1024;
  const std::string gz = gzip_of_zeros(kDecoded);
  ASSERT_FALSE(gz.empty());
  RawAnswer peer(
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
      /*reset=*/false);
  auto response = Client().send({"GET", peer.url(), {}, {}});
  ASSERT_TRUE(response) << response.error().to_string();
  size_t total = 0, biggest = 0;
  bool zeros = true;
  for (;;) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    if (!*chunk) break;
    total += (*chunk)->size();
    biggest = std::max(biggest, (*chunk)->size());
    zeros = zeros && (*chunk)->find_first_not_of('\0') == std::string::npos;
  }
  EXPECT_EQ(total, kDecoded);
  EXPECT_TRUE(zeros);
  EXPECT_LE(biggest, kDecoded / 16) << "from " << gz.size() << " bytes on the wire";
}

// A gzip error body that decodes to far more than its bound gives its first bytes to a bounded
// read, and a bounded whole read refuses it, neither decoding the rest.
TEST(Client, BoundedReadsOfAGzipBombStopAtTheirBound) {
  const std::string gz = gzip_of_zeros(size_t{256} * 1024 * 1024);
  ASSERT_FALSE(gz.empty());
  const std::string answer =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
      "\r\n\r\n" + gz;
  {
    RawAnswer peer(answer, /*reset=*/false);
    auto response = Client().send({"GET", peer.url(), {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    auto prefix = response->text_prefix(kErrorBodyLimit);
    ASSERT_TRUE(prefix) << prefix.error().to_string();
    EXPECT_TRUE(*prefix == std::string(kErrorBodyLimit, '\0')) << prefix->size();
  }
  {
    RawAnswer peer(answer, /*reset=*/false);
    auto response = Client().send({"GET", peer.url(), {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    auto whole = response->text_within(size_t{4} * 1024 * 1024);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, "response body exceeds 4194304 bytes");
  }
}

// A stop ends a read that waits on the server's next piece (five seconds away), whether it came
// before the read or arrives from another thread while the read waits.
TEST(Client, StopEndsAWaitingRead) {
  for (bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread ? "stop from another thread" : "stop before the read");
    HttpServer server;
    server.on("GET", "/slow", [](const HttpRequest&) { return HttpResponse::streamed({{"a"}, {"b", 5000ms}}); });
    std::stop_source stop;
    auto response = Client().send({"GET", server.base_url() + "/slow", {}, {}}, stop.get_token());
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->next_chunk());
    std::jthread stopper;
    if (from_other_thread)
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
    else stop.request_stop();
    auto start = std::chrono::steady_clock::now();
    auto next = response->next_chunk();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

// Awaited transfers share their loop's one thread: two streams whose pieces interleave are read
// side by side by two tasks of a single loop, and a stop from another thread ends a waiting read.
TEST(Client, AwaitedStreamsRunOnTheirLoop) {
  HttpServer server;
  server.on("GET", "/s", [](const HttpRequest&) {
    return HttpResponse::streamed({{"a1"}, {"a2", 150ms}, {"a3", 150ms}});
  });
  server.on("GET", "/slow", [](const HttpRequest&) { return HttpResponse::streamed({{"b"}, {"never", 5000ms}}); });
  dovek_async::Runtime rt(1, 1);
  std::stop_source stop;
  std::string streamed;
  std::optional<Error> stopped;
  bool on_loop = true;
  auto read_all = [&]() -> dovek_async::Async<void> {
    auto sending = Client().send_async({"GET", server.base_url() + "/s", {}, {}});
    auto response = co_await std::move(sending);
    EXPECT_TRUE(response) << response.error().to_string();
    if (!response) co_return;
    auto body = response->text_async();
    auto text = co_await std::move(body);
    on_loop = on_loop && rt.loop(0).running_here();
    streamed = text.value_or("failed");
    stop.request_stop();
  };
  auto read_slow = [&]() -> dovek_async::Async<void> {
    auto sending = Client().send_async({"GET", server.base_url() + "/slow", {}, {}}, stop.get_token());
    auto response = co_await std::move(sending);
    EXPECT_TRUE(response);
    if (!response) co_return;
    for (;;) {
      auto reading = response->next_chunk_async();
      auto chunk = co_await std::move(reading);
      on_loop = on_loop && rt.loop(0).running_here();
      if (!chunk) {
        stopped = chunk.error();
        co_return;
      }
      if (!*chunk) co_return;
    }
  };
  auto start = std::chrono::steady_clock::now();
  dovek_async::block_on(rt.loop(0).executor(), dovek_async::all_of(read_all(), read_slow()));
  EXPECT_EQ(streamed, "a1a2a3");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(on_loop);
}

// A paced read waits for its time and then takes, in one piece, what the server wrote during the
// pause; when it finds nothing it waits for the server, and gets the next piece once it comes.
TEST(Client, APacedReadTakesWhatCameDuringItsPauseAsOnePiece) {
  HttpServer server;
  auto feed = std::make_shared<dovek_testing::HttpFeed>();
  server.on("GET", "/s", [feed](const HttpRequest&) { return HttpResponse::fed(feed, "text/plain"); });
  dovek_async::Runtime rt(1, 1);
  std::vector<std::string> pieces;
  std::jthread writer;
  auto read = [&]() -> dovek_async::Async<void> {
    feed->push("a");
    auto sending = Client().send_async({"GET", server.base_url() + "/s", {}, {}});
    auto response = co_await std::move(sending);
    EXPECT_TRUE(response) << response.error().to_string();
    if (!response) co_return;
    auto next = [&](std::chrono::steady_clock::duration pause) -> dovek_async::Async<bool> {
      auto reading = response->next_chunk_async(std::chrono::steady_clock::now() + pause);
      auto chunk = co_await std::move(reading);
      if (!chunk || !*chunk) co_return false;
      pieces.push_back(std::move(**chunk));
      co_return true;
    };
    auto first = next(0ms);
    if (!co_await std::move(first)) co_return;
    // Three writes well inside the pause, then one long after the next pause has ended.
    writer = std::jthread([feed] {
      for (const char* piece : {"b", "c", "d"}) {
        feed->push(piece);
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(600ms);
      feed->push("e");
      feed->end();
    });
    auto batched = next(400ms);
    if (!co_await std::move(batched)) co_return;
    auto after_quiet = next(50ms);
    if (!co_await std::move(after_quiet)) co_return;
    auto end = next(50ms);
    EXPECT_FALSE(co_await std::move(end));
  };
  dovek_async::block_on(rt.loop(0).executor(), read());
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bcd", "e"}));
}

}  // namespace
}  // namespace dovek_http
