/*
 * Turns the bytes of a toolchain manifest into a checked value and supplies the digest, path and
 * file type checks behind it. Manifest::parse is the main path: it ties the raw bytes to the
 * caller's digest, decodes them through the record descriptions, then tests the host target, the
 * capabilities, the archive entry and the file list in that order, returning at the first failure.
 * Decoding settles shape alone, so limits and cross-field rules belong in parse. The functions
 * keep no state between calls.
 */
#include "dovek-toolchain/manifest.h"

#include <sys/stat.h>

#include <algorithm>

#include "formats/digest.h"
#include "formats/record.h"
#include "fs/entry.h"

namespace dovek_toolchain::manifest {

using namespace dovek_formats;

// Unknown keys are refused here and in the three descriptions below, so a field added to the
// format needs its entry before manifests that carry it can be read.
constexpr auto describe(tag_t<Capabilities>) {
  return record<Capabilities>(
             "Capabilities", req("schema_version", &Capabilities::schema_version),
             req("cli_version", &Capabilities::cli_version), req("source_revision", &Capabilities::source_revision),
             req("runtime_version", &Capabilities::runtime_version), req("target", &Capabilities::target),
             req("canvas_protocol", &Capabilities::canvas_protocol), req("features", &Capabilities::features))
      .deny_unknown_fields();
}
constexpr auto describe(tag_t<Archive>) {
  return record<Archive>("Archive", req("name", &Archive::name), req("sha256", &Archive::sha256),
                         req("size", &Archive::size))
      .deny_unknown_fields();
}
constexpr auto describe(tag_t<File>) {
  return record<File>("File", req("sha256", &File::sha256), req("size", &File::size),
                      req("executable", &File::executable))
      .deny_unknown_fields();
}
constexpr auto describe(tag_t<Manifest>) {
  return record<Manifest>("Manifest", req("schema_version", &Manifest::schema_version),
                          req("development", &Manifest::development), req("target", &Manifest::target),
                          req("norv", &Manifest::norv), req("node_version", &Manifest::node_version),
                          req("npm_version", &Manifest::npm_version), req("archive", &Manifest::archive),
                          req("files", &Manifest::files))
      .deny_unknown_fields();
}

}  // namespace dovek_toolchain::manifest

DOVEK_DEFINE_RECORD_CODEC(dovek_toolchain::manifest::Capabilities);
DOVEK_DEFINE_RECORD_CODEC(dovek_toolchain::manifest::Archive);
DOVEK_DEFINE_RECORD_CODEC(dovek_toolchain::manifest::File);
DOVEK_DEFINE_RECORD_CODEC(dovek_toolchain::manifest::Manifest);

namespace dovek_toolchain::manifest {

namespace {

// Both size limits are inclusive and in bytes: 2 GiB for the sum of the listed files, 512 MiB for
// the compressed archive.
constexpr uint64_t kExpandedLimit = 2147483648ull;
constexpr uint64_t kArchiveLimit = 536870912ull;
constexpr size_t kMaxFiles = 20000;
constexpr std::string_view kRequiredFeatures[] = {"app.dev",           "visualize.init",      "visualize.formats",
                                                  "visualize.inspect", "visualize.typecheck", "visualize.dev",
                                                  "visualize.shutdown"};

// Takes either letter case, unlike is_revision.
bool is_hex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

template <class T>
[[nodiscard]] std::expected<T, Error> read_json(std::string_view bytes) {
  auto r = from_json<T>(bytes);
  if (!r) return std::unexpected(Error(Error::Json{r.error().to_string()}));
  return std::move(*r);
}

}  // namespace

// Upper case is refused because digests are compared as text: the same hash in capitals would
// never equal the output of digest.
bool is_revision(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

// Walks the path segment by segment. Empty segments are refused, which rules out a leading,
// trailing or doubled slash: "a//b" gives "a", then "", and fails. With "." and ".." refused too,
// an accepted path is relative and cannot climb out of the folder it is joined to. At most 32
// segments and 512 bytes pass.
bool safe_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  size_t segments = 0;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (++segments > 32) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The allowed set leaves out spaces, backslashes, control characters and everything beyond
  // ASCII.
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '@' || c == '_' || c == '/';
  });
}

// Looks at the entry itself without following a link, so a symbolic link to a regular file is
// refused as well.
std::expected<struct stat, Error> regular_file(const std::filesystem::path& path) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return std::unexpected(Error::io(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(Error::invalid("expected a regular file"));
  return *st;
}

std::expected<Capabilities, Error> parse_capabilities(std::string_view bytes) { return read_json<Capabilities>(bytes); }

std::expected<Manifest, Error> Manifest::parse(std::string_view bytes, std::string_view expected_revision) {
  // The size test comes first so that oversized input is never hashed, and the digest is settled
  // before any JSON is decoded.
  if (bytes.size() > kManifestLimit || !is_revision(expected_revision) || digest(bytes) != expected_revision)
    return std::unexpected(Error::invalid("manifest digest or size"));
  auto read = read_json<Manifest>(bytes);
  if (!read) return std::unexpected(read.error());
  Manifest m = std::move(*read);
  // Tested ahead of the capabilities so that a manifest for another platform reports Unsupported
  // rather than an invalid manifest.
  if (m.target != kHostTarget) return std::unexpected(Error(Error::Unsupported{}));
  // Order and additional features don't matter; one missing name fails the manifest.
  bool features = std::all_of(std::begin(kRequiredFeatures), std::end(kRequiredFeatures), [&](std::string_view f) {
    return std::find(m.norv.features.begin(), m.norv.features.end(), f) != m.norv.features.end();
  });
  if (m.schema_version != 1 || m.norv.schema_version != 1 || m.norv.canvas_protocol != 1 || m.norv.target != m.target ||
      !is_hex40(m.norv.source_revision) || !features || m.node_version.empty() || m.node_version.size() > 64 ||
      m.npm_version.empty() || m.npm_version.size() > 64)
    return std::unexpected(Error::invalid("toolchain capabilities"));
  // The name must be a single path segment, so it cannot point into another folder.
  if (!safe_path(m.archive.name) || m.archive.name.find('/') != std::string::npos || !is_revision(m.archive.sha256) ||
      m.archive.size < 1 || m.archive.size > kArchiveLimit || m.files.empty() || m.files.size() > kMaxFiles)
    return std::unexpected(Error::invalid("archive inventory"));
  // With at most 20000 files of at most 2147483648 bytes each, the sum stays below 2^64. Empty
  // files are allowed.
  uint64_t total = 0;
  for (const auto& [path, f] : m.files) {
    if (!safe_path(path) || !(path.starts_with("norv/") || path.starts_with("node/")) || !is_revision(f.sha256) ||
        f.size > kExpandedLimit)
      return std::unexpected(Error::invalid("file inventory"));
    if (total + f.size < total) return std::unexpected(Error::invalid("expanded size"));
    total += f.size;
  }
  if (total > kExpandedLimit) return std::unexpected(Error::invalid("expanded size"));
  // Being listed is not enough: each of these must also carry the executable flag, while the npm
  // script below needs only to be present.
  for (std::string_view exe : {"norv/bin/norv", "node/bin/node", "node/bin/npm"}) {
    auto it = m.files.find(std::string(exe));
    if (it == m.files.end() || !it->second.executable) return std::unexpected(Error::invalid("required executable"));
  }
  if (!m.files.contains("node/lib/node_modules/npm/bin/npm-cli.js"))
    return std::unexpected(Error::invalid("npm entry point"));
  return m;
}

}  // namespace dovek_toolchain::manifest
