#pragma once

// Making one toolchain revision present, verified and selected in the store: the manifest read
// from a local path or an HTTPS URL and checked against the caller's digest, the archive fetched
// and checked against the manifest, unpacked, probed and moved into place in one rename.
// An install awaited on a loop does its file work on the blocking pool of the loop's runtime and
// its downloads, copies and unpacking on threads of its own, so that a slow file system holds no
// loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-toolchain/error.h"
#include "dovek-toolchain/store.h"
#include "execution-contracts/cancel.h"
#include "fs/io_error.h"
#include "http/client.h"
#include "process/codesign.h"

namespace dovek_toolchain::install {

using dovek_execution_contracts::cancel::CancelToken;

struct InstallOptions {
  // The client of both downloads; `client()` when none.
  std::optional<dovek_http::Client> client;
  // The prefix that makes a source a URL. Only tests against a plain loopback server change it.
  std::string url_prefix = "https://";
  // How the probe checks the code signature of a toolchain that is not a development build: the
  // platform's way unless a test names another.
  dovek_process::codesign::Checker codesign;
};

// The installed revision.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> install_from_manifest(
    store::Store store, std::string source, std::string expected_sha256, bool allow_development, CancelToken cancel,
    InstallOptions options = {});

// The download client: no redirects, 15 s to connect, 180 s for a whole request.
[[nodiscard]] std::expected<dovek_http::Client, Error> client();

// The lower-case hexadecimal SHA-256 of the whole file.
[[nodiscard]] std::expected<std::string, Error> sha256_file(const std::filesystem::path& path);

// Reads at most `size` bytes into `buf`; 0 is the end.
using ByteSource = std::function<std::expected<size_t, dovek_fs::io::IoError>(char* buf, size_t size)>;

// Copies exactly `expected` bytes from `source` to the open file `dest`; more or fewer is refused.
[[nodiscard]] std::expected<void, Error> copy_bounded(const ByteSource& source, int dest, uint64_t expected,
                                                      const CancelToken& cancel);

// Unpacks the gzip-compressed tar `archive` into the empty folder `dest`: only the regular files
// the manifest lists, each once and of its size, then verifies the tree.
[[nodiscard]] std::expected<void, Error> unpack(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                const manifest::Manifest& manifest, const CancelToken& cancel);

}  // namespace dovek_toolchain::install
