#pragma once

// The HTTP/1.1 bytes of the test server, apart from its sockets: requests parsed from the bytes
// received, responses put into the bytes to send. Only testing/http_server.cpp includes this.

#include <memory>
#include <string>
#include <string_view>

#include "testing/http_server.h"

namespace dovek_testing::http_wire {

// One request read from a connection's bytes, with what the answer needs of it.
struct ParsedRequest {
  HttpRequest request;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
};

// Parses one request at a time from the bytes received so far.
class RequestReader {
 public:
  enum class Status { need_more, done, failed };

  // Without `keep_bodies` a body is counted and dropped as it arrives.
  explicit RequestReader(bool keep_bodies = true);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the front of `buffered`, erasing what it took. After `done`, take() hands the
  // request over and the reader starts on the next one; after `failed` the connection is done.
  Status feed(std::string& buffered);
  ParsedRequest take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole response with its body and Content-Length.
std::string response(const HttpResponse& out, unsigned version, bool keep_alive);
// The head of a response whose body follows in chunks.
std::string chunked_head(const HttpResponse& out, unsigned version, bool keep_alive);
// One chunk of a chunked body (`data` not empty), and the last chunk that ends the body.
std::string chunk(std::string_view data);
std::string last_chunk();

}  // namespace dovek_testing::http_wire
