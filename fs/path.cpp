/*
 * Checks names meant to become path components, and splits, rebuilds and compares paths by their
 * text alone. One parser turns a path into a list of components, and the parent, last-name and
 * comparison functions work on that list, so they agree about separators and ".". Links and ".."
 * are not resolved, so two different lists may still name the same file.
 */
#include "fs/path.h"

#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_fs::path {

namespace {

// Plain ASCII ranges keep the locale out of it and refuse every byte from 0x80 up.
bool allowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::expected<void, io::IoError> validate_path_component(std::string_view value, std::string_view label) {
  using io::ErrorKind;
  using io::IoError;
  if (value.empty())
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, std::string(label) + " must not be empty"));
  if (value.size() > kMaxPathComponentBytes) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidInput, std::string(label) + " too long (" + std::to_string(value.size()) +
                                                     " > " + std::to_string(kMaxPathComponentBytes) + " bytes)"));
  }
  for (size_t i = 0; i < value.size();) {
    if (allowed(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    // The bytes accepted so far are all ASCII, so i stands at the start of a character and a
    // multi-byte one is reported whole.
    char32_t c = dovek_text::decode(value, i).c;
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidInput, std::string(label) + " contains disallowed character " +
                                                     dovek_text::char_literal(c) + "; allowed: [A-Za-z0-9_-]"));
  }
  return {};
}

}  // namespace dovek_fs::path

namespace dovek_fs::path {

// Scans from separator to separator: "/a//b/./" gives "/", "a", "b", and "./a" gives ".", "a".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::string_view s = p.native();
  std::vector<std::string> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (part == ".") {
      if (first && out.empty()) out.emplace_back(".");
    } else if (!part.empty()) {
      out.emplace_back(part);
    }
    first = false;
    // For the last component j is s.size(), so this steps past the end and stops the loop.
    i = j + 1;
  }
  return out;
}

namespace {
// Joins the first n components, where n must not exceed the list's size. The root already ends in
// a slash, so "/", "a" becomes "/a" and not "//a".
std::filesystem::path join_components(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (comps[k] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += comps[k];
  }
  return out;
}
}  // namespace

std::optional<std::filesystem::path> parent(const std::filesystem::path& p) {
  auto comps = components(p);
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  return join_components(comps, comps.size() - 1);
}

std::optional<std::string> file_name(const std::filesystem::path& p) {
  auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  const std::string& last = comps.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pc = components(p);
  auto bc = components(base);
  if (bc.size() > pc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i) {
    // Whole components are compared, so "/a/bc" does not start with "/a/b". An empty base has none
    // to compare and matches every path.
    if (pc[i] != bc[i]) return false;
  }
  return true;
}

std::string path_to_text(const std::filesystem::path& p) { return dovek_text::lossy_utf8(p.native()); }

std::expected<std::filesystem::path, io::IoError> current_dir() {
  // With the error_code overload a failure comes back as a value instead of an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(io::IoError::from_errno(ec.value()));
  return cwd;
}

}  // namespace dovek_fs::path
