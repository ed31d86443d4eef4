/*
 * Builds archives wholly in memory: an entry becomes a 512-byte ustar header, followed for types
 * that carry data by its content padded to full blocks, and the result can then be compressed. An
 * entry's own size and mode replace the derived ones unchecked, so a header can disagree with the
 * bytes after it.
 */
#include "testing/tar.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace dovek_testing {

namespace {

void octal(char* field, size_t width, uint64_t v) {
  std::string s(width - 1, '0');
  // Fills from the right, lowest digit first, and leaves the field's last byte alone: width 8 with
  // 0644 gives "0000644".
  for (size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  std::copy(s.begin(), s.end(), field);
}

}  // namespace

std::string gzip(const std::string& raw) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string tar(const std::vector<TarEntry>& entries) {
  std::string raw;
  for (const auto& e : entries) {
    char h[512] = {};
    std::copy(e.path.begin(), e.path.begin() + static_cast<long>(std::min<size_t>(e.path.size(), 100)), h);
    octal(h + 100, 8, e.mode.value_or(e.type == '5' ? 0755 : 0644));
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    const bool has_data = e.type != '1' && e.type != '2' && e.type != '5' && e.type != '6';
    octal(h + 124, 12, e.header_size.value_or(has_data ? e.content.size() : 0));
    octal(h + 136, 12, 0);
    h[156] = e.type;
    if (e.type == '2' || e.type == '1')
      std::copy(e.content.begin(), e.content.begin() + static_cast<long>(std::min<size_t>(e.content.size(), 100)),
                h + 157);
    std::copy_n("ustar", 6, h + 257);
    std::copy_n("00", 2, h + 263);
    // The checksum counts its own field as eight spaces, so they must be in place before the sum
    // is taken.
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h + 148, 7, sum);
    raw.append(h, 512);
    if (has_data) {
      raw += e.content;
      // The outer remainder spares content that fills its blocks an extra one: 512 bytes get no
      // padding, 513 get 511.
      raw.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  raw.append(1024, '\0');
  return raw;
}

std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar(entries)); }

std::string pax(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  // LEN counts its own digits, so it grows until it fits: " path=ab\n" has 9 bytes, 10 fails (2 +
  // 9 is 11) and 11 holds.
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

}  // namespace dovek_testing
