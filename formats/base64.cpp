/*
 * Converts bytes to and from two base64 spellings: unpadded with the URL alphabet, and padded with
 * the standard one. The URL pair streams bits through an accumulator, while the standard pair
 * works in groups of three bytes and four characters. Both decoders refuse bad input instead of
 * repairing it, so a byte string has a single accepted text in each spelling.
 */
#include "formats/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace dovek_formats {

std::string encode_base64url(std::string_view bytes) {
  static constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kUrlAlphabet[(acc >> (bits -= 6)) & 63];
  }
  // A last group of one byte leaves 2 bits and one of two bytes leaves 4; zeros fill the low end.
  // "f" is 0x66: 011001 gives Z, then 10 widens to 100000, which is 32, g.
  if (bits) out += kUrlAlphabet[(acc << (6 - bits)) & 63];
  return out;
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
  // A lone last character carries 6 bits, too few for a byte.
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
  // The 2 or 4 bits left over must be zero, or several texts would decode alike: "-_" yields 0xfb
  // and leaves 1111, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace dovek_formats

namespace dovek_formats::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // Zero is the value of "A", so bytes outside the alphabet need -1 to be told apart.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

void append_encoded(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep a negative char from sign-extending over its neighbours' bits.
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Counts two at most: a third "=" falls among the characters looked up below, where the table
  // refuses it.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t valid = last ? 4 - pad : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t v = 0;
      if (k < valid) {
        int8_t d = kTable[static_cast<uint8_t>(text[i + k])];
        if (d < 0) return std::nullopt;
        v = static_cast<uint32_t>(d);
      }
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (valid >= 3) out += static_cast<char>((n >> 8) & 0xff);
    if (valid == 4) out += static_cast<char>(n & 0xff);
    // Bits below the last byte must be zero.
    if (valid == 2 && (n & 0xffff) != 0) return std::nullopt;
    // The third character's low 2 bits land here: "Zm9=" ends in 61 (111101), which leaves 0x40,
    // so it is refused.
    if (valid == 3 && (n & 0xff) != 0) return std::nullopt;
  }
  return out;
}

size_t decoded_size_estimate(std::string_view text) {
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  size_t full = text.size() / 4 * 3;
  // Compared before subtracting because size_t would wrap: "=" has full 0 and pad 1.
  return full > pad ? full - pad : 0;
}

}  // namespace dovek_formats::base64

namespace dovek_formats {

void append_base64(std::string& out, std::string_view bytes) { base64::append_encoded(out, bytes); }

}  // namespace dovek_formats
