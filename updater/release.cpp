#include "updater/release.h"

#include <optional>
#include <vector>

#include "formats/digest.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_updater {

namespace {

// The white-space-separated fields of one line (any Unicode white space; bytes that are not
// UTF-8 stay inside fields).
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    auto d = dovek_text::decode(line, i);
    size_t len = d.len;
    bool space = d.well_formed && dovek_text::is_white_space(d.c);
    if (space) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Lines end with a line feed, optionally after a carriage return; the last needs no end.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// One number of a version: digits, no leading zero, within 64 bits.
[[nodiscard]] std::expected<uint64_t, std::string> number(std::string_view& rest, const char* what) {
  if (rest.empty()) return std::unexpected(std::string("unexpected end of input while parsing ") + what);
  if (!dovek_text::is_ascii_digit(rest[0]))
    return std::unexpected(std::string("unexpected character '") + rest[0] + "' while parsing " + what);
  size_t n = 0;
  uint64_t value = 0;
  while (n < rest.size() && dovek_text::is_ascii_digit(rest[n])) {
    uint64_t d = static_cast<uint64_t>(rest[n] - '0');
    if (value > (UINT64_MAX - d) / 10) return std::unexpected(std::string("value of ") + what + " exceeds u64::MAX");
    value = value * 10 + d;
    ++n;
  }
  if (n > 1 && rest[0] == '0') return std::unexpected(std::string("invalid leading zero in ") + what);
  rest.remove_prefix(n);
  return value;
}

[[nodiscard]] std::expected<void, std::string> dot(std::string_view& rest, const char* after) {
  if (rest.empty()) return std::unexpected(std::string("unexpected end of input after ") + after);
  if (rest[0] != '.') return std::unexpected(std::string("unexpected character '") + rest[0] + "' after " + after);
  rest.remove_prefix(1);
  return {};
}

[[nodiscard]] std::expected<PlainVersion, std::string> parse_numbers(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  PlainVersion v;
  auto major = number(rest, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto d = dot(rest, "major version number"); !d) return std::unexpected(d.error());
  auto minor = number(rest, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = dot(rest, "minor version number"); !d) return std::unexpected(d.error());
  auto patch = number(rest, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  if (!rest.empty())
    return std::unexpected(std::string("unexpected character '") + rest[0] + "' after patch version number");
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace

std::expected<PlainVersion, UpdateError> parse_plain_version(std::string_view text) {
  if ((!text.empty() && text[0] == 'v') || text.find_first_of("-+") != std::string_view::npos)
    return std::unexpected(UpdateError::other("release version '" + std::string(text) + "' is not plain semver"));
  auto v = parse_numbers(text);
  if (!v) return std::unexpected(UpdateError::other(v.error()));
  return *v;
}

std::expected<std::string, UpdateError> select_archive(std::string_view manifest, std::string_view os,
                                                       std::string_view arch) {
  std::optional<std::string> name;
  for_each_line(manifest, [&](std::string_view line) {
    if (name) return;
    auto f = fields(line);
    if (f.size() >= 3 && f[0] == os && f[1] == arch) name = std::string(f[2]);
  });
  if (!name)
    return std::unexpected(
        UpdateError::unsupported("release manifest has no archive for " + std::string(os) + "/" + std::string(arch)));
  if (name->starts_with('-') || name->find_first_of("/\\") != std::string::npos ||
      name->find("..") != std::string::npos)
    return std::unexpected(UpdateError::other("release manifest returned unsafe archive name: " + *name));
  return *name;
}

std::expected<void, UpdateError> verify_checksum(std::string_view archive_name, std::string_view bytes,
                                                 std::string_view checksums) {
  std::optional<std::string> expected;
  for_each_line(checksums, [&](std::string_view line) {
    if (expected) return;
    auto f = fields(line);
    if (f.size() < 2) return;
    std::string_view file = f[1];
    while (file.starts_with('*')) file.remove_prefix(1);
    if (file == archive_name) expected = std::string(f[0]);
  });
  if (!expected)
    return std::unexpected(UpdateError::other("checksum entry not found for archive " + std::string(archive_name)));
  std::string actual = dovek_formats::sha256_hex(bytes);
  if (expected->size() != actual.size() || !dovek_text::iequals_ascii(*expected, actual))
    return std::unexpected(UpdateError::other("checksum mismatch for archive " + std::string(archive_name)));
  return {};
}

std::filesystem::path installation_target(const std::filesystem::path& current_executable) {
  return current_executable;
}

}  // namespace dovek_updater
