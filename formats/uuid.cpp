#include "formats/uuid.h"

#include "formats/uuid_v5.h"

#include <algorithm>

#include "dynlib/crypto.h"

namespace dovek_formats {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string random_failure() {
  const auto& ssl = dovek_dynlib::crypto();
  unsigned long code = ssl.ERR_get_error();
  std::string reason = "the random source failed";
  if (code != 0) {
    char buf[256];
    ssl.ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ssl.ERR_clear_error();
  return "could not retrieve random bytes for uuid: " + reason;
}

}  // namespace

std::expected<Uuid, UuidError> Uuid::v4() {
  Uuid u;
  if (dovek_dynlib::crypto().RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1)
    return std::unexpected(UuidError{random_failure()});
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid uuid_v5(const Uuid& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& ssl = dovek_dynlib::crypto();
  ssl.EVP_Digest(input.data(), input.size(), digest, &len, ssl.EVP_sha1(), nullptr);
  Uuid u;
  std::copy(digest, digest + 16, u.bytes.begin());
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);

  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    return std::unexpected(UuidError{"invalid UUID length: expected 32 hexadecimal digits"});
  Uuid u;
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-')
        return std::unexpected(UuidError{"invalid UUID: expected '-' at position " + std::to_string(i + 1)});
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::unexpected(UuidError{"invalid UUID character at position " + std::to_string(i + 1)});
    u.bytes[nibble / 2] = static_cast<uint8_t>(u.bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) {
  auto u = Uuid::parse(text);
  return u && u->to_string() == text;
}

}  // namespace dovek_formats
