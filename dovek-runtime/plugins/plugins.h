#pragma once

// What the plugin and managed-connector code shares: its error, the counter that tells turns the
// set of integrations may have changed, and the check every service base URL passes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/io_error.h"
#include "velmora-plugins/error.h"

namespace dovek_formats {
class Url;
}

namespace dovek_runtime::plugins {

class PluginError {
 public:
  enum class Kind : uint8_t {
    InvalidEndpoint,
    AccountDiscovery,
    RequestFailed,
    InvalidResponse,
    Connect,
    RevisionVerification,
    Io,
  };

  [[nodiscard]] static PluginError invalid_endpoint() { return PluginError(Kind::InvalidEndpoint, std::nullopt); }
  // A call of the plugin service ended with this gRPC status (not OK).
  [[nodiscard]] static PluginError request_failed(uint32_t code) {
    PluginError e(Kind::RequestFailed, std::nullopt);
    e.code_ = code;
    return e;
  }
  // `what`: the part of the answer (or of the request) that is not valid.
  [[nodiscard]] static PluginError invalid_response(std::string what) {
    return PluginError(Kind::InvalidResponse, std::move(what));
  }
  // `cause`: the transport's error text, where there is one.
  [[nodiscard]] static PluginError connect(std::optional<std::string> cause = std::nullopt) {
    return PluginError(Kind::Connect, std::move(cause));
  }
  // `cause`: the managed-agents client's error text.
  [[nodiscard]] static PluginError account_discovery(std::string cause) {
    return PluginError(Kind::AccountDiscovery, std::move(cause));
  }

  // A plugin package that does not prove to be the revision it claims; the package error is the
  // cause, never part of the text.
  [[nodiscard]] static PluginError revision_verification(velmora_plugins::error::Error package) {
    PluginError e(Kind::RevisionVerification, std::nullopt);
    e.package_ = std::move(package);
    return e;
  }

  // A local file-system failure: shown as the I/O error's own text.
  [[nodiscard]] static PluginError io(dovek_fs::io::IoError cause) {
    PluginError e(Kind::Io, std::nullopt);
    e.io_ = std::move(cause);
    return e;
  }

  Kind kind() const { return kind_; }
  // The gRPC status of RequestFailed.
  uint32_t code() const { return code_; }
  std::string to_string() const;
  const std::optional<std::string>& source() const { return cause_; }
  // The package error of RevisionVerification.
  const std::optional<velmora_plugins::error::Error>& package_error() const { return package_; }
  // The I/O error of Io.
  const std::optional<dovek_fs::io::IoError>& io_error() const { return io_; }

 private:
  PluginError(Kind kind, std::optional<std::string> cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<std::string> cause_;
  std::optional<velmora_plugins::error::Error> package_;
  std::optional<dovek_fs::io::IoError> io_;
  uint32_t code_ = 0;
};

// Raised by one (acquire-release) whenever the account's integrations may have changed: a plugin
// installed or removed, an account connection reported. Readers load it with acquire.
extern std::atomic<uint64_t> INTEGRATIONS_EPOCH;

// Installs and uninstalls made by another process of the same state root (the chat beside the
// daemon, the plugins command) reach this process's plugin sets through a note in the state root:
// each change writes a fresh mark, and a reader that finds a mark it has not seen raises
// INTEGRATIONS_EPOCH. Named once at start-up; until then only this process's changes count.
void share_integration_changes(std::filesystem::path state_root);
// Raises INTEGRATIONS_EPOCH and leaves a fresh mark for the other processes. Blocking.
void note_integration_change();
// Raises INTEGRATIONS_EPOCH when the mark differs from the one this process saw last. Blocking.
void follow_integration_changes();

// The base URL of a service the plugin code talks to: https, or http to this machine only
// ("localhost", 127.x.x.x, ::1), with no credentials, query or fragment and the path "/".
[[nodiscard]] std::expected<dovek_formats::Url, PluginError> endpoint_url(std::string_view text);

}  // namespace dovek_runtime::plugins
