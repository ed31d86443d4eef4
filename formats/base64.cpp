#include "formats/base64.h"

#include <openssl/evp.h>

#include <algorithm>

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

}  // namespace dovek_formats
