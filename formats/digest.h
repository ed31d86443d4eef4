#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dovek_formats {

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The 20 raw bytes of the SHA-1 of `bytes`, for protocols that still name it (the websocket
// handshake); never for integrity.
std::string sha1_bytes(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The lower-case hexadecimal digest of everything given; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_formats
