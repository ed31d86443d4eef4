#include "formats/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace dovek_formats {

void append_base64(std::string& out, std::string_view bytes) {
  // 768 input bytes a step encode to 1,024 characters, whole groups every time but the last.
  unsigned char buf[1024 + 1];
  for (size_t at = 0; at < bytes.size(); at += 768) {
    size_t n = std::min<size_t>(768, bytes.size() - at);
    int written = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(written));
  }
}

std::optional<std::string> decode_base64url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace dovek_formats
